#pragma once
// Whole files and folder sweeps of the publisher; each failure comes back as
// one line that names the file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/crypto.h"
#include "base/tree_hash.h"
#include "base/decompress.h"
#include "platform/file.h"

namespace publisher {

// Where a listed path is served: OUT/data/<path with slashes>.kzp.
std::filesystem::path dataPath(const std::filesystem::path& out, const std::string& listedPath);

// The file's content when it is a regular file of at most `limit` bytes.
std::optional<base::ByteBuffer> readWhole(const std::filesystem::path& file, std::uint64_t limit, std::string& error);

// A regular file of at most `limit` bytes opened for reading, its size in
// `size`; closed, with the error line, otherwise.
platform::File openLimited(const std::filesystem::path& file, std::uint64_t limit, std::uint64_t& size,
                           std::string& error);

// What a .kzp holds, decoded a piece at a time as the launcher decodes it:
// memory stays bounded whatever the content's size.
struct FrameContent {
    base::DecompressError error = base::DecompressError::None;
    std::uint64_t size = 0;  // of the content
    std::uint64_t hash = 0;
    base::CryptoHash blake2b{};
    base::CryptoHash blake2bTree{};  // the same content's tree hash (base/tree_hash.h)
};
// Reads `in` to its end in pieces of `bufferSize` bytes; the decoder and the
// buffer are the caller's, for file after file. Nothing when it cannot be
// read.
std::optional<FrameContent> decodeFrame(platform::File& in, base::FrameDecoder& decoder, std::uint8_t* buffer,
                                        std::size_t bufferSize);

// Writes the bytes to a temporary beside target, flushes them to the disk and
// renames the temporary over target (platform::replaceFile): target holds its
// old content or the whole new one. Empty, or the error line.
std::string replaceWhole(const std::filesystem::path& target, std::string_view bytes);

// A new temporary beside target (platform::temporaryFor, its folders made
// first), open for writing; closed, with the error line, when it cannot be
// made.
platform::File createTemporary(const std::filesystem::path& target, std::filesystem::path& temporary,
                               std::string& error);

// Writes the bytes to a new temporary beside target, flushed to the disk when
// Synced; the rename is the caller's. Empty, or the error line, and then no
// temporary is left.
std::string writeTemporary(const std::filesystem::path& target, const void* data, std::size_t size,
                           platform::Durability durability, std::filesystem::path& temporary);

// Whether the name is one of a temporary's (platform::temporaryFor, or an
// earlier publisher's).
bool isTemporaryName(const std::filesystem::path& file);

// Removes the temporaries an unfinished run left in OUT, OUT/.publisher and
// below OUT/data and OUT/chunks; how many. Only under OUT's lock: a running
// publisher's are alike.
std::size_t removeLeftovers(const std::filesystem::path& out);

// Removes the files below folder that `unwanted` picks, then the folders that
// leaves empty (folder itself stays); how many files. Links are removed as
// names, never followed, and a folder that is a link is not entered.
std::size_t removeBelow(const std::filesystem::path& folder,
                        const std::function<bool(const std::filesystem::path& file)>& unwanted);

// Removes every .kzp below OUT/data that is not in `listed`, then the folders
// that leaves empty; how many files.
std::size_t pruneUnlisted(const std::filesystem::path& out, const std::set<std::filesystem::path>& listed);

// Whether inner is outer or lies below it; both canonical.
bool liesWithin(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A name, or any text taken from outside, in double quotes and escaped
// (printable): how every message shows one. Names can hold anything, and one
// could redraw or clear the operator's screen.
std::string shownText(std::string_view utf8);

// "path" in double quotes, as messages show files.
std::string shown(const std::filesystem::path& path);

// Takes OUT's lock (OUT/.publisher/lock, the folder made when missing) for as
// long as `lock` lives; empty, or the error line. Made before anything in OUT
// is written or removed. An earlier publisher's OUT/.publisher-lock is taken
// too, to turn this run away while such a publisher runs, and then removed.
std::string lockOut(const std::filesystem::path& out, platform::ExclusiveLock& lock);

}  // namespace publisher
