#include "base/files.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "base/hash.h"

ByteBuffer readFile(const std::filesystem::path& path) {
    // A folder opens for reading on some systems and reports a nonsense size.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return {};
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::streamoff size = in.tellg();
    // More than one read can ask for (a 32-bit process) cannot be held anyway.
    if (size < 0 || size > std::numeric_limits<std::streamsize>::max())
        return {};
    ByteBuffer bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::exception&) {
        return {};
    }
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    auto got = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(got), bytes.end(), std::uint8_t{0});
    return bytes;
}

bool writeFile(const std::filesystem::path& path, const void* data, std::size_t count) {
    std::error_code ignored;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(count));
    out.close();
    return !out.fail();
}

std::optional<std::uint64_t> hashFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // Large pieces go straight from the system into this buffer; one buffer per
    // thread, so a check of thousands of files allocates it once.
    constexpr std::size_t pieceSize = 1u << 20;
    thread_local std::unique_ptr<char[]> piece(new char[pieceSize]);
    ContentHasher hasher;
    while (in) {
        in.read(piece.get(), pieceSize);
        hasher.update(piece.get(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad() || !in.eof())
        return std::nullopt;
    return hasher.digest();
}
