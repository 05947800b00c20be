// publisher upload: a published tree to an rclone remote, in the safe order.
#include "tools/publish_upload.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "content/chunk_list.h"
#include "content/json.h"
#include "content/manifest.h"
#include "content/release.h"
#include "platform/file.h"
#include "platform/process.h"
#include "tools/publish_files.h"
#include "tools/publish_progress.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

// The order of the upload, and what each stage holds (publish_upload.h).
enum class Stage { Chunks, Lists, Content, News, Manifests, Release };
constexpr std::array stages{Stage::Chunks, Stage::Lists, Stage::Content, Stage::News, Stage::Manifests, Stage::Release};
constexpr std::size_t stageCount = stages.size();

const char* stageName(Stage stage) {
    switch (stage) {
    case Stage::Chunks: return "chunks";
    case Stage::Lists: return "chunk lists";
    case Stage::Content: return "content";
    case Stage::News: return "news";
    case Stage::Manifests: return "manifests";
    case Stage::Release: return "release";
    }
    return "";
}

// Names that always hold the same bytes: copied straight to their place.
// Every other stage's files keep their names across releases and pass
// through the staging folder.
bool contentAddressed(Stage stage) {
    return stage == Stage::Chunks || stage == Stage::Lists;
}

// Where the files that replace others wait on the remote, below REMOTE: a
// name beginning with a dot, which the shipped rules do not serve, and one a
// run clears first, of whatever a killed run left there.
constexpr char stagingFolder[] = ".publisher-upload";

// What rclone's output may be at most: a manifest, a list, a listing of
// millions of names.
constexpr std::size_t listingLimit = std::size_t{1} << 30;

// rclone's exit status when the path named is not there (its "directory not
// found" and "file not found").
bool notThere(int exitCode) {
    return exitCode == 3 || exitCode == 4;
}

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::uint64_t> hexName(std::string_view name, std::string_view suffix) {
    if (name.size() != 16 + suffix.size() || !name.ends_with(suffix) || !isLowerHex(name.substr(0, 16)))
        return std::nullopt;
    return std::stoull(std::string(name.substr(0, 16)), nullptr, 16);
}

// The stage of a file below KZPNEW, by the names the publisher gives.
Stage stageOf(std::string_view path) {
    if (path == std::string("launcher/") + content::releaseDocumentName)
        return Stage::Release;
    if (path == "launcher/manifest.json" || path == "game/manifest.json")
        return Stage::Manifests;
    if (path == "launcher/data.json")
        return Stage::News;
    if (path.starts_with("game/")) {
        std::string_view below = path.substr(5);
        if (std::optional<std::uint64_t> hash = hexName(below.substr(below.rfind('/') + 1), ".kzl");
            hash && below == content::chunkListPath(*hash))
            return Stage::Lists;
        if (std::optional<std::uint64_t> hash = hexName(below.substr(below.rfind('/') + 1), ".kzc");
            hash && below == content::chunkPath(*hash))
            return Stage::Chunks;
    }
    return Stage::Content;
}

std::string joined(std::string_view remote, std::string_view below) {
    std::string at(remote);
    if (!at.empty() && at.back() != ':' && at.back() != '/')
        at += '/';
    return at + std::string(below);
}

struct LocalFile {
    std::string path;  // below KZPNEW, with '/'
    std::uint64_t size = 0;
};

// What a run of rclone reported, from its log.
struct Reported {
    int exitCode = -1;
    std::string output;
    std::vector<std::string> objects;  // copied, moved, deleted, or would be under --dry-run
    std::string error;                 // the line to show when it failed
};

class Rclone {
public:
    Rclone(const UploadOptions& options_, fs::path work_) : options(options_), work(std::move(work_)) {}

