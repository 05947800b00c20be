// Windows: a layered WS_POPUP window that shows premultiplied frames with
// UpdateLayeredWindow. Fully transparent pixels of a layered window pass the
// mouse through by themselves. COM (apartment-threaded, for the shell) and
// GDI+ live as long as the window.
#include "platform/native_window.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <gdiplus.h>

#include <cstring>
#include <deque>

namespace platform {

namespace {
thread_local std::deque<WindowEvent>* pending = nullptr;

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (pending) {
        switch (message) {
        case WM_MOUSEMOVE:
            pending->push_back({WindowEvent::Type::MouseMove, static_cast<short>(LOWORD(lParam)),
                                static_cast<short>(HIWORD(lParam))});
            break;
        case WM_LBUTTONDOWN:
            pending->push_back({WindowEvent::Type::LeftButtonDown});
            break;
        case WM_LBUTTONUP:
            pending->push_back({WindowEvent::Type::LeftButtonUp});
            break;
        case WM_CLOSE:
            // The taskbar's close or Alt+F4: end the launcher like its own close mark.
            pending->push_back({WindowEvent::Type::Quit});
            return 0;
        default:
            break;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}
}  // namespace

struct NativeWindow::Impl {
    HINSTANCE instance = nullptr;
    HWND handle = nullptr;
    HDC deviceContext = nullptr;
    HCURSOR arrow = nullptr;
    HCURSOR hand = nullptr;
    ULONG_PTR gdiplusToken = 0;
    bool comStarted = false;
    std::deque<WindowEvent> events;
    std::deque<WindowEvent> posted;
    // The frame handed to UpdateLayeredWindow: a DIB of the window's size.
    HDC frameContext = nullptr;
    HBITMAP frameBitmap = nullptr;
    HGDIOBJ previousBitmap = nullptr;
    void* frameBits = nullptr;
    int width = 0;
    int height = 0;
};

NativeWindow::NativeWindow(const std::wstring& windowClass, const std::wstring& title, int width, int height)
    : impl(std::make_unique<Impl>()) {
    impl->width = width;
    impl->height = height;
    impl->instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClassInfo{};
    windowClassInfo.cbSize = sizeof windowClassInfo;
    windowClassInfo.lpfnWndProc = windowProcedure;
    windowClassInfo.hInstance = impl->instance;
    windowClassInfo.lpszClassName = windowClass.c_str();
    RegisterClassExW(&windowClassInfo);
    impl->handle = CreateWindowExW(WS_EX_LAYERED, windowClass.c_str(), title.c_str(), WS_POPUP | WS_MINIMIZEBOX,
                                   CW_USEDEFAULT, CW_USEDEFAULT, width, height, nullptr, nullptr, impl->instance,
                                   nullptr);
    impl->arrow = LoadCursorW(nullptr, IDC_ARROW);
    impl->hand = LoadCursorW(nullptr, IDC_HAND);
    impl->deviceContext = GetDC(impl->handle);
    impl->comStarted = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&impl->gdiplusToken, &input, nullptr);

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    impl->frameContext = CreateCompatibleDC(impl->deviceContext);
    impl->frameBitmap = CreateDIBSection(impl->frameContext, &info, DIB_RGB_COLORS, &impl->frameBits, nullptr, 0);
    impl->previousBitmap = SelectObject(impl->frameContext, impl->frameBitmap);
}

NativeWindow::~NativeWindow() {
    SelectObject(impl->frameContext, impl->previousBitmap);
    DeleteObject(impl->frameBitmap);
    DeleteDC(impl->frameContext);
    Gdiplus::GdiplusShutdown(impl->gdiplusToken);
    if (impl->comStarted)
        CoUninitialize();
    ReleaseDC(impl->handle, impl->deviceContext);
    DestroyWindow(impl->handle);
}

bool NativeWindow::hasDisplay() const {
    return impl->handle != nullptr;
}

Point NativeWindow::screenSize() const {
    return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

Point NativeWindow::position() const {
    RECT rect{};
    GetWindowRect(impl->handle, &rect);
    return {rect.left, rect.top};
}

Point NativeWindow::pointerPosition() const {
    POINT point{};
    GetCursorPos(&point);
    return {point.x, point.y};
}

void NativeWindow::moveTo(int left, int top) {
    SetWindowPos(impl->handle, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void NativeWindow::show() {
    ShowWindow(impl->handle, SW_SHOWNORMAL);
}

void NativeWindow::setCursor(PointerShape shape) {
    SetCursor(shape == PointerShape::Hand ? impl->hand : impl->arrow);
}

void NativeWindow::capturePointer() {
    SetCapture(impl->handle);
}

void NativeWindow::releasePointer() {
    ReleaseCapture();
}

void NativeWindow::pump(const std::function<void(const WindowEvent&)>& handle) {
    pending = &impl->events;
    MSG message;
    while (PeekMessageW(&message, impl->handle, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT)
            impl->events.push_back({WindowEvent::Type::Quit});
        TranslateMessage(&message);
        DispatchMessageW(&message);
        // Each message's events are handed on at once, in the order they came.
        while (!impl->events.empty()) {
            WindowEvent event = impl->events.front();
            impl->events.pop_front();
            handle(event);
        }
    }
    while (!impl->events.empty()) {
        WindowEvent event = impl->events.front();
        impl->events.pop_front();
        handle(event);
    }
    while (!impl->posted.empty()) {
        WindowEvent event = impl->posted.front();
        impl->posted.pop_front();
        handle(event);
    }
}

void NativeWindow::post(const WindowEvent& event) {
    impl->posted.push_back(event);
}

void NativeWindow::present(const std::uint32_t* pixels, int width, int height) {
    if (!impl->frameBits || !pixels || width != impl->width || height != impl->height)
        return;
    std::memcpy(impl->frameBits, pixels, static_cast<std::size_t>(width) * height * 4);
    SIZE size{width, height};
    POINT origin{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    UpdateLayeredWindow(impl->handle, impl->deviceContext, nullptr, &size, impl->frameContext, &origin, 0, &blend,
                        ULW_ALPHA);
}

void NativeWindow::setInputShape(const std::uint32_t*, int, int) {
    // A layered window already lets the pointer through where alpha is 0.
}

void openUrl(const std::wstring& url) {
    ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace platform
