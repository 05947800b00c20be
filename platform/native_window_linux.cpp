// Linux: a real X11 window when a display is reachable (32-bit ARGB visual, no
// decorations, input shaped by alpha), headless otherwise. In both cases the
// window holds an abstract socket by which the single-instance rule finds its
// process, and a termination request (SIGINT, SIGTERM) arrives as its quit
// message.
#include "platform/native_window.h"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>

#include "app/text.h"
#include "platform/instance_linux.h"

extern char** environ;

namespace platform {

namespace {
volatile std::sig_atomic_t quitRequested = 0;
extern "C" void onTerminationSignal(int) { quitRequested = 1; }
}  // namespace

struct NativeWindow::Impl {
    int instanceSocket = -1;
    struct sigaction previousInt {};
    struct sigaction previousTerm {};
    bool quitDelivered = false;

    ::Display* display = nullptr;
    ::Window window = 0;
    ::Visual* visual = nullptr;
    int depth = 0;
    ::Colormap colormap = 0;
    ::GC gc = nullptr;
    ::Cursor arrow = 0;
    ::Cursor hand = 0;
    ::Atom deleteWindow = 0;
    int width = 0;
    int height = 0;
    const std::uint32_t* lastFrame = nullptr;  // re-shown when the window is exposed
    PointerShape shownCursor = PointerShape::Arrow;

    std::deque<WindowEvent> posted;
    Point headlessPosition;  // without a display: where the window would be
    Point headlessPointer;   // and the pointer, in client pixels
};

NativeWindow::NativeWindow(const std::wstring& windowClass, const std::wstring& title, int width, int height)
    : impl(std::make_unique<Impl>()) {
    std::string name = detail::instanceSocketName(windowClass, title);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
        std::copy_n(name.data(), length, address.sun_path + 1);
        auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 && listen(fd, 4) == 0) {
            impl->instanceSocket = fd;
        } else {
            close(fd);
        }
    }

    quitRequested = 0;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &impl->previousInt);
    sigaction(SIGTERM, &action, &impl->previousTerm);

    impl->width = width;
    impl->height = height;
    const char* displayName = std::getenv("DISPLAY");
    if (!displayName || !*displayName)
        return;
    ::Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    impl->display = display;
    int screen = DefaultScreen(display);
    ::Window root = RootWindow(display, screen);

    XVisualInfo info{};
    if (XMatchVisualInfo(display, screen, 32, TrueColor, &info)) {
        impl->visual = info.visual;
        impl->depth = 32;
    } else {
        // No alpha visual: the window shows, without transparency.
        impl->visual = DefaultVisual(display, screen);
        impl->depth = DefaultDepth(display, screen);
    }
    impl->colormap = XCreateColormap(display, root, impl->visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.colormap = impl->colormap;
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | ExposureMask | StructureNotifyMask;
    impl->window = XCreateWindow(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                 impl->depth, InputOutput, impl->visual,
                                 CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attributes);

    std::string titleText = toUtf8(title);
    std::string classText = toUtf8(windowClass);
    XClassHint classHint{};
    classHint.res_name = classText.data();
    classHint.res_class = classText.data();
    XSetClassHint(display, impl->window, &classHint);
    XStoreName(display, impl->window, titleText.c_str());
    XChangeProperty(display, impl->window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(titleText.data()), static_cast<int>(titleText.size()));
    long pid = getpid();
    XChangeProperty(display, impl->window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    // No title bar or border: flags = decorations, decorations = none.
    long motifHints[5] = {2, 0, 0, 0, 0};
    ::Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display, impl->window, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motifHints), 5);
    impl->deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, impl->window, &impl->deleteWindow, 1);

    impl->gc = XCreateGC(display, impl->window, 0, nullptr);
    impl->arrow = XCreateFontCursor(display, XC_left_ptr);
    impl->hand = XCreateFontCursor(display, XC_hand2);
    XDefineCursor(display, impl->window, impl->arrow);
}

NativeWindow::~NativeWindow() {
    if (impl->display) {
        XFreeCursor(impl->display, impl->arrow);
        XFreeCursor(impl->display, impl->hand);
        XFreeGC(impl->display, impl->gc);
        XDestroyWindow(impl->display, impl->window);
        XFreeColormap(impl->display, impl->colormap);
        XCloseDisplay(impl->display);
    }
    sigaction(SIGINT, &impl->previousInt, nullptr);
    sigaction(SIGTERM, &impl->previousTerm, nullptr);
    if (impl->instanceSocket >= 0)
        close(impl->instanceSocket);
}

bool NativeWindow::hasDisplay() const {
    return impl->display != nullptr;
}

Point NativeWindow::screenSize() const {
    if (!impl->display)
        return {1920, 1080};
    int screen = DefaultScreen(impl->display);
    return {DisplayWidth(impl->display, screen), DisplayHeight(impl->display, screen)};
}

