// The part of the window that is the same on every system and backend: the
// single-instance claim, termination requests, and scripted input.
#include "platform/native_window.h"

#include <algorithm>

#include "platform/window_backend.h"

namespace platform {

// Gives the launcher one window over whichever backend could be opened, passing most calls
// straight through. On the way it lets events queued with post() follow the backend's own in a
// pump, merges quit requests from a signal and from the backend into one, and cuts presented
// rectangles to the frame. The constructor always ends with a backend in place, so the methods use
// it without a null check.
NativeWindow::NativeWindow(const std::wstring& windowClass, const std::wstring& title, int width, int height,
                           WindowKind kind)
    : claim(windowClass, title) {
    if (kind == WindowKind::System)
        backend = detail::openSystemWindow(windowClass, title, width, height);
    if (!backend)
        backend = detail::openHeadlessWindow();
}

NativeWindow::~NativeWindow() = default;

Point NativeWindow::screenSize() const {
    return backend->screenSize();
}

Point NativeWindow::position() const {
    return backend->position();
}

Point NativeWindow::pointerPosition() const {
    if (std::optional<Point> pointer = backend->pointerPosition())
        return *pointer;
    // No real pointer: with the corner at {100, 50} and a last scripted move to {10, 5}, the
    // answer is {110, 55}.
    Point corner = backend->position();
    return {corner.x + scriptedPointer.x, corner.y + scriptedPointer.y};
}

void NativeWindow::moveTo(int left, int top) {
    backend->moveTo(left, top);
}

void NativeWindow::show() {
    backend->show();
}

void NativeWindow::setCursor(Cursor cursor) {
    backend->setCursor(cursor);
}

void NativeWindow::capturePointer() {
    backend->capturePointer();
}

void NativeWindow::releasePointer() {
    backend->releasePointer();
}

void NativeWindow::pump(const std::function<void(const WindowEvent&)>& handle) {
    // One quit message, whether the request came from a signal or the desktop.
    auto deliver = [&](const WindowEvent& event) {
        if (event.type == WindowEvent::Type::Quit) {
            // Reading the termination flag does not clear it, so without this check later pumps
            // would report the same request again.
            if (quitDelivered)
                return;
            quitDelivered = true;
        }
        handle(event);
    };
    if (claim.terminationRequested())
        deliver(WindowEvent{WindowEvent::Type::Quit});
    backend->pump(deliver);
    while (!posted.empty()) {
        // Copied and removed before the handler runs, so the handler may post again; that event is
        // delivered in this same loop.
        WindowEvent event = posted.front();
        posted.pop_front();
        if (event.type == WindowEvent::Type::MouseMove)
            scriptedPointer = {event.x, event.y};
        handle(event);
    }
}

void NativeWindow::waitForEvents(int milliseconds) {
    if (posted.empty() && !claim.terminationRequested())
        backend->waitForEvents(milliseconds);
}

void NativeWindow::wake() {
    backend->wake();
}

void NativeWindow::post(const WindowEvent& event) {
    posted.push_back(event);
}

void NativeWindow::present(const std::uint32_t* pixels, int width, int height, std::optional<RectI> changed) {
    RectI part = changed.value_or(RectI{0, 0, width, height});
    // Within the frame, so that no backend reads or sends beyond it.
    int left = std::clamp(part.x, 0, width), top = std::clamp(part.y, 0, height);
    // Using left and top as lower bounds keeps the size from going negative. In a frame 100 wide,
    // x = -10 with width 30 gives left 0, right 20, width 20.
    int right = std::clamp(part.x + part.width, left, width), bottom = std::clamp(part.y + part.height, top, height);
    presented = {left, top, right - left, bottom - top};
    if (presented.width > 0 && presented.height > 0)
        backend->present(pixels, width, height, presented);
}

void NativeWindow::setInputShape(const std::uint32_t* pixels, int width, int height) {
    backend->setInputShape(pixels, width, height);
}

}  // namespace platform
