/*
 * Tests the text renderer by drawing into 32-bit pixel buffers in memory and examining the result,
 * with no stored reference images. Canvas::draw passes its buffer to renderText, ink and bands
 * turn the changed pixels into bounds and rows of text, and drawnLines works back from pixels to
 * the string on each line by redrawing candidates. The fonts come from one shared collection that
 * waree loads from FONT_FILE on first use. Expected positions are mostly derived from the
 * rectangle, a measured line pitch or a second drawing.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text_linux.h"

using platform::Align;
using platform::Font;
using platform::FontCollection;
using platform::RectF;
using platform::TextFormat;

namespace {

// Loaded on the first call and kept until exit. The bytes are a separate static initialised before
// the collection, so they are destroyed after it and outlive it even if the collection refers to
// them. C++ makes the initialisation of function statics thread-safe, which matters when two
// threads make the first call together.
const FontCollection& waree() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::ifstream in(FONT_FILE, std::ios::binary);
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    static const FontCollection collection(bytes);
    return collection;
}

struct Box {
    // Starts inside out, so the first inked pixel replaces all four limits through min and max. A
    // single pixel at (5, 7) gives left 5, right 6, top 7 and bottom 8.
    int left = std::numeric_limits<int>::max(), top = left;
    int right = std::numeric_limits<int>::min(), bottom = right;  // exclusive
    // Testing one axis is enough because ink updates the four limits together.
    bool empty() const { return left > right; }
};

// A row-major pixel buffer that remembers its fill colour. Ink means a pixel that differs from
// that fill, so text that composites to exactly the background value is not seen.
struct Canvas {
    int width, height;
    std::uint32_t background;
    std::vector<std::uint32_t> pixels;

    explicit Canvas(int w = 320, int h = 240, std::uint32_t fill = 0)
        : width(w), height(h), background(fill), pixels(static_cast<std::size_t>(w * h), fill) {}
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
    // Returns the canvas itself so that a temporary can be drawn on and queried in one expression.
    // Take a copy of what is needed, as callers do with ink() and pixels, because the temporary
    // ends with that expression. Repeated calls draw over what is already there.
    Canvas& draw(std::wstring_view text, const Font& font, RectF rect, TextFormat format = {},
                 std::uint32_t argb = 0xFFFFFFFF) {
        platform::detail::renderText(pixels.data(), width, height, platform::RectI{0, 0, width, height}, text, font,
                                     rect, format, argb);
        return *this;
    }
    // Bounds of the changed pixels in rows [from, to).
    Box ink(int from = 0, int to = -1) const {
        Box box;
        // A negative end stands for the canvas height, so ink() without arguments scans the whole
        // canvas.
        for (int y = from; y < (to < 0 ? height : to); ++y)
            for (int x = 0; x < width; ++x)
                if (at(x, y) != background) {
                    box.left = std::min(box.left, x);
                    box.right = std::max(box.right, x + 1);
                    box.top = std::min(box.top, y);
                    box.bottom = std::max(box.bottom, y + 1);
                }
        return box;
    }
    // Row ranges [first, last) with ink, split by empty rows: one per line of text.
    std::vector<std::pair<int, int>> bands() const {
        std::vector<std::pair<int, int>> out;
        for (int y = 0; y < height; ++y) {
            bool inked = !ink(y, y + 1).empty();
            // The stored end is the row just after the band. Ink in rows 10, 11 and 14 gives {10,
            // 12} and {14, 15}: row 14 is not 12, so it opens a new band. Lines whose marks leave
            // no empty row between them would merge into one.
            if (inked && (out.empty() || out.back().second != y))
                out.push_back({y, y + 1});
            else if (inked)
                out.back().second = y + 1;
        }
        return out;
    }
    // Clamps the range to this canvas only, so the other one needs the same width and at least
    // these rows. An empty range counts as equal.
    bool sameRows(const Canvas& other, int from, int to) const {
        for (int y = std::max(from, 0); y < std::min(to, height); ++y)
            for (int x = 0; x < width; ++x)
                if (at(x, y) != other.at(x, y))
                    return false;
        return true;
    }
};

// Measures the line pitch as the distance between the tops of two equal letters on successive
// lines, so the letter's own height cancels out. Returns 0 when the drawing does not show exactly
// two bands.
int lineHeight(const Font& font) {
    auto bands = Canvas().draw(L"H\nH", font, {10, 10, 200, 200}).bands();
    return bands.size() == 2 ? bands[1].first - bands[0].first : 0;
}

// The lines a wrapped drawing (Near, Near) is made of: for each line in turn,
// the longest rest of the text that drawn alone there gives the same pixels in
// the line's middle rows (marks may reach into the neighbouring lines); spaces
// at line ends dropped. Empty unless the lines drawn unwrapped, one per
// paragraph, give exactly the wrapped drawing.
std::vector<std::wstring> drawnLines(const Font& font, std::wstring_view text, RectF rect) {
    const int pitch = lineHeight(font);
    // Leaves out an eighth of the pitch at both ends of a line. With a pitch of 24 the edge is 3,
    // and rows top + 3 up to but not including top + 21 are compared.
    const int edge = pitch / 8;
    Canvas wrapped;
    wrapped.draw(text, font, rect);
    std::vector<std::wstring> lines;
    std::wstring rest(text);
    // A pass removes at least one character or returns, so the loop ends by itself; the limit of
    // 40 only bounds the work.
    while (!rest.empty() && lines.size() < 40) {
        const int top = static_cast<int>(rect.y) + static_cast<int>(lines.size()) * pitch;
        std::size_t length = rest.size();
        // Goes from long to short so that the spaces at a break are taken along with the line:
        // they leave no ink, so "Hello " matches the same pixels as "Hello" and is tried first.
        // The spaces are stripped below.
        for (; length > 0; --length) {
            Canvas alone;
            // The width of 1000, over three times the canvas, is there to keep the candidate on
            // one line.
            alone.draw(rest.substr(0, length), font, {rect.x, static_cast<float>(top), 1000, 0});
            // For a line that starts below the canvas there are no rows to compare, so the whole
            // rest matches at once.
            if (alone.sameRows(wrapped, top + edge, top + pitch - edge))
                break;
        }
        if (length == 0)
            return {};
        std::wstring line = rest.substr(0, length);
        rest.erase(0, length);
        while (!line.empty() && line.back() == L' ')
            line.pop_back();
        while (!rest.empty() && rest.front() == L' ')
            rest.erase(0, 1);
        lines.push_back(line);
    }
    std::wstring paragraphs;
    for (const auto& line : lines)
        paragraphs += (paragraphs.empty() ? L"" : L"\n") + line;
    // The search above looked only at middle rows, one line at a time. This second drawing
    // compares the complete canvas, including marks and the rows between lines, so a chance match
    // of a wrong prefix is caught.
    Canvas unwrapped;
    unwrapped.draw(paragraphs, font, {rect.x, rect.y, 1000, rect.height});
    if (unwrapped.pixels != wrapped.pixels)
        return {};
    return lines;
}

std::wstring concatenated(const std::vector<std::wstring>& lines) {
    std::wstring out;
    for (const auto& line : lines)
        out += line;
    return out;
}

// Characters that must not begin a line because they belong to the consonant before them: the
// vowel signs and tone marks set above or below it, and U+0E33, which takes up width of its own
// but still follows its consonant.
bool isThaiMark(wchar_t c) {
    return c == 0x0E31 || c == 0x0E33 || (c >= 0x0E34 && c <= 0x0E3A) || (c >= 0x0E47 && c <= 0x0E4E);
}

const char* name(Align a) {
    return a == Align::Near ? "Near" : a == Align::Center ? "Center" : "Far";
}

}  // namespace

TEST(TextRender, FontsLoadOnlyFromFontBytes) {
    EXPECT_TRUE(waree().ok());
    EXPECT_TRUE(Font(waree(), 14).ok());

    const std::vector<std::uint8_t> garbage(4096, 0x5A);
    // Both an empty span and bytes in no font format must give a collection that can be asked for
    // ok() and passed to a Font, which is then not ok either.
    for (std::span<const std::uint8_t> bytes : {std::span<const std::uint8_t>(), std::span(garbage)}) {
        FontCollection collection(bytes);
        EXPECT_FALSE(collection.ok());
        EXPECT_FALSE(Font(collection, 14).ok());
    }
    // A usable size is positive and finite. NaN needs its own case since it compares false with
    // everything, so a plain "size <= 0" check would let it through.
    for (float size : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        EXPECT_FALSE(Font(waree(), size).ok()) << size;
}

TEST(TextRender, DrawsNothingWithoutTextFontColourOrArea) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::uint8_t> garbage(64, 1);
    const FontCollection broken(garbage);
    const Font good(waree(), 14), bad(broken, 14);
    struct Case {
        const char* what;
        std::wstring text;
        const Font* font;
        RectF rect;
        std::uint32_t argb;
    } cases[] = {
        {"empty text", L"", &good, {10, 10, 200, 50}, 0xFFFFFFFF},
        {"only spaces and line feeds", L"  \n \r\n\t", &good, {10, 10, 200, 50}, 0xFFFFFFFF},
        {"font not ok", L"Play", &bad, {10, 10, 200, 50}, 0xFFFFFFFF},
        {"transparent colour", L"Play", &good, {10, 10, 200, 50}, 0x00FFFFFF},
        {"negative width", L"Play", &good, {10, 10, -200, 50}, 0xFFFFFFFF},
        {"negative height", L"Play", &good, {10, 10, 200, -50}, 0xFFFFFFFF},
        {"NaN width", L"Play", &good, {10, 10, nan, 50}, 0xFFFFFFFF},
        {"NaN height", L"Play", &good, {10, 10, 200, nan}, 0xFFFFFFFF},
        {"NaN x", L"Play", &good, {nan, 10, 200, 50}, 0xFFFFFFFF},
        {"outside the surface", L"Play", &good, {400, 10, 200, 50}, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        // The fill is translucent and not zero, so that clearing pixels to transparent black would
        // show up as ink too.
        Canvas canvas(320, 100, 0x40102030);
        canvas.draw(c.text, *c.font, c.rect, {}, c.argb);
        EXPECT_TRUE(canvas.ink().empty()) << c.what;
    }
}

TEST(TextRender, NeverDrawsOutsideTheRectangle) {
    const Font font(waree(), 14);
    const std::wstring text =
        L"Checking game files, please wait: ภาษาไทยเป็นภาษาที่สวยงาม Supercalifragilisticexpialidocious "
        L"and a few more words to run past the bottom of the box.";
    // The last rectangle is narrower than any letter: every line overflows it.
    for (RectF rect : {RectF{20.5f, 30.25f, 150.5f, 60.5f}, RectF{-30, -10, 120, 50}, RectF{250, 200, 200, 100},
                       RectF{100.5f, 30.25f, 5.5f, 120.5f}}) {
        for (Align h : {Align::Near, Align::Center, Align::Far}) {
            for (Align v : {Align::Near, Align::Center, Align::Far}) {
                Canvas canvas;
                Box box = canvas.draw(text, font, rect, {h, v}).ink();
                // An empty box would pass the four checks below, as its limits are INT_MAX on the
                // left and top and INT_MIN on the right and bottom.
                ASSERT_FALSE(box.empty()) << name(h) << "/" << name(v);
                // Fractional edges may touch the pixels they cut through. For x 20.5 and width
                // 150.5 the ink may use columns 20 to 170, as right is exclusive and may reach
                // 171.
                EXPECT_GE(box.left, std::floor(rect.x)) << name(h) << "/" << name(v);
                EXPECT_LE(box.right, std::ceil(rect.x + rect.width)) << name(h) << "/" << name(v);
                EXPECT_GE(box.top, std::floor(rect.y)) << name(h) << "/" << name(v);
                EXPECT_LE(box.bottom, std::ceil(rect.y + rect.height)) << name(h) << "/" << name(v);
            }
        }
    }
}

TEST(TextRender, AlignsEveryLineHorizontallyInsideTheGdiPlusPadding) {
    const Font font(waree(), 16);
    // The padding is a sixth of the font size, here about 2.67. Near lines should start close to
    // 42.67 and Far lines end close to 197.33; the tolerance of 2.5 leaves room for the blank
    // space within the glyphs' own advance.
    const float pad = 16.0f / 6;
    const RectF rect{40, 10, 160, 200};
    for (Align h : {Align::Near, Align::Center, Align::Far}) {
        Canvas canvas;
        canvas.draw(L"Play now, friend of the Kestrelon", font, rect, {h, Align::Near});
        auto bands = canvas.bands();
        // At least two lines are needed to tell alignment of single lines from alignment of the
        // block as a whole.
        ASSERT_GE(bands.size(), 2u) << name(h);
        for (auto [from, to] : bands) {
            Box line = canvas.ink(from, to);
            if (h == Align::Near)
                EXPECT_NEAR(line.left, rect.x + pad, 2.5) << "line at " << from;
            else if (h == Align::Far)
                EXPECT_NEAR(line.right, rect.x + rect.width - pad, 2.5) << "line at " << from;
            else
                EXPECT_NEAR((line.left + line.right) / 2.0, rect.x + rect.width / 2, 2.0) << "line at " << from;
        }
        // Spaces at a line's end take no room.
        EXPECT_EQ(Canvas().draw(L"Play now   ", font, rect, {h, Align::Near}).pixels,
                  Canvas().draw(L"Play now", font, rect, {h, Align::Near}).pixels)
            << name(h);
    }
}

TEST(TextRender, AlignsTheBlockVertically) {
    const Font font(waree(), 14);
    const int pitch = lineHeight(font);
    // Also stops the test when lineHeight could not measure and returned 0, which would make the
    // offsets below meaningless.
    ASSERT_GT(pitch, 14);
    const RectF rect{10, 200, 200, 150};  // room above it to see what is cut off
    const float bottom = rect.y + rect.height;

    Box near = Canvas(320, 400).draw(L"Ready", font, rect, {Align::Near, Align::Near}).ink();
    Box center = Canvas(320, 400).draw(L"Ready", font, rect, {Align::Near, Align::Center}).ink();
    Box far = Canvas(320, 400).draw(L"Ready", font, rect, {Align::Near, Align::Far}).ink();
    EXPECT_NEAR(near.top, rect.y, pitch / 2.0);
    // The free space is the rectangle's height less one line. With a pitch of 24 that is 126 rows:
    // centring moves the line down by 63 and Far by the full 126.
    EXPECT_NEAR(center.top - near.top, (rect.height - static_cast<float>(pitch)) / 2, 1.0);
    EXPECT_NEAR(far.top - near.top, rect.height - static_cast<float>(pitch), 1.0);
    EXPECT_LE(far.bottom, bottom);
    EXPECT_GT(far.bottom, bottom - static_cast<float>(pitch) / 2);

    // More lines at the bottom push the first ones up, past the top if need be.
    const std::wstring longer = L"Ready to play: every file of the game is checked and up to date";
    Canvas wrapped(320, 400);
    wrapped.draw(longer, font, rect, {Align::Near, Align::Far});
    EXPECT_GE(wrapped.bands().size(), 3u);
    EXPECT_LT(wrapped.ink().top, far.top - 2 * pitch + 2);
    // This compares ink and not baselines, so the last wrapped line needs a letter that descends
    // as far as the y of "Ready". Keep that in mind when changing the text.
    EXPECT_EQ(wrapped.ink().bottom, far.bottom);

    std::wstring overflowing;
    for (int i = 0; i < 12; ++i)
        overflowing += longer + L" ";
    Canvas cut(320, 400), uncut(320, 400);
    cut.draw(overflowing, font, rect, {Align::Near, Align::Far});
    // The top edge moves up by 1000 and the height grows by as much, so the bottom stays at -800 +
    // 1150 = 350. The lines therefore fall on the same rows in both drawings, and only the
    // clipping at the top differs.
    uncut.draw(overflowing, font, {rect.x, rect.y - 1000, rect.width, rect.height + 1000}, {Align::Near, Align::Far});
    EXPECT_LT(cut.ink().top, rect.y + static_cast<float>(pitch));
    EXPECT_EQ(cut.ink().bottom, far.bottom);
    EXPECT_LT(uncut.ink().top, rect.y - static_cast<float>(pitch)) << "the block is taller than the rectangle";
    EXPECT_TRUE(cut.sameRows(uncut, static_cast<int>(rect.y), static_cast<int>(bottom)))
        << "the top lines are the ones cut off";
}

TEST(TextRender, WrapsAfterSpaces) {
    const Font font(waree(), 14);
    const float pad = 14.0f / 6;
    // Measures the word by its ink so that the test needs no font metrics. The narrow rectangle
    // then leaves 8 spare pixels beside "Hello", too few for the next word.
    const int hello = Canvas().draw(L"Hello", font, {0, 0, 0, 0}).ink().right;
    const RectF narrow{10, 10, 2 * pad + static_cast<float>(hello) + 8, 200};

    EXPECT_EQ(drawnLines(font, L"Hello world", narrow), (std::vector<std::wstring>{L"Hello", L"world"}));
    EXPECT_EQ(drawnLines(font, L"Hello world", {10, 10, 300, 200}), (std::vector<std::wstring>{L"Hello world"}));
    // Spaces at the break neither count toward the width nor start the next line.
    EXPECT_EQ(drawnLines(font, L"Hello      world", narrow), (std::vector<std::wstring>{L"Hello", L"world"}));
}

TEST(TextRender, WrapsThaiBetweenWords) {
    const Font font(waree(), 16);
    const std::wstring text = L"ภาษาไทยเป็นภาษาที่สวยงาม";
    // Offsets just past each word: 4, then 4 + 3 = 7, then 7 + 4 = 11, and so on. The last one is
    // the length of the text, so the end of the final line is accepted as well.
    const std::vector<std::size_t> wordEnds = {4, 7, 11, 15, 18, 21, 24};  // ภาษา|ไทย|เป็น|ภาษา|ที่|สวย|งาม

    auto lines = drawnLines(font, text, {10, 10, 90, 200});
    // Three lines mean two real breaks to check. The assertion also fails when drawnLines gave up
    // and returned nothing.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(concatenated(lines), text);
    std::size_t at = 0;
    for (const auto& line : lines) {
        ASSERT_FALSE(line.empty());
        EXPECT_FALSE(isThaiMark(line.front())) << "line at " << at;
        // Line lengths add up to offsets in the text only because it has no spaces, which
        // drawnLines would have dropped.
        at += line.size();
        EXPECT_NE(std::find(wordEnds.begin(), wordEnds.end(), at), wordEnds.end()) << "break inside a word at " << at;
    }
}

TEST(TextRender, BreaksAWordWiderThanTheLineBetweenCharacters) {
    const Font font(waree(), 14);
    const RectF narrow{10, 10, 70, 200};

    auto lines = drawnLines(font, L"Supercalifragilistic", narrow);
    EXPECT_GE(lines.size(), 2u);
    EXPECT_EQ(concatenated(lines), L"Supercalifragilistic");

    // The long word first moves to a line of its own.
    lines = drawnLines(font, L"Hi Supercalifragilistic", narrow);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], L"Hi");

    // Thai marks stay with their base even when every line holds a character or two.
    const std::wstring thai = L"น้ำที่ปู่ญี่ปุ่นกิ๊ก";
    // Two paddings of 14 / 6 plus one font size come to about 18.67 pixels, which leaves 14 for
    // the text.
    lines = drawnLines(font, thai, {10, 10, 14.0f / 3 + 14, 200});
    EXPECT_GE(lines.size(), 4u);
    EXPECT_EQ(concatenated(lines), thai);
    for (const auto& line : lines)
        EXPECT_TRUE(!line.empty() && !isThaiMark(line.front()));
}

TEST(TextRender, StartsALineAtEveryLineFeed) {
    const Font font(waree(), 14);
    const RectF rect{10, 10, 300, 200};
    Canvas lf, crlf, cr;
    lf.draw(L"One\nTwo", font, rect);
    // A carriage return with its line feed is one break, and a lone carriage return is a break
    // too, so the three drawings must match pixel for pixel.
    crlf.draw(L"One\r\nTwo", font, rect);
    cr.draw(L"One\rTwo", font, rect);
    EXPECT_EQ(lf.bands().size(), 2u);
    EXPECT_EQ(lf.pixels, crlf.pixels);
    EXPECT_EQ(lf.pixels, cr.pixels);

    auto blankLine = Canvas().draw(L"One\n\nTwo", font, rect).bands();
    // The blank line has no ink and so no band of its own; it shows only as one extra pitch before
    // "Two".
    ASSERT_EQ(blankLine.size(), 2u);
    EXPECT_EQ(blankLine[1].first - lf.bands()[1].first, lineHeight(font));
}

TEST(TextRender, ZeroWidthMeansOneUnclippedLine) {
    const Font font(waree(), 14);
    const std::wstring text = L"A status line much longer than any rectangle would be";
    Canvas point, wide;
    // With zero width and height the rectangle is just a starting point: the text neither wraps
    // nor is clipped. It must equal the drawing in a rectangle wide enough to hold the line.
    point.draw(text, font, {10, 10, 0, 0});
    wide.draw(text, font, {10, 10, 1000, 100});
    EXPECT_EQ(point.bands().size(), 1u);
    EXPECT_GT(point.ink().right, 250);
    EXPECT_EQ(point.pixels, wide.pixels);
}

TEST(TextRender, CompositesPremultipliedSourceOver) {
    const Font font(waree(), 32);
    const RectF rect{10, 10, 300, 100};

    Canvas white;
    white.draw(L"HIIH ภาษา", font, rect, {}, 0xFFFFFFFF);
    int full = 0, partial = 0;
    for (std::uint32_t p : white.pixels) {
        const std::uint32_t a = p >> 24;
        // Premultiplied white has its alpha in all three colour channels, so a pixel covered by
        // about half over the empty canvas reads 0x7F7F7F7F, for example.
        EXPECT_EQ(p, a << 24 | a << 16 | a << 8 | a);
        full += a == 255;
        partial += a > 0 && a < 255;
    }
    // Full pixels show solid strokes and partial ones show smoothed edges. Without both counts a
    // blank canvas would pass the loop above.
    EXPECT_GT(full, 50);
    EXPECT_GT(partial, 50);

    Canvas half;
    half.draw(L"HIIH ภาษา", font, rect, {}, 0x80FFFFFF);
    std::uint32_t most = 0;
    for (std::uint32_t p : half.pixels)
        most = std::max(most, p >> 24);
    // The colour's alpha of 128 is the ceiling for a fully covered pixel. Applying it twice would
    // peak near 64 (128 * 128 / 255) and miss the lower bound.
    EXPECT_GT(most, 100u);
    EXPECT_LE(most, 128u);

    // A colour over an opaque and over a translucent background.
    for (std::uint32_t background : {0xFF000000u, 0x40302010u}) {
        Canvas canvas(320, 240, background);
        canvas.draw(L"HIIH ภาษา", font, rect, {}, 0xFF3366CC);
        int solid = 0;
        for (std::uint32_t p : canvas.pixels) {
            const std::uint32_t a = p >> 24;
            // In premultiplied form no channel may exceed alpha, whatever the background.
            EXPECT_TRUE(((p >> 16) & 255) <= a && ((p >> 8) & 255) <= a && (p & 255) <= a) << std::hex << p;
            // Source-over on an opaque pixel stays opaque: the source adds a and the background
            // keeps 255 - a.
            if (background >> 24 == 255) {
                EXPECT_EQ(a, 255u);
            }
            // Where coverage is full, an opaque colour replaces the background exactly, so the
            // same value is expected over both fills.
            solid += p == 0xFF3366CC;
        }
        EXPECT_GT(solid, 50);
    }
}

TEST(TextRender, RepeatedDrawsGiveTheSamePixels) {
    const Font font(waree(), 14);
    const RectF rect{10, 10, 200, 100};
    const std::wstring first = L"Downloading 12/345 files ดาวน์โหลด";
    const auto once = Canvas().draw(first, font, rect).pixels;
    EXPECT_EQ(Canvas().draw(first, font, rect).pixels, once);

    // One changed digit must give other pixels, so an earlier result may not be reused for a text
    // that is merely similar.
    const auto changed = Canvas().draw(L"Downloading 13/345 files ดาวน์โหลด", font, rect).pixels;
    EXPECT_NE(changed, once);
    // Other texts, places and formats in between do not disturb what is remembered.
    for (int i = 0; i < 20; ++i)
        Canvas().draw(L"Other " + std::to_wstring(i), font, {static_cast<float>(i), 10, 200, 100},
                      {Align::Center, Align::Far});
    EXPECT_EQ(Canvas().draw(first, font, rect).pixels, once);
    // Same text and font, but moved by one pixel and then aligned differently: place and format
    // must count as well.
    EXPECT_NE(Canvas().draw(first, font, {11, 10, 200, 100}).pixels, once);
    EXPECT_NE(Canvas().draw(first, font, rect, {Align::Far, Align::Near}).pixels, once);

    Canvas red;
    red.draw(first, font, rect, {}, 0xFFFF0000);
    bool seen = false;
    for (std::size_t i = 0; i < once.size(); ++i) {
        // A new colour must keep the coverage, so alpha matches pixel by pixel, while green and
        // blue stay 0 for pure red over an empty canvas.
        EXPECT_EQ(red.pixels[i] >> 24, once[i] >> 24);
        EXPECT_EQ(red.pixels[i] & 0xFFFF, 0u);
        seen = seen || red.pixels[i] != 0;
    }
    EXPECT_TRUE(seen);
}

TEST(TextRender, SurvivesHostileText) {
    const Font font(waree(), 12);
    std::wstring odd = L"a";
    // Lone surrogates, a NUL, values beyond U+10FFFF, a noncharacter, a joiner and combining marks
    // without a proper base.
    for (wchar_t c : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0), wchar_t(0x110000), wchar_t(-1), wchar_t(0x0E48),
                      wchar_t(0x200D), wchar_t(0xFFFF), wchar_t(0x0301)})
        odd += c;
    odd += L"\r\r\n\n\t b";
    std::wstring huge;
    while (huge.size() < 100000)
        huge += L"Pack ภาษาไทยเป็นภาษาที่สวยงาม " + odd + L"Supercalifragilisticexpialidocious\n";

    for (const std::wstring* text : {&odd, &huge}) {
        // Some of these extents are infinite or do not fit an int (3e9 is above 2147483647), so a
        // plain conversion of the edges to pixel numbers would be undefined.
        for (RectF rect : {RectF{5, 5, 100, 100}, RectF{5, 5, 0, 0}, RectF{-1e9f, -1e9f, 3e9f, 3e9f},
                           RectF{5, 5, std::numeric_limits<float>::infinity(), 100}, RectF{5, 5, 1e30f, 100},
                           RectF{5, 5, 1, 1e30f}}) {
            for (Align a : {Align::Near, Align::Center, Align::Far}) {
                Canvas canvas(200, 150);
                canvas.draw(*text, font, rect, {a, a});
                Box box = canvas.ink();
                // Only widths 100 and 1 get here. A zero width is not clipped, and for the huge
                // ones the test asks only that drawing returns.
                if (!box.empty() && rect.width > 0 && rect.width < 1e9f) {
                    EXPECT_GE(box.left, std::floor(rect.x));
                    EXPECT_LE(box.right, std::ceil(rect.x + rect.width));
                }
            }
        }
    }
}

TEST(TextRender, FontsOfOneCollectionWorkOnTwoThreadsAtOnce) {
    // Fonts and canvases are made anew in each call, so the two threads share only the collection
    // behind waree().
    auto drawAll = [] {
        std::vector<std::vector<std::uint32_t>> out;
        for (float size : {10.0f, 11.0f, 14.0f, 16.0f, 18.0f}) {
            Font font(waree(), size);
            out.push_back(Canvas().draw(L"Worker ภาษาไทยเป็นภาษาที่สวยงาม", font, {5, 5, 120, 200}).pixels);
        }
        return out;
    };
    std::vector<std::vector<std::uint32_t>> fromWorker;
    std::thread worker([&] { fromWorker = drawAll(); });
    auto fromMain = drawAll();
    // The join must come before the comparison: it makes the worker's write to fromWorker complete
    // and visible to this thread.
    worker.join();
    EXPECT_EQ(fromMain, fromWorker);
}
