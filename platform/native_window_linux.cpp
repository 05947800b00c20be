// Linux: the X11 window (32-bit ARGB visual, no decorations, input shaped by
// alpha). Without a reachable display the window is headless instead.
#include "platform/native_window.h"

#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>

#include "base/text.h"
#include "platform/window_backend.h"

// Runs the launcher's window over one Xlib connection, which openSystemWindow opens and X11Window
// then owns. pump turns X events into WindowEvents and repaints exposed areas from the last
// presented frame, while waitForEvents sleeps on both the connection and an eventfd that wake
// signals. present sends pixels, and setInputShape turns their alpha into the region that takes
// pointer input. openUrl is independent of the window and starts a separate process.
extern char** environ;

namespace platform {

namespace detail {

namespace {

// Takes over an open display and closes it in the destructor. wake touches nothing but the
// eventfd, which is why another thread may call it while the main thread uses the Xlib connection.
class X11Window final : public WindowBackend {
public:
    X11Window(::Display* display, const std::wstring& windowClass, const std::wstring& title, int width, int height);
    ~X11Window() override;

    Point screenSize() const override;
    Point position() const override;
    std::optional<Point> pointerPosition() const override;
    void moveTo(int left, int top) override;
    void show() override;
    void setCursor(Cursor cursor) override;
    void capturePointer() override;
    void releasePointer() override;
    void pump(const std::function<void(const WindowEvent&)>& handle) override;
    void waitForEvents(int milliseconds) override;
    void wake() override;
    void present(const std::uint32_t* pixels, int width, int height, RectI changed) override;
    void setInputShape(const std::uint32_t* pixels, int width, int height) override;

private:
    ::Display* display = nullptr;
    ::Window window = 0;
    ::Visual* visual = nullptr;
    int depth = 0;
    ::Colormap colormap = 0;
    ::GC gc = nullptr;
    ::Cursor arrow = 0;
    ::Cursor hand = 0;
    ::Atom deleteWindow = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    // Borrowed, not copied: the caller's buffer must stay alive until another frame is presented,
    // because an Expose reads frameWidth x frameHeight pixels from it.
    const std::uint32_t* lastFrame = nullptr;  // re-shown when the window is exposed
    Cursor shownCursor = Cursor::Arrow;
    int wakeFd = -1;  // another thread's wake; -1 when none could be made
};

X11Window::X11Window(::Display* display_, const std::wstring& windowClass, const std::wstring& title, int width,
                     int height)
    : display(display_), frameWidth(width), frameHeight(height) {
    int screen = DefaultScreen(display);
    ::Window root = RootWindow(display, screen);

    XVisualInfo info{};
    if (XMatchVisualInfo(display, screen, 32, TrueColor, &info)) {
        visual = info.visual;
        depth = 32;
    } else {
        // No alpha visual: the window shows, without transparency.
        visual = DefaultVisual(display, screen);
        depth = DefaultDepth(display, screen);
    }
    colormap = XCreateColormap(display, root, visual, AllocNone);
    XSetWindowAttributes attributes{};
    // The window's depth may differ from the root's. It then needs its own colormap and an
    // explicit border pixel, since the inherited defaults would make the server refuse the window
    // with BadMatch.
    attributes.colormap = colormap;
    attributes.border_pixel = 0;
    attributes.background_pixel = 0;
    attributes.event_mask =
        PointerMotionMask | ButtonPressMask | ButtonReleaseMask | ExposureMask | StructureNotifyMask;
    window = XCreateWindow(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, depth,
                           InputOutput, visual, CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attributes);

    std::string titleText = base::toUtf8(title);
    std::string classText = base::toUtf8(windowClass);
    XClassHint classHint{};
    classHint.res_name = classText.data();
    classHint.res_class = classText.data();
    XSetClassHint(display, window, &classHint);
    XStoreName(display, window, titleText.c_str());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(titleText.data()), static_cast<int>(titleText.size()));
    // Xlib expects format 32 property data as an array of long, even where long has 64 bits, so a
    // pid_t cannot be passed directly.
    long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    // No title bar or border: flags = decorations, decorations = none.
    long motifHints[5] = {2, 0, 0, 0, 0};
    ::Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display, window, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motifHints), 5);
    // Having announced this protocol, the window receives a ClientMessage when the desktop closes
    // it, which pump reports as Quit. Otherwise the window manager would typically cut the
    // connection.
    deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &deleteWindow, 1);

    gc = XCreateGC(display, window, 0, nullptr);
    arrow = XCreateFontCursor(display, XC_left_ptr);
    hand = XCreateFontCursor(display, XC_hand2);
    XDefineCursor(display, window, arrow);
    // Non-blocking, so neither a wake nor the read that clears it can stall its thread.
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The cursors, context, window and colormap belong to the connection, so it is closed last.
X11Window::~X11Window() {
    if (wakeFd >= 0)
        close(wakeFd);
    XFreeCursor(display, arrow);
    XFreeCursor(display, hand);
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XFreeColormap(display, colormap);
    XCloseDisplay(display);
}

