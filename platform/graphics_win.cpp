// Windows: surfaces and pictures are 32-bit premultiplied DIB sections in
// memory device contexts; copies are BitBlt, blends AlphaBlend (msimg32),
// text GDI+ DrawString with anti-aliasing.
#include "platform/graphics.h"

#include <windows.h>
#include <gdiplus.h>

#include <vector>

#include "platform/image_store.h"

namespace platform {

namespace {

// The constant alpha of 255 leaves the strength to each pixel's own alpha. AC_SRC_ALPHA expects
// the source colours to be premultiplied.
const BLENDFUNCTION sourceOver{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};

// The memory that bits points to belongs to the bitmap and goes with it. At 32 bits a pixel the
// rows have no padding, so a row is exactly width pixels long. Returns null on failure.
HBITMAP makeDib(int width, int height, void** bits) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first, like every buffer of ours
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

// Serves both directions: Near is left or top, Far is right or bottom.
Gdiplus::StringAlignment alignment(Align align) {
    return align == Align::Near     ? Gdiplus::StringAlignmentNear
           : align == Align::Center ? Gdiplus::StringAlignmentCenter
                                    : Gdiplus::StringAlignmentFar;
}

}  // namespace

// ---------------------------------------------------------------- session

GraphicsSession::GraphicsSession() {
    // The token stays 0 when GDI+ does not start, which tells the destructor that there is nothing
    // to shut down.
    ULONG_PTR started = 0;
    Gdiplus::GdiplusStartupInput input;
    if (Gdiplus::GdiplusStartup(&started, &input, nullptr) == Gdiplus::Ok)
        token = started;
}

// GDI+ objects must be gone by now, so the session has to outlive the fonts and surfaces.
GraphicsSession::~GraphicsSession() {
    if (token)
        Gdiplus::GdiplusShutdown(token);
}

// ---------------------------------------------------------------- fonts

struct FontCollection::Impl {
    // Declared before family, so that it is destroyed after the family taken from it.
    Gdiplus::PrivateFontCollection collection;
    Gdiplus::FontFamily family;
    bool ok = false;
};

// With no bytes, or none that yield a family, ok stays false and Font then makes no GDI+ font.
FontCollection::FontCollection(std::span<const std::uint8_t> fontFile) : impl(std::make_unique<Impl>()) {
    if (fontFile.empty())
        return;
    impl->collection.AddMemoryFont(fontFile.data(), static_cast<INT>(fontFile.size()));
    INT found = 0;
    if (impl->collection.GetFamilyCount() > 0 &&
        impl->collection.GetFamilies(1, &impl->family, &found) == Gdiplus::Ok && found == 1)
        impl->ok = true;
}

FontCollection::~FontCollection() = default;

bool FontCollection::ok() const {
    return impl->ok;
}

struct Font::Impl {
    std::unique_ptr<Gdiplus::Font> font;
};

Font::Font(const FontCollection& collection, float pixelSize) : impl(std::make_unique<Impl>()) {
    if (collection.ok())
        impl->font = std::make_unique<Gdiplus::Font>(&collection.impl->family, pixelSize, Gdiplus::FontStyleRegular,
                                                     Gdiplus::UnitPixel);
}

Font::~Font() = default;

// The pointer is null when the collection was not usable; IsAvailable covers a font GDI+ itself
// could not create.
bool Font::ok() const {
    return impl->font && impl->font->IsAvailable();
}

// ---------------------------------------------------------------- Image

// The picture's one copy of its pixels: a DIB section selected into its own
// device context, which AlphaBlend reads directly.
struct Image::Impl {
    HDC context = nullptr;
    HBITMAP bitmap = nullptr;
    // The bitmap the context came with. It is selected back before the context is deleted.
    HGDIOBJ previous = nullptr;
    std::uint32_t* bits = nullptr;
    // GDI does not delete a bitmap that is still selected into a context, so the context lets go
    // of it first. Each handle is tested because makeImageStore may drop a store that has only one
    // of them.
    ~Impl() {
        if (context) {
            SelectObject(context, previous);
            DeleteDC(context);
        }
        if (bitmap)
            DeleteObject(bitmap);
    }
};

void Image::ImplDeleter::operator()(Impl* store) const {
    delete store;
}

namespace detail {

// On a failure the local owner frees whatever was created. On success the caller owns the store,
// whose bits it may fill directly.
Image::Impl* makeImageStore(int width, int height) {
    std::unique_ptr<Image::Impl> store = std::make_unique<Image::Impl>();
    void* bits = nullptr;
    store->bitmap = makeDib(width, height, &bits);
    store->context = CreateCompatibleDC(nullptr);
    if (!store->bitmap || !bits || !store->context)
        return nullptr;
    store->bits = static_cast<std::uint32_t*>(bits);
    store->previous = SelectObject(store->context, store->bitmap);
    return store.release();
}

std::uint32_t* imagePixels(Image::Impl& store) {
    return store.bits;
}

const std::uint32_t* imagePixels(const Image::Impl& store) {
    return store.bits;
}

// No runs are kept here, since AlphaBlend reads the alpha of each pixel itself; the size is
// therefore not needed.
void sealImage(Image::Impl&, int, int) {
    GdiFlush();  // nothing GDI still owes may land after our writes
}

}  // namespace detail

// ---------------------------------------------------------------- Surface

struct Surface::Impl {
    HDC context = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    std::uint32_t* bits = nullptr;
    // Draws through the same context, so text lands in the same bitmap as the copies and blends.
    std::unique_ptr<Gdiplus::Graphics> graphics;
};

Surface::Surface(int width, int height)
    : impl(std::make_unique<Impl>()), w(std::max(width, 0)), h(std::max(height, 0)) {
    void* bits = nullptr;
    impl->context = CreateCompatibleDC(nullptr);
    impl->bitmap = makeDib(w, h, &bits);  // all zero: fully transparent
    impl->bits = static_cast<std::uint32_t*>(bits);
    impl->previous = SelectObject(impl->context, impl->bitmap);
    // Made only after the bitmap is selected, so that GDI+ draws into it and not into the
    // context's initial bitmap.
    impl->graphics = std::make_unique<Gdiplus::Graphics>(impl->context);
    // This mode gives one coverage value per pixel. ClearType would give one per colour channel,
    // which a single alpha cannot express.
    impl->graphics->SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
}

Surface::~Surface() {
    // The order matters: GDI+ lets go of the context first, then the bitmap is deselected, and
    // only then can both be deleted.
    impl->graphics.reset();
    SelectObject(impl->context, impl->previous);
    DeleteObject(impl->bitmap);
    DeleteDC(impl->context);
}

// GDI may batch its calls, so drawing already requested could still be absent from the memory
// without the flush.
const std::uint32_t* Surface::pixels() const {
    GdiFlush();
    return impl->bits;
}

// Flushed before the caller writes, or batched drawing could land on top of those writes. Drawing
// done after this call needs another call before the memory is touched again.
std::uint32_t* Surface::pixels() {
    GdiFlush();
    return impl->bits;
}

void Surface::clip(std::optional<RectI> rect) {
    // GDI keeps the region's copy; GDI+ clips its own drawing.
    if (!rect) {
        // A null region removes the clipping, so the whole surface can be drawn on again.
        SelectClipRgn(impl->context, nullptr);
        if (impl->graphics)
            impl->graphics->ResetClip();
        return;
    }
    // The region takes its right and bottom edges, GDI+ below takes width and height: {10, 20, 30,
    // 40} becomes the region 10, 20, 40, 60. Both must be set, or text and blends would obey
    // different bounds.
    HRGN region = CreateRectRgn(rect->x, rect->y, rect->x + rect->width, rect->y + rect->height);
    SelectClipRgn(impl->context, region);
    DeleteObject(region);
    if (impl->graphics)
        impl->graphics->SetClip(Gdiplus::Rect(rect->x, rect->y, rect->width, rect->height));
}

// SRCCOPY between two 32-bit sections moves all four bytes, so the alpha is replaced along with
// the colours.
void Surface::copyFrom(const Surface& source, int width, int height) {
    BitBlt(impl->context, 0, 0, width, height, source.impl->context, 0, 0, SRCCOPY);
}

void Surface::blend(const Image& image, int x, int y, int columns, int rows) {
    if (!image.impl)
        return;
    // Limited to the picture because AlphaBlend fails, drawing nothing, when the source rectangle
    // reaches outside its bitmap.
    int drawn = columns < 0 ? image.width() : std::min(columns, image.width());
    int drawnRows = rows < 0 ? image.height() : std::min(rows, image.height());
    if (drawn <= 0 || drawnRows <= 0)
        return;
    // Equal source and target sizes keep it from stretching.
    AlphaBlend(impl->context, x, y, drawn, drawnRows, image.impl->context, 0, 0, drawn, drawnRows, sourceOver);
}

void Surface::blend(const Surface& source, int x, int y, int width, int height) {
    if (width <= 0 || height <= 0)
        return;
    AlphaBlend(impl->context, x, y, width, height, source.impl->context, 0, 0, width, height, sourceOver);
}

// The font check also guarantees that the GDI+ font pointer used below is not null.
void Surface::drawText(std::wstring_view text, const Font& font, RectF rect, TextFormat format, std::uint32_t argb) {
    if (text.empty() || !font.ok())
        return;
    Gdiplus::StringFormat stringFormat;
    // In GDI+ the alignment is the horizontal one and the line alignment the vertical one, for
    // text that runs left to right.
    stringFormat.SetAlignment(alignment(format.horizontal));
    stringFormat.SetLineAlignment(alignment(format.vertical));
    Gdiplus::SolidBrush brush{Gdiplus::Color(argb)};
    Gdiplus::RectF layout(rect.x, rect.y, rect.width, rect.height);
    // The length is passed because a string view need not end in a null character. The default
    // string format wraps at the layout's width and clips to it.
    impl->graphics->DrawString(text.data(), static_cast<INT>(text.size()), font.impl->font.get(), layout, &stringFormat,
                               &brush);
}

}  // namespace platform
