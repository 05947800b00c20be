#include "ui/controls.h"

namespace ui {

ControlsState evaluateControls(const ControlsInput& in) {
    ControlsState state;
    auto hover = [&](const layout::HitRect& rect) { return rect.contains(in.mouseX, in.mouseY); };
    auto act = [&](ControlsState::Action action, int index = -1) {
        state.handCursor = true;
        if (in.clicked) {
            state.action = action;
            state.index = index;
        }
    };
    // No two rectangles overlap, so at most one control is hovered.
    if (in.launcherReady) {
        for (int i = 0; i < layout::linkCount; ++i) {
            if (hover(layout::linkButtonRects[static_cast<std::size_t>(i)])) {
                state.hoveredLink = i;
                act(ControlsState::Action::OpenLink, i);
            }
        }
    }
    if (in.newsReady) {
        for (int i = 0; i < layout::newsCount; ++i) {
            if (in.newsLinked[static_cast<std::size_t>(i)] &&
                hover(layout::newsCardRects[static_cast<std::size_t>(i)])) {
                state.hoveredNews = i;
                act(ControlsState::Action::OpenNews, i);
            }
        }
    }
    // The grey button is no control: it never reacts, and a press on it drags.
    if (in.gameReady && hover(layout::playRect)) {
        state.playHovered = true;
        act(ControlsState::Action::Play);
    }
    // As Play: greyed, no control.
    if (in.repairOffered && hover(layout::repairRect)) {
        state.repairHovered = true;
        act(ControlsState::Action::Repair);
    }
    if (hover(layout::closeRect)) {
        state.closeHovered = true;
        act(ControlsState::Action::Close);
    }
    return state;
}

}  // namespace ui
