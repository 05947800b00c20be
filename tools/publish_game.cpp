// publisher game: the game base folder from a source folder, reusing what an
// earlier run published (see publish_game.h for the order of the writes).
#include "tools/publish_game.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <zstd.h>

#include "base/crypto.h"
#include "base/decompress.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/tree_hash.h"
#include "platform/file.h"
#include "tools/publish_chunks.h"
#include "tools/publish_cost.h"
#include "tools/publish_files.h"
#include "tools/publish_parallel.h"
#include "tools/publish_progress.h"
#include "tools/publish_release.h"
#include "tools/publish_scan.h"
#include "content/json.h"
#include "content/manifest.h"
#include "content/path_glob.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

// A file's size and times stand for its content only once the file is older
// than this when read: a change within the same tick of a coarse file-system
// clock would otherwise go unseen.
constexpr std::chrono::seconds settledAge{2};

constexpr std::size_t pieceSize = 1u << 20;

// A content of more than one leaf is listed with its tree hash too: a
// launcher then checks its leaves on several cores at once. A single leaf
// gains nothing over the whole-file hash, which every launcher checks.
bool listsTree(std::uint64_t contentSize) {
    return contentSize > base::treeLeafBytes;
}

struct Listed {
    std::uint64_t hash = 0;
    std::int32_t size = 0;
};

// A chunk list cut from the content of `content`.
struct RememberedList {
    content::ListedChunks listed;
    std::uint64_t content = 0;
};

// A .kzp known to decode to the content of `hash`, and its stamp then.
struct Proof {
    platform::FileStamp stamp;
    std::uint64_t hash = 0;
};

// What the cache holds for a path: its source file's content hashes by size
// and time, and the proof of its .kzp; each only as it was when settled.
struct Remembered {
    bool source = false;  // size, modified and both hashes hold
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::uint64_t hash = 0;
    base::CryptoHash blake2b{};
    std::optional<base::CryptoHash> blake2bTree;
    std::optional<Proof> kzp;
    std::optional<RememberedList> list;
};

// One file of the new release and what became of it.
struct Item {
    const SourceFile* source = nullptr;
    fs::path target;                     // OUT/data/<path>.kzp
    std::optional<std::uint64_t> known;  // its content's hash, once known (from the cache, or read);
                                         // its `blake2b` is then known too
    std::optional<Listed> previous;      // listed before, and its .kzp is there at that size
    // The .kzp there is the one listed: its stamp is the cache's, or it was
    // decoded. Only then is it reused; the size alone proves nothing.
    std::optional<Proof> proof;
    bool proofSettled = false;                     // the proof may be remembered by the stamp
    bool counted = false;                          // its size is in the progress's bytes to do
    bool chunked = false;                          // published in chunks too
    std::optional<RememberedList> rememberedList;  // the cache's, its .kzl there at that size
    // Results.
    std::uint64_t hash = 0;
    base::CryptoHash blake2b{};                   // of the content, like `hash`
    std::optional<base::CryptoHash> blake2bTree;  // of a content listed with one (listsTree)
    std::uint64_t size = 0;                       // of the .kzp
    bool compressed = false;                      // `temporary` waits to be renamed to target
    bool wouldCompress = false;                   // a dry run's: compressed, to nowhere, and `size` is what it would be
    fs::path temporary;
    bool settled = false;             // the hash may be remembered by size and time
    std::optional<WrittenList> list;  // the chunk list, when chunked
    std::uint64_t listContent = 0;    // the content hash it was cut from
};

bool settledAt(const SourceFile& file, fs::file_time_type readStart) {
    return fs::file_time_type(fs::file_time_type::duration(file.modified)) < readStart - settledAge;
}

bool settledAt(const platform::FileStamp& stamp, std::chrono::system_clock::time_point readStart) {
    auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>((readStart - settledAge).time_since_epoch());
    return std::max(stamp.modified, stamp.changed) < limit.count();
}

// The file still has the size and time it had when the folder was walked.
std::string unchangedSinceScan(const SourceFile& file) {
    std::error_code ec;
    std::uint64_t size = fs::file_size(file.file, ec);
    std::int64_t modified = ec ? 0 : fs::last_write_time(file.file, ec).time_since_epoch().count();
    if (ec)
        return "cannot be read: " + ec.message();
    if (size != file.size || modified != file.modified)
        return "changed while it was being published; publish again once it is stable";
    return {};
}

