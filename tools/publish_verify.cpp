// publisher verify: a published game folder read the way the launcher reads
// it, and with a root key the release that signs it.
#include "tools/publish_verify.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/decompress.h"
#include "base/hash.h"
#include "tools/publish_chunks.h"
#include "tools/publish_files.h"
#include "tools/publish_game.h"
#include "tools/publish_keys.h"
#include "tools/publish_parallel.h"
#include "tools/publish_release.h"
#include "content/manifest.h"
#include "content/release.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

// A file's chunks named one by one at most; more are counted.
constexpr std::size_t chunkProblemsShown = 10;

// Content hashed both ways, as the launcher checks a file it assembles.
struct BothHashes {
    // Both hashers must be fed the same bytes in list order, since each digest stands for the
    // whole content. One skipped or repeated chunk makes both digests meaningless.
    base::ContentHasher hash;
    base::CryptoHasher blake2b;
};

// What is wrong with one chunk of a list; empty when nothing. Its content
// goes to `content` when it is right.
std::string checkChunk(const fs::path& out, const content::ChunkList& list, std::size_t index, BothHashes& content) {
    // The chunk's file name comes from the hash in the list, so a chunk missing from the tree
    // shows up here as a read error. The checks after it run from cheapest to dearest, and the
    // first that fails is the only one told.
    fs::path file = chunkFile(out, list.hashes[index]);
    std::string error;
    // Read up to any chunk's bound, so that a file of another length is told as such.
    std::optional<base::ByteBuffer> kzc = readWhole(file, content::largestChunkFile(content::maxChunkSize), error);
    if (!kzc)
        return error;
    // The compressed length is compared before decompressing, so a cut or padded file is reported
    // by its length and not as a decompression error.
    if (kzc->size() != list.compressed[index])
        return fmt::format("{} is {} bytes, the list says {}", shown(file), kzc->size(), list.compressed[index]);
    base::Decompressed chunk = base::decompressBuffer(kzc->data(), kzc->size());
    if (!chunk)
        return fmt::format("{} does not decompress: {}", shown(file), describe(chunk.error));
    if (chunk.bytes.size() != list.size(index))
        return fmt::format("{} holds {} bytes, the list says {}", shown(file), chunk.bytes.size(), list.size(index));
    // The name holds the hash of the decompressed content, not of the .kzc bytes, so this can only
    // be checked after decompression.
    std::uint64_t hash = base::hashBuffer(chunk.bytes.data(), chunk.bytes.size());
    if (hash != list.hashes[index])
        return fmt::format("{} holds content of hash {}, its name says {}", shown(file), hash, list.hashes[index]);
    // Reached only when every check above passed. A bad chunk therefore adds nothing to the
    // hashers, and the caller must not compare the digests once any chunk has failed.
    content.hash.update(chunk.bytes.data(), chunk.bytes.size());
    content.blake2b.update(chunk.bytes.data(), chunk.bytes.size());
    return {};
}

