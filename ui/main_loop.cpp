/*
 * Resets the click and cursor before pumping, so drawFrame sees only this pass's input and need
 * only choose the hand.
 */
#include "ui/main_loop.h"

#include "ui/renderer.h"
#include "ui/window.h"

namespace ui {

void runLoopPass(Window& window, Renderer& renderer, const update::StatusSnapshot& status) {
    window.applyCursor();
    window.clicked = false;
    window.cursor = Cursor::Arrow;
    window.pumpMessages();
    renderer.drawFrame(status);
}

}  // namespace ui