// Per thread: a zstd context and buffers, reused from file to file.
class Compressor {
public:
    Compressor(int compressionLevel, Progress& meter, ChunkStore& store)
        : level(compressionLevel),
          progress(meter),
          context(ZSTD_createCCtx()),
          input(new std::uint8_t[pieceSize]),
          outputSize(ZSTD_compressBound(pieceSize)),
          output(new std::uint8_t[outputSize]),
          chunks(store, std::min(compressionLevel, largestChunkLevel), compressionLevel) {}
    ~Compressor() { ZSTD_freeCCtx(context); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // The content's hash, reading the whole file; a chunked file is cut on
    // the way unless the list the cache remembers is there, which the content
    // is then likely to match.
    std::string hash(Item& item) { return read(item, item.chunked && !item.rememberedList, nullptr); }

    // The chunk list of a file whose .kzp is reused: the one cut while
    // hashing it, or the one the cache remembers if it stands, or else one
    // cut now.
    std::string list(Item& item, const fs::path& out) {
        const std::optional<RememberedList>& remembered = item.rememberedList;
        if (!(item.list && item.listContent == item.hash) && remembered && remembered->content == item.hash) {
            if (std::optional<base::CryptoHash> blake2b = listStands(out, remembered->listed, item.source->size)) {
                item.list = WrittenList{remembered->listed, {}};
                item.list->listed.blake2b = blake2b;
                item.listContent = item.hash;
            }
        }
        if (item.list && item.listContent == item.hash) {
            if (item.counted)
                progress.skipped(item.source->size);
            return {};
        }
        const std::uint64_t content = item.hash;
        std::string why = read(item, true, [&](const std::uint8_t*, std::size_t size, bool) {
            progress.read(size);
            return std::string();
        });
        if (why.empty() && item.hash != content)
            why = "changed while it was being published; publish again once it is stable";
        return why;
    }

    // Whether the target, found at the listed size, decodes as the launcher
    // decodes it to the listed content. Anything in doubt leaves it unproven
    // and so compressed again.
    void prove(Item& item) {
        std::optional<platform::FileStamp> before = platform::stampOf(item.target);
        if (!before || before->size != static_cast<std::uint64_t>(item.previous->size))
            return;
        auto readStart = std::chrono::system_clock::now();
        platform::File in = platform::File::openRead(item.target);
        std::optional<FrameContent> content = in ? decodeFrame(in, decoder, input.get(), pieceSize) : std::nullopt;
        if (!content || content->error != base::DecompressError::None || content->size != item.source->size ||
            content->hash != item.previous->hash || content->blake2b != item.blake2b ||
            platform::stampOf(item.target) != before)
            return;
        item.proof = Proof{*before, item.previous->hash};
        item.proofSettled = settledAt(*before, readStart);
    }

    // One zstd frame declaring the content size, without a checksum, written
    // to the target's temporary; the content is hashed on the way.
    std::string compress(Item& item, int workers) {
        if (!context)
            return "out of memory";
        ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
        ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0);
        ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
        // Builds without zstd's threads refuse this; the file is then compressed by this thread alone.
        ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, workers);
        ZSTD_CCtx_setPledgedSrcSize(context, item.source->size);

        fs::path temporary;
        std::string why;
        const bool dry = chunks.dry();
        platform::File out = dry ? platform::File() : createTemporary(item.target, temporary, why);
        if (!out && !dry)
            return why;
        item.compressed = !dry;  // a temporary exists from here on
        item.wouldCompress = dry;
        item.temporary = temporary;

        // A list cut while the file was hashed stands, if the content is still that.
        const bool cut = item.chunked && !item.list;
        std::uint64_t written = 0;
        why = read(item, cut, [&](const std::uint8_t* data, std::size_t size, bool last) -> std::string {
            progress.read(size);
            ZSTD_inBuffer piece{data, size, 0};
            for (;;) {
                ZSTD_outBuffer produced{output.get(), outputSize, 0};
                ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
                std::size_t left = ZSTD_compressStream2(context, &produced, &piece, mode);
                if (ZSTD_isError(left))
                    return fmt::format("cannot be compressed: {}", ZSTD_getErrorName(left));
                if (!dry && !out.write(output.get(), produced.pos))
                    return fmt::format("{} cannot be written: {}", shown(temporary), out.error());
                written += produced.pos;
                progress.wrote(produced.pos);
                if (last ? left == 0 : piece.pos == piece.size)
                    return {};
            }
        });
        if (!why.empty())
            return why;
        if (item.chunked && item.listContent != item.hash)
            return "changed while it was being published; publish again once it is stable";
        if (!dry && !out.close(platform::Durability::Synced))
            return fmt::format("{} cannot be written: {}", shown(temporary), out.error());
        if (written > maxCompressedSize)
            return fmt::format("compresses to {} bytes, more than the manifest's \"size\" can hold ({})", written,
                               maxCompressedSize);
        item.size = written;
        return {};
    }

