/*
 * Wraps Linux system calls as file handles, folder listings, change stamps, a lock between
 * processes and a disk query. The functions that open a File return an empty one on failure and
 * put the reason in an optional string, while writing, seeking and closing leave errno in the
 * File's failure field. For a replacement that must outlast a crash the order matters: write,
 * close with Durability::Synced, renameReplacing, then syncFolder, because the new name is durable
 * only once its folder is.
 */
#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <set>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

std::string systemErrorText(std::uint32_t error) {
    return std::system_category().message(static_cast<int>(error));
}

namespace {

// Reads errno, so it has to run before any cleanup call that could overwrite it. A null why means
// the caller does not want the text.
void noteError(std::string* why) {
    if (why)
        *why = systemErrorText(static_cast<std::uint32_t>(errno));
}

}  // namespace

void File::release() {
    if (handle != closedHandle)
        ::close(static_cast<int>(handle));
    handle = closedHandle;
}

// Returns false so that a caller can record errno and report failure in one expression. It must
// directly follow the call that failed.
bool File::failed() {
    failure = static_cast<std::uint32_t>(errno);
    return false;
}

// The result of unlink is not checked: if the name is still taken, the exclusive open in createNew
// fails and reports it. Only the name goes, not what a link points to.
File File::create(const std::filesystem::path& path, FileKind kind, std::string* why) {
    // Whatever holds the name may be a link planted to redirect the write.
    unlink(path.c_str());
    return createNew(path, kind, why);
}

File File::createNew(const std::filesystem::path& path, FileKind kind, std::string* why) {
    // Under a umask of 077 open would turn 0644 into 0600, which fchmod sets back to 0644. A
    // secret is created as 0600, so there is no moment at which others could open it.
    const mode_t mode = kind == FileKind::Program ? 0755 : kind == FileKind::Secret ? 0600 : 0644;
    // O_EXCL makes an existing name an error, even when it is a dangling link.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        noteError(why);
        return {};
    }
    // The process's umask may have taken bits away.
    if (fchmod(fd, mode) != 0) {
        // The reason is noted first, since close and unlink may both change errno.
        noteError(why);
        ::close(fd);
        // Leaves no empty file with the wrong mode under the name.
        unlink(path.c_str());
        return {};
    }
    return File(fd);
}

File File::createTemporary(const std::filesystem::path& path, FileKind kind, std::string* why) {
    return createNew(path, kind, why);
}

// Opens an existing file for rewriting only if it is a regular file, is not itself a link and has
// no second name. O_NOFOLLOW covers the last part of the path; links among its folders are still
// followed.
File File::openOwn(const std::filesystem::path& path) {
    // Not blocking: whatever is there may be a pipe or a device.
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    File file(fd);
    // The checks ask the open descriptor, not the path, so they describe the very file that will
    // be written. With a link count above 1, a write would also change the file under its other
    // name.
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
        return {};
    return file;
}

// Follows links, unlike openOwn. O_NONBLOCK keeps the open from waiting for a writer when the path
// is a pipe.
File File::openRead(const std::filesystem::path& path, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        noteError(why);
        return {};
    }
    File file(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // A folder opens without error for reading and is caught here. If fstat itself failed,
        // st_mode is still 0 and the general text is used.
        if (why)
            *why = S_ISDIR(info.st_mode) ? systemErrorText(EISDIR) : "not a regular file";
        return {};
    }
    return file;
}

// O_APPEND moves to the end before each write, so several writers do not overwrite each other. The
// umask does apply to 0644 here.
File File::openAppend(const std::filesystem::path& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
    return fd < 0 ? File() : File(fd);
}

const char textLineEnd[] = "\n";

