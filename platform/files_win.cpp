/*
 * Puts Win32 file handles behind the portable file classes. A handle is stored as an integer with
 * -1 for none; the opening methods fill it, the transfers use it, and finish or the destructor
 * closes it. Failures in the classes pass GetLastError through reason into `why`, before any
 * further call can replace the code. Large transfers are cut into pieces that fit the 32-bit
 * counts of the system. Renames wait for the disk themselves, which leaves syncFolder with nothing
 * to do.
 */
#include "platform/files.h"

#include <algorithm>

#include <windows.h>

#include "base/text.h"

namespace platform {

namespace {

// Gives the system's text as UTF-8 without its closing line break and full stop, so that it can
// stand inside a longer message. When the system has no text for the code, 5 would become "system
// error 5".
std::string reason(DWORD error) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system makes the buffer and writes its address into `text`, hence
    // the cast; LocalFree has to release it. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // as no arguments are passed for them.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text ? text : L"", length);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
        message.pop_back();
    return message.empty() ? "system error " + std::to_string(error) : toUtf8(message);
}

HANDLE asHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

constexpr std::intptr_t noHandle = -1;  // INVALID_HANDLE_VALUE

// ReadFile and WriteFile take 32-bit counts.
constexpr std::size_t largestPiece = 1u << 30;

}  // namespace

InputFile::~InputFile() {
    if (handle != noHandle)
        CloseHandle(asHandle(handle));
}

bool InputFile::open(const std::filesystem::path& path) {
    // All three kinds of sharing are granted, so reading does not stop others from writing,
    // renaming or deleting the file meanwhile.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = reason(GetLastError());
        return false;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}

// Asks piece by piece until the buffer is full or the file ends: 2.5 GiB takes requests of 1, 1
// and 0.5 GiB. An error gives -1 even after earlier pieces arrived.
std::ptrdiff_t InputFile::read(void* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        DWORD piece = static_cast<DWORD>(std::min(size - got, largestPiece));
        DWORD n = 0;
        if (!ReadFile(asHandle(handle), static_cast<char*>(data) + got, piece, &n, nullptr)) {
            why = reason(GetLastError());
            return -1;
        }
        if (n == 0)
            break;
        got += n;
    }
    return static_cast<std::ptrdiff_t>(got);
}

OutputFile::~OutputFile() {
    if (handle != noHandle)
        CloseHandle(asHandle(handle));
}

bool OutputFile::create(const std::filesystem::path& path) {
    // CREATE_NEW makes the check for an existing file and the creation one step. Write sharing is
    // withheld, so no second writer can open the file while this handle is open; readers and
    // renames are let through.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = reason(GetLastError());
        return false;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool OutputFile::write(const void* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        DWORD piece = static_cast<DWORD>(std::min(size - done, largestPiece));
        DWORD n = 0;
        if (!WriteFile(asHandle(handle), static_cast<const char*>(data) + done, piece, &n, nullptr)) {
            why = reason(GetLastError());
            return false;
        }
        done += n;
    }
    return true;
}

bool OutputFile::finish() {
    HANDLE file = asHandle(handle);
    // Cleared before the close so that the destructor does not close the handle a second time.
    // From here on the object holds no file, whether or not the flush succeeds.
    handle = noHandle;
    bool ok = FlushFileBuffers(file) != 0;
    if (!ok)
        why = reason(GetLastError());
    // Closed in either case; its error is recorded only when the flush succeeded, so the first
    // failure is the one reported.
    if (!CloseHandle(file) && ok) {
        why = reason(GetLastError());
        ok = false;
    }
    return ok;
}

ExclusiveLock::~ExclusiveLock() {
    if (handle != noHandle)
        CloseHandle(asHandle(handle));  // releases the lock
}

ExclusiveLock::Outcome ExclusiveLock::take(const std::filesystem::path& lockFile) {
    // Everything is shared so that a second contender can open the file too and is turned away by
    // LockFileEx, whose error tells a held lock from a real failure. OPEN_ALWAYS makes the file
    // when it is missing.
    HANDLE file = CreateFileW(lockFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = reason(GetLastError());
        return Outcome::Failed;
    }
    // The first byte stands for the whole file; a lock may lie past its end.
    OVERLAPPED first{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first)) {
        // Read before CloseHandle, which may change the last error.
        DWORD error = GetLastError();
        CloseHandle(file);
        why = reason(error);
        return error == ERROR_LOCK_VIOLATION ? Outcome::HeldElsewhere : Outcome::Failed;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return Outcome::Taken;
}

std::optional<FileStamp> stampOf(const std::filesystem::path& file) {
    // Asking for attributes only keeps the stamp from needing read access to the content.
    // OPEN_REPARSE_POINT opens a link itself instead of its target, and the attribute test below
    // then rejects it.
    HANDLE opened = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_BASIC_INFO basic{};
    bool read = GetFileInformationByHandle(opened, &information) &&
                GetFileInformationByHandleEx(opened, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(opened);
    if (!read || (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return std::nullopt;
    // FILETIME counts 100 ns from 1601.
    auto nanoseconds = [](LARGE_INTEGER time) { return (time.QuadPart - 116444736000000000LL) * 100; };
    // Joins two 32-bit halves: high 1 and low 5 give 4294967301. The high half is widened before
    // the shift, which would otherwise push its bits out.
    auto joined = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; };
    return FileStamp{joined(information.nFileSizeHigh, information.nFileSizeLow), nanoseconds(basic.LastWriteTime),
                     nanoseconds(basic.ChangeTime), information.dwVolumeSerialNumber,
                     joined(information.nFileIndexHigh, information.nFileIndexLow)};
}

std::string renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Copying is not allowed by the flags, so a move to another volume fails instead of turning
    // into a copy that is not one step.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return reason(GetLastError());
    return {};
}

void syncFolder(const std::filesystem::path&) {
    // MOVEFILE_WRITE_THROUGH has already waited for each rename.
}

std::wstring foldCase(std::wstring_view name) {
    // LCMapStringEx rejects a length of 0, so an empty name is answered here.
    if (name.empty())
        return {};
    std::wstring folded(name.size(), L'\0');
    int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                               folded.data(), static_cast<int>(folded.size()), nullptr, nullptr, 0);
    // If the mapping fails the name comes back unchanged, and then compares equal only to the same
    // spelling.
    if (length <= 0)
        return std::wstring(name);
    folded.resize(static_cast<std::size_t>(length));
    return folded;
}

}  // namespace platform