private:
    using PieceSink = std::function<std::string(const std::uint8_t* data, std::size_t size, bool last)>;

    // Reads the whole source file once, in pieces: hashes it, cuts it into
    // chunks when `cut` (its list then in item.list), and hands each piece
    // to `sink` when there is one.
    std::string read(Item& item, bool cut, const PieceSink& sink) {
        fs::file_time_type readStart = fs::file_time_type::clock::now();
        std::string why;
        platform::File in = platform::File::openRead(item.source->file, &why);
        if (!in)
            return "cannot be read: " + why;
        base::ContentHasher hasher;
        cryptoHasher.reset();
        treeHasher.reset();
        const bool tree = listsTree(item.source->size);
        if (cut)
            chunks.start(item.source->path, item.source->size);
        for (std::uint64_t remaining = item.source->size;;) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, pieceSize));
            std::optional<std::size_t> got = in.read(input.get(), want);
            if (!got)
                return "cannot be read: " + in.error();
            if (*got != want)
                return "changed while it was being published; publish again once it is stable";
            hasher.update(input.get(), want);
            cryptoHasher.update(input.get(), want);
            if (tree)
                treeHasher.update(input.get(), want);
            remaining -= want;
            if (cut && !(why = chunks.feed(input.get(), want)).empty())
                return why;
            if (sink && !(why = sink(input.get(), want, remaining == 0)).empty())
                return why;
            if (remaining == 0)
                break;
        }
        item.hash = hasher.digest();
        item.blake2b = cryptoHasher.digest();
        item.blake2bTree = tree ? std::optional(treeHasher.digest()) : std::nullopt;
        item.settled = settledAt(*item.source, readStart);
        if (cut) {
            if (item.list && !item.list->temporary.empty()) {
                std::error_code ignored;
                fs::remove(item.list->temporary, ignored);
            }
            item.list.emplace();
            if (!(why = chunks.finish(*item.list)).empty())
                return why;
            item.listContent = item.hash;
        }
        return unchangedSinceScan(*item.source);
    }

private:
    const int level;
    Progress& progress;
    ZSTD_CCtx* context;
    std::unique_ptr<std::uint8_t[]> input;
    std::size_t outputSize;
    std::unique_ptr<std::uint8_t[]> output;
    base::FrameDecoder decoder;
    base::CryptoHasher cryptoHasher;
    base::TreeHasher treeHasher{0};  // files are read side by side already
    ChunkWriter chunks;
};

// The previous manifest; nothing when there is none. A manifest.json that is
// not a game manifest is an error: OUT is then likely not the game folder.
std::optional<std::map<std::string, Listed>> readPrevious(const fs::path& out, std::string& error) {
    std::map<std::string, Listed> listed;
    fs::path file = out / "manifest.json";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec)))
        return listed;
    std::optional<base::ByteBuffer> body = readWhole(file, content::maxManifestBytes, error);
    if (!body)
        return std::nullopt;
    std::optional<content::GameManifest> entries = content::readGameManifest(*body);
    if (!entries) {
        error = fmt::format("{} is not a game manifest: is this the game folder? (move it away to publish here)",
                            shown(file));
        return std::nullopt;
    }
    for (const content::GameFileEntry& entry : *entries) {
        if (entry.path && entry.hash)
            listed.emplace(std::string(*entry.path), Listed{*entry.hash, entry.size});
    }
    return listed;
}

// What an earlier run remembered; empty when the cache is missing or unreadable.
std::unordered_map<std::string, Remembered> readCache(const fs::path& out) {
    std::unordered_map<std::string, Remembered> cache;
    std::string ignored;
    fs::path file = privateFile(out, cacheFileName);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec)))
        file = out / oldCacheFileName;  // an earlier publisher's, moved by this run
    std::optional<base::ByteBuffer> body = readWhole(file, content::maxManifestBytes * 2, ignored);
    std::optional<rapidjson::Document> document = body ? content::parseJson(*body) : std::nullopt;
    const rapidjson::Value* files =
        document && document->IsObject() ? content::jsonMember(*document, "files") : nullptr;
    if (!files || !files->IsArray())
        return cache;
    for (const rapidjson::Value& entry : files->GetArray()) {
        if (!entry.IsObject())
            continue;
        auto path = content::jsonString(entry, "path");
        if (!path)
            continue;
        Remembered remembered;
        auto size = content::jsonUint64(entry, "size");
        auto modified = content::jsonInt64(entry, "modified");
        auto hash = content::jsonUint64(entry, "hash");
        // Caches of earlier versions have no "blake2b": their files are read once.
        auto blake2b = content::jsonString(entry, "blake2b");
        std::optional<base::CryptoHash> blake2bBytes = blake2b ? base::fromHex<32>(*blake2b) : std::nullopt;
        // Nor "blake2bTree": their large files are read once too.
        auto tree = content::jsonString(entry, "blake2bTree");
        std::optional<base::CryptoHash> treeBytes = tree ? base::fromHex<32>(*tree) : std::nullopt;
        if (size && modified && hash && blake2bBytes && (treeBytes || !listsTree(*size)))
            remembered =
                Remembered{true, *size, *modified, *hash, *blake2bBytes, treeBytes, std::nullopt, std::nullopt};
        // Caches of earlier versions have no "kzp": their .kzp files are decoded once.
        if (const rapidjson::Value* kzp = content::jsonMember(entry, "kzp"); kzp && kzp->IsObject()) {
            const rapidjson::Value& proof = *kzp;
            auto content = content::jsonUint64(proof, "hash");
            auto kzpSize = content::jsonUint64(proof, "size");
            auto kzpModified = content::jsonInt64(proof, "modified");
            auto changed = content::jsonInt64(proof, "changed");
            auto volume = content::jsonUint64(proof, "volume");
            auto index = content::jsonUint64(proof, "index");
            if (content && kzpSize && kzpModified && changed && volume && index)
                remembered.kzp = Proof{{*kzpSize, *kzpModified, *changed, *volume, *index}, *content};
        }
        // Caches of earlier versions have no "kzl" either: their large files are cut once.
        if (const rapidjson::Value* kzl = content::jsonMember(entry, "kzl"); kzl && kzl->IsObject()) {
            auto listHash = content::jsonUint64(*kzl, "hash");
            auto listSize = content::jsonUint64(*kzl, "size");
            auto content = content::jsonUint64(*kzl, "content");
            if (listHash && listSize && content)
                remembered.list = RememberedList{{*listSize, *listHash, std::nullopt}, *content};
        }
        if (remembered.source || remembered.kzp || remembered.list)
            cache[std::string(*path)] = remembered;
    }
    return cache;
}

