#include "platform/native_window.h"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/instance_linux.h"

// Headless: no display, no pixels. The window still exists for the rest of
// the system: it can be found by the single-instance rule, and a termination
// request (SIGINT, SIGTERM) arrives as its quit message.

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
};

NativeWindow::NativeWindow(const std::wstring& windowClass, const std::wstring& title, int, int)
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
}

NativeWindow::~NativeWindow() {
    sigaction(SIGINT, &impl->previousInt, nullptr);
    sigaction(SIGTERM, &impl->previousTerm, nullptr);
    if (impl->instanceSocket >= 0)
        close(impl->instanceSocket);
}

NativeWindow::Size NativeWindow::screenSize() const {
    return {1920, 1080};
}

void NativeWindow::moveTo(int, int) {}
void NativeWindow::show() {}
void NativeWindow::setCursor(CursorShape) {}

void NativeWindow::pump(const std::function<void(const WindowEvent&)>& handle) {
    if (quitRequested && !impl->quitDelivered) {
        impl->quitDelivered = true;
        handle(WindowEvent{WindowEvent::Type::Quit});
    }
}

}  // namespace platform
