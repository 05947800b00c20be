#pragma once
// The launcher's one window and its mouse protocol. Every member but open
// belongs to the main thread; open is read by the worker and cleared by
// either thread, and never set again.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/native_window.h"
#include "content/content_rules.h"

class Logger;
namespace platform {
class Surface;
}

namespace ui {

using Cursor = platform::Cursor;

class Window {
public:
    static constexpr const wchar_t* className = L"KestrelonLauncher";
    static constexpr const wchar_t* title = L"Kestrelon Launcher";

    // Other names let tests make windows that no launcher takes for its own.
    // logger (may be null) receives the destruction line. Headless: never on
    // screen, whatever the display (tests and benchmarks).
    explicit Window(const std::wstring& windowClass = className, const std::wstring& windowTitle = title,
                    Logger* logger = nullptr, platform::WindowKind kind = platform::WindowKind::System);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    std::atomic<bool> open{true};
    static constexpr std::int32_t width = content::launcherWindowSize.width;
    static constexpr std::int32_t height = content::launcherWindowSize.height;

    std::int32_t mouseX = 0;  // client pixels of the latest mouse move
    std::int32_t mouseY = 0;
    bool clicked = false;  // a left-button release since the loop last cleared it
    platform::Point dragOffset;
    bool dragging = false;
    Cursor cursor = Cursor::Arrow;  // applied at the start of the next loop pass

    // The point of the window that initial placement puts at the screen centre.
    static constexpr platform::Point centerAnchor{730, 283};
    static platform::Point placement(platform::Point screen);

    // Main loop steps.
    void applyCursor();
    void pumpMessages();
    // Sleeps until input arrives, at the latest after the time.
    void waitForInput(int milliseconds) { nativeWindow.waitForEvents(milliseconds); }
    // Any thread: ends the wait for input at once.
    void wake() { nativeWindow.wake(); }
    // One message of the window procedure (also how tests feed input).
    void handle(const platform::WindowEvent& event);

    // `changed`: the only part that differs from the last frame presented.
    void present(const platform::Surface& frame, std::optional<platform::RectI> changed = std::nullopt);
    void setInputShape(const std::uint32_t* pixels, int pixelsWidth, int pixelsHeight);

    platform::NativeWindow& native() { return nativeWindow; }
    Cursor shownCursor() const { return shown; }

private:
    platform::NativeWindow nativeWindow;
    Logger* logger = nullptr;
    Cursor shown = Cursor::Arrow;  // what the last applyCursor put on screen
};

}  // namespace ui
