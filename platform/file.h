#pragma once
// The one way this code reads and writes files, for the launcher and the
// publisher alike: piece-wise files, atomic placement, the folder sync, file
// stamps, a lock between processes and the letter-case keys of names.
// file.cpp holds what is the same everywhere; file_linux.cpp and
// file_win.cpp the system's calls.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/crypto.h"

namespace platform {

enum class Durability {
    Cached,  // the system writes the bytes back when it likes
    Synced,  // the bytes reach the disk before the rename
};
enum class FileKind {
    Data,
    Program,  // may be started (marked so where the system keeps such a mark)
    Secret,   // read and written by its owner alone
};

// What the caller knows of the name a file is to take.
enum class TargetName {
    Unknown,
    // Nothing holds it in any letter case: the caller looked, and nothing
    // has taken it since. Where the system would otherwise search the folder
    // for the name in another case (Wine), it need not.
    Free,
};

// The system's own description of an error code (errno, GetLastError).
std::string systemErrorText(std::uint32_t error);

// One open file. Closed when destroyed. One thread at a time.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept : handle(other.handle), full(other.full), failure(other.failure) {
        other.handle = closedHandle;
    }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Makes the file afresh for reading and writing: whatever held the name
    // is removed first, and a link planted there is never followed. Closed on
    // failure, with the reason in `why` when given.
    static File create(const std::filesystem::path& path, FileKind kind, std::string* why = nullptr);
    // Makes a file under a name nothing holds yet: fails when anything does,
    // a link too, which is never followed. For what must not replace another.
    static File createNew(const std::filesystem::path& path, FileKind kind, std::string* why = nullptr);
    // createNew for a name temporaryFor gave. Such a name is new and ours,
    // so where the system would search the folder for it in another letter
    // case first (Wine, a read of the whole folder for every file), it need not.
    static File createTemporary(const std::filesystem::path& path, FileKind kind, std::string* why = nullptr);
    // Opens an existing plain file for reading and writing, only when it is
    // the file itself: not reached through a link, no other name (hard link)
    // for it anywhere. Closed otherwise.
    static File openOwn(const std::filesystem::path& path);
    // Opens a regular file (links followed) for reading only, sharing it with
    // any writer. Closed otherwise, with the reason in `why` when given.
    static File openRead(const std::filesystem::path& path, std::string* why = nullptr);
    // Opens a file for appending, made when missing: every write goes to its
    // end as it is then, also while other processes append to it.
    static File openAppend(const std::filesystem::path& path);

    explicit operator bool() const { return handle != closedHandle; }

    // At the current position, which each moves on.
    bool write(const void* data, std::size_t size);
    // Whether the last write that failed did so for want of disk space (or
    // quota), not for another reason.
    bool outOfSpace() const { return full; }
    // Up to size bytes, fewer only at the end; nothing on an error.
    std::optional<std::size_t> read(void* data, std::size_t size);
    std::optional<std::uint64_t> size() const;
    bool seek(std::uint64_t offset);
    // Cuts the file to size bytes and moves there.
    bool truncate(std::uint64_t size);
    // Whether every write so far reached the system (and the disk when
    // Synced); the file is closed either way.
    bool close(Durability durability = Durability::Cached);
    // Gives the open file the name target (in its own folder), replacing
    // what is there, through the handle where the system renames that way
    // (Windows; it spares opening the file again by name). False where it
    // cannot or did not: the file is then as it was, open, under its name.
    bool renameOpen(const std::filesystem::path& target, TargetName known = TargetName::Unknown);
    // Why the last call that failed did.
    std::string error() const { return systemErrorText(failure); }

private:
    static constexpr std::intptr_t closedHandle = -1;
    explicit File(std::intptr_t h) : handle(h) {}
    bool failed();                        // notes the system's error of the call that just failed; false
    void release();                       // closes the handle, if open
    std::intptr_t handle = closedHandle;  // a descriptor or a HANDLE
    bool full = false;
    std::uint32_t failure = 0;
};

// How a line of text ends in this system's text files.
extern const char textLineEnd[];

// A new temporary name beside target: each call gives another
// ("<target>.<token>.kzpart"), so that no two attempts share one, in this
// process or another, and nothing left at an earlier one's name stands in the
// way. Whatever ends in the suffix is a temporary, to be swept.
inline constexpr char temporarySuffix[] = ".kzpart";
std::filesystem::path temporaryFor(const std::filesystem::path& target);
// Whether a name (no folder) is one that temporaryFor gives for target: the
// target's name, a dot, the twelve hex digits of a token, the suffix.
bool isTemporaryName(const std::filesystem::path& name, const std::filesystem::path& target);
// Removes what a writer killed before its rename left of target's
// temporaries: the files beside it whose names are such names, nothing else
// (no folder). The number removed.
std::size_t removeTemporariesOf(const std::filesystem::path& target);

// Renames within one folder, replacing what is at `to`. With Synced the
// rename reaches the disk once syncFolder has been called for the folder
// (where the system writes renames through, at once), so that many renames
// can share one folder sync. The reason in `why` when it fails.
bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                     Durability durability = Durability::Cached, std::string* why = nullptr);

