// Linux: the claim is a listening socket in the abstract namespace, named by
// class, title and user (windows belong to one user's desktop). It is per
// network namespace, and it vanishes with its process, however that ends.
#include "platform/instance.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/text.h"

namespace platform {

namespace {

// The signal may land on any thread (the worker's too): a lock-free atomic is
// both safe in a handler and seen by the main thread.
std::atomic<bool> terminationFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void onTerminationSignal(int) {
    terminationFlag = true;
}

struct SocketAddress {
    sockaddr_un address{};
    socklen_t size = 0;
};

SocketAddress instanceAddress(const std::wstring& windowClass, const std::wstring& title) {
    std::string name = base::toUtf8(windowClass) + '\n' + base::toUtf8(title) + '\n' + std::to_string(getuid());
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    std::size_t length = std::min(name.size(), sizeof result.address.sun_path - 1);
    std::copy_n(name.data(), length, result.address.sun_path + 1);  // leading NUL: abstract namespace
    result.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    return result;
}

}  // namespace

struct InstanceClaim::Impl {
    int socket = -1;
    struct sigaction previousInt {};
    struct sigaction previousTerm {};
};

InstanceClaim::InstanceClaim(const std::wstring& windowClass, const std::wstring& title)
    : impl(std::make_unique<Impl>()) {
    SocketAddress where = instanceAddress(windowClass, title);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        if (bind(fd, reinterpret_cast<const sockaddr*>(&where.address), where.size) == 0 && listen(fd, 4) == 0)
            impl->socket = fd;
        else
            close(fd);
    }

    terminationFlag = false;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &impl->previousInt);
    sigaction(SIGTERM, &action, &impl->previousTerm);
}

InstanceClaim::~InstanceClaim() {
    sigaction(SIGINT, &impl->previousInt, nullptr);
    sigaction(SIGTERM, &impl->previousTerm, nullptr);
    if (impl->socket >= 0)
        close(impl->socket);
}

bool InstanceClaim::terminationRequested() const {
    return terminationFlag;
}

void terminateInstance(const std::wstring& windowClass, const std::wstring& title) {
    SocketAddress where = instanceAddress(windowClass, title);
    // Non-blocking: a holder that never accepts must not stall our start-up.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&where.address), where.size) == 0) {
        ucred peer{};
        socklen_t peerSize = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 && peer.pid > 0 && peer.pid != getpid() &&
            peer.uid == getuid())
            kill(peer.pid, SIGKILL);
    }
    close(fd);
}

}  // namespace platform
