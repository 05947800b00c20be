#pragma once
// Drawing primitives of the launcher's picture. One implementation per system:
// a software renderer on Linux (graphics_linux.cpp, text_linux.cpp) and GDI,
// msimg32 and GDI+ on Windows. The contract between them and the presenter is
// one pixel format: 32-bit premultiplied BGRA.
//
// Threads: a Surface, Image or Font is used by one thread at a time; Fonts of
// one FontCollection may be created and used on different threads at once.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

// What drawing needs of the system for as long as anything is drawn (GDI+ on
// Windows; nothing on Linux). Made before any font, picture or surface.
class GraphicsSession {
public:
    GraphicsSession();
    ~GraphicsSession();
    GraphicsSession(const GraphicsSession&) = delete;
    GraphicsSession& operator=(const GraphicsSession&) = delete;

private:
    std::uintptr_t token = 0;
};

// A layout rectangle in pixels (x, y, width, height), as text is laid out in.
struct RectF {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

// A rectangle of whole pixels: [x, x + width) x [y, y + height).
struct RectI {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const RectI&) const = default;
};

enum class Align { Near, Center, Far };

// Horizontal alignment of each line, and vertical alignment of the block of
// lines in the rectangle (Far = bottom: the lines stack upward from it).
struct TextFormat {
    Align horizontal = Align::Near;
    Align vertical = Align::Near;
};

// A TrueType font held in memory (the bytes must outlive the collection).
class FontCollection {
public:
    explicit FontCollection(std::span<const std::uint8_t> fontFile);
    ~FontCollection();
    FontCollection(const FontCollection&) = delete;
    FontCollection& operator=(const FontCollection&) = delete;
    bool ok() const;  // false: no family could be read; every text draw then draws nothing

    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The collection's first family, regular style, at a size in pixels.
class Font {
public:
    Font(const FontCollection& collection, float pixelSize);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    bool ok() const;

    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The largest picture a decode accepts, in pixels.
struct Extent {
    int width = std::numeric_limits<int>::max();
    int height = std::numeric_limits<int>::max();
};

// What a WebP picture's header declares, read without decoding it; none for
// bytes that are no WebP or declare no pixels. The window's decode and the
// publisher's check of a news picture read it so, and bound it so.
std::optional<Extent> webpExtent(std::span<const std::uint8_t> bytes);
bool fitsWithin(Extent picture, Extent largest);

// A decoded picture, premultiplied BGRA. A picture that did not decode has
// width and height 0 and draws nothing.
class Image {
public:
    Image();
    // Decodes WebP bytes; the bytes need not outlive the call. A picture whose
    // header declares more than `largest` in either dimension is refused
    // before any pixel memory is taken.
    static Image decodeWebP(std::span<const std::uint8_t> bytes, Extent largest = {});
    Image(Image&&) noexcept;
    Image& operator=(Image&&) noexcept;
    ~Image();

    int width() const { return w; }
    int height() const { return h; }
    // Premultiplied BGRA rows, width() pixels each, top row first.
    const std::uint32_t* pixels() const;

    struct Impl;  // one store per system; freed by the system's own code
    struct ImplDeleter {
        void operator()(Impl* store) const;
    };
    std::unique_ptr<Impl, ImplDeleter> impl;

private:
    int w = 0;
    int h = 0;
};

// A drawing target of a fixed size; all zero (transparent) when made.
class Surface {
public:
    Surface(int width, int height);
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    int width() const { return w; }
    int height() const { return h; }

    // Replaces the pixels of [0, width) x [0, height) with the source's, alpha included.
    void copyFrom(const Surface& source, int width, int height);
    // Source-over, per pixel and channel, unscaled: target = source +
    // (1 - source alpha) x target. `columns` of the picture from its left edge
    // and `rows` from its top (all of it when negative); a count of 0 or less
    // than 0 after clipping draws nothing.
    void blend(const Image& image, int x, int y, int columns = -1, int rows = -1);
    // The same with another surface's [0, width) x [0, height) as the source.
    void blend(const Surface& source, int x, int y, int width, int height);
    // Anti-aliased text in a solid colour (ARGB, straight alpha), wrapped at
    // the rectangle's width between words (or, in a word that does not fit,
    // between characters), clipped to the rectangle, aligned by format.
    void drawText(std::wstring_view text, const Font& font, RectF rect, TextFormat format, std::uint32_t argb);
    // Keeps every later copy, blend and text within the rectangle (within the
    // surface), so that part of a picture can be drawn again; none lifts it.
    void clip(std::optional<RectI> rect);

    // Premultiplied BGRA rows, width() pixels each, top row first.
    const std::uint32_t* pixels() const;
    std::uint32_t* pixels();

    struct Impl;
    std::unique_ptr<Impl> impl;

private:
    int w = 0;
    int h = 0;
};

}  // namespace platform