// The manifest (pretty, for people too) or the cache (compact, what was
// settled only): one "files" array either way.
enum class Document { Manifest, Cache };
using PrettyWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;
using CompactWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// "name": {"key": number, ...}
template <typename Writer>
void numbers(Writer& writer, const char* name, std::initializer_list<std::pair<const char*, std::uint64_t>> members) {
    writer.Key(name);
    writer.StartObject();
    for (const auto& [key, value] : members) {
        writer.Key(key);
        writer.Uint64(value);
    }
    writer.EndObject();
}

template <typename Writer>
void writeBlake2b(Writer& writer, const base::CryptoHash& hash, const char* name = "blake2b") {
    writer.Key(name);
    writer.String(base::toHex(hash).c_str());
}

template <typename Writer>
std::string filesDocument(const std::vector<Item>& items, Document kind, const std::vector<std::string>& keeps = {}) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    if (!keeps.empty()) {
        writer.Key("keep");
        writer.StartArray();
        for (const std::string& pattern : keeps)
            writer.String(pattern.c_str(), static_cast<rapidjson::SizeType>(pattern.size()));
        writer.EndArray();
    }
    writer.Key("files");
    writer.StartArray();
    for (const Item& item : items) {
        const Proof* proof = item.proof && item.proofSettled && !item.compressed ? &*item.proof : nullptr;
        if (kind == Document::Cache && !item.settled && !proof && !item.list)
            continue;
        writer.StartObject();
        writer.Key("path");
        writer.String(item.source->path.c_str(), static_cast<rapidjson::SizeType>(item.source->path.size()));
        if (kind == Document::Manifest) {
            writer.Key("hash");
            writer.Uint64(item.hash);
            writeBlake2b(writer, item.blake2b);
            writer.Key("size");
            writer.Uint64(item.size);
            if (item.list) {
                const content::ListedChunks& listed = item.list->listed;
                writer.Key("chunks");
                writer.StartObject();
                writer.Key("size");
                writer.Uint64(listed.size);
                writer.Key("hash");
                writer.Uint64(listed.hash);
                writeBlake2b(writer, listed.blake2b.value_or(base::CryptoHash{}));
                writer.EndObject();
            }
            if (item.blake2bTree)
                writeBlake2b(writer, *item.blake2bTree, "blake2bTree");
        }
        if (kind == Document::Cache && item.settled) {
            writer.Key("hash");
            writer.Uint64(item.hash);
            writeBlake2b(writer, item.blake2b);
            if (item.blake2bTree)
                writeBlake2b(writer, *item.blake2bTree, "blake2bTree");
            writer.Key("size");
            writer.Uint64(item.source->size);
            writer.Key("modified");
            writer.Int64(item.source->modified);
        }
        if (kind == Document::Cache && proof) {
            writer.Key("kzp");
            writer.StartObject();
            writer.Key("hash");
            writer.Uint64(proof->hash);
            writer.Key("size");
            writer.Uint64(proof->stamp.size);
            writer.Key("modified");
            writer.Int64(proof->stamp.modified);
            writer.Key("changed");
            writer.Int64(proof->stamp.changed);
            writer.Key("volume");
            writer.Uint64(proof->stamp.volume);
            writer.Key("index");
            writer.Uint64(proof->stamp.index);
            writer.EndObject();
        }
        // A list stands for the content it was cut from, whenever that was.
        if (kind == Document::Cache && item.list)
            numbers(
                writer, "kzl",
                {{"hash", item.list->listed.hash}, {"size", item.list->listed.size}, {"content", item.listContent}});
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// Whether target can become a file: no file where a folder is needed above
// it, no folder where it goes.
std::string placeProblem(const fs::path& out, const fs::path& target) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(target, ec)))
        return fmt::format("{} is a folder on the server, where this file would go", shown(target));
    for (fs::path folder = target.parent_path(); folder != out; folder = folder.parent_path()) {
        fs::file_status status = fs::symlink_status(folder, ec);
        if (fs::exists(status) && !fs::is_directory(status))
            return fmt::format("{} is a file on the server, where this file needs a folder", shown(folder));
        if (!folder.has_relative_path())
            break;
    }
    return {};
}

