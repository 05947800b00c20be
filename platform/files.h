#pragma once
// File I/O beyond std::filesystem: whole-file streams
// with the system's own error texts and a flush to the disk, renames that
// replace, a lock between processes, what tells a file's state apart, and the
// letter-case rule of Windows names. One implementation per system
// (files_linux.cpp, files_win.cpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A file read from its start. Any thread; one thread per object.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool open(const std::filesystem::path& path);
    // Up to `size` bytes; fewer only at the end of the file. -1 on an error.
    std::ptrdiff_t read(void* data, std::size_t size);
    const std::string& error() const { return why; }

private:
    std::intptr_t handle = -1;
    std::string why;
};

// A new file. Any thread; one thread per object.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // closes without flushing to the disk
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Fails when anything is at path already (a link too, not followed), so
    // that a file someone else is writing is never truncated.
    bool create(const std::filesystem::path& path);
    bool write(const void* data, std::size_t size);
    // Flushes the bytes to the disk and closes the file.
    bool finish();
    const std::string& error() const { return why; }

private:
    std::intptr_t handle = -1;
    std::string why;
};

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

// Renames within one folder, replacing what is at `to`; empty, or why not.
std::string renameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the renames done in the folder reach the disk (where the system needs
// that asked for separately).
void syncFolder(const std::filesystem::path& folder);

// The name in the letter case Windows compares names in: two names that give
// the same text here are one name to Windows.
std::wstring foldCase(std::wstring_view name);

}  // namespace platform
