// Text engine of the software renderer: FreeType rasterises, HarfBuzz shapes,
// libthai finds the word breaks that Thai writes without spaces. Layout and
// drawing follow GDI+ DrawString with a default StringFormat and anti-aliased
// text, which the launcher's screens were designed with.
#include "platform/text_linux.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb.h>
#include <thai/thbrk.h>
#include <thai/thwbrk.h>

namespace platform {

namespace {

// GDI+'s default StringFormat pads the layout rectangle by 1/6 em on the left
// and on the right; lines are laid out between the pads.
constexpr double kPadPerEm = 1.0 / 6.0;

// Light auto-hinting snaps only vertically: crisp horizontals at 10-18 px,
// while shapes and advances stay those of the design (HarfBuzz's positions).
constexpr FT_Int32 kLoadFlags = FT_LOAD_TARGET_LIGHT | FT_LOAD_FORCE_AUTOHINT | FT_LOAD_NO_BITMAP;

// Glyphs are positioned to a quarter pixel: each glyph is rasterised at up to
// four horizontal phases.
constexpr int kPhases = 4;

// Bigger sizes would make single glyph bitmaps megabytes.
constexpr float kMaxPixelSize = 1024;
constexpr std::size_t kLayoutCacheEntries = 8;
constexpr std::size_t kGlyphCacheLimit = 8192;
// Lines at least this wide (pixels) hold any text.
constexpr double kNoWrapWidth = 1e12;
// Thai runs go to libthai in pieces so that its int positions and work stay small.
constexpr std::size_t kThaiChunk = 4096;

struct GlyphBitmap {
    int left = 0;  // from the pen position to the first column
    int top = 0;   // from the baseline up to the first row
    int width = 0;
    int rows = 0;
    std::vector<std::uint8_t> coverage;
};

// A drawn text: its key and the coverage it leaves, clipped, in surface pixels.
struct CachedText {
    std::wstring text;
    RectF rect;
    TextFormat format;
    int surfaceWidth = 0;
    int surfaceHeight = 0;
    int maskX = 0;
    int maskY = 0;
    int maskWidth = 0;
    int maskHeight = 0;
    std::vector<std::uint8_t> mask;
    std::uint64_t lastUse = 0;
};

// One glyph of a shaped range; positions in 1/64 pixel.
struct ShapedGlyph {
    std::uint32_t glyph;
    std::size_t cluster;  // index of its first character in the paragraph
    std::int64_t pen;     // pen position from the start of the range
    std::int32_t advance;
    std::int32_t xOffset;
    std::int32_t yOffset;  // up from the baseline
};

// round(value / 255) for value in [0, 255 * 255], exactly.
inline std::uint32_t div255(std::uint32_t value) {
    value += 128;
    return (value + (value >> 8)) >> 8;
}

bool isBreakingSpace(char32_t c) {
    return c == U' ' || c == U'\t' || c == 0x3000 || c == 0x1680 || (c >= 0x2000 && c <= 0x2006) ||
           (c >= 0x2008 && c <= 0x200B) || c == 0x205F;
}

bool isThai(char32_t c) {
    return c >= 0x0E01 && c <= 0x0E5B;
}

// Characters that continue the grapheme before them: a line never starts with one.
bool continuesCluster(char32_t c, char32_t previous) {
    switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), c)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK: return true;
    default:
        // SARA AM is a letter by category but holds a mark (nikhahit).
        return c == 0x0E33 || c == 0x0EB3 || c == 0x200D || previous == 0x200D;
    }
}

hb_script_t scriptOf(char32_t c) {
    hb_script_t script = hb_unicode_script(hb_unicode_funcs_get_default(), c);
    if (script == HB_SCRIPT_INHERITED || script == HB_SCRIPT_UNKNOWN)
        return HB_SCRIPT_COMMON;
    return script;
}

}  // namespace

struct FontCollection::Impl {
    FT_Library library = nullptr;
    std::span<const std::uint8_t> bytes;
    hb_face_t* shapingFace = nullptr;
    bool loaded = false;
    // FreeType allows one library across threads only with face creation and
    // destruction serialised.
    std::mutex faceMutex;
    std::mutex breakerMutex;
    ThBrk* thaiBreaker = nullptr;  // loaded on first Thai text
    bool breakerTried = false;