    // rclone with these arguments; `files` (below the source) given as
    // --files-from-raw when there are any.
    Reported run(std::vector<std::string> arguments, const std::vector<std::string>* files = nullptr,
                 std::size_t outputLimit = 0) {
        const fs::path log = work / "rclone.log";
        const fs::path list = work / "files.txt";
        std::error_code ec;
        fs::remove(log, ec);
        if (files) {
            std::ofstream out(list, std::ios::binary | std::ios::trunc);
            for (const std::string& file : *files)
                out << file << '\n';
            out.close();
            arguments.push_back("--files-from-raw");
            arguments.push_back(base::toUtf8(base::wideFromPath(list)));
        }
        for (const char* flag : {"--use-json-log", "--log-level=INFO", "--stats=0", "--ask-password=false"})
            arguments.push_back(flag);
        arguments.push_back("--log-file");
        arguments.push_back(base::toUtf8(base::wideFromPath(log)));
        platform::ProcessRun ran = platform::runProcess(options.rclone, arguments, outputLimit);
        Reported reported;
        if (!ran.started) {
            reported.error = fmt::format("rclone could not be started ({}): {}", shown(options.rclone),
                                         base::printable(platform::systemErrorText(ran.error)));
            return reported;
        }
        reported.exitCode = ran.exitCode;
        reported.output = std::move(ran.output);
        readLog(log, reported);
        if (ran.truncated && reported.exitCode == 0) {
            reported.exitCode = -1;
            reported.error = "rclone's output was longer than expected";
        }
        if (reported.exitCode != 0 && reported.error.empty())
            reported.error = fmt::format("rclone ended with status {}", reported.exitCode);
        return reported;
    }

private:
    void readLog(const fs::path& log, Reported& reported) const {
        std::ifstream in(log, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            base::ByteBuffer body(line.begin(), line.end());
            std::optional<rapidjson::Document> entry = content::parseJson(body);
            if (!entry || !entry->IsObject())
                continue;
            std::string_view level = content::jsonString(*entry, "level").value_or("");
            std::string_view message = content::jsonString(*entry, "msg").value_or("");
            std::optional<std::string_view> object = content::jsonString(*entry, "object");
            bool moved = message.starts_with("Copied") || message.starts_with("Moved") || message == "Deleted" ||
                         message.starts_with("Skipped copy as --dry-run") ||
                         message.starts_with("Skipped delete as --dry-run");
            if (moved && object)
                reported.objects.emplace_back(*object);
            if ((level == "error" || level == "critical" || level == "fatal") && reported.error.empty())
                reported.error = fmt::format("rclone: {}{}", object ? std::string(*object) + ": " : std::string(),
                                             hidden(std::string(message)));
        }
    }

    // rclone's own words, without the remote's inline parameters.
    std::string hidden(std::string text) const {
        const std::string shownAs = shownRemote(options.remote);
        for (std::size_t at = 0; !options.remote.empty() && (at = text.find(options.remote, at)) != std::string::npos;
             at += shownAs.size())
            text.replace(at, options.remote.size(), shownAs);
        return base::printable(text);
    }

    const UploadOptions& options;
    const fs::path work;
};

// rclone's lists and log, in a private folder of the tree that the lock held
// makes ours: what a killed run left there goes at the next start.
constexpr char workFolderName[] = "upload";

class WorkFolder {
public:
    explicit WorkFolder(fs::path folder) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (fs::create_directories(folder, ec))
            path = std::move(folder);
    }
    ~WorkFolder() {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    fs::path path;
};