Point X11Window::screenSize() const {
    int screen = DefaultScreen(display);
    return {DisplayWidth(display, screen), DisplayHeight(display, screen)};
}

Point X11Window::position() const {
    int x = 0, y = 0;
    ::Window child = 0;
    // A window manager may put the window inside a frame of its own. Translating the window's {0,
    // 0} to the root gives the screen position whatever the parent is.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return {x, y};
}

std::optional<Point> X11Window::pointerPosition() const {
    ::Window rootReturn = 0, childReturn = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(display, window, &rootReturn, &childReturn, &rootX, &rootY, &winX, &winY, &mask);
    return Point{rootX, rootY};
}

void X11Window::moveTo(int left, int top) {
    // Only queued in Xlib's buffer; a later flush sends it, such as the one in present or in
    // XPending.
    XMoveWindow(display, window, left, top);
}

void X11Window::show() {
    XMapRaised(display, window);
    XFlush(display);
}

void X11Window::setCursor(Cursor cursor) {
    // The constructor defines the arrow, matching shownCursor's initial value, so skipping an
    // equal cursor is right from the first call.
    if (cursor == shownCursor)
        return;
    shownCursor = cursor;
    XDefineCursor(display, window, cursor == Cursor::Hand ? hand : arrow);
}

void X11Window::capturePointer() {
    // With owner_events False, positions are reported relative to this window even when the
    // pointer is outside it. A drag therefore keeps its moves and its release, and coordinates may
    // be negative or exceed the frame.
    XGrabPointer(display, window, False, PointerMotionMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, None,
                 None, CurrentTime);
}

void X11Window::releasePointer() {
    XUngrabPointer(display, CurrentTime);
}

void X11Window::pump(const std::function<void(const WindowEvent&)>& handle) {
    // XPending also flushes queued requests and reads new input, so events that arrive while
    // handlers run are still taken in this pump.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case MotionNotify: handle(WindowEvent{WindowEvent::Type::MouseMove, event.xmotion.x, event.xmotion.y}); break;
        case ButtonPress:
            // X reports wheel steps as button presses too, so the button has to be checked.
            if (event.xbutton.button == Button1)
                handle(WindowEvent{WindowEvent::Type::LeftButtonDown});
            break;
        case ButtonRelease:
            if (event.xbutton.button == Button1)
                handle(WindowEvent{WindowEvent::Type::LeftButtonUp});
            break;
        case Expose:
            // count says how many Expose events of the same series still follow. Waiting for 0
            // repaints the whole frame once instead of once per exposed rectangle.
            if (event.xexpose.count == 0 && lastFrame)
                present(lastFrame, frameWidth, frameHeight, RectI{0, 0, frameWidth, frameHeight});
            break;
        case ClientMessage:
            // A close request from the desktop ends the launcher like its own close mark.
            if (static_cast<::Atom>(event.xclient.data.l[0]) == deleteWindow)
                handle(WindowEvent{WindowEvent::Type::Quit});
            break;
        default: break;
        }
    }
}

