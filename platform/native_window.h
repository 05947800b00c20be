#pragma once
// The launcher's one top-level window as the operating system sees it. The
// portable Window turns the events into its mouse protocol; this class only
// creates, places and pumps. Main thread only.
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct WindowEvent {
    enum class Type { MouseMove, LeftButtonDown, LeftButtonUp, Quit };
    Type type = Type::MouseMove;
    int x = 0;  // client pixels, MouseMove only
    int y = 0;
};

enum class CursorShape { Arrow, Hand };

class NativeWindow {
public:
    NativeWindow(const std::wstring& windowClass, const std::wstring& title, int width, int height);
    ~NativeWindow();
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    // Size of the primary screen in pixels.
    struct Size { int width = 0; int height = 0; };
    Size screenSize() const;

    void moveTo(int left, int top);
    void show();
    void setCursor(CursorShape shape);

    // Delivers every pending event, in order, then returns.
    void pump(const std::function<void(const WindowEvent&)>& handle);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace platform
