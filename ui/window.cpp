/*
 * Turns native events into the mouse state the main loop reads, and moves the window when it is
 * dragged by a spot without a control. The requested cursor takes effect only in applyCursor, and
 * the one last applied decides whether a press starts a drag.
 */
#include "ui/window.h"

#include "platform/log.h"
#include "platform/graphics.h"

namespace ui {

Window::Window(const std::wstring& windowClass, const std::wstring& windowTitle, Logger* logger_,
               platform::WindowKind kind)
    : nativeWindow(windowClass, windowTitle, width, height, kind), logger(logger_) {
    platform::Point topLeft = placement(nativeWindow.screenSize());
    // Moved before it is shown, so it does not first appear elsewhere.
    nativeWindow.moveTo(topLeft.x, topLeft.y);
    nativeWindow.show();
}

Window::~Window() {
    if (logger)
        logger->log("Destroying Window...");
}

// A 1920 x 1080 screen gives (230, 257). Small screens give negative corners: width 1365 gives -95
// / 2 = -47.
platform::Point Window::placement(platform::Point screen) {
    // C++ division truncates toward zero, as placement must.
    return {(screen.x - 2 * centerAnchor.x) / 2, (screen.y - 2 * centerAnchor.y) / 2};
}

void Window::applyCursor() {
    shown = cursor;
    nativeWindow.setCursor(cursor);
}

void Window::pumpMessages() {
    nativeWindow.pump([this](const platform::WindowEvent& event) { handle(event); });
}

void Window::handle(const platform::WindowEvent& event) {
    using Type = platform::WindowEvent::Type;
    switch (event.type) {
    case Type::Quit: open = false; break;
    case Type::MouseMove:
        mouseX = event.x;
        mouseY = event.y;
        if (dragging) {
            // The event's client coordinates shift as the window moves, so the drag reads the
            // pointer afresh and keeps it dragOffset from the corner.
            platform::Point pointer = nativeWindow.pointerPosition();
            nativeWindow.moveTo(pointer.x - dragOffset.x, pointer.y - dragOffset.y);
        }
        break;
    case Type::LeftButtonDown:
        // The cursor on screen tells whether the last frame found a control
        // under the pointer: such a press belongs to the control.
        if (shown == Cursor::Hand)
            break;
        {
            platform::Point corner = nativeWindow.position();
            platform::Point pointer = nativeWindow.pointerPosition();
            dragOffset = {pointer.x - corner.x, pointer.y - corner.y};
        }
        // Capture keeps moves and the release coming when the pointer leaves the window.
        nativeWindow.capturePointer();
        dragging = true;
        break;
    case Type::LeftButtonUp:
        // Set even when the release ends a drag, and left set until the loop clears it.
        clicked = true;
        if (dragging) {
            dragging = false;
            nativeWindow.releasePointer();
        }
        break;
    }
}

void Window::present(const platform::Surface& frame, std::optional<platform::RectI> changed) {
    nativeWindow.present(frame.pixels(), frame.width(), frame.height(), changed);
}

void Window::setInputShape(const std::uint32_t* pixels, int pixelsWidth, int pixelsHeight) {
    nativeWindow.setInputShape(pixels, pixelsWidth, pixelsHeight);
}

}  // namespace ui
