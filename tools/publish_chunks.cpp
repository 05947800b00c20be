/*
 * Cuts files into chunks by content, keeps each distinct chunk once as a zstd frame named by its
 * hash, and writes for each file a compressed list of its chunks. A ChunkWriter handles one file
 * at a time: start, feed in pieces of any size, finish. Writers on several threads share a
 * ChunkStore, which records under a mutex what this run wrote. New chunks wait as temporaries
 * until sync flushes them and place renames them, in that order, since place forgets their names.
 * pruneChunks removes what no kept list uses.
 */
#include "tools/publish_chunks.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <zstd.h>

#include "base/hash.h"
#include "base/text.h"
#include "platform/file.h"
#include "tools/publish_files.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

// make_preferred turns the slashes of the whole path into the system's own, on Windows
// backslashes.
fs::path served(const fs::path& out, const std::string& relative) {
    return (out / fs::path(relative)).make_preferred();
}

// The hash a store name of `kind` (".kzl", ".kzc") spells, when it spells
// one; whether it is that thing's own name is for the caller to tell.
std::optional<std::uint64_t> hashNamed(const fs::path& file, std::wstring_view kind) {
    // The name must be exactly 16 characters and the ending: "00000000000000ff.kzc" gives 255.
    // Capital digits give 255 too, which is why a caller that deletes also compares the whole
    // path.
    std::wstring name = base::wideFromPath(file.filename());
    if (name.size() != 16 + kind.size() || !name.ends_with(kind))
        return std::nullopt;
    std::string digits = base::toUtf8(std::wstring_view(name).substr(0, 16));
    std::uint64_t hash = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), hash, 16);
    // from_chars stops without an error at the first character that is no hex digit, so the end
    // has to be checked as well.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return hash;
}

// One zstd frame of the bytes into `to`, declaring their size and without a
// checksum, as a .kzp: its length, or nothing and the reason in `why`.
std::optional<std::size_t> frameOf(void* context, const std::uint8_t* data, std::size_t size, int level,
                                   base::ByteBuffer& to, std::string& why) {
    // The writer's constructor does not check its context, so a failed allocation is reported
    // here, at the first compression.
    if (!context) {
        why = "out of memory";
        return std::nullopt;
    }
    // The simple call's parameters: the content size declared, no checksum.
    std::size_t got = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(context), to.data(), to.size(), data, size, level);
    if (ZSTD_isError(got)) {
        why = ZSTD_getErrorName(got);
        return std::nullopt;
    }
    return got;
}

// What a .kzc holds against a chunk's bytes, decoded and compared byte for
// byte; its length in `length` unless it is damaged (missing, unreadable, or
// not one frame of content of its name).
enum class Holds { Same, Other, Damaged };
Holds holdsChunk(const fs::path& file, std::uint64_t hash, const std::uint8_t* data, std::size_t size,
                 std::uint32_t& length) {
    // The size is checked before anything is read, so a file too large to be a chunk is not
    // loaded.
    std::optional<platform::FileStamp> stamp = platform::stampOf(file);
    if (!stamp || stamp->size == 0 || stamp->size > content::largestChunkFile(content::maxChunkSize))
        return Holds::Damaged;
    std::string ignored;
    std::optional<base::ByteBuffer> bytes = readWhole(file, stamp->size, ignored);
    base::Decompressed content = bytes ? base::decompressBuffer(bytes->data(), bytes->size()) : base::Decompressed{};
    // The length is compared again because the file may have changed since its stamp was taken.
    // Content that does not hash to its name counts as damage, not as a clash.
    if (!bytes || bytes->size() != stamp->size || !content ||
        base::hashBuffer(content.bytes.data(), content.bytes.size()) != hash)
        return Holds::Damaged;
    // Set for Other as well as Same. Beyond this point the content does have the hash, so a
    // difference means two contents share one name.
    length = static_cast<std::uint32_t>(bytes->size());
    if (content.bytes.size() != size || std::memcmp(content.bytes.data(), data, size) != 0)
        return Holds::Other;
    return Holds::Same;
}

