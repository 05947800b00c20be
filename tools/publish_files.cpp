/*
 * Reads, writes, locks and sweeps the files of an OUT folder for the publisher's subcommands.
 * Reading goes through openLimited, which checks kind and size before a byte is read, so readWhole
 * can allocate the whole size at once. Writing goes to a temporary beside the target, renamed here
 * by replaceWhole or later by the caller of writeTemporary and createTemporary. The sweeps first
 * collect what lies below a folder and then delete from that snapshot. They and the writes rely on
 * the caller holding the lock that lockOut takes, since another run's temporaries look the same.
 */
#include "tools/publish_files.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/text.h"
#include "platform/file.h"
#include "tools/publish_console.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

// Compares the file name alone, never the folders above it, and is case-sensitive.
bool endsWith(const fs::path& path, std::wstring_view suffix) {
    return base::wideFromPath(path.filename()).ends_with(suffix);
}

// Every entry below folder, links not followed; nothing when it is missing
// or itself a link: what is found here may be removed.
std::vector<fs::directory_entry> entriesBelow(const fs::path& folder) {
    // Collected in full before the caller deletes anything, so removals cannot disturb the walk.
    // An error ends the walk early and the entries found so far are returned.
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    if (!platform::isRealFolder(folder))
        return entries;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    return entries;
}

}  // namespace

bool liesWithin(const fs::path& inner, const fs::path& outer) {
    // Purely lexical, hence the need for canonical paths. From /a, /a/b gives "b" and /a itself
    // gives ".", both within; /ab gives "../ab", which is outside. Paths with no common root give
    // an empty result, also outside.
    fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
}

std::string shownText(std::string_view utf8) {
    // Appended, not "literal" + string: GCC 12 warns falsely on that (its bug 105329).
    std::string quoted = "\"";
    quoted += base::printable(utf8);
    quoted += '"';
    return quoted;
}

std::string shown(const fs::path& path) {
    return shownText(base::toUtf8(base::wideFromPath(path)));
}

std::string lockOut(const fs::path& out, platform::ExclusiveLock& lock) {
    auto taken = [&](platform::ExclusiveLock& held, const fs::path& file) -> std::string {
        switch (held.take(file)) {
        case platform::ExclusiveLock::Outcome::Taken: return {};
        case platform::ExclusiveLock::Outcome::HeldElsewhere:
            return fmt::format("another publisher is writing to {}; wait for it to finish", shown(out));
        case platform::ExclusiveLock::Outcome::Failed: break;
        }
        return fmt::format("{} cannot be locked: {}", shown(file), held.error());
    };
    // An earlier publisher's lock in OUT itself: one still running holds it,
    // and this run waits for nothing; else the name goes once this run holds
    // its own lock, as it is served.
    const fs::path old = out / oldLockFileName;
    std::error_code ec;
    std::optional<platform::ExclusiveLock> earlier;
    // symlink_status looks at the name itself, so even a link that points nowhere counts as an old
    // lock here.
    if (fs::exists(fs::symlink_status(old, ec))) {
        // `earlier` stays held until this run has its own lock, so at no moment could an earlier
        // publisher start in between.
        if (std::string why = taken(earlier.emplace(), old); !why.empty())
            return why;
    }
    const fs::path file = privateFile(out, lockFileName);
    // Makes only the last folder, so OUT must exist by now; openRun creates it before calling
    // this.
    fs::create_directory(file.parent_path(), ec);
    if (std::string why = taken(lock, file); !why.empty())
        return why;
    if (earlier) {
        earlier.reset();  // released first: a file held open may not be removed everywhere
        fs::remove(old, ec);
    }
    return {};
}

// A listed path of maps\a.txt becomes OUT/data/maps/a.txt.kzp. The suffix is appended rather than
// swapped in, so a.txt and a.bin keep separate targets.
fs::path dataPath(const fs::path& out, const std::string& listedPath) {
    std::wstring relative = base::toWide(listedPath);
    std::replace(relative.begin(), relative.end(), L'\\', L'/');
    fs::path target = out / "data" / base::nativePath(relative);
    target += ".kzp";
    return target;
}