Point NativeWindow::position() const {
    if (!impl->display)
        return impl->headlessPosition;
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(impl->display, impl->window, DefaultRootWindow(impl->display), 0, 0, &x, &y, &child);
    return {x, y};
}

Point NativeWindow::pointerPosition() const {
    if (!impl->display)
        return {impl->headlessPosition.x + impl->headlessPointer.x, impl->headlessPosition.y + impl->headlessPointer.y};
    ::Window rootReturn = 0, childReturn = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(impl->display, impl->window, &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY, &mask);
    return {rootX, rootY};
}

void NativeWindow::moveTo(int left, int top) {
    impl->headlessPosition = {left, top};
    if (impl->display)
        XMoveWindow(impl->display, impl->window, left, top);
}

void NativeWindow::show() {
    if (!impl->display)
        return;
    XMapRaised(impl->display, impl->window);
    XFlush(impl->display);
}

void NativeWindow::setCursor(PointerShape shape) {
    if (!impl->display || shape == impl->shownCursor)
        return;
    impl->shownCursor = shape;
    XDefineCursor(impl->display, impl->window, shape == PointerShape::Hand ? impl->hand : impl->arrow);
}

void NativeWindow::capturePointer() {
    if (impl->display)
        XGrabPointer(impl->display, impl->window, False, PointerMotionMask | ButtonReleaseMask, GrabModeAsync,
                     GrabModeAsync, None, None, CurrentTime);
}

void NativeWindow::releasePointer() {
    if (impl->display)
        XUngrabPointer(impl->display, CurrentTime);
}

void NativeWindow::pump(const std::function<void(const WindowEvent&)>& handle) {
    if (quitRequested && !impl->quitDelivered) {
        impl->quitDelivered = true;
        handle(WindowEvent{WindowEvent::Type::Quit});
    }
    auto deliverPosted = [&] {
        while (!impl->posted.empty()) {
            WindowEvent event = impl->posted.front();
            impl->posted.pop_front();
            if (event.type == WindowEvent::Type::MouseMove)
                impl->headlessPointer = {event.x, event.y};
            handle(event);
        }
    };
    if (!impl->display) {
        deliverPosted();
        return;
    }
    while (XPending(impl->display) > 0) {
        XEvent event;
        XNextEvent(impl->display, &event);
        switch (event.type) {
        case MotionNotify:
            handle(WindowEvent{WindowEvent::Type::MouseMove, event.xmotion.x, event.xmotion.y});
            break;
        case ButtonPress:
            if (event.xbutton.button == Button1)
                handle(WindowEvent{WindowEvent::Type::LeftButtonDown});
            break;
        case ButtonRelease:
            if (event.xbutton.button == Button1)
                handle(WindowEvent{WindowEvent::Type::LeftButtonUp});
            break;
        case Expose:
            if (event.xexpose.count == 0 && impl->lastFrame)
                present(impl->lastFrame, impl->width, impl->height);
            break;
        case ClientMessage:
            // A close request from the desktop ends the launcher like its own close mark.
            if (static_cast<::Atom>(event.xclient.data.l[0]) == impl->deleteWindow && !impl->quitDelivered) {
                impl->quitDelivered = true;
                handle(WindowEvent{WindowEvent::Type::Quit});
            }
            break;
        default:
            break;
        }
    }
    deliverPosted();
}

void NativeWindow::post(const WindowEvent& event) {
    impl->posted.push_back(event);
}

void NativeWindow::present(const std::uint32_t* pixels, int width, int height) {
    impl->lastFrame = pixels;
    if (!impl->display || !pixels)
        return;
    XImage* image = XCreateImage(impl->display, impl->visual, static_cast<unsigned>(impl->depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels)),
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    if (!image)
        return;
    XPutImage(impl->display, impl->window, impl->gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    image->data = nullptr;  // ours, not Xlib's to free
    XDestroyImage(image);
    XFlush(impl->display);
}

void NativeWindow::setInputShape(const std::uint32_t* pixels, int width, int height) {
    if (!impl->display || !pixels)
        return;
    std::vector<XRectangle> rectangles;
    for (int y = 0; y < height; ++y) {
        const std::uint32_t* row = pixels + static_cast<std::size_t>(y) * width;
        int x = 0;
        while (x < width) {
            while (x < width && (row[x] >> 24) == 0)
                ++x;
            int start = x;
            while (x < width && (row[x] >> 24) != 0)
                ++x;
            if (x > start)
                rectangles.push_back(XRectangle{static_cast<short>(start), static_cast<short>(y),
                                                static_cast<unsigned short>(x - start), 1});
        }
    }
    XShapeCombineRectangles(impl->display, impl->window, ShapeInput, 0, 0, rectangles.data(),
                            static_cast<int>(rectangles.size()), ShapeSet, Unsorted);
}

void openUrl(const std::wstring& url) {
    // One argument, never a shell: the address cannot become a command.
    std::string text = toUtf8(url);
    char program[] = "xdg-open";
    char* argv[] = {program, text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace platform
