#pragma once
// Operating-system primitives the portable logic asks for. One implementation
// per system (os_linux.cpp, os_win.cpp), picked by the build. Plain types in
// and out; no state of ours behind them except where noted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Full path of the running executable, of any length.
std::filesystem::path executableFile();

struct ProcessStart {
    bool started = false;
    std::uint32_t error = 0;  // the system's error code when not started
};
// Starts commandLine (Windows rules: the first argument names the program) with
// the caller's environment, no handles inherited, in workingFolder when given.
// Nothing waits for the new process.
ProcessStart createProcess(const std::wstring& commandLine,
                           const std::optional<std::filesystem::path>& workingFolder);

// The system's own description of an error code from createProcess.
std::wstring systemErrorText(std::uint32_t error);

enum class MessageIcon { None, Error };
// A modal box with one OK button and no owner; returns when it is closed.
// Without a display the caption and text go to standard output (no icon) or
// standard error (error icon) instead.
void showMessageBox(const std::wstring& caption, const std::wstring& text, MessageIcon icon);

void sleepMilliseconds(unsigned milliseconds);

// Monotonic clock in nanoseconds; never decreases.
std::int64_t monotonicNanoseconds();

enum class Durability {
    Cached,  // the system writes the bytes back when it likes
    Synced,  // the bytes reach the disk before the rename
};
enum class FileKind {
    Data,
    Program,  // may be started (marked so where the system keeps such a mark)
};

// A file of the installation that this process writes alone, in pieces.
// Closed when destroyed. One thread at a time.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept : handle(other.handle), full(other.full) { other.handle = closedHandle; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Makes the file afresh: whatever held the name is removed first, and a
    // link planted there is never followed. Closed on failure.
    static File create(const std::filesystem::path& path, FileKind kind);
    // Opens an existing plain file for reading and writing, only when it is
    // the file itself: not reached through a link, no other name (hard link)
    // for it anywhere. Closed otherwise.
    static File openOwn(const std::filesystem::path& path);

    explicit operator bool() const { return handle != closedHandle; }

    // At the current position, which each moves on.
    bool write(const void* data, std::size_t size);
    // Whether the last write that failed did so for want of disk space (or
    // quota), not for another reason.
    bool outOfSpace() const { return full; }
    // Up to size bytes; 0 at the end, nothing on an error.
    std::optional<std::size_t> read(void* data, std::size_t size);
    std::optional<std::uint64_t> size() const;
    bool seek(std::uint64_t offset);
    // Cuts the file to size bytes and moves there.
    bool truncate(std::uint64_t size);
    // Whether every write so far reached the system (and the disk when
    // Synced); the file is closed either way.
    bool close(Durability durability = Durability::Cached);

private:
    static constexpr std::intptr_t closedHandle = -1;
    explicit File(std::intptr_t h) : handle(h) {}
    std::intptr_t handle = closedHandle;  // a descriptor or a HANDLE
    bool full = false;
};

// Puts a file written beside target (named temporary) in target's place, so
// that target holds either its old or the whole new content, never a part:
// closes file (syncing it first when Synced), renames it over target. On a
// failure target is left as it was and the temporary removed.
bool placeFile(File& file, const std::filesystem::path& temporary, const std::filesystem::path& target,
               Durability durability);

// A new temporary name beside target, for replaceFile and placeFile: each
// call gives another ("<target>.<token>.kzpart"), so that no two attempts
// share one.
inline constexpr char temporarySuffix[] = ".kzpart";
std::filesystem::path temporaryFor(const std::filesystem::path& target);

// Writes the bytes to a new file beside target and renames it over target,
// so that target holds either its old or the whole new content, never a part.
// The temporary is made afresh (File::create) and never reached through a
// link. A failure leaves target as it was and no temporary file behind.
bool replaceFile(const std::filesystem::path& target, const void* data, std::size_t size, Durability durability,
                 FileKind kind);

// Whether a folder is there itself: not a symbolic link, junction or other
// redirection to one.
bool isRealFolder(const std::filesystem::path& path);

// Two names of one folder's entries are the same file exactly when their keys
// are equal: ordinal, case folded as the file system folds it where it
// ignores case.
std::wstring pathKey(std::wstring_view name);

// Whether the bytes are a program of this build's kind: for this system, this
// machine and word size (on Windows a window program, not a console one).
// Only the headers are looked at.
bool isProgramForThisSystem(std::span<const std::uint8_t> bytes);

// Whether the disk that holds a folder pays for each seek (a spinning disk,
// as the system reports it); none when the system cannot tell.
std::optional<bool> incursSeekPenalty(const std::filesystem::path& folder);

// Renames a file, replacing what is at `to`. Same folder.
bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// An embedded resource of the executable by number; empty when missing.
// The bytes live as long as the process.
std::span<const std::uint8_t> resource(int number);

}  // namespace platform