// The path of a file the manifest in OUT lists whose chunk list names the
// chunk; only to name it in an error.
std::optional<std::string> listedUser(const fs::path& out, std::uint64_t chunk) {
    // Reads lists in the manifest's order until one names the chunk, passing over those that do
    // not read. With no manifest or no match the result is empty, and the caller words its error
    // without a path.
    std::string ignored;
    std::optional<base::ByteBuffer> body = readWhole(out / "manifest.json", content::maxManifestBytes, ignored);
    std::optional<content::GameManifest> entries = body ? content::readGameManifest(*body) : std::nullopt;
    for (std::size_t i = 0; entries && i < entries->size(); ++i) {
        const content::GameFileEntry entry = (*entries)[i];
        if (!entry.path || !entry.chunks)
            continue;
        std::optional<base::ByteBuffer> kzl =
            readWhole(chunkListFile(out, entry.chunks->hash), content::maxChunkListBytes, ignored);
        content::ChunkListRead read = kzl ? content::readChunkList(kzl->data(), kzl->size()) : content::ChunkListRead{};
        if (kzl && read.error == content::ChunkListError::None &&
            std::find(read.list.hashes.begin(), read.list.hashes.end(), chunk) != read.list.hashes.end())
            return std::string(*entry.path);
    }
    return std::nullopt;
}

std::string clashWith(const std::string& other, const fs::path& file, std::uint64_t hash) {
    return fmt::format(
        "a chunk of it and one of {} differ but share the name {} (XXH3 {:016x}): the chunk store "
        "holds one content per name, and these two files cannot both be published in chunks",
        other, shown(file), hash);
}

}  // namespace

fs::path chunkListFile(const fs::path& out, std::uint64_t listHash) {
    return served(out, content::chunkListPath(listHash));
}

fs::path chunkFile(const fs::path& out, std::uint64_t chunkHash) {
    return served(out, content::chunkPath(chunkHash));
}

ChunkStore::ChunkStore(fs::path out_, bool dry_) : out(std::move(out_)), dry(dry_) {}

// Returns a copy made under the lock, so the caller can read the chunk's file without holding up
// other threads.
std::optional<ChunkStore::Written> ChunkStore::find(std::uint64_t hash) const {
    std::lock_guard guard(mutex);
    auto found = stored.find(hash);
    if (found == stored.end())
        return std::nullopt;
    return Written{found->second.size, temporaryOf(hash, found->second), found->second.from};
}

// The first to add a hash wins. If two threads compress the same chunk, the second gets the first
// one's size and file back and its own temporary is deleted. The caller must compare contents
// then, as only the hashes are known to match.
ChunkStore::Written ChunkStore::add(std::uint64_t hash, std::uint32_t size, const fs::path& temporary,
                                    const std::string* from) {
    std::unique_lock guard(mutex);
    auto [at, added] = stored.try_emplace(hash, Stored{size, temporary.filename().native(), from});
    Written kept{at->second.size, temporaryOf(hash, at->second), at->second.from};
    // The entry has been copied into `kept`, so the lock need not be held while the disk is busy.
    guard.unlock();
    if (!added && !temporary.empty()) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }
    return kept;
}

// Only the temporary's file name is stored; its folder is the one its final name lies in, so
// temporaries must be created there. With an empty name the result is just that folder.
fs::path ChunkStore::temporaryOf(std::uint64_t hash, const Stored& chunk) const {
    return chunkFile(out, hash).parent_path() / chunk.temporary;
}