// What is wrong with a file's chunk list and its chunks, which in order
// must make the listed content. Read a chunk at a time.
void checkChunks(const fs::path& out, const content::GameFileEntry& entry, std::optional<std::uint64_t> contentSize,
                 std::vector<std::string>& problems) {
    // Needs entry.chunks to be set, which checkFile tests, and entry.hash, which verifyTree
    // requires before it hands an entry on. Both are dereferenced here without a check.
    const fs::path file = chunkListFile(out, entry.chunks->hash);
    std::string error;
    std::optional<base::ByteBuffer> kzl = readWhole(file, content::maxChunkListBytes, error);
    if (!kzl)
        return problems.push_back(error);
    // Size, hash and blake2b are matched against the manifest before the list is parsed, each
    // mismatch ending the check: chunks named by a list other than the published one would only
    // give misleading messages.
    if (kzl->size() != entry.chunks->size)
        return problems.push_back(
            fmt::format("{} is {} bytes, the manifest says {}", shown(file), kzl->size(), entry.chunks->size));
    if (std::uint64_t hash = base::hashBuffer(kzl->data(), kzl->size()); hash != entry.chunks->hash)
        return problems.push_back(
            fmt::format("{} has the hash {}, the manifest says {}", shown(file), hash, entry.chunks->hash));
    // blake2b is optional in the manifest: it is computed either way, but compared only when the
    // entry gives one.
    if (base::CryptoHash hash = base::cryptoHashBuffer(kzl->data(), kzl->size());
        entry.chunks->blake2b && hash != *entry.chunks->blake2b)
        return problems.push_back(fmt::format("{} has the blake2b {}, the manifest says {}", shown(file),
                                              base::toHex(hash), base::toHex(*entry.chunks->blake2b)));
    content::ChunkListRead read = content::readChunkList(kzl->data(), kzl->size());
    if (read.error != content::ChunkListError::None)
        return problems.push_back(fmt::format("{} is no chunk list: {}", shown(file), content::describe(read.error)));
    const content::ChunkList& list = read.list;
    // contentSize is empty when the .kzp could not be decoded or was too large, and then there is
    // nothing to compare with. A mismatch does not return: the chunks are still checked against
    // their own list.
    if (contentSize && list.contentSize != *contentSize)
        problems.push_back(fmt::format("{} lists {} bytes of content, the .kzp holds {}", shown(file), list.contentSize,
                                       *contentSize));
    BothHashes content;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < list.count(); ++i) {
        std::string problem = checkChunk(out, list, i, content);
        // bad goes up for each failing chunk, but only the first ten get a line. With 13 bad
        // chunks of 40, ten are described and the line after the loop says "3 more of its 40
        // chunks have problems".
        if (!problem.empty() && ++bad <= chunkProblemsShown)
            problems.push_back(fmt::format("chunk {} of {}: {}", i + 1, list.count(), problem));
    }
    if (bad > chunkProblemsShown)
        problems.push_back(
            fmt::format("{} more of its {} chunks have problems", bad - chunkProblemsShown, list.count()));
    // The digests are compared only when bad is 0, as a skipped chunk would make them differ
    // anyway. This catches chunks that are each right by name and size but listed in the wrong
    // order or for another file. blake2b is looked at only when the first hash agrees, so at most
    // one line comes out.
    if (std::uint64_t hash = content.hash.digest(); bad == 0 && hash != *entry.hash)
        problems.push_back(fmt::format("its chunks make content of hash {}, the manifest says {}", hash, *entry.hash));
    else if (base::CryptoHash blake2b = content.blake2b.digest();
             bad == 0 && entry.blake2b && blake2b != *entry.blake2b)
        problems.push_back(fmt::format("its chunks make content of blake2b {}, the manifest says {}",
                                       base::toHex(blake2b), base::toHex(*entry.blake2b)));
}

// Per thread: what decodes a .kzp, file after file.
struct Reader {
    // 1 MiB, the size of the buffer handed to decodeFrame along with the open file. Each Reader
    // owns one, so memory for these buffers grows with the number of threads and not with the
    // number of files.
    static constexpr std::size_t pieceSize = 1u << 20;
    base::FrameDecoder decoder;
    std::unique_ptr<std::uint8_t[]> piece{new std::uint8_t[pieceSize]};
};

