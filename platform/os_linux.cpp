/*
 * Carries out process start, file writing, messages, clocks and disk queries on Linux through
 * POSIX and glibc calls. A File owns one descriptor: create or openOwn makes it, write, read, seek
 * and truncate work on its one shared position, and placeFile closes it before renaming the
 * temporary over the target. That order, with the content synced first when asked, keeps a
 * half-written file from taking the target's name. Failures come back as false, an empty result or
 * an errno number, which systemErrorText turns into words.
 */
#include "platform/os.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <link.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "base/text.h"

extern char** environ;
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace platform {

std::filesystem::path executableFile() {
    std::vector<char> buffer(260);
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return {};
        // readlink cuts a long path without an error, so a full buffer counts as cut. A 300-byte
        // path fills the first 260 bytes, the buffer grows to 520, and the next call returns 300,
        // which fits.
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
        buffer.resize(buffer.size() + 260);
    }
}

ProcessStart createProcess(const std::wstring& commandLine,
                           const std::optional<std::filesystem::path>& workingFolder) {
    std::vector<std::wstring> wideArgs = splitCommandLine(commandLine);
    // posix_spawn takes argv[0] as a path and does not search PATH; an empty name is reported like
    // a missing file.
    if (wideArgs.empty() || wideArgs[0].empty())
        return {false, ENOENT};
    std::vector<std::string> args;
    for (const auto& arg : wideArgs)
        args.push_back(toUtf8(arg));
    // These pointers lead into the strings of args, so args must be complete first: a later
    // push_back could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Handles are not inherited: nothing of ours beyond the standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The change of folder happens in the new process, so the caller's stays as it is and a
    // relative argv[0] is looked up from workingFolder.
    if (workingFolder)
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder->c_str());
    pid_t pid = 0;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return {false, static_cast<std::uint32_t>(error)};
    return {true, 0};
}

std::wstring systemErrorText(std::uint32_t error) {
    return toWide(std::system_category().message(static_cast<int>(error)));
}

void showMessageBox(const std::wstring& caption, const std::wstring& text, MessageIcon icon) {
    std::FILE* stream = icon == MessageIcon::Error ? stderr : stdout;
    std::fprintf(stream, "%s: %s\n", toUtf8(caption).c_str(), toUtf8(text).c_str());
    std::fflush(stream);
}

namespace {

// write may take fewer bytes than asked: of 10 bytes with 4 taken, the next round sends the other
// 6. On false, errno still holds the cause, which File::write reads.
bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

File::~File() {
    if (handle != closedHandle)
        ::close(static_cast<int>(handle));
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle != closedHandle)
            ::close(static_cast<int>(handle));
        handle = other.handle;
        full = other.full;
        other.handle = closedHandle;
    }
    return *this;
}

File File::create(const std::filesystem::path& path, FileKind kind) {
    const mode_t mode = kind == FileKind::Program ? 0755 : 0644;
    // Whatever holds the name may be a link planted to redirect the write.
    unlink(path.c_str());
    // O_EXCL makes this fail if something has taken the name again since the unlink, or if unlink
    // could not remove it, as with a folder.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return {};
    // The process's umask may have taken bits away.
    if (fchmod(fd, mode) != 0) {
        ::close(fd);
        unlink(path.c_str());
        return {};
    }
    return File(fd);
}

File File::openOwn(const std::filesystem::path& path) {
    // Not blocking: whatever is there may be a pipe or a device.
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    // From here the File owns the descriptor, so the refusals below close it. The checks ask the
    // descriptor, not the path, and so judge the very file that was opened.
    File file(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
        return {};
    return file;
}

bool File::write(const void* data, std::size_t size) {
    if (handle == closedHandle)
        return false;
    if (writeAll(static_cast<int>(handle), data, size))
        return true;
    full = errno == ENOSPC || errno == EDQUOT;
    return false;
}

std::optional<std::size_t> File::read(void* data, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(static_cast<int>(handle), data, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return std::nullopt;
    }
}

std::optional<std::uint64_t> File::size() const {
    struct stat info {};
    if (fstat(static_cast<int>(handle), &info) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

bool File::seek(std::uint64_t offset) {
    return lseek(static_cast<int>(handle), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool File::truncate(std::uint64_t size) {
    // ftruncate leaves the position where it was, so the seek is needed for the next write to
    // start at the new end.
    return ftruncate(static_cast<int>(handle), static_cast<off_t>(size)) == 0 && seek(size);
}

bool File::close(Durability durability) {
    if (handle == closedHandle)
        return false;
    int fd = static_cast<int>(handle);
    // Marked closed before the sync or the close can fail, so the destructor will not close the
    // descriptor a second time.
    handle = closedHandle;
    bool ok = durability != Durability::Synced || fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

bool placeFile(File& file, const std::filesystem::path& temporary, const std::filesystem::path& target,
               Durability durability) {
    if (file.close(durability) && rename(temporary.c_str(), target.c_str()) == 0) {
        if (durability == Durability::Synced) {
            // The rename itself is on the disk once the folder is.
            std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
            int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                // By now target already holds the new content, so a failure here does not turn the
                // result into false.
                fsync(dir);
                ::close(dir);
            }
        }
        return true;
    }
    unlink(temporary.c_str());
    return false;
}

bool isRealFolder(const std::filesystem::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::wstring pathKey(std::wstring_view name) {
    return std::wstring(name);
}

bool isProgramForThisSystem(std::span<const std::uint8_t> bytes) {
    ElfW(Ehdr) header;
    if (bytes.size() < sizeof header)
        return false;
    // Copied out because the bytes may not be aligned for an ELF header.
    std::memcpy(&header, bytes.data(), sizeof header);
    // The linker's name for our own ELF header: the reference for class,
    // byte order and machine.
    const ElfW(Ehdr)& own = __ehdr_start;
    // Position-independent programs carry ET_DYN rather than ET_EXEC, hence both types.
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == own.e_ident[EI_CLASS] && header.e_ident[EI_DATA] == own.e_ident[EI_DATA] &&
           header.e_machine == own.e_machine && (header.e_type == ET_EXEC || header.e_type == ET_DYN);
}

bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

void sleepMilliseconds(unsigned milliseconds) {
    timespec duration{static_cast<time_t>(milliseconds / 1000),
                      static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time left back into duration, so after a signal the loop sleeps the
    // rest, not the whole time. 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&duration, &duration) != 0 && errno == EINTR) {
    }
}

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::optional<bool> incursSeekPenalty(const std::filesystem::path& folder) {
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0)
        return std::nullopt;
    std::error_code ec;
    // The entry is a link into the device tree; resolving it makes the parent of a partition its
    // disk. For 8:1 the path may end in sda/sda1: with no queue folder there, the second round
    // reads sda/queue/rotational.
    std::filesystem::path device = std::filesystem::canonical(
        "/sys/dev/block/" + std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev)), ec);
    if (ec)
        return std::nullopt;  // no block device: tmpfs, a network share, ...
    // A partition's queue is its disk's.
    for (const std::filesystem::path& at : {device, device.parent_path()}) {
        std::ifstream in(at / "queue" / "rotational");
        int rotational = 0;
        if (in >> rotational)
            return rotational != 0;
    }
    return std::nullopt;
}

}  // namespace platform
