#pragma once
// Whole-file helpers. No state; any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <filesystem>

#include "base/byte_buffer.h"

// The file's whole content; an empty buffer when it cannot be opened or sized.
// Bytes that cannot be read after sizing stay zero.
ByteBuffer readFile(const std::filesystem::path& path);

// Creates the missing parent folders, then creates or truncates the file and
// writes the bytes. Returns whether all of them were written.
bool writeFile(const std::filesystem::path& path, const void* data, std::size_t count);

// The content hash of a whole file, read in pieces; nothing when the file
// cannot be opened or read to its end (missing, a folder, no rights).
std::optional<std::uint64_t> hashFile(const std::filesystem::path& path);
