#include "ui/window.h"

#include "app/components.h"
#include "app/logger.h"

Window::Window() : native(className, title, width, height) {
    auto screen = native.screenSize();
    Point topLeft = placement(screen.width, screen.height);
    native.moveTo(topLeft.x, topLeft.y);
    native.show();
}

Window::~Window() {
    if (theLogger)
        theLogger->log("Destroying Window...");
}

Window::Point Window::placement(std::int32_t screenWidth, std::int32_t screenHeight) {
    // C++ division truncates toward zero, as the placement rule asks.
    return {(screenWidth - 2 * centerAnchor.x) / 2, (screenHeight - 2 * centerAnchor.y) / 2};
}

void Window::applyCursor() {
    shownCursor = cursor;
    native.setCursor(cursor == Cursor::Hand ? platform::CursorShape::Hand : platform::CursorShape::Arrow);
}

void Window::pumpMessages() {
    native.pump([this](const platform::WindowEvent& event) {
        switch (event.type) {
        case platform::WindowEvent::Type::Quit:
            open = false;
            break;
        case platform::WindowEvent::Type::MouseMove:
            mouseX = event.x;
            mouseY = event.y;
            break;
        case platform::WindowEvent::Type::LeftButtonDown:
            break;
        case platform::WindowEvent::Type::LeftButtonUp:
            clicked = true;
            break;
        }
    });
}