std::string ChunkStore::sync() const {
    // In batches, so that the list of names stays small however many there are.
    constexpr std::size_t batch = 1024;
    std::lock_guard guard(mutex);
    std::vector<fs::path> files;
    std::string why;
    for (auto chunk = stored.begin(); chunk != stored.end();) {
        files.push_back(temporaryOf(chunk->first, chunk->second));
        // Goes on collecting until the batch is full or the chunks run out: 2500 chunks are
        // flushed as 1024, 1024 and 452. The iterator advances in this condition, so the last
        // batch is flushed however small it is.
        if (++chunk != stored.end() && files.size() < batch)
            continue;
        if (!platform::syncFiles(files, &why))
            return fmt::format("the new chunks cannot be flushed to the disk: {}", why);
        files.clear();
    }
    return {};
}

std::string ChunkStore::place() {
    std::lock_guard guard(mutex);
    std::set<fs::path> folders;
    for (auto& [hash, chunk] : stored) {
        fs::path target = chunkFile(out, hash);
        std::string why;
        if (!platform::renameReplacing(temporaryOf(hash, chunk), target, platform::Durability::Synced, &why)) {
            // Chunks already renamed have their temporary's name cleared and stay in place; only
            // those still waiting are deleted.
            discardTemporaries();
            return fmt::format("{} cannot be replaced: {}", shown(target), why);
        }
        chunk.temporary.clear();
        folders.insert(target.parent_path());
    }
    // A rename is an entry in a folder, so the folders are synced too, once each however many
    // chunks they received.
    for (const fs::path& folder : folders)
        platform::syncFolder(folder);
    return {};
}

void ChunkStore::removeTemporaries() {
    std::lock_guard guard(mutex);
    discardTemporaries();
}

// Takes no lock: both callers, place and removeTemporaries, already hold the mutex.
void ChunkStore::discardTemporaries() {
    for (auto& [hash, chunk] : stored) {
        std::error_code ignored;
        // Without this check an empty name, from a dry run or a placed chunk, would make the path
        // the chunk's folder, and remove would be tried on that.
        if (!chunk.temporary.empty())
            fs::remove(temporaryOf(hash, chunk), ignored);
        chunk.temporary.clear();
    }
}

std::size_t ChunkStore::written() const {
    std::lock_guard guard(mutex);
    return stored.size();
}

// Sums the compressed sizes. Entries outlive place and removeTemporaries, so the totals can still
// be asked for afterwards.
std::uint64_t ChunkStore::writtenBytes() const {
    std::lock_guard guard(mutex);
    std::uint64_t bytes = 0;
    for (const auto& [hash, chunk] : stored)
        bytes += chunk.size;
    return bytes;
}

// The output buffer holds the worst case for the largest chunk, so one buffer serves every chunk
// this writer compresses.
ChunkWriter::ChunkWriter(ChunkStore& store_, int chunkLevel_, int listLevel_)
    : store(store_),
      chunkLevel(chunkLevel_),
      listLevel(listLevel_),
      context(ZSTD_createCCtx()),
      output(ZSTD_compressBound(content::largestChunking())) {
    pending.reserve(content::largestChunking());
}

ChunkWriter::~ChunkWriter() {
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(context));
}

void ChunkWriter::start(const std::string& path, std::uint64_t contentSize) {
    // Only the address is kept, and add hands it on to the store to name the file in later errors.
    // The string must therefore outlive the store's use of it, not just this call.
    current = &path;
    const base::ChunkLimits limits = content::chunkingFor(contentSize);
    chunker.emplace(limits);
    pending.clear();
    list = content::ChunkList{};
    list.limits = limits;
}

// Chunk ends do not depend on how the file is cut into calls. If a chunk ends at byte 120 and the
// calls bring 100 and 50 bytes, the first leaves 100 pending; the second finds an end at 20, adds
// the 120 bytes joined, and leaves 30 pending.
std::string ChunkWriter::feed(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (std::optional<std::size_t> end = chunker->findEnd(data + at, size - at)) {
        std::string why;
        // A chunk that lies wholly in this piece is added from the caller's memory without a copy.
        if (pending.empty()) {
            why = add(data + at, *end);
        } else {
            pending.insert(pending.end(), data + at, data + at + *end);
            why = add(pending.data(), pending.size());
            pending.clear();
        }
        if (!why.empty())
            return why;
        at += *end;
    }
    pending.insert(pending.end(), data + at, data + size);
    return {};
}