// The text of the manifest in force; empty when there is none.
std::string manifestThere(const fs::path& out) {
    const base::ByteBuffer bytes = platform::readFile(out / "manifest.json");
    return std::string(bytes.begin(), bytes.end());
}

// An unchanged release leaves the served files untouched, manifest included.
std::string replaceUnlessEqual(const fs::path& target, const std::string& text) {
    std::string ignored;
    std::optional<base::ByteBuffer> now = readWhole(target, text.size(), ignored);
    if (now && std::equal(now->begin(), now->end(), text.begin(), text.end()))
        return {};
    return replaceWhole(target, text);
}

void removeTemporaries(std::span<const Item> items) {
    for (const Item& item : items) {
        std::error_code ignored;
        if (item.compressed)
            fs::remove(item.temporary, ignored);
        if (item.list && !item.list->temporary.empty())
            fs::remove(item.list->temporary, ignored);
    }
}

// The --keep patterns a launcher would refuse, each with why.
std::vector<std::string> keepProblems(const std::vector<std::string>& keeps) {
    std::vector<std::string> problems;
    if (keeps.size() > content::maxKeepPatterns)
        problems.push_back(fmt::format("--keep: {} patterns, more than a launcher takes ({})", keeps.size(),
                                       content::maxKeepPatterns));
    for (const std::string& pattern : keeps) {
        if (std::string why = content::keepPatternProblem(pattern); !why.empty())
            problems.push_back(fmt::format("--keep {}: {}", shownText(pattern), why));
    }
    return problems;
}

// What the phases of one run share.
struct GameRun {
    GameRun(const GameOptions& given, Console& messages) : options(given), console(messages) {}

    const GameOptions& options;
    Console& console;
    fs::path out;
    platform::ExclusiveLock lock;  // OUT's, held to the run's end
    SourceScan scan;
    std::map<std::string, Listed> previous;  // what the manifest in force lists
    std::unordered_map<std::string, Remembered> cache;
    std::vector<Item> items;  // one per file of the scan, in its order
    std::uint64_t bytesToDo = 0;
    std::string manifest;          // the new one's text, once written
    std::string replacedManifest;  // the text of the one in force before, when there was one
};

// The new manifest's text, the same for a run and a dry run.
std::string newManifest(const GameRun& run) {
    return filesDocument<PrettyWriter>(run.items, Document::Manifest, run.options.keeps);
}

// The source and OUT checked, the source walked and OUT locked; what stops
// the publish, if anything.
std::vector<std::string> openRun(GameRun& run) {
    const GameOptions& options = run.options;
    std::error_code ec;
    if (!fs::is_directory(options.source, ec))
        return {fmt::format("{} is not a folder", shown(options.source))};
    fs::path source = fs::canonical(options.source, ec);
    run.out = fs::weakly_canonical(options.out, ec);
    const fs::path& out = run.out;
    if (ec)
        return {fmt::format("{} cannot be used: {}", shown(options.out), ec.message())};
    if (liesWithin(out, source) || liesWithin(source, out))
        return {fmt::format("the source {} and the output {} must not lie in one another", shown(source), shown(out))};

    // Everything that would stop the publish is found before anything is written.
    run.scan = scanSource(options.source, options.excludes);
    SourceScan& scan = run.scan;
    for (std::string& problem : keepProblems(options.keeps))
        scan.problems.push_back(std::move(problem));
    std::string error;
    if (!readPrevious(out, error))
        scan.problems.push_back(error);
    if (!scan.problems.empty()) {
        scan.problems.push_back(fmt::format("nothing was published: {} problem(s) above", scan.problems.size()));
        return scan.problems;
    }
    // A dry run takes no lock, which is a file: a run meanwhile may make
    // what it says out of date, never wrong for what it read.
    if (!options.dryRun) {
        fs::create_directories(out, ec);
        if (ec || !fs::is_directory(out, ec))
            return {fmt::format("{} cannot be made a folder: {}", shown(out), ec.message())};
        if (std::string why = lockOut(out, run.lock); !why.empty())
            return {why};
    }
    // Read again under the lock: a run that finished meanwhile may have replaced it.
    std::optional<std::map<std::string, Listed>> previous = readPrevious(out, error);
    if (!previous)
        return {error};
    run.previous = std::move(*previous);
    if (!options.rehash)
        run.cache = readCache(out);
    return {};
}

