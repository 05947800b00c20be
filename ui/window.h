#pragma once
// The launcher's one window and its mouse protocol. Every member but open
// belongs to the main thread; open is read by the worker and cleared by
// either thread, and never set again.
#include <atomic>
#include <cstdint>

#include "platform/native_window.h"

enum class Cursor { Arrow, Hand };

class Window {
public:
    static constexpr const wchar_t* className = L"KestrelonLauncher";
    static constexpr const wchar_t* title = L"Kestrelon Launcher";

    Window();
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    std::atomic<bool> open{true};
    static constexpr std::int32_t width = 1339;
    static constexpr std::int32_t height = 612;

    std::int32_t mouseX = 0;
    std::int32_t mouseY = 0;
    bool clicked = false;
    bool dragging = false;
    Cursor cursor = Cursor::Arrow;  // applied at the start of the next loop pass

    // Main loop steps.
    void applyCursor();
    void pumpMessages();  // a quit request clears open

    // Top-left corner that puts the window's anchor point at the screen centre.
    struct Point { std::int32_t x = 0; std::int32_t y = 0; };
    static constexpr Point centerAnchor{730, 283};
    static Point placement(std::int32_t screenWidth, std::int32_t screenHeight);

private:
    platform::NativeWindow native;
    Cursor shownCursor = Cursor::Arrow;
};