// Loops because one call may take fewer bytes than offered: with 10 to write and 4 taken, bytes
// moves on by 4 and 6 remain. On failure the earlier pieces stay in the file.
bool File::write(const void* data, std::size_t size) {
    if (handle == closedHandle)
        return false;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::write(static_cast<int>(handle), bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // Zero bytes taken sets no errno, so it is given the meaning of a full disk.
            if (written == 0)
                errno = ENOSPC;
            full = errno == ENOSPC || errno == EDQUOT;
            return failed();
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Returns less than size only at the end of the file: asked for 10 with 6 left, it reads 6, then
// gets 0 and returns 6. An error discards the count of what was already read.
std::optional<std::size_t> File::read(void* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(static_cast<int>(handle), static_cast<char*>(data) + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed();
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::optional<std::uint64_t> File::size() const {
    struct stat info {};
    if (fstat(static_cast<int>(handle), &info) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

bool File::seek(std::uint64_t offset) {
    if (lseek(static_cast<int>(handle), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset))
        return true;
    return failed();
}

// ftruncate leaves the position alone, so the seek puts it at the new end, where the next write
// continues.
bool File::truncate(std::uint64_t size) {
    if (ftruncate(static_cast<int>(handle), static_cast<off_t>(size)) != 0)
        return failed();
    return seek(size);
}

bool File::close(Durability durability) {
    if (handle == closedHandle)
        return false;
    int fd = static_cast<int>(handle);
    // Cleared before anything can fail, so release cannot close the same number again after it has
    // been reused.
    handle = closedHandle;
    // The sync needs the descriptor still open. If it fails, its error is kept and that of close
    // is not recorded over it.
    bool ok = durability != Durability::Synced || fdatasync(fd) == 0 || failed();
    if (::close(fd) != 0 && ok)
        ok = failed();
    return ok;
}

bool File::renameOpen(const std::filesystem::path&, TargetName) {
    return false;  // rename(2) by name is one call already
}

// Replaces the target in one step, so others see either the old file or the new one. Both paths
// must be on the same file system.
bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to, Durability, std::string* why) {
    // The rename reaches the disk with the folder: syncFolder.
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    noteError(why);
    return false;
}

// Best effort: neither a failed open nor a failed fsync is reported.
void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

// syncfs flushes a whole file system, so one call per device is enough: 500 files on one disk cost
// 500 lstat calls and a single syncfs. The first failure ends the loop.
bool syncFiles(const std::vector<std::filesystem::path>& files, std::string* why) {
    std::set<dev_t> synced;
    for (const std::filesystem::path& file : files) {
        struct stat status {};
        if (lstat(file.c_str(), &status) != 0) {
            noteError(why);
            return false;
        }
        if (!synced.insert(status.st_dev).second)
            continue;
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        bool ok = fd >= 0 && syncfs(fd) == 0;
        if (!ok)
            noteError(why);
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            return false;
    }
    return true;
}

// Mode 0640 has a group bit and comes back as 0640; 0600 gives nothing, as does a file that cannot
// be examined.
std::optional<std::uint32_t> modeOpenToOthers(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || (info.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(info.st_mode & 07777);
}

bool isRealFolder(const std::filesystem::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// An empty result stands for an empty folder and for one that cannot be opened. A link to a folder
// does not count as a real folder.
std::vector<FolderEntry> folderEntries(const std::filesystem::path& folder) {
    std::vector<FolderEntry> entries;
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return entries;
    while (const dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Some file systems leave the type out of their listings.
        bool realFolder = entry->d_type == DT_UNKNOWN ? isRealFolder(folder / entry->d_name) : entry->d_type == DT_DIR;
        entries.push_back({entry->d_name, realFolder});
    }
    closedir(listing);
    return entries;
}

// The change time is set by the kernel, so it also moves when a program edits a file and puts its
// modification time back. Device and inode reveal a file replaced by another. 2 s and 5 ns become
// 2000000005.
std::optional<FileStamp> stampOf(const std::filesystem::path& file) {
    struct stat status {};
    if (lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    return FileStamp{static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                     nanoseconds(status.st_ctim), static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino)};
}

std::vector<StampedEntry> folderStamps(const std::filesystem::path& folder) {
    std::vector<StampedEntry> entries;
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return entries;
    // Belongs to listing and is closed with it.
    const int at = dirfd(listing);
    auto nanoseconds = [](const statx_timestamp& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    while (const dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        StampedEntry stamped{entry->d_name, false, std::nullopt};
        struct statx status {};
        // Relative to the open folder: the path is not looked up again.
        if (statx(at, entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                  STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_INO, &status) == 0) {
            stamped.realFolder = S_ISDIR(status.stx_mode);
            if (S_ISREG(status.stx_mode))
                stamped.stamp = FileStamp{status.stx_size, nanoseconds(status.stx_mtime), nanoseconds(status.stx_ctime),
                                          makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino};
        } else {
            // The entry may have vanished since it was listed; it is kept, but without a stamp.
            stamped.realFolder = entry->d_type == DT_DIR;
        }
        entries.push_back(std::move(stamped));
    }
    closedir(listing);
    return entries;
}

ExclusiveLock::~ExclusiveLock() {
    if (handle >= 0)
        ::close(static_cast<int>(handle));  // releases the lock
}

// Does not wait for the lock. The file is created if absent, and only its lock matters, not its
// content.
ExclusiveLock::Outcome ExclusiveLock::take(const std::filesystem::path& lockFile) {
    int fd = ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = systemErrorText(static_cast<std::uint32_t>(errno));
        return Outcome::Failed;
    }
    // flock, not fcntl: its lock belongs to this open file, so a second
    // ExclusiveLock in the same process is refused too.
    int result;
    do
        result = flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved because close may change errno, which decides the outcome below.
        int error = errno;
        ::close(fd);
        why = systemErrorText(static_cast<std::uint32_t>(error));
        return error == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Failed;
    }
    handle = fd;
    return Outcome::Taken;
}

std::wstring windowsCaseKey(std::wstring_view name) {
    // The "C" locale maps ASCII letters only; C.UTF-8 has Unicode's simple
    // case mapping, which is what Windows applies to names.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::wstring folded(name);
    for (wchar_t& c : folded)
        c = static_cast<wchar_t>(unicode ? towupper_l(static_cast<wint_t>(c), unicode)
                                         : std::towupper(static_cast<wint_t>(c)));
    return folded;
}

// Names that differ in case are different files here, so the key is the name itself.
std::wstring pathKey(std::wstring_view name) {
    return std::wstring(name);
}

std::optional<bool> incursSeekPenalty(const std::filesystem::path& folder) {
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0)
        return std::nullopt;
    std::error_code ec;
    // Device 8:1 is looked up as /sys/dev/block/8:1, a link whose target lies inside its disk's
    // folder for a partition. That is why the parent is tried second.
    std::filesystem::path device = std::filesystem::canonical(
        "/sys/dev/block/" + std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev)), ec);
    if (ec)
        return std::nullopt;  // no block device: tmpfs, a network share, ...
    // A partition's queue is its disk's.
    for (const std::filesystem::path& at : {device, device.parent_path()}) {
        std::ifstream in(at / "queue" / "rotational");
        int rotational = 0;
        // A file that did not open fails this read too, and the next candidate is tried.
        if (in >> rotational)
            return rotational != 0;
    }
    return std::nullopt;
}

}  // namespace platform