// Each file of the new release with what the cache and the manifest in force
// say of it, and whether it may need compressing; the files that cannot be
// placed, if any.
std::vector<std::string> planItems(GameRun& run) {
    const fs::path& out = run.out;
    std::vector<Item>& items = run.items;
    items.resize(run.scan.files.size());
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        item.source = &run.scan.files[i];
        item.target = dataPath(out, item.source->path);
        auto was = run.cache.find(item.source->path);
        const Remembered* remembered = was != run.cache.end() ? &was->second : nullptr;
        if (remembered && remembered->source && remembered->size == item.source->size &&
            remembered->modified == item.source->modified) {
            item.known = remembered->hash;
            item.blake2b = remembered->blake2b;
            item.blake2bTree = remembered->blake2bTree;
            item.settled = true;  // it was when remembered, and has not changed since
        }
        if (auto listed = run.previous.find(item.source->path); listed != run.previous.end()) {
            std::optional<platform::FileStamp> stamp = platform::stampOf(item.target);
            if (stamp && stamp->size == static_cast<std::uint64_t>(std::max(listed->second.size, 0)))
                item.previous = listed->second;
            if (item.previous && remembered && remembered->kzp && remembered->kzp->stamp == *stamp &&
                remembered->kzp->hash == listed->second.hash) {
                item.proof = remembered->kzp;
                item.proofSettled = true;
            }
        }
        if (!item.previous) {
            if (std::string place = placeProblem(out, item.target); !place.empty())
                problems.push_back(fmt::format("{}: {}", shownText(item.source->path), place));
        }
        item.chunked = item.source->size >= content::chunkedFrom;
        if (item.chunked && remembered && remembered->list) {
            const content::ListedChunks& listed = remembered->list->listed;
            std::optional<platform::FileStamp> kzl = platform::stampOf(chunkListFile(out, listed.hash));
            if (kzl && kzl->size == listed.size)
                item.rememberedList = remembered->list;
        }
        item.counted = !item.previous || !item.known || *item.known != item.previous->hash || !item.proof ||
                       (item.chunked && !item.rememberedList);
        run.bytesToDo += item.counted ? item.source->size : 0;
    }
    if (!problems.empty())
        problems.push_back(fmt::format("nothing was published: {} problem(s) above", problems.size()));
    return problems;
}

// Every item hashed, proven or compressed to its temporary, and its chunks
// and list written; what failed, and then no temporary is left.
std::vector<std::string> compressItems(GameRun& run, ChunkStore& store) {
    const GameOptions& options = run.options;
    std::vector<Item>& items = run.items;
    std::size_t leftovers = options.dryRun ? 0 : removeLeftovers(run.out);
    if (leftovers > 0)
        run.console.out << "removed " << leftovers << " temporary file(s) of an unfinished run\n";

    // Compression: the largest files one at a time with all threads, the rest
    // one file per thread, largest first.
    unsigned threads = options.threads > 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::size_t> large;
    std::vector<std::size_t> small;
    for (std::size_t i = 0; i < items.size(); ++i)
        (items[i].source->size >= options.multithreadFrom && threads > 1 ? large : small).push_back(i);
    auto bySize = [&](std::size_t a, std::size_t b) { return items[a].source->size > items[b].source->size; };
    std::sort(large.begin(), large.end(), bySize);
    std::sort(small.begin(), small.end(), bySize);

    Progress progress(run.console, items.size(), run.bytesToDo);
    std::vector<std::unique_ptr<Compressor>> compressors(threads);  // one per thread, made by it
    std::vector<std::string> errors;
    std::mutex errorsMutex;
    auto compress = [&](const std::vector<std::size_t>& order, unsigned width, int workers) {
        runParallel(order.size(), width, [&](std::size_t index, unsigned slot) {
            if (!compressors[slot])
                compressors[slot] = std::make_unique<Compressor>(options.level, progress, store);
            Item& item = items[order[index]];
            std::string why;
            if (item.previous && !item.known) {
                why = compressors[slot]->hash(item);
                item.known = item.hash;
            }
            bool unchanged = why.empty() && item.previous && *item.known == item.previous->hash;
            if (unchanged && !item.proof)
                compressors[slot]->prove(item);
            if (unchanged && item.proof) {
                item.hash = *item.known;
                item.size = static_cast<std::uint64_t>(item.previous->size);
                if (item.chunked)
                    why = compressors[slot]->list(item, run.out);
                else if (item.counted)
                    progress.skipped(item.source->size);
            } else if (why.empty()) {
                why = compressors[slot]->compress(item, workers);
            }
            progress.fileDone();
            if (why.empty())
                return true;
            std::lock_guard guard(errorsMutex);
            errors.push_back(fmt::format("{}: {}", shownText(item.source->path), why));
            return false;
        });
    };
    compress(large, 1, static_cast<int>(threads));
    if (errors.empty())
        compress(small, threads, 0);
    progress.stop();
    if (!errors.empty()) {
        store.removeTemporaries();
        removeTemporaries(items);
        errors.push_back("nothing was published: the previous release stays in force");
    }
    return errors;
}

