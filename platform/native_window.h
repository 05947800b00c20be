#pragma once
// The launcher's one top-level window as the operating system sees it: a
// borderless window with per-pixel alpha. The portable Window turns its events
// into the mouse protocol; this class creates, places, pumps and presents.
// Main thread only. Without a display, or when asked to, it runs headless: no
// pixels, but it can still be found by the single-instance rule, asked to
// quit, and driven by scripted input.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/graphics.h"
#include "platform/instance.h"

namespace platform {

struct WindowEvent {
    enum class Type { MouseMove, LeftButtonDown, LeftButtonUp, Quit };
    Type type = Type::MouseMove;
    int x = 0;  // client pixels, MouseMove only
    int y = 0;
};

enum class Cursor { Arrow, Hand };

struct Point {
    int x = 0;
    int y = 0;
};

namespace detail {
class WindowBackend;
}

enum class WindowKind {
    System,    // the system's window when a display can be reached, else headless
    Headless,  // never a window on screen (tests)
};

class NativeWindow {
public:
    NativeWindow(const std::wstring& windowClass, const std::wstring& title, int width, int height,
                 WindowKind kind = WindowKind::System);
    ~NativeWindow();
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    // Size of the primary screen in pixels.
    Point screenSize() const;
    Point position() const;         // the window's top-left corner on the screen
    Point pointerPosition() const;  // the pointer on the screen

    void moveTo(int left, int top);
    void show();
    void setCursor(Cursor cursor);
    void capturePointer();
    void releasePointer();

    // Delivers every pending event, in order, then returns.
    void pump(const std::function<void(const WindowEvent&)>& handle);
    // Returns as soon as an event waits for the next pump (or a termination
    // request arrives), at the latest after the time: an idle launcher sleeps
    // instead of spinning.
    void waitForEvents(int milliseconds);
    // Any thread, while the window exists: ends the wait under way, or else
    // the next one, at once (the worker has something for the window to show).
    void wake();
    // Queues an event for the next pump, after the system's own (scripted
    // input for tests and headless runs). Headless, the pointer is where the
    // last queued mouse move put it.
    void post(const WindowEvent& event);

    // Shows a frame of premultiplied BGRA pixels (rows of `width`) with
    // per-pixel alpha, at the window's current position. When only a part
    // changed since the last frame, `changed` says which: only that part is
    // handed to the system. A part outside the frame shows nothing.
    void present(const std::uint32_t* pixels, int width, int height, std::optional<RectI> changed = std::nullopt);
    // The part of the frame the last present handed on (tests, benchmarks).
    RectI lastPresented() const { return presented; }
    // Pointer input reaches the window only where alpha is not 0; elsewhere it
    // goes to whatever lies below.
    void setInputShape(const std::uint32_t* pixels, int width, int height);

private:
    GraphicsSession graphics;  // first in, last out: everything drawn needs it
    InstanceClaim claim;
    std::unique_ptr<detail::WindowBackend> backend;
    bool quitDelivered = false;
    std::deque<WindowEvent> posted;
    Point scriptedPointer;  // client pixels of the last posted mouse move
    RectI presented;
};

// Opens a web address in the user's browser; returns at once.
void openUrl(const std::wstring& url);

}  // namespace platform