// Three outcomes: a length when the published file holds these very bytes, a text in `clash` when
// it holds others of the same hash, and neither when the file is missing or damaged and has to be
// written.
std::optional<std::uint32_t> ChunkWriter::reusable(std::uint64_t hash, const std::uint8_t* data, std::size_t size,
                                                   std::string& clash) {
    const fs::path file = chunkFile(store.out, hash);
    std::uint32_t length = 0;
    switch (holdsChunk(file, hash, data, size, length)) {
    case Holds::Same: return length;
    case Holds::Other: {
        std::optional<std::string> user = listedUser(store.out, hash);
        clash = clashWith(user ? shownText(*user) : std::string("an earlier release"), file, hash);
        return std::nullopt;
    }
    case Holds::Damaged: break;
    }
    return std::nullopt;  // written again
}

std::string ChunkWriter::add(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t hash = base::hashBuffer(data, size);
    // A chunk of that name this run wrote, or another thread writes first.
    auto sameAsWritten = [&](const ChunkStore::Written& written) -> std::string {
        if (store.dry)  // nothing to compare with: the real run does
            return {};
        std::uint32_t length = 0;
        if (holdsChunk(written.file, hash, data, size, length) == Holds::Same)
            return {};
        return clashWith(written.from ? shownText(*written.from) : std::string("another file"),
                         chunkFile(store.out, hash), hash);
    };
    std::optional<std::uint32_t> compressed;
    // The store is asked before the disk, because a chunk of this run still lies under its
    // temporary name and would not be found at its final one.
    if (std::optional<ChunkStore::Written> written = store.find(hash)) {
        if (std::string why = sameAsWritten(*written); !why.empty())
            return why;
        compressed = written->size;
    } else {
        std::string clash;
        compressed = reusable(hash, data, size, clash);
        if (!clash.empty())
            return clash;
    }
    if (!compressed) {
        std::string why;
        std::optional<std::size_t> got = frameOf(context, data, size, chunkLevel, output, why);
        if (!got)
            return "a chunk cannot be compressed: " + why;
        fs::path temporary;
        // A dry run still compresses, so its sizes are real, but writes no file. Cached is enough
        // here because sync flushes the chunks together later.
        if (!store.dry && !(why = writeTemporary(chunkFile(store.out, hash), output.data(), *got,
                                                 platform::Durability::Cached, temporary))
                               .empty())
            return why;
        ChunkStore::Written kept = store.add(hash, static_cast<std::uint32_t>(*got), temporary, current);
        // Another thread added this hash between find and add, so its bytes have yet to be
        // compared. A dry run gets here too, with an empty temporary, and the comparison lets it
        // pass.
        if (kept.file != temporary) {
            if (std::string clash = sameAsWritten(kept); !clash.empty())
                return clash;
        }
        compressed = kept.size;
    }
    // Records the length of the file that is kept, which can differ from what this call produced,
    // as when another level made the earlier one.
    list.add(hash, static_cast<std::uint32_t>(size), *compressed);
    return {};
}

std::string ChunkWriter::finish(WrittenList& written) {
    // The bytes after the last end found form the final chunk, however short. An empty file has
    // none pending, and its list stays without chunks.
    if (!pending.empty()) {
        std::string why = add(pending.data(), pending.size());
        pending.clear();
        if (!why.empty())
            return why;
    }
    base::ByteBuffer content = content::encodeChunkList(list);
    base::ByteBuffer frame(ZSTD_compressBound(content.size()));
    std::string why;
    std::optional<std::size_t> got = frameOf(context, content.data(), content.size(), listLevel, frame, why);
    if (!got)
        return "the chunk list cannot be compressed: " + why;
    frame.resize(*got);
    // Size and hashes are those of the compressed frame, not of the list inside it, and the
    // frame's hash gives the file its name.
    written.listed = {frame.size(), base::hashBuffer(frame.data(), frame.size()),
                      base::cryptoHashBuffer(frame.data(), frame.size())};
    written.temporary.clear();
    fs::path target = chunkListFile(store.out, written.listed.hash);
    std::string ignored;
    // An identical list already in place is left alone, and no temporary is made for it.
    if (std::optional<base::ByteBuffer> there = readWhole(target, frame.size(), ignored); there && *there == frame)
        return {};
    // Set before the dry run returns, so that it too reports the list as new.
    written.fresh = true;
    if (store.dry)
        return {};
    return writeTemporary(target, frame.data(), frame.size(), platform::Durability::Cached, written.temporary);
}