    ~Impl() {
        if (thaiBreaker)
            th_brk_delete(thaiBreaker);
        if (shapingFace)
            hb_face_destroy(shapingFace);
        if (library)
            FT_Done_FreeType(library);
    }

    // Break positions (before the character at each index) inside one Thai run.
    void thaiBreaks(const char32_t* run, std::size_t length, std::vector<std::uint8_t>& breakBefore,
                    std::size_t offset) {
        std::lock_guard lock(breakerMutex);
        if (!breakerTried) {
            breakerTried = true;
            thaiBreaker = th_brk_new(nullptr);
        }
        if (!thaiBreaker)
            return;
        std::wstring chunk;
        std::vector<int> positions;
        for (std::size_t start = 0; start < length; start += kThaiChunk) {
            std::size_t count = std::min(kThaiChunk, length - start);
            chunk.assign(run + start, run + start + count);  // wchar_t is 32-bit here
            positions.resize(count);
            int found = th_brk_wc_find_breaks(thaiBreaker, chunk.c_str(), positions.data(), positions.size());
            for (int i = 0; i < found; ++i) {
                int at = positions[static_cast<std::size_t>(i)];
                if (at > 0 && static_cast<std::size_t>(at) < count)
                    breakBefore[offset + start + static_cast<std::size_t>(at)] = 1;
            }
        }
    }
};

struct Font::Impl {
    FontCollection::Impl* collection = nullptr;
    FT_Face face = nullptr;
    hb_font_t* shaper = nullptr;
    hb_buffer_t* buffer = nullptr;
    hb_language_t thai = hb_language_from_string("th", -1);
    double em = 0;
    int ascender = 0;                                           // whole pixels, baseline below the line top
    int lineHeight = 0;                                         // whole pixels
    std::unordered_map<std::uint32_t, GlyphBitmap> glyphCache;  // by glyph id x phase
    std::vector<CachedText> layouts;
    std::uint64_t clock = 0;

    ~Impl() {
        if (buffer)
            hb_buffer_destroy(buffer);
        if (shaper)
            hb_font_destroy(shaper);
        if (face) {
            std::lock_guard lock(collection->faceMutex);
            FT_Done_Face(face);
        }
    }

    const GlyphBitmap& glyph(std::uint32_t id, int phase);
    void shape(const std::u32string& paragraph, std::size_t start, std::size_t end, std::vector<ShapedGlyph>& out,
               std::int64_t& advance);
    std::vector<std::pair<std::size_t, std::size_t>> wrap(const std::u32string& paragraph, double lineWidth);
    const CachedText& layout(std::wstring_view text, RectF rect, TextFormat format, int width, int height);
};

const GlyphBitmap& Font::Impl::glyph(std::uint32_t id, int phase) {
    std::uint32_t key = id * kPhases + static_cast<std::uint32_t>(phase);
    auto found = glyphCache.find(key);
    if (found != glyphCache.end())
        return found->second;
    GlyphBitmap& bitmap = glyphCache[key];
    if (FT_Load_Glyph(face, id, kLoadFlags) != 0)
        return bitmap;
    FT_GlyphSlot slot = face->glyph;
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE)
        FT_Outline_Translate(&slot->outline, phase * 64 / kPhases, 0);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0)
        return bitmap;
    const FT_Bitmap& source = slot->bitmap;
    if (source.pixel_mode != FT_PIXEL_MODE_GRAY || source.num_grays != 256)
        return bitmap;
    bitmap.left = slot->bitmap_left;
    bitmap.top = slot->bitmap_top;
    bitmap.width = static_cast<int>(source.width);
    bitmap.rows = static_cast<int>(source.rows);
    bitmap.coverage.resize(static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.rows));
    // A negative pitch means the rows are stored bottom up.
    const std::uint8_t* top = source.buffer;
    if (source.pitch < 0)
        top += static_cast<std::ptrdiff_t>(source.rows - 1) * -source.pitch;
    for (int row = 0; row < bitmap.rows; ++row) {
        const std::uint8_t* in = top + static_cast<std::ptrdiff_t>(row) * source.pitch;
        std::copy(in, in + bitmap.width, bitmap.coverage.data() + static_cast<std::size_t>(row) * bitmap.width);
    }
    return bitmap;
}