platform::File openLimited(const fs::path& file, std::uint64_t limit, std::uint64_t& size, std::string& error) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        error = fmt::format("{} {}", shown(file), fs::exists(file, ec) ? "is not a file" : "is missing");
        return {};
    }
    std::string why;
    platform::File in = platform::File::openRead(file, &why);
    if (!in) {
        error = fmt::format("{} cannot be read: {}", shown(file), why);
        return {};
    }
    std::optional<std::uint64_t> length = in.size();
    if (!length) {
        error = fmt::format("{} cannot be read: {}", shown(file), in.error());
        return {};
    }
    // The limit itself is still allowed. replaceUnlessEqual relies on this by passing the new
    // text's length: a longer file is refused unread, and is then replaced.
    if (*length > limit) {
        error = fmt::format("{} is {} bytes, more than {}", shown(file), *length, limit);
        return {};
    }
    // Set only on success; after a failure the caller's value is unchanged.
    size = *length;
    return in;
}

std::optional<FrameContent> decodeFrame(platform::File& in, base::FrameDecoder& decoder, std::uint8_t* buffer,
                                        std::size_t bufferSize) {
    // Takes each decoded piece into all three hashes, so the content is never held whole. write
    // always returns true: the sink itself never stops the decoding.
    class Hashing : public base::ContentSink {
    public:
        bool write(const std::uint8_t* data, std::size_t size) override {
            hasher.update(data, size);
            crypto.update(data, size);
            tree.update(data, size);
            return true;
        }
        base::ContentHasher hasher;
        base::CryptoHasher crypto;
        base::TreeHasher tree{0};  // files are decoded side by side already
    } content;
    // The decoder comes from the caller and may still hold the state of the file before.
    decoder.reset();
    FrameContent frame;
    for (;;) {
        // A failed read returns nothing, while bad data comes back as a frame with its error set,
        // so callers can tell the two apart.
        std::optional<std::size_t> got = in.read(buffer, bufferSize);
        if (!got)
            return std::nullopt;
        if (*got == 0)
            break;
        if ((frame.error = decoder.feed(buffer, *got, content)) != base::DecompressError::None)
            break;
    }
    // finish runs only when every piece was accepted, so it cannot overwrite an earlier error.
    // After an error, size and hashes cover only what was decoded until then; a caller must look
    // at `error` first, as Compressor::prove does.
    if (frame.error == base::DecompressError::None)
        frame.error = decoder.finish(content);
    frame.size = decoder.produced();
    frame.hash = content.hasher.digest();
    frame.blake2b = content.crypto.digest();
    frame.blake2bTree = content.tree.digest();
    return frame;
}

std::optional<base::ByteBuffer> readWhole(const fs::path& file, std::uint64_t limit, std::string& error) {
    std::uint64_t size = 0;
    platform::File in = openLimited(file, limit, size, error);
    if (!in)
        return std::nullopt;
    base::ByteBuffer bytes(static_cast<std::size_t>(size));
    std::optional<std::size_t> got = in.read(bytes.data(), bytes.size());
    if (!got) {
        error = fmt::format("{} cannot be read: {}", shown(file), in.error());
        return std::nullopt;
    }
    // The file may have shrunk since its size was taken, so the buffer is cut to what was read. A
    // caller that needs the exact length compares it, as listOf does.
    bytes.resize(*got);
    return bytes;
}

std::string replaceWhole(const fs::path& target, std::string_view bytes) {
    std::string why;
    if (platform::replaceFile(target, bytes.data(), bytes.size(), platform::Durability::Synced,
                              platform::FileKind::Data, &why))
        return {};
    return fmt::format("{} cannot be written: {}", shown(target), why);
}