// Rename phase: the only moment a player can meet a changed file under
// the previous manifest (see publish_game.h). New chunks and lists first:
// no name the previous manifest knows is theirs, and a list is never in
// place before its chunks. What failed, if anything.
std::vector<std::string> renameIntoPlace(GameRun& run, ChunkStore& store, GameReport& report) {
    const fs::path& out = run.out;
    run.replacedManifest = manifestThere(out);
    std::vector<Item>& items = run.items;
    report.chunks = store.written();
    report.chunkBytes = store.writtenBytes();
    std::vector<fs::path> newLists;
    for (const Item& item : items) {
        if (item.list && !item.list->temporary.empty())
            newLists.push_back(item.list->temporary);
    }
    std::string unsynced = store.sync();
    if (std::string why; unsynced.empty() && !platform::syncFiles(newLists, &why))
        unsynced = fmt::format("the new chunk lists cannot be flushed to the disk: {}", why);
    if (!unsynced.empty()) {
        store.removeTemporaries();
        removeTemporaries(items);
        return {unsynced, "nothing was published: the previous release stays in force"};
    }
    if (std::string why = store.place(); !why.empty()) {
        removeTemporaries(items);
        return {why, "nothing was published: the previous release stays in force"};
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        WrittenList* list = items[i].list ? &*items[i].list : nullptr;
        if (!list || list->temporary.empty())
            continue;
        fs::path target = chunkListFile(out, list->listed.hash);
        if (std::string why; !platform::renameReplacing(list->temporary, target, platform::Durability::Synced, &why)) {
            removeTemporaries(std::span(items).subspan(i));
            return {fmt::format("{} cannot be replaced: {}", shown(target), why),
                    "nothing was published: the previous release stays in force"};
        }
        list->temporary.clear();
        report.lists += 1;
    }
    if (report.lists > 0)
        platform::syncFolder(out / "chunks");
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        if (!item.compressed)
            continue;
        if (std::string why;
            !platform::renameReplacing(item.temporary, item.target, platform::Durability::Synced, &why)) {
            removeTemporaries(std::span(items).subspan(i));
            return {fmt::format("{} cannot be replaced: {}", shown(item.target), why),
                    "the previous manifest stays in force; files renamed so far fail their check until the "
                    "next publish"};
        }
        folders.insert(item.target.parent_path());
    }
    for (const fs::path& folder : folders)
        platform::syncFolder(folder);
    run.manifest = newManifest(run);
    if (std::string why = replaceUnlessEqual(out / "manifest.json", run.manifest); !why.empty())
        return {why,
                "the previous manifest stays in force; renamed files fail their check until the next "
                "publish"};
    return {};
}

// The new release in force: its figures, the cache for the next run, the
// pruning asked for and the summary.
void finishRun(GameRun& run, GameReport& report, std::chrono::steady_clock::time_point started) {
    const GameOptions& options = run.options;
    Console& console = run.console;
    const fs::path& out = run.out;
    const std::vector<Item>& items = run.items;
    report.ok = true;
    report.files = items.size();
    std::set<std::string> listedNow;
    std::set<fs::path> targets;
    std::vector<content::ListedChunks> lists;
    for (const Item& item : items) {
        listedNow.insert(item.source->path);
        targets.insert(item.target);
        if (item.list)
            lists.push_back(item.list->listed);
        if (item.list && item.list->fresh)
            report.uploadBytes += item.list->listed.size;
        (item.compressed ? report.compressed : report.reused) += 1;
        if (item.compressed) {
            report.bytesIn += item.source->size;
            report.bytesOut += item.size;
        }
    }
    for (const auto& [path, listed] : run.previous)
        report.removed += listedNow.count(path) == 0 ? 1 : 0;
    const bool manifestReplaced = run.replacedManifest != run.manifest;
    report.uploadBytes += report.bytesOut + report.chunkBytes + (manifestReplaced ? run.manifest.size() : 0);

    std::string cacheDocument = filesDocument<CompactWriter>(items, Document::Cache);
    std::error_code ec;
    if (std::string why = replaceUnlessEqual(privateFile(out, cacheFileName), cacheDocument); !why.empty())
        console.err << "warning: " << why << " (the next run reads every file again)\n";
    else
        fs::remove(out / oldCacheFileName, ec);  // served where it lay
    if (std::string why = recordRelease(out, run.replacedManifest, run.manifest); !why.empty())
        console.err << "warning: " << why << " (the cost report cannot count from this release)\n";
    std::string pruneWarning;
    if (options.prune) {
        report.pruned = pruneUnlisted(out, targets);
        ChunkPrune chunks = pruneChunks(out, lists);
        report.prunedChunks = chunks.removed;
        pruneWarning = chunks.error;
    }
    if (!pruneWarning.empty())
        console.err << "warning: " << pruneWarning << '\n' << std::flush;

    showCost(out, console);  // above the summary, which stays the last word
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    console.out << fmt::format("published {} files: {} reused, {} compressed ({} in, {} out), {} removed", report.files,
                               report.reused, report.compressed, byteText(report.bytesIn), byteText(report.bytesOut),
                               report.removed);
    if (!lists.empty())
        console.out << fmt::format(", {} in chunks: {} new chunk(s) ({})", lists.size(), report.chunks,
                                   byteText(report.chunkBytes));
    if (options.prune)
        console.out << fmt::format(", {} .kzp and {} chunk file(s) pruned", report.pruned, report.prunedChunks);
    console.out << fmt::format(", in {:.1f} s\n", seconds);
    if (!releaseNames(launcherBeside(out), content::ReleaseFile::GameManifest, run.manifest))
        console.out << "note: unsigned: run `publisher release` to sign this tree\n";
    console.out << std::flush;
}