// What is wrong with a listed file's .kzp; empty when nothing. Its content's
// size goes to contentSize when it decodes.
std::string checkKzp(const fs::path& out, const content::GameFileEntry& entry, Reader& reader,
                     std::optional<std::uint64_t>& contentSize) {
    // entry.path and entry.hash must be set, and the path must have passed isSafeEntryPath,
    // because it is joined to the game folder here. verifyTree's first loop sees to all three.
    const fs::path file = dataPath(out, std::string(*entry.path));
    std::string error;
    std::uint64_t size = 0;
    platform::File in = openLimited(file, maxCompressedSize, size, error);
    if (!in)
        return error;
    // entry.size is signed, so a negative value is raised to 0 before the cast. Without that, -1
    // would turn into 18446744073709551615; with it, a negative size matches an empty file only,
    // and the message still prints the number as listed.
    if (size != static_cast<std::uint64_t>(std::max(entry.size, 0)))
        return fmt::format("the .kzp is {} bytes, the manifest says {}", size, entry.size);
    std::optional<FrameContent> content = decodeFrame(in, reader.decoder, reader.piece.get(), Reader::pieceSize);
    // Two kinds of failure are kept apart: no result at all means the file could not be read,
    // while a result with an error set means it was read but its data does not decompress.
    if (!content)
        return fmt::format("{} cannot be read: {}", shown(file), in.error());
    if (content->error != base::DecompressError::None)
        return fmt::format("the .kzp does not decompress: {}", describe(content->error));
    // The bound is exclusive: content of exactly maxContentSize bytes is refused too. Returning
    // before contentSize is set also leaves out the size comparison in checkChunks.
    if (content->size >= base::maxContentSize)
        return fmt::format("the .kzp holds {} bytes: the launcher installs files below {} bytes only", content->size,
                           base::maxContentSize);
    // Set before the hashes are compared, so that checkChunks can still hold the list's size
    // against the real one when the content itself is wrong.
    contentSize = content->size;
    if (content->hash != *entry.hash)
        return fmt::format("the content's hash is {}, the manifest says {}", content->hash, *entry.hash);
    if (entry.blake2b && content->blake2b != *entry.blake2b)
        return fmt::format("the content's blake2b is {}, the manifest says {}", base::toHex(content->blake2b),
                           base::toHex(*entry.blake2b));
    if (entry.blake2bTree && content->blake2bTree != *entry.blake2bTree)
        return fmt::format("the content's blake2bTree is {}, the manifest says {}", base::toHex(content->blake2bTree),
                           base::toHex(*entry.blake2bTree));
    return {};
}

// Whether a launcher that checks signatures can bind the entry: it refuses
// what has no cryptographic hash.
bool bound(const content::GameFileEntry& entry) {
    // An entry without chunks needs only its own blake2b; one with chunks needs a second for the
    // chunk list. A blake2b on the file but none on its list counts as unbound.
    return entry.blake2b && (!entry.chunks || entry.chunks->blake2b);
}

// What is wrong with one listed file, a line each; none when nothing.
std::vector<std::string> checkFile(const fs::path& out, const content::GameFileEntry& entry, Reader& reader,
                                   bool signing) {
    std::vector<std::string> problems;
    // Told per file only when a root key was given. Without one, verifyTree prints a single count
    // at the end and the result is not affected.
    if (signing && !bound(entry))
        problems.push_back("no \"blake2b\" for it or its chunks: a launcher built with root keys refuses it");
    std::optional<std::uint64_t> contentSize;
    // The .kzp goes first because it yields the contentSize that checkChunks uses. Its failure
    // does not skip the chunks, so one file can return lines about both.
    if (std::string problem = checkKzp(out, entry, reader, contentSize); !problem.empty())
        problems.push_back(problem);
    if (entry.chunks)
        checkChunks(out, entry, contentSize, problems);
    return problems;
}

