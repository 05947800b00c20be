#pragma once

namespace update {
struct StatusSnapshot;
}  // namespace update

namespace ui {

class Window;
class Renderer;

// One pass of the main loop, without its sleep: apply the cursor chosen by the
// previous frame, clear the click, pump the window's messages, draw a frame.
// A click is thereby seen by exactly one frame, and a chosen cursor shows from
// the next pass on.
void runLoopPass(Window& window, Renderer& renderer, const update::StatusSnapshot& status);

}  // namespace ui