void X11Window::waitForEvents(int milliseconds) {
    // Events already read into Xlib's queue no longer show on the socket, so poll alone could
    // sleep over them. The call also sends pending requests before the sleep.
    if (XPending(display) > 0)
        return;
    // A signal (a termination request) ends the wait early too.
    pollfd waitFor[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Without an eventfd only the first entry is polled, and the second keeps its initial revents
    // of 0. A timeout or an interrupting signal skips the read.
    if (poll(waitFor, wakeFd >= 0 ? 2 : 1, milliseconds) > 0 && (waitFor[1].revents & POLLIN)) {
        eventfd_t count = 0;
        // One read resets the counter: three wakes before it add up to 3 and end a single wait.
        eventfd_read(wakeFd, &count);
    }
}

void X11Window::wake() {
    // With no wait under way the count stays above 0, so the next poll returns at once and the
    // wake is not lost.
    if (wakeFd >= 0)
        eventfd_write(wakeFd, 1);
}

void X11Window::present(const std::uint32_t* pixels, int width, int height, RectI changed) {
    // Stored before the null check, so presenting null also stops Expose from repainting an old
    // frame.
    lastFrame = pixels;
    if (!pixels)
        return;
    // Wraps the caller's pixels without copying them; rows are width * 4 bytes apart, with no
    // padding.
    XImage* image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels)),
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    if (!image)
        return;
    // Source and destination offsets are equal, so the changed part lands where it lies in the
    // frame.
    XPutImage(display, window, gc, image, changed.x, changed.y, changed.x, changed.y,
              static_cast<unsigned>(changed.width), static_cast<unsigned>(changed.height));
    image->data = nullptr;  // ours, not Xlib's to free
    XDestroyImage(image);
    XFlush(display);
}

void X11Window::setInputShape(const std::uint32_t* pixels, int width, int height) {
    if (!pixels)
        return;
    std::vector<XRectangle> rectangles;
    for (int y = 0; y < height; ++y) {
        const std::uint32_t* row = pixels + static_cast<std::size_t>(y) * width;
        int x = 0;
        while (x < width) {
            // Each run of non-zero alpha in a row becomes one rectangle of height 1. Alphas 0,
            // 255, 128, 0, 9 give a run at x = 1 of width 2 and one at x = 4 of width 1.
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
    // ShapeSet replaces the earlier region. With no rectangles the region is empty, and the
    // pointer passes through the whole window.
    XShapeCombineRectangles(display, window, ShapeInput, 0, 0, rectangles.data(), static_cast<int>(rectangles.size()),
                            ShapeSet, Unsorted);
}

}  // namespace

std::unique_ptr<WindowBackend> openSystemWindow(const std::wstring& windowClass, const std::wstring& title, int width,
                                                int height) {
    // XOpenDisplay(nullptr) reads the same variable. Returning null here or below makes
    // NativeWindow fall back to the headless backend.
    const char* displayName = std::getenv("DISPLAY");
    if (!displayName || !*displayName)
        return nullptr;
    ::Display* display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    return std::make_unique<X11Window>(display, windowClass, title, width, height);
}

}  // namespace detail

void openUrl(const std::wstring& url) {
    // One argument, never a shell: the address cannot become a command.
    std::string text = base::toUtf8(url);
    char program[] = "xdg-open";
    char* argv[] = {program, text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child keeps only descriptors 0 to 2, so it does not inherit the X connection or other
    // open files.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // The program is looked up in PATH and gets this process's environment, so it sees the same
    // desktop session. The call does not wait for it to finish.
    posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace platform