// What a launcher trusting `root` would refuse of the launcher folder's
// release document and the files it names, a line each; the release when it
// is trusted.
std::vector<std::string> releaseProblems(const fs::path& launcher, const fs::path& out,
                                         const content::TrustedRoot& root,
                                         std::optional<content::ReleaseText>& trusted) {
    const fs::path file = launcher / content::releaseDocumentName;
    std::string error;
    std::optional<base::ByteBuffer> body = readWhole(file, content::maxReleaseDocumentBytes, error);
    if (!body)
        return {error};
    // A default ReleaseState is passed, so nothing from an earlier release is carried into the
    // check. The clock does count: a tree that verified before can fail later as expired, with no
    // file changed.
    content::ReleaseCheck check = checkRelease(*body, root, content::ReleaseState{}, secondsNow());
    if (check.verdict != content::ReleaseVerdict::Trusted) {
        const bool rootUnreached = check.verdict == content::ReleaseVerdict::NewKeys ||
                                   check.verdict == content::ReleaseVerdict::UnreachedRoot;
        const char* hint = check.verdict == content::ReleaseVerdict::Expired ? "; run `publisher release` again"
                           : rootUnreached                                   ? "; is --root-version the launcher's?"
                                                                             : "";
        // A refused document ends the check with this one line: the file names and hashes it holds
        // are not used, and trusted stays empty.
        return {fmt::format("{}: a launcher refuses it: {}{}", shown(file), check.why, hint)};
    }
    std::vector<std::string> problems;
    // releaseFiles must give the paths in the order of check.release.files and of the ReleaseFile
    // enum, since one index i is used for all three.
    const std::array<fs::path, content::releaseFileCount> files = releaseFiles(launcher, out);
    for (std::size_t i = 0; i < content::releaseFileCount; ++i) {
        const std::optional<content::SignedFile>& named = check.release.files[i];
        std::error_code ec;
        if (!named) {
            // An unnamed file that does not exist is fine; only one that is present is a problem.
            // symlink_status does not follow links, so a dangling link counts as present.
            if (fs::exists(fs::symlink_status(files[i], ec)))
                problems.push_back(
                    fmt::format("{} is not named by the release: launchers leave it unread until "
                                "`publisher release` runs again",
                                shown(files[i])));
            continue;
        }
        std::optional<base::ByteBuffer> bytes = readWhole(files[i], content::maxManifestBytes, error);
        if (!bytes) {
            problems.push_back(error);
            continue;
        }
        base::CryptoHash hash = base::cryptoHashBuffer(bytes->data(), bytes->size());
        if (bytes->size() != named->size || hash != named->hash)
            problems.push_back(
                fmt::format("{} is {} bytes of blake2b {}, the release names {} bytes of {}: run "
                            "`publisher release` after its last change",
                            shown(files[i]), bytes->size(), base::toHex(hash), named->size, base::toHex(named->hash)));
        std::optional<content::LauncherManifest> manifest =
            i == static_cast<std::size_t>(content::ReleaseFile::LauncherManifest)
                ? content::readLauncherManifest(*bytes)
                : std::nullopt;
        if (manifest && !manifest->blake2b)
            problems.push_back(
                fmt::format("{} has no \"blake2b\": a launcher built with root keys refuses the "
                            "executable it names",
                            shown(files[i])));
    }
    // Moved out last, because the loop above reads check.release.files through references. It is
    // handed over even when problems were found, so the caller has to look at the returned lines
    // as well.
    trusted = std::move(check.release);
    return problems;
}

}  // namespace