platform::File createTemporary(const fs::path& target, fs::path& temporary, std::string& error) {
    temporary = platform::temporaryFor(target);
    std::error_code ec;
    fs::create_directories(temporary.parent_path(), ec);
    std::string why;
    platform::File out;
    // The file is created only if its folders could be made; the error line then gives the reason
    // of whichever step failed.
    if (!ec)
        out = platform::File::create(temporary, platform::FileKind::Data, &why);
    if (!out)
        error = fmt::format("{} cannot be written: {}", shown(temporary), ec ? ec.message() : why);
    return out;
}

std::string writeTemporary(const fs::path& target, const void* data, std::size_t size, platform::Durability durability,
                           fs::path& temporary) {
    std::string error;
    platform::File out = createTemporary(target, temporary, error);
    if (!out)
        return error;
    // Closing is part of the write: with Synced, a flush that fails there counts as a failure too.
    if (!out.write(data, size) || !out.close(durability)) {
        // The message is taken before the file is closed again, and the file is closed before its
        // removal, as an open file may not be removable everywhere.
        error = fmt::format("{} cannot be written: {}", shown(temporary), out.error());
        out.close();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return error;
    }
    return {};
}

bool isTemporaryName(const fs::path& file) {
    // Also an earlier publisher's, which named its temporaries so.
    return endsWith(file, base::toWide(platform::temporarySuffix)) || endsWith(file, L".publisher-tmp");
}

std::size_t removeLeftovers(const fs::path& out) {
    std::vector<fs::directory_entry> entries = entriesBelow(out / "data");
    std::vector<fs::directory_entry> chunks = entriesBelow(out / "chunks");
    entries.insert(entries.end(), chunks.begin(), chunks.end());
    // These two are listed without descending; data and chunks, which have folders of their own,
    // were walked in full above.
    for (const fs::path& folder : {out, out / privateFolderName}) {
        std::error_code unreadable;
        for (fs::directory_iterator it(folder, unreadable), end; !unreadable && it != end; it.increment(unreadable))
            entries.push_back(*it);  // the manifests', the records' and the news pictures' own
    }
    std::vector<fs::path> leftovers;
    for (const fs::directory_entry& entry : entries) {
        std::error_code ec;
        // is_regular_file follows links, so the second test is what keeps a link with a
        // temporary's name from being removed.
        if (entry.is_regular_file(ec) && !entry.is_symlink(ec) && isTemporaryName(entry.path()))
            leftovers.push_back(entry.path());
    }
    std::size_t removed = 0;
    for (const fs::path& file : leftovers) {
        std::error_code ec;
        removed += fs::remove(file, ec) ? 1 : 0;
    }
    return removed;
}

std::size_t removeBelow(const fs::path& folder, const std::function<bool(const fs::path& file)>& unwanted) {
    std::size_t removed = 0;
    std::vector<fs::path> folders;
    for (const fs::directory_entry& entry : entriesBelow(folder)) {
        std::error_code ec;
        // is_directory follows links as well: a link to a folder fails the second test and goes to
        // `unwanted` as a plain name.
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            folders.push_back(entry.path());
        } else if (unwanted(entry.path())) {
            removed += fs::remove(entry.path(), ec) ? 1 : 0;
        }
    }
    // Deepest first; removing a folder fails harmlessly while it holds anything.
    std::sort(folders.rbegin(), folders.rend());
    for (const fs::path& below : folders) {
        std::error_code ignored;
        fs::remove(below, ignored);
    }
    return removed;
}

// Matching is by exact path, so `listed` must hold paths built by dataPath from this same `out`,
// as finishRun's targets are; another spelling of OUT would make every .kzp look unlisted. Files
// with other endings stay.
std::size_t pruneUnlisted(const fs::path& out, const std::set<fs::path>& listed) {
    return removeBelow(out / "data",
                       [&](const fs::path& file) { return endsWith(file, L".kzp") && listed.count(file) == 0; });
}

}  // namespace publisher
