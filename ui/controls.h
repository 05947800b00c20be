#pragma once
// The window's twelve controls as one pure decision per frame: which are
// active and hovered, whether the hand cursor shows, and which action a click
// asks for. No state survives from one frame to the next.
#include <array>
#include <cstdint>
#include <optional>

#include "ui/layout.h"

namespace ui {

struct ControlsInput {
    std::int32_t mouseX = 0;
    std::int32_t mouseY = 0;
    bool clicked = false;
    bool launcherReady = false;  // the link group runs
    bool newsReady = false;      // the news cards run
    bool gameReady = false;      // Play is enabled
    bool repairOffered = false;  // Repair is enabled: the worker waits for work
    // Which card slots hold a card with a link; an empty slot is no control.
    std::array<bool, layout::newsCount> newsLinked = {true, true, true};
};

struct ControlsState {
    int hoveredLink = -1;  // 0..5
    int hoveredNews = -1;  // 0..2
    bool playHovered = false;
    bool closeHovered = false;
    bool repairHovered = false;
    bool handCursor = false;

    enum class Action { None, OpenLink, OpenNews, Play, Close, Repair };
    Action action = Action::None;
    int index = -1;  // the link or card of OpenLink / OpenNews
};

ControlsState evaluateControls(const ControlsInput& input);

}  // namespace ui