std::string utf8Of(const fs::path& path) {
    std::string text = base::toUtf8(base::wideFromPath(path));
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Every file below KZPNEW/launcher and KZPNEW/game that is served, by stage;
// false, and the error line, when one cannot go.
bool collect(const fs::path& tree, std::array<std::vector<LocalFile>, stageCount>& byStage, std::size_t& left,
             std::string& error) {
    for (const char* folder : {"launcher", "game"}) {
        if (!platform::isRealFolder(tree / folder))
            continue;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(tree / folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string relative = utf8Of(it->path().lexically_relative(tree));
            if (isPrivateUploadPath(relative)) {
                if (it->is_directory(ec) && !it->is_symlink(ec))
                    it.disable_recursion_pending();
                ++left;
                continue;
            }
            if (it->is_symlink(ec)) {
                ++left;
                continue;
            }
            if (!it->is_regular_file(ec))
                continue;
            if (relative.find_first_of("\r\n") != std::string::npos) {
                error = fmt::format("{} has a line break in its name, which no launcher asks for: rename it",
                                    shown(it->path()));
                return false;
            }
            if (it->path().extension() == ".key") {
                error = fmt::format(
                    "{} looks like a secret key: keys never lie in a tree that is served; move it "
                    "out (and if it was uploaded, make a new key in its place)",
                    shown(it->path()));
                return false;
            }
            byStage[static_cast<std::size_t>(stageOf(relative))].push_back({relative, it->file_size(ec)});
        }
        if (ec) {
            error = fmt::format("{} could not be read: {}", shown(tree / folder), base::printable(ec.message()));
            return false;
        }
    }
    return true;
}

// The names a game manifest and its lists make the remote serve below the
// game folder: .kzp paths, list and chunk hashes.
struct Names {
    std::set<std::string> kzp;
    std::set<std::uint64_t> lists;
    std::set<std::uint64_t> chunks;
    bool chunksKnown = true;  // every list could be read
};

// A list's bytes: from KZPNEW/game when there (its name holds one content),
// else from the remote.
std::optional<base::ByteBuffer> listBytes(const fs::path& game, Rclone& rclone, const std::string& remoteGame,
                                          std::uint64_t hash) {
    std::string error;
    fs::path local = game / base::nativePath(base::toWide(content::chunkListPath(hash)));
    if (std::optional<base::ByteBuffer> bytes = readWhole(local, content::maxChunkListBytes, error))
        return bytes;
    Reported cat =
        rclone.run({"cat", joined(remoteGame, content::chunkListPath(hash))}, nullptr, content::maxChunkListBytes);
    if (cat.exitCode != 0)
        return std::nullopt;
    return base::ByteBuffer(cat.output.begin(), cat.output.end());
}

Names namesOf(const content::GameManifest& manifest, const fs::path& game, Rclone& rclone,
              const std::string& remoteGame) {
    Names names;
    for (content::GameFileEntry entry : manifest) {
        if (entry.path) {
            std::string path(*entry.path);
            std::replace(path.begin(), path.end(), '\\', '/');
            names.kzp.insert("data/" + path + ".kzp");
        }
        if (!entry.chunks || !names.lists.insert(entry.chunks->hash).second)
            continue;
        std::optional<base::ByteBuffer> bytes = listBytes(game, rclone, remoteGame, entry.chunks->hash);
        content::ChunkListRead read =
            bytes ? content::readChunkList(bytes->data(), bytes->size()) : content::ChunkListRead{};
        if (!bytes || read.error != content::ChunkListError::None)
            names.chunksKnown = false;
        names.chunks.insert(read.list.hashes.begin(), read.list.hashes.end());
    }
    return names;
}

// What the tree's game manifest names, its lists read from the tree; none
// when the tree has no manifest that reads.
std::optional<Names> treeNames(const fs::path& tree, Rclone& rclone, const std::string& remote) {
    std::string ignored;
    std::optional<base::ByteBuffer> body =
        readWhole(tree / "game" / "manifest.json", content::maxManifestBytes, ignored);
    std::optional<content::GameManifest> manifest = body ? content::readGameManifest(*body) : std::nullopt;
    if (!manifest)
        return std::nullopt;
    return namesOf(*manifest, tree / "game", rclone, joined(remote, "game"));
}

// Whether a game file of the publisher's forms is one the release does not
// name: an older release's, which the tree keeps until a --prune there.
bool unnamed(const LocalFile& file, const Names& names) {
    if (!file.path.starts_with("game/"))
        return false;
    std::string_view below = std::string_view(file.path).substr(5);
    std::string_view name = below.substr(below.rfind('/') + 1);
    if (below.starts_with("data/") && below.ends_with(".kzp"))
        return names.kzp.count(std::string(below)) == 0;
    if (!names.chunksKnown)
        return false;
    if (std::optional<std::uint64_t> list = hexName(name, ".kzl"); list && below == content::chunkListPath(*list))
        return names.lists.count(*list) == 0;
    if (std::optional<std::uint64_t> chunk = hexName(name, ".kzc"); chunk && below == content::chunkPath(*chunk))
        return names.chunks.count(*chunk) == 0;
    return false;
}

std::uint64_t bytesOf(const std::vector<std::string>& objects, const std::map<std::string, std::uint64_t>& sizes) {
    std::uint64_t total = 0;
    for (const std::string& object : objects)
        if (auto found = sizes.find(object); found != sizes.end())
            total += found->second;
    return total;
}

// What --prune would delete below the remote's game folder: what neither
// release names, of the publisher's own forms. Read before anything moves.
struct PrunePlan {
    std::vector<std::string> doomed;  // below the game folder
    std::string warning;
};

PrunePlan planPrune(const fs::path& tree, Rclone& rclone, const std::string& remote) {
    PrunePlan plan;
    const std::string remoteGame = joined(remote, "game");
    const fs::path game = tree / "game";
    Reported listing = rclone.run({"lsf", "-R", "--files-only", remoteGame}, nullptr, listingLimit);
    if (notThere(listing.exitCode))
        return plan;  // nothing there to prune
    if (listing.exitCode != 0) {
        plan.warning = listing.error + "; the remote's files could not be listed, so nothing is pruned";
        return plan;
    }
    std::optional<Names> kept = treeNames(tree, rclone, remote);
    if (!kept) {
        plan.warning = "the tree has no game manifest that reads, so nothing is pruned";
        return plan;
    }
    Reported theirs = rclone.run({"cat", joined(remoteGame, "manifest.json")}, nullptr, content::maxManifestBytes);
    std::optional<content::GameManifest> previous;
    if (theirs.exitCode == 0) {
        base::ByteBuffer body(theirs.output.begin(), theirs.output.end());
        previous = content::readGameManifest(body);
        if (!previous) {
            plan.warning = "the remote's game manifest does not read, so nothing is pruned";
            return plan;
        }
        // A signed remote whose release names another game manifest is an
        // upload that did not finish: what players run is not what is there.
        Reported release = rclone.run({"cat", joined(joined(remote, "launcher"), content::releaseDocumentName)},
                                      nullptr, content::maxReleaseDocumentBytes);
        if (release.exitCode == 0) {
            base::ByteBuffer releaseBody(release.output.begin(), release.output.end());
            std::optional<content::ReleaseDocument> document = content::parseReleaseDocument(releaseBody);
            std::optional<content::ReleaseText> text =
                document ? content::readReleaseText(document->release.text) : std::nullopt;
            const std::optional<content::SignedFile>* named =
                text ? &text->file(content::ReleaseFile::GameManifest) : nullptr;
            if (!named || !*named || (*named)->size != body.size() ||
                (*named)->hash != base::cryptoHashBuffer(body.data(), body.size())) {
                plan.warning =
                    "the remote's release does not name its game manifest (an upload that did not "
                    "finish?), so nothing is pruned; prune with the next upload";
                return plan;
            }
        }
    } else if (!notThere(theirs.exitCode)) {
        plan.warning = theirs.error + "; the remote's game manifest could not be read, so nothing is pruned";
        return plan;
    }
    Names before = previous ? namesOf(*previous, game, rclone, remoteGame) : Names{};
    bool chunksKnown = kept->chunksKnown && before.chunksKnown;
    if (!chunksKnown)
        plan.warning = "a chunk list either release names could not be read, so no chunk or list is pruned";
    std::size_t start = 0;
    const std::string& names = listing.output;
    while (start < names.size()) {
        std::size_t end = names.find('\n', start);
        if (end == std::string::npos)
            end = names.size();
        std::string path = names.substr(start, end - start);
        start = end + 1;
        std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
        if (path.starts_with("data/") && path.ends_with(".kzp")) {
            if (kept->kzp.count(path) == 0 && before.kzp.count(path) == 0)
                plan.doomed.push_back(path);
        } else if (std::optional<std::uint64_t> list = hexName(name, ".kzl");
                   list && path == content::chunkListPath(*list)) {
            if (chunksKnown && kept->lists.count(*list) == 0 && before.lists.count(*list) == 0)
                plan.doomed.push_back(path);
        } else if (std::optional<std::uint64_t> chunk = hexName(name, ".kzc");
                   chunk && path == content::chunkPath(*chunk)) {
            if (chunksKnown && kept->chunks.count(*chunk) == 0 && before.chunks.count(*chunk) == 0)
                plan.doomed.push_back(path);
        }
    }
    return plan;
}

bool failed(Console& console, const std::string& line) {
    console.err << "error: " << line << '\n' << std::flush;
    return false;
}

}  // namespace

