// The file rules that are the same on every system.
#include "platform/file.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include "base/hash.h"
#include "platform/clock.h"

namespace platform {

File::~File() {
    release();
}

// Closes its own handle before taking the other's, and leaves the other closed so that one object
// alone closes the descriptor. Without the self check, release() would close the very handle being
// kept.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        release();
        handle = other.handle;
        full = other.full;
        failure = other.failure;
        other.handle = closedHandle;
    }
    return *this;
}

std::filesystem::path temporaryFor(const std::filesystem::path& target) {
    static const std::uint64_t processPart =
        (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ static_cast<std::uint64_t>(monotonicNanoseconds());
    static std::atomic<std::uint64_t> next{0};
    // The multiplier is odd, so no two counter values give the same 64-bit token within a process.
    // The name keeps the upper 48 bits, which are twelve hex digits: 0x123456789abcdef0 becomes
    // ".123456789abc.kzpart".
    std::uint64_t token = processPart + 0x9E3779B97F4A7C15ull * ++next;
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".%012llx%s", static_cast<unsigned long long>(token >> 16), temporarySuffix);
    std::filesystem::path temporary = target;
    temporary += suffix;
    return temporary;
}

bool isTemporaryName(const std::filesystem::path& name, const std::filesystem::path& target) {
    // As the system holds names: no conversion can fail on a stranger's name.
    using Text = std::filesystem::path::string_type;
    constexpr std::size_t tokenDigits = 12;
    const Text& text = name.native();
    const Text prefix = target.filename().native() + Text(1, '.');
    const Text suffix(temporarySuffix, temporarySuffix + sizeof temporarySuffix - 1);
    // The length is checked first, which keeps both compares in range and the prefix and suffix
    // from overlapping. For target "a.txt" a name must have 6 + 12 + 7 = 25 characters.
    if (text.size() != prefix.size() + tokenDigits + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + tokenDigits; ++i) {
        // Lower case only, as %llx prints the token.
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    }
    return true;
}

std::size_t removeTemporariesOf(const std::filesystem::path& target) {
    // A bare file name has an empty parent path, so the current folder is listed instead.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::size_t removed = 0;
    for (const FolderEntry& entry : folderEntries(folder)) {
        std::error_code ignored;
        // An entry that cannot be removed is passed over and not counted.
        if (!entry.realFolder && isTemporaryName(entry.name, target) &&
            std::filesystem::remove(folder / entry.name, ignored))
            ++removed;
    }
    return removed;
}

bool placeFile(File& file, const std::filesystem::path& temporary, const std::filesystem::path& target,
               Durability durability, std::string* why, TargetName known) {
    // A rename that must last goes by name, written through.
    if (durability == Durability::Cached && file.renameOpen(target, known)) {
        if (file.close())
            return true;
        if (why)
            *why = file.error();
        return false;
    }
    // Reached with the file still open under its temporary name, either because Synced was asked
    // for or because renameOpen declined. Closing comes before the rename, so that a failed
    // write-back never replaces target.
    bool closed = file.close(durability);
    if (!closed && why)
        *why = file.error();
    if (closed && renameReplacing(temporary, target, durability, why)) {
        if (durability == Durability::Synced)
            syncFolder(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
        return true;
    }
    // A separate error code, so that the reason already in `why` survives the clean-up.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return false;
}

bool replaceFile(const std::filesystem::path& target, const void* data, std::size_t size, Durability durability,
                 FileKind kind, std::string* why) {
    std::filesystem::path temporary = temporaryFor(target);
    File file = File::create(temporary, kind, why);
    if (!file)
        return false;
    if (!file.write(data, size)) {
        // The reason is taken before close(), whose own failure could replace it.
        if (why)
            *why = file.error();
        file.close();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return placeFile(file, temporary, target, durability, why);
}

base::ByteBuffer readFile(const std::filesystem::path& path) {
    File file = File::openRead(path);
    std::optional<std::uint64_t> size = file ? file.size() : std::nullopt;
    // More than this process can address cannot be held anyway.
    if (!size || *size > SIZE_MAX / 2)
        return {};
    base::ByteBuffer bytes;
    try {
        // A failed allocation ends as an empty buffer, which callers cannot tell from an empty
        // file.
        bytes.resize(static_cast<std::size_t>(*size));
    } catch (const std::exception&) {
        return {};
    }
    std::optional<std::size_t> got = file.read(bytes.data(), bytes.size());
    if (!got)
        return {};
    // Cuts the buffer to what was read, in case the file shrank after its size was asked.
    bytes.resize(*got);
    return bytes;
}

std::optional<std::uint64_t> hashFile(const std::filesystem::path& path, base::CryptoHasher* crypto,
                                      const std::function<bool()>& goOn) {
    File file = File::openRead(path);
    if (!file)
        return std::nullopt;
    // Large pieces go straight from the system into this buffer; one buffer per
    // thread, so a check of thousands of files allocates it once.
    constexpr std::size_t pieceSize = 1u << 20;
    thread_local std::unique_ptr<char[]> piece(new char[pieceSize]);
    base::ContentHasher hasher;
    for (;;) {
        // Asked before the first piece too. When it stops the loop later, `crypto` has already
        // taken in the earlier pieces.
        if (goOn && !goOn())
            return std::nullopt;
        std::optional<std::size_t> got = file.read(piece.get(), pieceSize);
        if (!got)
            return std::nullopt;
        hasher.update(piece.get(), *got);
        if (crypto)
            crypto->update(piece.get(), *got);
        // Only a short piece marks the end: a file of exactly 1 MiB needs a second read, which
        // gives 0 bytes, while 2.5 MiB ends on its third.
        if (*got < pieceSize)
            return hasher.digest();
    }
}

}  // namespace platform
