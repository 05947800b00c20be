// Windows: a layered WS_POPUP window that shows premultiplied frames with
// UpdateLayeredWindowIndirect, handing on only the part that changed. Fully
// transparent pixels of a layered window pass the mouse through by themselves.
// COM (apartment-threaded, for the shell) lives as long as the window.
#include "platform/native_window.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstring>
#include <deque>

#include "platform/window_backend.h"

namespace platform {

namespace detail {

namespace {

thread_local std::deque<WindowEvent>* pending = nullptr;

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (pending) {
        switch (message) {
        case WM_MOUSEMOVE:
            pending->push_back(
                {WindowEvent::Type::MouseMove, static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
            break;
        case WM_LBUTTONDOWN: pending->push_back({WindowEvent::Type::LeftButtonDown}); break;
        case WM_LBUTTONUP: pending->push_back({WindowEvent::Type::LeftButtonUp}); break;
        case WM_CLOSE:
            // The taskbar's close or Alt+F4: end the launcher like its own close mark.
            pending->push_back({WindowEvent::Type::Quit});
            return 0;
        default: break;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

class Win32Window final : public WindowBackend {
public:
    Win32Window(const std::wstring& windowClass, const std::wstring& title, int width, int height);
    ~Win32Window() override;

    Point screenSize() const override { return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }
    Point position() const override;
    std::optional<Point> pointerPosition() const override;
    void moveTo(int left, int top) override {
        SetWindowPos(handle, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
    void show() override { ShowWindow(handle, SW_SHOWNORMAL); }
    void setCursor(Cursor cursor) override { SetCursor(cursor == Cursor::Hand ? hand : arrow); }
    void capturePointer() override { SetCapture(handle); }
    void releasePointer() override { ReleaseCapture(); }
    void pump(const std::function<void(const WindowEvent&)>& handle) override;
    void waitForEvents(int milliseconds) override {
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(milliseconds), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    // A posted message ends MsgWaitForMultipleObjectsEx; pump takes it.
    void wake() override { PostMessageW(handle, WM_NULL, 0, 0); }
    void present(const std::uint32_t* pixels, int width, int height, RectI changed) override;
    // A layered window already lets the pointer through where alpha is 0.
    void setInputShape(const std::uint32_t*, int, int) override {}

private:
    HINSTANCE instance = nullptr;
    HWND handle = nullptr;
    HDC deviceContext = nullptr;
    HCURSOR arrow = nullptr;
    HCURSOR hand = nullptr;
    bool comStarted = false;
    std::deque<WindowEvent> events;
    // The frame handed to the system: a DIB of the window's size.
    HDC frameContext = nullptr;
    HBITMAP frameBitmap = nullptr;
    HGDIOBJ previousBitmap = nullptr;
    void* frameBits = nullptr;
    int frameWidth = 0;
    int frameHeight = 0;
};

Win32Window::Win32Window(const std::wstring& windowClass, const std::wstring& title, int width, int height)
    : frameWidth(width), frameHeight(height) {
    instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClassInfo{};
    windowClassInfo.cbSize = sizeof windowClassInfo;
    windowClassInfo.lpfnWndProc = windowProcedure;
    windowClassInfo.hInstance = instance;
    windowClassInfo.lpszClassName = windowClass.c_str();
    RegisterClassExW(&windowClassInfo);
    handle = CreateWindowExW(WS_EX_LAYERED, windowClass.c_str(), title.c_str(), WS_POPUP | WS_MINIMIZEBOX,
                             CW_USEDEFAULT, CW_USEDEFAULT, width, height, nullptr, nullptr, instance, nullptr);
    arrow = LoadCursorW(nullptr, IDC_ARROW);
    hand = LoadCursorW(nullptr, IDC_HAND);
    deviceContext = GetDC(handle);
    comStarted = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    frameContext = CreateCompatibleDC(deviceContext);
    frameBitmap = CreateDIBSection(frameContext, &info, DIB_RGB_COLORS, &frameBits, nullptr, 0);
    previousBitmap = SelectObject(frameContext, frameBitmap);
}

Win32Window::~Win32Window() {
    SelectObject(frameContext, previousBitmap);
    DeleteObject(frameBitmap);
    DeleteDC(frameContext);
    if (comStarted)
        CoUninitialize();
    ReleaseDC(handle, deviceContext);
    DestroyWindow(handle);
}

Point Win32Window::position() const {
    RECT rect{};
    GetWindowRect(handle, &rect);
    return {rect.left, rect.top};
}

std::optional<Point> Win32Window::pointerPosition() const {
    POINT point{};
    GetCursorPos(&point);
    return Point{point.x, point.y};
}

void Win32Window::pump(const std::function<void(const WindowEvent&)>& deliver) {
    pending = &events;
    auto handOn = [&] {
        while (!events.empty()) {
            WindowEvent event = events.front();
            events.pop_front();
            deliver(event);
        }
    };
    MSG message;
    while (PeekMessageW(&message, handle, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT)
            events.push_back({WindowEvent::Type::Quit});
        TranslateMessage(&message);
        DispatchMessageW(&message);
        handOn();  // each message's events at once, in the order they came
    }
    handOn();
}

void Win32Window::present(const std::uint32_t* pixels, int width, int height, RectI changed) {
    if (!frameBits || !pixels || width != frameWidth || height != frameHeight)
        return;
    // The bitmap holds the frame on screen: only the changed part is new.
    auto* bits = static_cast<std::uint32_t*>(frameBits);
    for (int y = changed.y; y < changed.y + changed.height; ++y) {
        std::size_t at =
            static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(changed.x);
        std::memcpy(bits + at, pixels + at, static_cast<std::size_t>(changed.width) * 4);
    }
    SIZE size{width, height};
    POINT origin{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    RECT dirty{changed.x, changed.y, changed.x + changed.width, changed.y + changed.height};
    UPDATELAYEREDWINDOWINFO update{};
    update.cbSize = sizeof update;
    update.hdcDst = deviceContext;
    update.psize = &size;
    update.hdcSrc = frameContext;
    update.pptSrc = &origin;
    update.pblend = &blend;
    update.dwFlags = ULW_ALPHA;
    // The system then blends and sends on only that part (under Wine, a
    // fraction of the cost of the whole window).
    update.prcDirty = &dirty;
    if (!UpdateLayeredWindowIndirect(handle, &update)) {
        update.prcDirty = nullptr;  // a part refused: the whole frame, which the bitmap holds
        UpdateLayeredWindowIndirect(handle, &update);
    }
}

}  // namespace

std::unique_ptr<WindowBackend> openSystemWindow(const std::wstring& windowClass, const std::wstring& title, int width,
                                                int height) {
    return std::make_unique<Win32Window>(windowClass, title, width, height);
}

}  // namespace detail

void openUrl(const std::wstring& url) {
    ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace platform