std::string shownRemote(std::string_view remote) {
    std::size_t comma = remote.find(',');
    if (comma == std::string_view::npos)
        return std::string(remote);
    // The path follows the last ':'; a parameter's value may hold one too,
    // so whatever lies between the first ',' and the path goes.
    std::size_t colon = remote.rfind(':');
    if (colon == std::string_view::npos || colon < comma)
        return std::string(remote.substr(0, comma)) + ",...";
    return std::string(remote.substr(0, comma)) + ",..." + std::string(remote.substr(colon));
}

bool isPrivateUploadPath(std::string_view relative) {
    // What the shipped rules answer 404 for: temporaries, and every name
    // beginning with a dot unless the path is a game file's .kzp; the
    // publisher's own folders whatever lies in them.
    if (relative.ends_with(platform::temporarySuffix) || relative.ends_with(".publisher-tmp"))
        return true;
    std::size_t start = 0;
    bool dotted = false;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        std::string_view part = relative.substr(start, end - start);
        if (part == privateFolderName || part == stagingFolder)
            return true;
        dotted = dotted || part.starts_with('.');
        start = end + 1;
    }
    return dotted && !relative.ends_with(".kzp");
}

bool publishUpload(const UploadOptions& options, Console& console) {
    const fs::path tree = options.tree;
    std::array<platform::ExclusiveLock, 2> locks;
    fs::path locked;
    for (std::size_t i = 0; i < 2; ++i) {
        fs::path folder = tree / (i == 0 ? "launcher" : "game");
        if (!platform::isRealFolder(folder))
            continue;
        locked = folder;
        // No publisher writes the tree while it goes out.
        if (std::string why = lockOut(folder, locks[i]); !why.empty())
            return failed(console, why);
    }
    if (locked.empty())
        return failed(console, fmt::format("{} holds neither a launcher nor a game folder: give the folder that "
                                           "holds launcher/ and game/ (as for publisher release)",
                                           shown(tree)));
    std::array<std::vector<LocalFile>, stageCount> byStage;
    std::size_t left = 0;
    std::string error;
    if (!collect(tree, byStage, left, error))
        return failed(console, error);
    WorkFolder work(privateFile(locked, workFolderName));
    if (work.path.empty())
        return failed(console, fmt::format("{} could not be made, for rclone's lists",
                                           shown(privateFile(locked, workFolderName))));
    Rclone rclone(options, work.path);
    const std::string shownAs = shownRemote(options.remote);
    const std::string source = utf8Of(tree);
    const std::string staging = joined(options.remote, stagingFolder);
    const char* would = options.dryRun ? "would upload" : "uploaded";

    // Only what this release names of the game's .kzp files, lists and chunks
    // goes: what the tree keeps of older ones the remote has, or had and pruned.
    std::size_t older = 0;
    if (std::optional<Names> names = treeNames(tree, rclone, options.remote)) {
        for (std::vector<LocalFile>& files : byStage) {
            auto end = std::remove_if(files.begin(), files.end(),
                                      [&](const LocalFile& file) { return unnamed(file, *names); });
            older += static_cast<std::size_t>(files.end() - end);
            files.erase(end, files.end());
        }
    }

    PrunePlan prune;
    if (options.prune)
        prune = planPrune(tree, rclone, options.remote);

    if (!options.dryRun) {
        Reported cleared = rclone.run({"purge", staging});
        if (cleared.exitCode != 0 && !notThere(cleared.exitCode))
            return failed(console, cleared.error + "; the staging folder on the remote could not be cleared");
    }

    // First what goes straight to its name, and what differs of the rest to
    // the staging folder; then the rename phase, stage by stage: until it,
    // the remote serves the previous release whole.
    std::array<std::vector<std::string>, stageCount> moved;
    std::array<std::uint64_t, stageCount> movedBytes{};
    std::vector<std::string> toStage;
    for (Stage stage : stages) {
        const std::size_t index = static_cast<std::size_t>(stage);
        const std::vector<LocalFile>& files = byStage[index];
        if (files.empty())
            continue;
        std::vector<std::string> paths;
        std::map<std::string, std::uint64_t> sizes;
        for (const LocalFile& file : files) {
            paths.push_back(file.path);
            sizes[file.path] = file.size;
        }
        std::vector<std::string> arguments{"copy", source, options.remote, "--checksum"};
        if (options.dryRun || !contentAddressed(stage))
            arguments.push_back("--dry-run");
        Reported copy = rclone.run(arguments, &paths);
        if (copy.exitCode != 0)
            return failed(console, fmt::format("{} (uploading the {} to {}); the remote still serves the previous "
                                               "release: run the upload again",
                                               copy.error, stageName(stage), shownAs));
        moved[index] = std::move(copy.objects);
        movedBytes[index] = bytesOf(moved[index], sizes);
        if (!contentAddressed(stage))
            toStage.insert(toStage.end(), moved[index].begin(), moved[index].end());
    }
    if (!options.dryRun && !toStage.empty()) {
        Reported staged = rclone.run({"copy", source, staging}, &toStage);
        if (staged.exitCode != 0)
            return failed(console, fmt::format("{} (uploading to the staging folder on {}); the remote still serves "
                                               "the previous release: run the upload again",
                                               staged.error, shownAs));
        for (Stage stage : stages) {
            const std::vector<std::string>& files = moved[static_cast<std::size_t>(stage)];
            if (contentAddressed(stage) || files.empty())
                continue;
            // Folder by folder: rclone moves nothing into a folder that holds its source.
            for (const char* folder : {"game", "launcher"}) {
                const std::string prefix = std::string(folder) + "/";
                std::vector<std::string> below;
                for (const std::string& path : files) {
                    if (path.starts_with(prefix))
                        below.push_back(path.substr(prefix.size()));
                }
                if (below.empty())
                    continue;
                Reported placed = rclone.run({"move", joined(staging, folder), joined(options.remote, folder)}, &below);
                if (placed.exitCode != 0)
                    return failed(console, fmt::format("{} (moving the {} into place on {}): run the upload again",
                                                       placed.error, stageName(stage), shownAs));
            }
        }
    }
    std::size_t movedFiles = 0;
    std::uint64_t movedTotal = 0;
    for (Stage stage : stages) {
        const std::size_t index = static_cast<std::size_t>(stage);
        if (byStage[index].empty())
            continue;
        movedFiles += moved[index].size();
        movedTotal += movedBytes[index];
        console.out << fmt::format("{}: {} {} file(s) ({}), {} there already\n", stageName(stage), would,
                                   moved[index].size(), byteText(movedBytes[index]),
                                   byStage[index].size() - moved[index].size());
        if (stage == Stage::Release || stage == Stage::Manifests) {
            for (const std::string& path : moved[index])
                console.out << fmt::format("  {}\n", shownText(path));
        }
    }
    console.out << std::flush;
    if (!options.dryRun) {
        Reported cleared = rclone.run({"rmdirs", staging});
        (void)cleared;  // an empty folder of a private name: harmless where it stays
    }

    std::size_t pruned = 0;
    if (options.prune) {
        if (!prune.warning.empty())
            console.err << "warning: " << prune.warning << '\n' << std::flush;
        if (!prune.doomed.empty()) {
            std::vector<std::string> arguments{"delete", joined(options.remote, "game")};
            if (options.dryRun)
                arguments.push_back("--dry-run");
            Reported deleted = rclone.run(arguments, &prune.doomed);
            if (deleted.exitCode != 0)
                return failed(console,
                              fmt::format("{} (pruning {}); the release is uploaded whole", deleted.error, shownAs));
            pruned = deleted.objects.size();
        }
        console.out << fmt::format("prune: {} {} file(s) neither this release nor the previous one names\n",
                                   options.dryRun ? "would delete" : "deleted", pruned);
    }
    console.out << fmt::format("{} {} {} file(s) ({}) to {}{}{}", options.dryRun ? "dry run:" : "upload done:", would,
                               movedFiles, byteText(movedTotal), shownAs,
                               left ? fmt::format("; {} private name(s) left out", left) : std::string(),
                               older ? fmt::format("; {} file(s) of older releases, which this one does not name, "
                                                   "left out",
                                                   older)
                                     : std::string())
                << (options.dryRun ? "; nothing was moved\n" : "\n") << std::flush;
    return true;
}

}  // namespace publisher
