// Windows: surfaces and pictures are 32-bit premultiplied DIB sections in
// memory device contexts; copies are BitBlt, blends AlphaBlend (msimg32),
// text GDI+ DrawString with anti-aliasing; WebP is decoded into locked GDI+
// bitmap memory.
#include "platform/graphics.h"

#include <windows.h>
#include <gdiplus.h>

#include <vector>

#include <webp/decode.h>

#include "platform/pixels.h"
#include "platform/webp_header.h"

namespace platform {

namespace {

const BLENDFUNCTION sourceOver{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};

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

Gdiplus::StringAlignment alignment(Align align) {
    return align == Align::Near ? Gdiplus::StringAlignmentNear
         : align == Align::Center ? Gdiplus::StringAlignmentCenter
                                  : Gdiplus::StringAlignmentFar;
}

}  // namespace

// ---------------------------------------------------------------- fonts

struct FontCollection::Impl {
    Gdiplus::PrivateFontCollection collection;
    Gdiplus::FontFamily family;
    bool ok = false;
};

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

bool Font::ok() const {
    return impl->font && impl->font->IsAvailable();
}

// ---------------------------------------------------------------- Image

struct Image::Impl {
    HDC context = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    std::vector<std::uint32_t> pixels;  // premultiplied, for readers of the bytes
    ~Impl() {
        if (context) {
            SelectObject(context, previous);
            DeleteDC(context);
        }
        if (bitmap)
            DeleteObject(bitmap);
    }
};

Image::Image() = default;
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
Image::~Image() = default;

Image Image::decodeWebP(std::span<const std::uint8_t> bytes, Extent largest) {
    Image image;
    int width = 0, height = 0;
    if (!declaredSize(bytes, largest, width, height))
        return image;
    Gdiplus::Bitmap decoded(width, height, PixelFormat32bppARGB);
    Gdiplus::Rect all(0, 0, width, height);
    Gdiplus::BitmapData locked{};
    if (decoded.LockBits(&all, Gdiplus::ImageLockModeWrite, PixelFormat32bppARGB, &locked) != Gdiplus::Ok)
        return image;
    bool ok = WebPDecodeBGRAInto(bytes.data(), bytes.size(), static_cast<std::uint8_t*>(locked.Scan0),
                                 static_cast<std::size_t>(locked.Stride) * height, locked.Stride) != nullptr;
    auto impl = std::make_unique<Impl>();
    if (ok) {
        impl->pixels.resize(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const char*>(locked.Scan0) +
                                                                     static_cast<std::ptrdiff_t>(y) * locked.Stride);
            for (int x = 0; x < width; ++x)
                impl->pixels[static_cast<std::size_t>(y) * width + x] = premultiplied(row[x]);
        }
    }
    decoded.UnlockBits(&locked);
    if (!ok)
        return image;
    // GDI+ hands back a premultiplied bitmap: what AlphaBlend wants.
    HBITMAP bitmap = nullptr;
    if (decoded.GetHBITMAP(Gdiplus::Color(0, 0, 0, 0), &bitmap) != Gdiplus::Ok || !bitmap)
        return image;
    impl->bitmap = bitmap;
    impl->context = CreateCompatibleDC(nullptr);
    impl->previous = SelectObject(impl->context, bitmap);
    image.w = width;
    image.h = height;
    image.impl = std::move(impl);
    return image;
}

const std::uint32_t* Image::pixels() const {
    return impl ? impl->pixels.data() : nullptr;
}

// ---------------------------------------------------------------- Surface

struct Surface::Impl {
    HDC context = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    std::uint32_t* bits = nullptr;
    std::unique_ptr<Gdiplus::Graphics> graphics;
};

Surface::Surface(int width, int height) : impl(std::make_unique<Impl>()), w(std::max(width, 0)), h(std::max(height, 0)) {
    void* bits = nullptr;
    impl->context = CreateCompatibleDC(nullptr);
    impl->bitmap = makeDib(w, h, &bits);  // all zero: fully transparent
    impl->bits = static_cast<std::uint32_t*>(bits);
    impl->previous = SelectObject(impl->context, impl->bitmap);
    impl->graphics = std::make_unique<Gdiplus::Graphics>(impl->context);
    impl->graphics->SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
}

Surface::~Surface() {
    impl->graphics.reset();
    SelectObject(impl->context, impl->previous);
    DeleteObject(impl->bitmap);
    DeleteDC(impl->context);
}

const std::uint32_t* Surface::pixels() const {
    GdiFlush();
    return impl->bits;
}

std::uint32_t* Surface::pixels() {
    GdiFlush();
    return impl->bits;
}

void Surface::copyFrom(const Surface& source, int width, int height) {
    BitBlt(impl->context, 0, 0, width, height, source.impl->context, 0, 0, SRCCOPY);
}

void Surface::blend(const Image& image, int x, int y, int columns, int rows) {
    if (!image.impl)
        return;
    int drawn = columns < 0 ? image.width() : std::min(columns, image.width());
    int drawnRows = rows < 0 ? image.height() : std::min(rows, image.height());
    if (drawn <= 0 || drawnRows <= 0)
        return;
    AlphaBlend(impl->context, x, y, drawn, drawnRows, image.impl->context, 0, 0, drawn, drawnRows, sourceOver);
}

void Surface::blend(const Surface& source, int x, int y, int width, int height) {
    if (width <= 0 || height <= 0)
        return;
    AlphaBlend(impl->context, x, y, width, height, source.impl->context, 0, 0, width, height, sourceOver);
}

void Surface::drawText(std::wstring_view text, const Font& font, RectF rect, TextFormat format, std::uint32_t argb) {
    if (text.empty() || !font.ok())
        return;
    Gdiplus::StringFormat stringFormat;
    stringFormat.SetAlignment(alignment(format.horizontal));
    stringFormat.SetLineAlignment(alignment(format.vertical));
    Gdiplus::SolidBrush brush{Gdiplus::Color(argb)};
    Gdiplus::RectF layout(rect.x, rect.y, rect.width, rect.height);
    impl->graphics->DrawString(text.data(), static_cast<INT>(text.size()), font.impl->font.get(), layout,
                               &stringFormat, &brush);
}

}  // namespace platform