// Makes the renames done in the folder reach the disk, where the system needs
// that asked for separately.
void syncFolder(const std::filesystem::path& folder);

// Makes the content of files written and closed Cached reach the disk, as
// closing each Synced would have, for many small files at a fraction of the
// cost where the system allows: on Linux one syncfs of each file system they
// lie on (which writes whatever else waits there too); on Windows each file
// is flushed in turn. The reason in `why` when it fails.
bool syncFiles(const std::vector<std::filesystem::path>& files, std::string* why = nullptr);

// Puts a file written beside target (named temporary) in target's place, so
// that target holds either its old or the whole new content, never a part:
// closes file (syncing it first when Synced), renames it over target. On a
// failure target is left as it was and the temporary removed.
bool placeFile(File& file, const std::filesystem::path& temporary, const std::filesystem::path& target,
               Durability durability, std::string* why = nullptr, TargetName known = TargetName::Unknown);

// Writes the bytes to a new temporary beside target (temporaryFor,
// File::create) and places it over target. A failure leaves target as it was
// and no temporary behind.
bool replaceFile(const std::filesystem::path& target, const void* data, std::size_t size, Durability durability,
                 FileKind kind, std::string* why = nullptr);

// The whole content of a regular file; an empty buffer when it cannot be
// opened, held or read.
base::ByteBuffer readFile(const std::filesystem::path& path);

// The content hash of a whole regular file, read in pieces; nothing when it
// cannot be opened or read to its end (missing, a folder, no rights). With
// `crypto` the same read also feeds that hasher (BLAKE2b), from its state as
// given. With `goOn`, it is asked before each piece (1 MiB): nothing once it
// answers false, as for a file that cannot be read.
std::optional<std::uint64_t> hashFile(const std::filesystem::path& path, base::CryptoHasher* crypto = nullptr,
                                      const std::function<bool()>& goOn = {});

// The permission bits of a file that others than its owner may read or
// write (a mode such as 0644, as `stat` gives it, followed through links);
// nothing when only its owner may, or when it cannot be asked. Never on
// Windows: who may open a file there is its access list's to say, which no
// mode tells.
std::optional<std::uint32_t> modeOpenToOthers(const std::filesystem::path& file);

// Whether a folder is there itself: not a symbolic link, junction or other
// redirection to one.
bool isRealFolder(const std::filesystem::path& path);

// One entry of a folder as the folder's listing describes it.
struct FolderEntry {
    std::filesystem::path name;  // the entry's own name, no folder
    bool realFolder = false;     // as isRealFolder tells, without asking the entry
};

// The entries of a folder, "." and ".." left out, each described by the
// listing itself rather than by a call of its own (under Wine each such call
// looks the whole path up again). Empty when the folder cannot be read.
std::vector<FolderEntry> folderEntries(const std::filesystem::path& folder);

// Which file a path names and the state it was in: two equal stamps taken at
// two moments mean it was neither replaced nor written in between, to the
// resolution of the file system's clock.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since 1970 (UTC)
    std::int64_t changed = 0;   // the last change of content or attributes, a rename included; same scale
    std::uint64_t volume = 0;   // device, or volume serial number
    std::uint64_t index = 0;    // inode, or file index on the volume
    bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file; nothing for anything else (links are not
// followed) or when it cannot be had.
std::optional<FileStamp> stampOf(const std::filesystem::path& file);

// One entry of a folder with the stamp the listing gives of it.
struct StampedEntry {
    std::filesystem::path name;      // no folder
    bool realFolder = false;         // as FolderEntry's
    std::optional<FileStamp> stamp;  // of a plain file alone (not a folder or link)
};

// The entries of a folder and the stamps of its plain files, from one
// listing rather than a call per file (under Wine each open costs more than
// reading a small file). Where the listing gives no volume the stamps'
// `volume` is 0; `changed` and `index` are 0 where it gives neither. Empty
// when the folder cannot be read.
std::vector<StampedEntry> folderStamps(const std::filesystem::path& folder);

// A lock that one holder at a time has, whether the others are other
// processes or other objects of this one. It is kept on a lock file, which is
// made when missing and left in place: removing it would let a newcomer lock
// a new file while the holder still has the old one. The system releases it
// when the object goes or the process ends, killed or not.
class ExclusiveLock {
public:
    enum class Outcome { Taken, HeldElsewhere, Failed };

    ExclusiveLock() = default;
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

    // Takes the lock without waiting.
    Outcome take(const std::filesystem::path& lockFile);
    const std::string& error() const { return why; }

private:
    std::intptr_t handle = -1;
    std::string why;
};

// The name in the letter case Windows compares names in: two names that give
// the same text here are one name to Windows, whichever system runs this.
std::wstring windowsCaseKey(std::wstring_view name);

// Two names of one folder's entries are the same file exactly when their keys
// are equal: ordinal, case folded as this system's file system folds it
// (windowsCaseKey on Windows, the name itself elsewhere).
std::wstring pathKey(std::wstring_view name);

// Whether the disk that holds a folder pays for each seek (a spinning disk,
// as the system reports it); none when the system cannot tell.
std::optional<bool> incursSeekPenalty(const std::filesystem::path& folder);

}  // namespace platform