// A dry run's account, in place of the rename phase: what a run would
// write, replace and remove, and the bytes an upload of it would move.
void reportDryRun(GameRun& run, const ChunkStore& store, GameReport& report) {
    Console& console = run.console;
    std::set<std::string> listedNow;
    std::size_t added = 0;
    std::size_t changed = 0;
    std::size_t rewritten = 0;
    std::uint64_t listBytes = 0;
    for (const Item& item : run.items) {
        listedNow.insert(item.source->path);
        if (item.list && item.list->fresh) {
            report.lists += 1;
            listBytes += item.list->listed.size;
        }
        if (!item.wouldCompress)
            continue;
        auto listed = run.previous.find(item.source->path);
        const char* what = "new";
        if (listed == run.previous.end())
            added += 1;
        else if (listed->second.hash != item.hash)
            changed += 1, what = "changed";
        else
            rewritten += 1, what = "same content, its .kzp there not proven";
        report.compressed += 1;
        report.bytesIn += item.source->size;
        report.bytesOut += item.size;
        console.out << fmt::format("would write {} ({}, {})\n", shownText("data/" + item.source->path + ".kzp"), what,
                                   byteText(item.size));
    }
    for (const auto& [path, listed] : run.previous) {
        if (listedNow.count(path) == 0) {
            report.removed += 1;
            console.out << fmt::format("would remove {} from the manifest{}\n", shownText(path),
                                       run.options.prune ? " and delete its .kzp" : "");
        }
    }
    const std::string manifest = newManifest(run);
    const bool manifestChanges = manifestThere(run.out) != manifest;
    report.ok = true;
    report.files = run.items.size();
    report.reused = report.files - report.compressed;
    report.chunks = store.written();
    report.chunkBytes = store.writtenBytes();
    report.uploadBytes = report.bytesOut + report.chunkBytes + listBytes + (manifestChanges ? manifest.size() : 0);
    console.out << fmt::format(
        "dry run, nothing written: a run would write {} .kzp file(s) ({} new, {} changed, {} rewritten; {}), {} new "
        "chunk(s) ({}) and {} chunk list(s) ({}), {} manifest.json and remove {} file(s) from it{}; to upload: {}\n",
        report.compressed, added, changed, rewritten, byteText(report.bytesOut), report.chunks,
        byteText(report.chunkBytes), report.lists, byteText(listBytes), manifestChanges ? "replace" : "leave as it is",
        report.removed, run.options.prune ? " (--prune: with the files and chunks no longer named)" : "",
        byteText(report.uploadBytes));
    console.out << std::flush;
}

}  // namespace

// The phases of a run, each given what the ones before it found.
GameReport publishGame(const GameOptions& options, Console& console) {
    GameReport report;
    auto fail = [&](const std::vector<std::string>& errors) {
        for (const std::string& error : errors)
            console.err << "error: " << error << '\n';
        console.err << std::flush;
        return report;
    };
    const auto started = std::chrono::steady_clock::now();

    GameRun run{options, console};
    std::vector<std::string> errors = openRun(run);
    if (errors.empty())
        errors = planItems(run);
    if (!errors.empty())
        return fail(errors);
    ChunkStore store(run.out, options.dryRun);
    errors = compressItems(run, store);
    if (errors.empty() && options.dryRun) {
        reportDryRun(run, store, report);
        return report;
    }
    if (errors.empty())
        errors = renameIntoPlace(run, store, report);
    if (!errors.empty())
        return fail(errors);
    finishRun(run, report, started);
    return report;
}

}  // namespace publisher