// Shapes [start, end) of a paragraph as runs of one script each (spaces and
// punctuation join the run around them), left to right.
void Font::Impl::shape(const std::u32string& paragraph, std::size_t start, std::size_t end,
                       std::vector<ShapedGlyph>& out, std::int64_t& advance) {
    advance = 0;
    std::size_t runStart = start;
    while (runStart < end) {
        // Neutral characters join the script after them at the start of a
        // run, else the one before them.
        hb_script_t script = HB_SCRIPT_COMMON;
        std::size_t runEnd = runStart;
        for (; runEnd < end; ++runEnd) {
            hb_script_t s = scriptOf(paragraph[runEnd]);
            if (s == HB_SCRIPT_COMMON)
                continue;
            if (script == HB_SCRIPT_COMMON)
                script = s;
            else if (s != script)
                break;
        }
        hb_buffer_clear_contents(buffer);
        hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(paragraph.data() + runStart),
                            static_cast<int>(runEnd - runStart), 0, static_cast<int>(runEnd - runStart));
        hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
        hb_buffer_set_script(buffer, script);
        if (script == HB_SCRIPT_THAI)
            hb_buffer_set_language(buffer, thai);
        hb_shape(shaper, buffer, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer, nullptr);
        for (unsigned i = 0; i < count; ++i) {
            out.push_back({info[i].codepoint, runStart + info[i].cluster, advance, position[i].x_advance,
                           position[i].x_offset, position[i].y_offset});
            advance += position[i].x_advance;
        }
        runStart = runEnd;
    }
}

