// Software implementation of the drawing primitives: premultiplied BGRA in
// memory, blended by hand. Pictures remember where they are transparent or
// opaque, so a frame copies and skips whole runs instead of blending pixels
// that cannot change.
#include "platform/graphics.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/pixels.h"
#include "platform/image_store.h"
#include "platform/text_linux.h"

namespace platform {

namespace {

// One row's pixels split into runs: skip (alpha 0), copy (alpha 255), blend.
struct Run {
    // A skipped pixel leaves the target as it is. That equals blending only because a
    // premultiplied pixel of alpha 0 has colour 0 too; over() would add any colour left in it.
    enum Kind : std::uint8_t { Skip, Copy, Blend };
    Kind kind;
    int start;
    int length;
};

// Row r owns runs[rowStart[r]] up to, not including, runs[rowStart[r + 1]]. Its runs go left to
// right and cover the whole width without gaps.
struct RunTable {
    std::vector<Run> runs;
    std::vector<std::size_t> rowStart;  // index of each row's first run; one extra at the end
};

Run::Kind kindOf(std::uint32_t pixel) {
    std::uint32_t alpha = pixel >> 24;
    return alpha == 0 ? Run::Skip : alpha == 255 ? Run::Copy : Run::Blend;
}

// Grows each run until the kind changes. A row with alphas 0, 0, 255, 128 gives {Skip, 0, 2},
// {Copy, 2, 1}, {Blend, 3, 1}, and the next row's first run then has index 3.
RunTable buildRuns(const std::uint32_t* pixels, int width, int height) {
    RunTable table;
    table.rowStart.reserve(static_cast<std::size_t>(height) + 1);
    for (int y = 0; y < height; ++y) {
        table.rowStart.push_back(table.runs.size());
        const std::uint32_t* row = pixels + static_cast<std::size_t>(y) * width;
        int x = 0;
        while (x < width) {
            Run::Kind kind = kindOf(row[x]);
            int end = x + 1;
            while (end < width && kindOf(row[end]) == kind)
                ++end;
            table.runs.push_back({kind, x, end - x});
            x = end;
        }
    }
    // The closing entry gives the last row an end, so readers may use row + 1 without a special
    // case.
    table.rowStart.push_back(table.runs.size());
    return table;
}

// Source-over on premultiplied pixels: a source alpha of 128 keeps 127/255 of the target. The sums
// are packed without a clamp, so no source colour may exceed its alpha, or a channel could carry
// into the next one.
inline std::uint32_t over(std::uint32_t source, std::uint32_t target) {
    std::uint32_t keep = 255 - (source >> 24);
    std::uint32_t b = (source & 0xFF) + scale255(target & 0xFF, keep);
    std::uint32_t g = ((source >> 8) & 0xFF) + scale255((target >> 8) & 0xFF, keep);
    std::uint32_t r = ((source >> 16) & 0xFF) + scale255((target >> 16) & 0xFF, keep);
    std::uint32_t a = (source >> 24) + scale255(target >> 24, keep);
    return b | (g << 8) | (r << 16) | (a << 24);
}

// Blends the source's [0, columns) x [0, rows) at (x, y) of the target
// (rows of targetWidth), clipped to box, using the source's runs.
void blendRuns(std::uint32_t* target, int targetWidth, RectI box, const std::uint32_t* source, int sourceWidth,
               const RunTable& table, int columns, int rows, int x, int y) {
    // The bounds are in source coordinates. With a box at x 10 that is 20 wide and a picture of 40
    // columns drawn at x 5, clipLeft is 5 and clipRight 25, which are target columns 10 to 29.
    int firstRow = std::max(0, box.y - y);
    int lastRow = std::min(rows, box.y + box.height - y);
    int clipLeft = std::max(0, box.x - x);
    int clipRight = std::min(columns, box.x + box.width - x);
    if (clipLeft >= clipRight)
        return;
    for (int row = firstRow; row < lastRow; ++row) {
        const std::uint32_t* from = source + static_cast<std::size_t>(row) * sourceWidth;
        // Shifted by x, so that one source column c indexes both from and to.
        std::uint32_t* to = target + static_cast<std::size_t>(row + y) * targetWidth + x;
        for (std::size_t i = table.rowStart[row]; i < table.rowStart[row + 1]; ++i) {
            const Run& run = table.runs[i];
            // A run that straddles the clip edge is trimmed, not dropped: a run of columns 0 to 7
            // with clipLeft 5 still draws 5 to 7.
            int start = std::max(run.start, clipLeft);
            int end = std::min(run.start + run.length, clipRight);
            if (start >= end)
                continue;
            // With alpha 255 over() would keep nothing of the target, so copying gives the same
            // pixels. Skip runs match neither branch.
            if (run.kind == Run::Copy) {
                std::memcpy(to + start, from + start, static_cast<std::size_t>(end - start) * 4);
            } else if (run.kind == Run::Blend) {
                for (int c = start; c < end; ++c)
                    to[c] = over(from[c], to[c]);
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- session

GraphicsSession::GraphicsSession() = default;
GraphicsSession::~GraphicsSession() = default;

// ---------------------------------------------------------------- Image

struct Image::Impl {
    std::vector<std::uint32_t> pixels;
    // Describes the pixels as they were when sealImage ran; later writes to them are not noticed.
    RunTable runs;
};

// Defined here because Impl is complete only in this file; the header merely declares it.
void Image::ImplDeleter::operator()(Impl* store) const {
    delete store;
}

namespace detail {

// The pixels start at zero, that is transparent. When their memory cannot be had the result is
// null instead of an exception. The caller owns the returned store.
Image::Impl* makeImageStore(int width, int height) {
    std::unique_ptr<Image::Impl> store = std::make_unique<Image::Impl>();
    try {
        store->pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    } catch (...) {
        return nullptr;
    }
    return store.release();
}

std::uint32_t* imagePixels(Image::Impl& store) {
    return store.pixels.data();
}

const std::uint32_t* imagePixels(const Image::Impl& store) {
    return store.pixels.data();
}

// Call it once the last pixel is written and before the picture is blended: blendRuns looks rows
// up in this table, which is empty until then.
void sealImage(Image::Impl& store, int width, int height) {
    store.runs = buildRuns(store.pixels.data(), width, height);
}

}  // namespace detail

// ---------------------------------------------------------------- Surface

struct Surface::Impl {
    std::vector<std::uint32_t> pixels;
    // Runs of the surface's content when it is blended as a source; rebuilt
    // after any change (a surface blended as a source rarely changes).
    mutable RunTable runs;
    // Mutable because blending from a const surface may have to rebuild its runs. Whatever may
    // change the pixels must clear this flag, or a later blend would skip or copy by outdated
    // runs.
    mutable bool runsValid = false;
    RectI box;  // where drawing may change pixels
};

// Negative sizes become 0, giving an empty surface.
Surface::Surface(int width, int height)
    : impl(std::make_unique<Impl>()), w(std::max(width, 0)), h(std::max(height, 0)) {
    impl->pixels.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
    impl->box = {0, 0, w, h};
}

// Each call replaces the previous box and does not intersect with it. The result stays inside the
// surface, which lets the drawing code index pixels from it unchecked.
void Surface::clip(std::optional<RectI> rect) {
    RectI box{0, 0, w, h};
    if (rect) {
        int left = std::clamp(rect->x, 0, w), top = std::clamp(rect->y, 0, h);
        // Measured from the unclamped x, so that a part cut off on the left is not added on the
        // right: x -10 with width 30 ends at 20, not 30.
        int right = std::clamp(rect->x + std::max(rect->width, 0), left, w);
        int bottom = std::clamp(rect->y + std::max(rect->height, 0), top, h);
        box = {left, top, right - left, bottom - top};
    }
    impl->box = box;
}

Surface::~Surface() = default;

const std::uint32_t* Surface::pixels() const {
    return impl->pixels.data();
}

// The runs are dropped when the pointer is handed out, not when it is written through. Fetch it
// again for writes that follow a blend from this surface.
std::uint32_t* Surface::pixels() {
    impl->runsValid = false;
    return impl->pixels.data();
}

// Source and target use the same coordinates, so a clip box at x 10 copies from source column 10
// on. The box never starts below 0, hence only the right and bottom edges need limiting.
void Surface::copyFrom(const Surface& source, int width, int height) {
    const RectI& box = impl->box;
    int right = std::min({width, source.w, box.x + box.width});
    int bottom = std::min({height, source.h, box.y + box.height});
    if (right <= box.x || bottom <= box.y)
        return;
    impl->runsValid = false;
    for (int y = box.y; y < bottom; ++y)
        std::memcpy(impl->pixels.data() + static_cast<std::size_t>(y) * w + box.x,
                    source.impl->pixels.data() + static_cast<std::size_t>(y) * source.w + box.x,
                    static_cast<std::size_t>(right - box.x) * 4);
}

void Surface::blend(const Image& image, int x, int y, int columns, int rows) {
    if (!image.pixels())
        return;
    // For a picture 10 wide, -1 and 25 both draw 10 columns, while 0 draws none.
    int drawn = columns < 0 ? image.width() : std::min(columns, image.width());
    int drawnRows = rows < 0 ? image.height() : std::min(rows, image.height());
    if (drawn <= 0 || drawnRows <= 0)
        return;
    impl->runsValid = false;
    blendRuns(impl->pixels.data(), w, impl->box, image.pixels(), image.width(), image.impl->runs, drawn, drawnRows, x,
              y);
}

// Unlike with a picture, a negative width or height draws nothing here.
void Surface::blend(const Surface& source, int x, int y, int width, int height) {
    int columns = std::min(width, source.w);
    int rows = std::min(height, source.h);
    if (columns <= 0 || rows <= 0)
        return;
    if (!source.impl->runsValid) {
        // Built for the whole source, not just the part asked for, so the table also serves later
        // blends of another size.
        source.impl->runs = buildRuns(source.impl->pixels.data(), source.w, source.h);
        source.impl->runsValid = true;
    }
    impl->runsValid = false;
    blendRuns(impl->pixels.data(), w, impl->box, source.impl->pixels.data(), source.w, source.impl->runs, columns, rows,
              x, y);
}

// The clip box is handed on with the buffer, as the text renderer writes into the pixels directly.
// The runs are dropped even if no glyph ends up visible; that costs one rebuild at most.
void Surface::drawText(std::wstring_view text, const Font& font, RectF rect, TextFormat format, std::uint32_t argb) {
    impl->runsValid = false;
    detail::renderText(impl->pixels.data(), w, h, impl->box, text, font, rect, format, argb);
}

}  // namespace platform