// Tells whether a published list can serve a file of this size again, by giving its cryptographic
// hash. The file must match its recorded size and hash, and its limits must be those chunkingFor
// picks now; if that choice changes, the file is cut anew. The chunk files themselves are not
// looked at.
std::optional<base::CryptoHash> listStands(const fs::path& out, const content::ListedChunks& listed,
                                           std::uint64_t contentSize) {
    std::string ignored;
    std::optional<base::ByteBuffer> bytes = readWhole(chunkListFile(out, listed.hash), listed.size, ignored);
    if (!bytes || bytes->size() != listed.size || base::hashBuffer(bytes->data(), bytes->size()) != listed.hash)
        return std::nullopt;
    content::ChunkListRead read = content::readChunkList(bytes->data(), bytes->size());
    const base::ChunkLimits& limits = read.list.limits;
    const base::ChunkLimits wanted = content::chunkingFor(contentSize);
    if (read.error != content::ChunkListError::None || read.list.contentSize != contentSize ||
        limits.smallest != wanted.smallest || limits.average != wanted.average || limits.largest != wanted.largest)
        return std::nullopt;
    return base::cryptoHashBuffer(bytes->data(), bytes->size());
}

ChunkPrune pruneChunks(const fs::path& out, const std::vector<content::ListedChunks>& kept) {
    std::set<std::uint64_t> lists;
    std::vector<std::uint64_t> chunks;  // sorted once all are in: 8 bytes a chunk, of millions
    for (const content::ListedChunks& listed : kept) {
        // Files with the same list are read once.
        if (!lists.insert(listed.hash).second)
            continue;
        fs::path file = chunkListFile(out, listed.hash);
        std::string error;
        std::optional<base::ByteBuffer> bytes = readWhole(file, content::maxChunkListBytes, error);
        content::ChunkListRead read =
            bytes ? content::readChunkList(bytes->data(), bytes->size()) : content::ChunkListRead{};
        if (bytes && read.error != content::ChunkListError::None)
            error = fmt::format("{} does not read: {}", shown(file), content::describe(read.error));
        // One unreadable list stops everything before the first deletion: its chunks would be
        // missing from the set below and look unused.
        if (!error.empty())
            return {0, error + "; no chunk file was pruned"};
        chunks.insert(chunks.end(), read.list.hashes.begin(), read.list.hashes.end());
    }
    // binary_search below needs the order; a chunk used by several lists may appear repeatedly
    // without harm.
    std::sort(chunks.begin(), chunks.end());
    const fs::path folder = out / "chunks";
    std::size_t removed = removeBelow(folder, [&](const fs::path& file) {
        // Any temporary goes, so this must not run while a store still has chunks waiting to be
        // placed.
        if (isTemporaryName(file))
            return true;
        // A file goes only if it stands at the exact path its hash leads to. One with a fitting
        // name in another folder is left, as is anything of another kind.
        if (std::optional<std::uint64_t> hash = hashNamed(file, L".kzl"))
            return file == chunkListFile(out, *hash) && lists.count(*hash) == 0;
        if (std::optional<std::uint64_t> hash = hashNamed(file, L".kzc"))
            return file == chunkFile(out, *hash) && !std::binary_search(chunks.begin(), chunks.end(), *hash);
        return false;
    });
    return {removed, {}};
}

}  // namespace publisher