// Runs in three steps: sort out the manifest's entries on this thread, check the remaining files
// in parallel, then print everything and check the release. An unreadable root key or game
// manifest stops it at once; later problems are collected, so one run shows them all. Returns true
// only when no entry and no part of the release has a problem.
bool verifyTree(const VerifyOptions& options, Console& console) {
    const fs::path& out = options.out;
    std::string error;
    // Whether root is set decides the mode: with it, entries without blake2b become errors and the
    // release document is checked; without it, neither happens.
    std::optional<content::TrustedRoot> root;
    if (options.rootKey) {
        std::optional<base::PublicKey> key = readPublicKey(*options.rootKey, error);
        if (!key) {
            console.err << "error: " << error << '\n' << std::flush;
            return false;
        }
        root = content::TrustedRoot{options.rootVersion, {*key}};
    }
    fs::path manifest = out / "manifest.json";
    std::optional<base::ByteBuffer> body = readWhole(manifest, content::maxManifestBytes, error);
    std::optional<content::GameManifest> entries = body ? content::readGameManifest(*body) : std::nullopt;
    // When the body could not be read, error already holds the reason from readWhole; this sets it
    // only for a body that was read but does not parse.
    if (body && !entries)
        error = fmt::format("{} is not a game manifest (an object with a \"files\" array)", shown(manifest));
    if (!entries) {
        console.err << "error: " << error << '\n' << std::flush;
        return false;
    }

    // Entries the launcher would skip or install twice are problems of the
    // manifest itself; the rest are checked file by file.
    std::vector<std::vector<std::string>> problems(entries->size());
    // Indexes into entries of those that passed the loop below. The workers go through this list
    // alone, which is what lets checkFile dereference path and hash.
    std::vector<std::size_t> files;
    // Names are compared by their listedForm, not by raw text. An entry is added only after its
    // path and hash passed, so one without a hash does not make a later good entry of the same
    // name a duplicate.
    std::set<std::wstring> seen;
    std::size_t unbound = 0;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const content::GameFileEntry entry = (*entries)[i];
        std::vector<std::string>& problem = problems[i];
        // Counted before the other tests, so entries with a faulty path or hash are included, in
        // line with the total of all entries in the closing note.
        unbound += bound(entry) ? 0 : 1;
        if (!entry.path)
            problem = {fmt::format("entry {}: no \"path\" string", i + 1)};
        else if (!content::isSafeEntryPath(base::toWide(*entry.path)))
            problem = {"a path the launcher refuses"};
        else if (!entry.hash)
            problem = {"no \"hash\" integer"};
        else if (!seen.insert(content::listedForm(base::toWide(*entry.path))).second)
            problem = {"listed twice (the launcher takes the first entry of a name)"};
        else
            files.push_back(i);
    }
    // hardware_concurrency may return 0 when the number is not known; at least one thread is
    // needed, and readers is sized by this value.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<Reader>> readers(threads);  // one per thread, made by it
    runParallel(files.size(), threads, [&](std::size_t index, unsigned slot) {
        // Made on a slot's first file, so slots that get no work allocate no buffer. The access
        // has no lock and relies on no two running calls sharing a slot.
        if (!readers[slot])
            readers[slot] = std::make_unique<Reader>();
        // No lock is needed: problems already has its full size and the indexes in files are
        // distinct, so each call writes an element of its own. Growing the vector while the
        // workers run would break this.
        problems[files[index]] = checkFile(out, (*entries)[files[index]], *readers[slot], root.has_value());
        // True even for a file with problems: the outcome lies in problems, which is read after
        // the run.
        return true;
    });

    // Printing waits until the workers are done, so the lines come out in manifest order whichever
    // file finished first.
    std::size_t bad = 0;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (problems[i].empty())
            continue;
        // Counts files, not lines: a file with a wrong .kzp hash and two bad chunks prints three
        // lines and adds one.
        ++bad;
        const content::GameFileEntry entry = (*entries)[i];
        for (const std::string& problem : problems[i]) {
            if (entry.path)
                console.err << "error: " << shownText(*entry.path) << ": " << problem << '\n';
            else
                console.err << "error: " << problem << '\n';
        }
    }
    std::optional<content::ReleaseText> release;
    std::vector<std::string> releaseErrors;
    if (root) {
        // The launcher folder given in the options wins; an empty one falls back to
        // launcherBeside(out).
        fs::path launcher = !options.launcher.empty() ? options.launcher : launcherBeside(out);
        releaseErrors = releaseProblems(launcher, out, *root, release);
        for (const std::string& problem : releaseErrors)
            console.err << "error: " << problem << '\n';
    }
    console.err << std::flush;
    if (bad > 0)
        console.err << fmt::format("error: {} of {} listed files have problems\n", bad, entries->size()) << std::flush;
    // A note on standard output that leaves the result alone. With a root key it would repeat what
    // checkFile has already reported as errors.
    if (!root && unbound > 0)
        console.out << fmt::format(
            "note: {} of {} listed files have no \"blake2b\": a launcher built with root keys "
            "refuses them; publish with this version's `publisher game`\n",
            unbound, entries->size());
    // Release problems are not part of bad, so both have to be tested: a tree whose files are all
    // right still fails when its release does not match.
    if (bad > 0 || !releaseErrors.empty())
        return false;
    console.out << fmt::format("verified {} files: every one is as listed\n", entries->size());
    // release is set only when a root key was given and the document was trusted. Any mismatch has
    // returned above, so the manifests are known to be the ones it names.
    if (release)
        console.out << fmt::format("verified the release: release {} names the manifests as they are, until {}\n",
                                   release->version, dateText(release->expires));
    console.out << std::flush;
    return true;
}

}  // namespace publisher
