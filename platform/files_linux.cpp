/*
 * Puts POSIX descriptors behind the portable file classes. Each object keeps its descriptor in
 * `handle`, where -1 means nothing is open: opening sets it, reads and writes use it, and the
 * destructor closes what is left. A failed step in a class turns errno into text in `why`, so
 * errno has to be read before another system call can change it. Data reaches the disk through
 * create, write and finish; the name a renameOver gives it is flushed separately by syncFolder.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <cwctype>

#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string reason(int error) {
    return std::strerror(error);
}

}  // namespace

InputFile::~InputFile() {
    if (handle >= 0)
        close(static_cast<int>(handle));
}

bool InputFile::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = reason(errno);
        return false;
    }
    handle = fd;
    return true;
}

// Loops because the system may return fewer bytes than asked before the end. An error after some
// bytes still gives -1, so the buffer's content then counts for nothing.
std::ptrdiff_t InputFile::read(void* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(static_cast<int>(handle), static_cast<char*>(data) + got, size - got);
        // A signal arrived before any byte was moved; nothing is lost by asking again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = reason(errno);
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::ptrdiff_t>(got);
}

OutputFile::~OutputFile() {
    if (handle >= 0)
        close(static_cast<int>(handle));
}

bool OutputFile::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = reason(errno);
        return false;
    }
    handle = fd;
    return true;
}

bool OutputFile::write(const void* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(static_cast<int>(handle), static_cast<const char*>(data) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A count of 0 sets no errno and would loop for ever, so it is reported as a full disk.
        if (n <= 0) {
            why = reason(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::finish() {
    int fd = static_cast<int>(handle);
    // Forgotten before the close, so that the destructor cannot close the same number again after
    // another open has been given it.
    handle = -1;
    bool ok = fdatasync(fd) == 0;
    if (!ok)
        why = reason(errno);
    // The descriptor is closed even when the flush failed, and the flush's error, being the first,
    // is the one kept.
    if (close(fd) != 0 && ok) {
        why = reason(errno);
        ok = false;
    }
    return ok;
}

ExclusiveLock::~ExclusiveLock() {
    if (handle >= 0)
        close(static_cast<int>(handle));  // releases the lock
}

ExclusiveLock::Outcome ExclusiveLock::take(const std::filesystem::path& lockFile) {
    int fd = ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = reason(errno);
        return Outcome::Failed;
    }
    // flock, not fcntl: its lock belongs to this open file, so a second
    // ExclusiveLock in the same process is refused too.
    int result;
    do
        result = flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first, since close may overwrite errno and the outcome depends on it.
        int error = errno;
        close(fd);
        why = reason(error);
        return error == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Failed;
    }
    handle = fd;
    return Outcome::Taken;
}

std::optional<FileStamp> stampOf(const std::filesystem::path& file) {
    struct stat status {};
    if (lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    // Widened before multiplying: 2 s and 5 ns give 2000000005.
    auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    return FileStamp{static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                     nanoseconds(status.st_ctim), static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino)};
}

std::string renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return reason(errno);
    return {};
}

// A rename changes the folder's own data, which flushing the file does not cover. A failure here
// is not reported.
void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

std::wstring foldCase(std::wstring_view name) {
    // The "C" locale maps ASCII letters only; C.UTF-8 has Unicode's simple
    // case mapping, which is what Windows applies to names.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    // Each character maps to one character, so the length stays the same. Without C.UTF-8 the
    // process's current locale decides.
    std::wstring folded(name);
    for (wchar_t& c : folded)
        c = static_cast<wchar_t>(unicode ? towupper_l(static_cast<wint_t>(c), unicode)
                                         : std::towupper(static_cast<wint_t>(c)));
    return folded;
}

}  // namespace platform