// Lines of one paragraph as [start, end) without their trailing spaces:
// greedy, breaking after spaces and between Thai words, and between clusters
// of a word wider than the line.
std::vector<std::pair<std::size_t, std::size_t>> Font::Impl::wrap(const std::u32string& paragraph, double lineWidth) {
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    const std::size_t n = paragraph.size();
    auto trimmed = [&](std::size_t start, std::size_t end) {
        while (end > start && isBreakingSpace(paragraph[end - 1]))
            --end;
        return std::pair{start, end};
    };
    if (n == 0 || !(lineWidth < kNoWrapWidth)) {
        lines.push_back(trimmed(0, n));
        return lines;
    }

    // Widths come from shaping the whole paragraph; a cluster's advance is
    // counted at its first character, and only cluster starts may begin a line.
    std::vector<ShapedGlyph> glyphs;
    std::int64_t total = 0;
    shape(paragraph, 0, n, glyphs, total);
    std::vector<std::int64_t> prefix(n + 1, 0);
    std::vector<std::uint8_t> boundary(n + 1, 0);
    for (const ShapedGlyph& g : glyphs) {
        prefix[g.cluster + 1] += g.advance;
        boundary[g.cluster] = 1;
    }
    for (std::size_t i = 0; i < n; ++i)
        prefix[i + 1] += prefix[i];
    boundary[0] = boundary[n] = 1;
    for (std::size_t i = 1; i < n; ++i)
        if (continuesCluster(paragraph[i], paragraph[i - 1]))
            boundary[i] = 0;

    std::vector<std::uint8_t> breakBefore(n + 1, 0);
    for (std::size_t i = 1; i < n; ++i)
        breakBefore[i] = isBreakingSpace(paragraph[i - 1]) && !isBreakingSpace(paragraph[i]);
    for (std::size_t i = 0; i < n;) {
        if (!isThai(paragraph[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < n && isThai(paragraph[end]))
            ++end;
        if (end - i > 1)
            collection->thaiBreaks(paragraph.data() + i, end - i, breakBefore, i);
        i = end;
    }

    const auto limit = static_cast<std::int64_t>(std::floor(std::max(lineWidth, -1.0) * 64));
    std::size_t start = 0;
    while (start < n) {
        std::size_t lastBreak = start;
        std::size_t end = n;
        for (std::size_t i = start; i < n;) {
            std::size_t next = i + 1;
            while (next < n && !boundary[next])
                ++next;
            if (i > start && breakBefore[i] && boundary[i])
                lastBreak = i;
            bool blank = next == i + 1 && isBreakingSpace(paragraph[i]);
            // Spaces never overflow a line: they hang past its end.
            if (!blank && i > start && prefix[next] - prefix[start] > limit) {
                end = lastBreak > start ? lastBreak : i;
                break;
            }
            i = next;
        }
        lines.push_back(trimmed(start, end));
        start = end;
    }
    return lines;
}

const CachedText& Font::Impl::layout(std::wstring_view text, RectF rect, TextFormat format, int width, int height) {
    ++clock;
    for (CachedText& cached : layouts) {
        if (cached.surfaceWidth == width && cached.surfaceHeight == height && cached.rect.x == rect.x &&
            cached.rect.y == rect.y && cached.rect.width == rect.width && cached.rect.height == rect.height &&
            cached.format.horizontal == format.horizontal && cached.format.vertical == format.vertical &&
            cached.text == text) {
            cached.lastUse = clock;
            return cached;
        }
    }
    layouts.reserve(kLayoutCacheEntries);
    CachedText& entry = layouts.size() < kLayoutCacheEntries
                            ? layouts.emplace_back()
                            : *std::min_element(layouts.begin(), layouts.end(),
                                                [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; });
    entry = CachedText{std::wstring(text), rect, format, width, height, 0, 0, 0, 0, {}, clock};

    // Clip to the rectangle rounded outward and to the surface. A zero extent
    // is unbounded, as GDI+ reads an empty layout rectangle.
    const double x = rect.x, y = rect.y, w = rect.width, h = rect.height;
    double clipLeft = 0, clipRight = width, clipTop = 0, clipBottom = height;
    if (w > 0) {
        clipLeft = std::max(clipLeft, std::floor(x));
        clipRight = std::min(clipRight, std::ceil(x + w));
    }
    if (h > 0) {
        clipTop = std::max(clipTop, std::floor(y));
        clipBottom = std::min(clipBottom, std::ceil(y + h));
    }
    if (!(clipLeft < clipRight) || !(clipTop < clipBottom))
        return entry;

    // Paragraphs at CR LF, LF, CR and the Unicode separators; code units that
    // are no code point draw as U+FFFD.
    std::vector<std::u32string> paragraphs(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<std::uint32_t>(text[i]);
        if (c == U'\r' || c == U'\n' || c == 0x2028 || c == 0x2029) {
            if (c == U'\r' && i + 1 < text.size() && text[i + 1] == L'\n')
                ++i;
            paragraphs.emplace_back();
            continue;
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        else if (c == U'\t')
            c = U' ';
        paragraphs.back().push_back(static_cast<char32_t>(c));
    }

    const double pad = em * kPadPerEm;
    const double lineWidth = w > 0 ? w - 2 * pad : std::numeric_limits<double>::infinity();
    struct Line {
        std::size_t paragraph, start, end;
    };
    std::vector<Line> lines;
    for (std::size_t p = 0; p < paragraphs.size(); ++p)
        for (auto [start, end] : wrap(paragraphs[p], lineWidth))
            lines.push_back({p, start, end});

    const double block = static_cast<double>(lines.size()) * lineHeight;
    double top = y;
    if (format.vertical == Align::Center)
        top += (h - block) / 2;
    else if (format.vertical == Align::Far)
        top += h - block;
    // Whole-pixel baselines keep the vertically hinted glyphs sharp.
    top = std::floor(top + 0.5);

    if (glyphCache.size() > kGlyphCacheLimit)
        glyphCache.clear();
    struct Placed {
        const GlyphBitmap* bitmap;
        int left, top;
    };
    std::vector<Placed> placed;
    int inkLeft = std::numeric_limits<int>::max(), inkTop = inkLeft;
    int inkRight = std::numeric_limits<int>::min(), inkBottom = inkRight;
    const double margin = 4 * em + 4;  // glyphs may reach this far beyond their origin
    std::vector<ShapedGlyph> shaped;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const Line& line = lines[k];
        const double baseline = top + static_cast<double>(k) * lineHeight + ascender;
        if (line.start == line.end || baseline + margin < clipTop || baseline - margin > clipBottom)
            continue;
        shaped.clear();
        std::int64_t advance = 0;
        shape(paragraphs[line.paragraph], line.start, line.end, shaped, advance);
        const double lineAdvance = static_cast<double>(advance) / 64;
        double start = x + pad;
        if (format.horizontal == Align::Center)
            start = x + (w - lineAdvance) / 2;
        else if (format.horizontal == Align::Far)
            start = x + w - pad - lineAdvance;
        const int baselineRow = static_cast<int>(baseline);
        for (const ShapedGlyph& g : shaped) {
            const double origin = start + static_cast<double>(g.pen + g.xOffset) / 64;
            if (!(origin > clipLeft - margin && origin < clipRight + margin))
                continue;
            const auto quarters = static_cast<long long>(std::floor(origin * kPhases + 0.5));
            const auto column =
                static_cast<int>(quarters >= 0 ? quarters / kPhases : (quarters - kPhases + 1) / kPhases);
            const auto phase = static_cast<int>(quarters - static_cast<long long>(column) * kPhases);
            const GlyphBitmap& bitmap = glyph(g.glyph, phase);
            if (bitmap.coverage.empty())
                continue;
            const int left = column + bitmap.left;
            const int glyphTop = baselineRow - static_cast<int>(std::lround(g.yOffset / 64.0)) - bitmap.top;
            placed.push_back({&bitmap, left, glyphTop});
            inkLeft = std::min(inkLeft, left);
            inkTop = std::min(inkTop, glyphTop);
            inkRight = std::max(inkRight, left + bitmap.width);
            inkBottom = std::max(inkBottom, glyphTop + bitmap.rows);
        }
    }
    inkLeft = std::max(inkLeft, static_cast<int>(clipLeft));
    inkTop = std::max(inkTop, static_cast<int>(clipTop));
    inkRight = std::min(inkRight, static_cast<int>(clipRight));
    inkBottom = std::min(inkBottom, static_cast<int>(clipBottom));
    if (placed.empty() || inkLeft >= inkRight || inkTop >= inkBottom)
        return entry;

    // Overlapping glyphs add up as if drawn one after the other.
    entry.maskX = inkLeft;
    entry.maskY = inkTop;
    entry.maskWidth = inkRight - inkLeft;
    entry.maskHeight = inkBottom - inkTop;
    entry.mask.assign(static_cast<std::size_t>(entry.maskWidth) * static_cast<std::size_t>(entry.maskHeight), 0);
    for (const Placed& p : placed) {
        const int fromColumn = std::max(p.left, inkLeft), toColumn = std::min(p.left + p.bitmap->width, inkRight);
        const int fromRow = std::max(p.top, inkTop), toRow = std::min(p.top + p.bitmap->rows, inkBottom);
        for (int row = fromRow; row < toRow; ++row) {
            const std::uint8_t* in = p.bitmap->coverage.data() +
                                     static_cast<std::size_t>(row - p.top) * static_cast<std::size_t>(p.bitmap->width);
            std::uint8_t* out =
                entry.mask.data() + static_cast<std::size_t>(row - inkTop) * static_cast<std::size_t>(entry.maskWidth);
            for (int column = fromColumn; column < toColumn; ++column) {
                const std::uint32_t a = out[column - inkLeft], b = in[column - p.left];
                out[column - inkLeft] = static_cast<std::uint8_t>(a + b - div255(a * b));
            }
        }
    }
    return entry;
}

FontCollection::FontCollection(std::span<const std::uint8_t> fontFile) : impl(std::make_unique<Impl>()) {
    impl->bytes = fontFile;
    if (fontFile.empty() || fontFile.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return;
    if (FT_Init_FreeType(&impl->library) != 0) {
        impl->library = nullptr;
        return;
    }
    FT_Face probe = nullptr;
    if (FT_New_Memory_Face(impl->library, fontFile.data(), static_cast<FT_Long>(fontFile.size()), 0, &probe) != 0)
        return;
    const bool usable = probe->num_glyphs > 0 && FT_IS_SCALABLE(probe);
    FT_Done_Face(probe);
    if (!usable)
        return;
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(fontFile.data()),
                                     static_cast<unsigned>(fontFile.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    impl->shapingFace = hb_face_create(blob, 0);
    hb_blob_destroy(blob);
    impl->loaded = true;
}

FontCollection::~FontCollection() = default;

bool FontCollection::ok() const {
    return impl && impl->loaded;
}

Font::Font(const FontCollection& collection, float pixelSize) : impl(std::make_unique<Impl>()) {
    if (!collection.ok() || !(pixelSize > 0) || pixelSize > kMaxPixelSize)
        return;
    FontCollection::Impl& source = *collection.impl;
    impl->collection = &source;
    {
        std::lock_guard lock(source.faceMutex);
        if (FT_New_Memory_Face(source.library, source.bytes.data(), static_cast<FT_Long>(source.bytes.size()), 0,
                               &impl->face) != 0) {
            impl->face = nullptr;
            return;
        }
    }
    // 72 dpi makes points pixels: the size is the em height, as GDI+'s UnitPixel.
    const auto size = static_cast<FT_F26Dot6>(std::lround(pixelSize * 64.0));
    if (FT_Set_Char_Size(impl->face, 0, size, 72, 72) != 0)
        return;
    const FT_Size_Metrics& metrics = impl->face->size->metrics;
    impl->em = pixelSize;
    // FreeType gives whole pixels for TrueType; rounding keeps other fonts' baselines whole.
    impl->ascender = static_cast<int>((metrics.ascender + 32) >> 6);
    impl->lineHeight = std::max(1, static_cast<int>((metrics.height + 32) >> 6));

    impl->buffer = hb_buffer_create();
    impl->shaper = hb_font_create(source.shapingFace);
    hb_font_set_scale(impl->shaper, static_cast<int>(size), static_cast<int>(size));
    const auto ppem = static_cast<unsigned>(std::lround(pixelSize));
    hb_font_set_ppem(impl->shaper, ppem, ppem);
}

Font::~Font() = default;

bool Font::ok() const {
    return impl && impl->shaper;
}

namespace detail {

void renderText(std::uint32_t* pixels, int width, int height, RectI box, std::wstring_view text, const Font& font,
                RectF rect, TextFormat format, std::uint32_t argb) {
    const std::uint32_t alpha = argb >> 24;
    if (!pixels || width <= 0 || height <= 0 || text.empty() || alpha == 0 || !font.ok())
        return;
    if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !(rect.width >= 0) || !(rect.height >= 0))
        return;
    const CachedText& drawn = font.impl->layout(text, rect, format, width, height);

    const std::uint32_t red = (argb >> 16) & 255, green = (argb >> 8) & 255, blue = argb & 255;
    const std::uint32_t solid = 0xFF000000u | (argb & 0xFFFFFFu);
    const int firstRow = std::max(0, box.y - drawn.maskY);
    const int lastRow = std::min(drawn.maskHeight, box.y + box.height - drawn.maskY);
    const int firstColumn = std::max(0, box.x - drawn.maskX);
    const int lastColumn = std::min(drawn.maskWidth, box.x + box.width - drawn.maskX);
    for (int row = firstRow; row < lastRow; ++row) {
        const std::uint8_t* coverage =
            drawn.mask.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(drawn.maskWidth);
        std::uint32_t* out =
            pixels + static_cast<std::size_t>(drawn.maskY + row) * static_cast<std::size_t>(width) + drawn.maskX;
        for (int column = firstColumn; column < lastColumn; ++column) {
            const std::uint32_t c = coverage[column];
            if (c == 0)
                continue;
            const std::uint32_t sa = alpha == 255 ? c : div255(alpha * c);
            if (sa == 255) {
                out[column] = solid;
                continue;
            }
            if (sa == 0)
                continue;
            // Source over, premultiplying and blending with one rounding.
            const std::uint32_t inverse = 255 - sa, d = out[column];
            const std::uint32_t a = div255(255 * sa + inverse * (d >> 24));
            const std::uint32_t r = std::min(a, div255(red * sa + inverse * ((d >> 16) & 255)));
            const std::uint32_t g = std::min(a, div255(green * sa + inverse * ((d >> 8) & 255)));
            const std::uint32_t b = std::min(a, div255(blue * sa + inverse * (d & 255)));
            out[column] = a << 24 | r << 16 | g << 8 | b;
        }
    }
}

}  // namespace detail

}  // namespace platform
