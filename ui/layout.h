#pragma once
// Where everything of the window is, in window pixels. The artwork's sizes
// and these positions are made for each other.
#include <array>
#include <cstdint>

#include "platform/graphics.h"
#include "content/content_rules.h"

namespace ui {

namespace layout {

// Inclusive on all four sides: (x, y) is inside when left <= x <= right and top <= y <= bottom.
struct HitRect {
    std::int32_t left, top, right, bottom;
    constexpr bool contains(std::int32_t x, std::int32_t y) const {
        return left <= x && x <= right && top <= y && y <= bottom;
    }
};

struct Position {
    std::int32_t x, y;
};

inline constexpr int linkCount = 6;  // website, registration, community, top-up, Discord, Facebook
inline constexpr std::array<HitRect, linkCount> linkButtonRects = {{
    {407, 29, 480, 64},
    {518, 29, 623, 64},
    {663, 29, 721, 64},
    {760, 29, 829, 64},
    {1006, 29, 1040, 64},
    {1045, 29, 1074, 64},
}};
// The six link highlights, then the close highlight.
inline constexpr std::array<Position, linkCount + 1> linkHighlightPositions = {{
    {417, 38},
    {529, 40},
    {673, 43},
    {770, 41},
    {1011, 38},
    {1050, 38},
    {1176, 40},
}};
inline constexpr Position linkBarPosition{417, 38};

inline constexpr int newsCount = content::newsCount;  // a card for each news slot
inline constexpr std::array<HitRect, newsCount> newsCardRects = {{
    {419, 176, 623, 440},
    {629, 176, 833, 440},
    {839, 176, 1043, 440},
}};

inline constexpr Position playPosition{624, 500};
inline constexpr HitRect playRect{642, 518, 818, 555};
inline constexpr HitRect closeRect{1171, 29, 1195, 64};
// Repair, right of Play on the panel: its picture's corner, and its plate.
inline constexpr Position repairPosition{938, 516};
inline constexpr HitRect repairRect{948, 524, 1044, 550};
inline constexpr Position closeHighlightPosition = linkHighlightPositions[linkCount];

// Clearing and the news layer cover the background's width; the columns to
// its right stay transparent.
inline constexpr std::int32_t backgroundWidth = 1313;
inline constexpr std::int32_t backgroundHeight = content::launcherWindowSize.height;

inline constexpr Position upperTrack{409, 493};
inline constexpr Position lowerTrack{409, 503};
inline constexpr Position upperFill{410, 494};  // the current file
inline constexpr Position lowerFill{410, 504};  // the whole step

// The status text sits on the left, bottom-aligned just above the upper
// track; the percentage bottom-right, ending where the fill ends. half is half
// the track's width.
constexpr platform::RectF statusRect(float half) {
    return {410.0f, 395.0f, half * 0.5f + half, 100.0f};
}
constexpr platform::RectF percentRect(float half) {
    return {1051.0f - half, 395.0f, half, 100.0f};
}
// The speed and time left, in smaller text under the lower track's left end,
// where the panel is empty (left of the Play button).
inline constexpr platform::RectF speedRect{410.0f, 511.0f, 205.0f, 16.0f};

// One news card in its slot: L, T from the slot, W, H of the panel picture.
// The picture comes from the news server: it is drawn only within its card's
// rectangle (pictureColumns x pictureRows from its corner), so that nothing it
// holds can cover the status block, the bars or the controls.
struct CardLayout {
    Position panel;
    Position picture;
    platform::RectF title, description, date, type;
    int pictureColumns, pictureRows;
};
constexpr CardLayout cardLayout(int slot, std::int32_t panelWidth, std::int32_t panelHeight) {
    const HitRect& card = newsCardRects[static_cast<std::size_t>(slot)];
    const auto L = static_cast<float>(card.left);
    const auto T = static_cast<float>(card.top);
    const auto W = static_cast<float>(panelWidth);
    const auto H = static_cast<float>(panelHeight);
    const auto halfW = static_cast<float>(panelWidth / 2);  // integer division
    const Position picture{card.left + 7, card.top + 8};
    return CardLayout{
        {card.left, card.top},
        picture,
        {L, T + 127, W, 25},
        {L + 15, T + 157, W - 30, 80},
        {L + 5, T + H - 25, halfW - 10, 20},
        {L + 5 + halfW, T + H - 22, halfW - 10, 20},
        card.right - picture.x + 1,
        card.bottom - picture.y + 1,
    };
}

}  // namespace layout

}  // namespace ui
