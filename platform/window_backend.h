#pragma once
// What NativeWindow asks of a backend: the system's own window
// (native_window_linux.cpp: X11; native_window_win.cpp: Win32) or none at all
// (native_window_headless.cpp). Chosen once, when the window is made.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/native_window.h"

namespace platform::detail {

class WindowBackend {
public:
    virtual ~WindowBackend() = default;

    virtual Point screenSize() const = 0;
    virtual Point position() const = 0;
    // Nothing when the backend has no pointer of its own (headless): the
    // pointer is then where scripted input last moved it.
    virtual std::optional<Point> pointerPosition() const = 0;
    virtual void moveTo(int left, int top) = 0;
    virtual void show() = 0;
    virtual void setCursor(Cursor cursor) = 0;
    virtual void capturePointer() = 0;
    virtual void releasePointer() = 0;
    // Delivers the system's pending events, in order.
    virtual void pump(const std::function<void(const WindowEvent&)>& handle) = 0;
    // Returns once the system has an event for the window, or after the time.
    virtual void waitForEvents(int milliseconds) = 0;
    // Any thread: ends the wait under way, or else the next one, at once.
    virtual void wake() = 0;
    // Only `changed` differs from the frame presented before: the backend
    // sends that part alone. It lies within the frame and is never empty.
    virtual void present(const std::uint32_t* pixels, int width, int height, RectI changed) = 0;
    virtual void setInputShape(const std::uint32_t* pixels, int width, int height) = 0;
};

// The system's window, or nothing when no display can be reached.
std::unique_ptr<WindowBackend> openSystemWindow(const std::wstring& windowClass, const std::wstring& title, int width,
                                                int height);
std::unique_ptr<WindowBackend> openHeadlessWindow();

}  // namespace platform::detail
