// The game update: fetch the game manifest, check every listed file, download
// and install the stale ones, remove what is no longer listed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "base/hash.h"
#include "base/text.h"
#include "update/game/chunk_patch.h"
#include "update/game/file_install.h"
#include "update/game/flight_width.h"
#include "update/game/game_update.h"
#include "update/game/hash_ahead.h"
#include "update/manifest.h"
#include "update/retry.h"
#include "update/self_update.h"
#include "update/stage_context.h"
#include "update/status_text.h"

namespace fs = std::filesystem;

namespace {

// The compressed length is listed as a signed 32-bit figure: no body of a
// game file is longer. A bound on the disk a download may take.
constexpr std::uint64_t maxGameFileBytes = (std::uint64_t{1} << 31) - 1;

// Files in a row that failed with nothing at all from the server (no
// connection, no reply within the header deadline): a server out of reach,
// or one that accepts and never answers. The download pass ends there
// rather than spend the deadline on every file that follows.
constexpr int unreachableAfterFiles = 3;

// Requests the server declines (REFUSED_STREAM, GOAWAY, ENHANCE_YOUR_CALM)
// are sent again without using a file's retries, for as long as this passes
// with nothing but declines from the server; then they fail as files that
// got nothing.
constexpr std::int64_t declinedForAtMostNanoseconds = std::int64_t{300} * 1'000'000'000;

// The pause of the whole download pass after the server declined requests,
// the `burst`th time in a row without a reply between: short at first (a
// server moving a connection costs a moment), doubled for each burst after
// it up to the first pause before a file's retry. Stretched at random as
// that one is.
std::chrono::milliseconds declinedPause(const RetryRule& rule, int burst, double random) {
    const std::int64_t longest = std::max<std::int64_t>(rule.firstPause.count(), 1);
    std::int64_t pause = std::max<std::int64_t>(longest / 8, 1);
    for (int i = 1; i < burst && pause < longest; ++i)
        pause *= 2;
    return retryPause(RetryRule{0, std::chrono::milliseconds(std::min(pause, longest))}, 1, -1, random);
}

// How long a file's body may grow before it is cut and counted failed. A
// signed release signs each listed size: there it is exact. Elsewhere it is
// a hint for the bars (a hand-made manifest, an older tool's): a body may
// outgrow it by this slack, and still not stream without end. A size of 0
// (or none) lists nothing to hold it to.
std::uint64_t bodyCap(std::uint64_t listed, bool sizesSigned) {
    if (listed == 0)
        return maxGameFileBytes;
    if (sizesSigned)
        return listed;
    constexpr std::uint64_t leastSlack = 64u << 10;
    return std::min(maxGameFileBytes, listed + std::max(leastSlack, listed / 8));
}


// In the order that leaves no gaps between members: one for each file to fetch.
struct PendingDownload {
    std::optional<std::uint64_t> hash;
    std::uint64_t replaced = 0;  // bytes of the file it replaces
    std::uint64_t kept = 0;      // compressed bytes an earlier run kept of it
    std::uint64_t assembled = 0;  // of its patch assembly, kept by an earlier run for the patch pass
    std::uint32_t entry = 0;     // in the manifest
    std::uint32_t file = 0;      // in the check pass's ResolvedFiles
    std::int32_t size = 0;
    bool absent = false;         // the check pass found nothing of its name, in any letter case

    std::uint64_t listedBytes() const { return static_cast<std::uint64_t>(std::max<std::int32_t>(size, 0)); }
};

// Game files in flight at once over HTTP/1.1; large ones over any protocol.
std::size_t transfersAtOnce(const UpdateSettings& settings) {
    return std::max<std::size_t>(settings.transfersAtOnce, 1);
}

// Game files in flight at once over HTTP/2.
std::size_t streamsAtOnce(const UpdateSettings& settings) {
    return std::max(settings.streamsAtOnce, transfersAtOnce(settings));
}

// Whether a file counts as large: it then has a content thread and the
// larger buffers, which only transfersAtOnce files may hold at once.
bool isLarge(const UpdateSettings& settings, const PendingDownload& file) {
    return file.listedBytes() >= settings.contentThreadFrom;
}

// The disk space the pending files will take beyond what they replace: the
// listed (compressed) sizes as a first estimate, each file's content size
// once its frame declares it. While a file downloads, its compressed bytes,
// its new content and the file it replaces are all on disk at once: the
// overlaps of the largest files that can be in flight together come on top.
class SpaceNeed {
public:
    // At most transfersAtOnce large files are in flight together, and at
    // most streamsAtOnce files in all.
    SpaceNeed(const std::vector<PendingDownload>& pending, const UpdateSettings& settings)
        : largeAtOnce(transfersAtOnce(settings)), allAtOnce(streamsAtOnce(settings)) {
        files.reserve(pending.size());
        for (const PendingDownload& file : pending) {
            std::uint64_t listed = file.listedBytes();
            files.push_back({listed, file.replaced, static_cast<std::uint32_t>(listed), isLarge(settings, file)});
            remaining += growth(files.back());
            overlapsOf(files.back()).insert(overlapOf(files.back()));
        }
    }
    // File `index` of the pending list declares its content size.
    void refine(std::size_t index, std::uint64_t content) {
        File& file = files[index];
        remaining -= growth(file);
        forget(file);
        file.estimate = content;
        remaining += growth(file);
        overlapsOf(file).insert(overlapOf(file));
    }
    // File `index` is done with, installed or not.
    void done(std::size_t index) {
        remaining -= growth(files[index]);
        forget(files[index]);
        files[index] = {0, 0, 0, files[index].large};
    }
    // Whatever mix is in flight, its overlaps add up to no more than the
    // largest `largeAtOnce` large ones plus the largest `allAtOnce` small ones.
    std::uint64_t bytes() const { return remaining + largest(largeOverlaps, largeAtOnce) + largest(smallOverlaps, allAtOnce); }
    // What is missing of the free space given; 0 when it fits.
    std::uint64_t shortfall(std::uint64_t free) const { return bytes() > free ? bytes() - free : 0; }

private:
    struct File {
        std::uint64_t estimate = 0, replaced = 0;
        std::uint32_t compressed = 0;  // listed: a signed 32-bit figure
        bool large = false;
    };
    static std::uint64_t growth(const File& f) { return f.estimate > f.replaced ? f.estimate - f.replaced : 0; }
    static std::uint64_t overlapOf(const File& f) { return std::min(f.estimate, f.replaced) + f.compressed; }
    static std::uint64_t largest(const std::multiset<std::uint64_t>& overlaps, std::size_t count) {
        std::uint64_t together = 0;
        for (auto at = overlaps.rbegin(); at != overlaps.rend() && count > 0; ++at, --count)
            together += *at;
        return together;
    }
    std::multiset<std::uint64_t>& overlapsOf(const File& f) {
        return f.large ? largeOverlaps : smallOverlaps;
    }
    void forget(const File& f) {
        std::multiset<std::uint64_t>& overlaps = overlapsOf(f);
        overlaps.erase(overlaps.find(overlapOf(f)));
    }
    std::vector<File> files;
    std::uint64_t remaining = 0;
    std::multiset<std::uint64_t> largeOverlaps, smallOverlaps;  // of the files not done
    const std::size_t largeAtOnce, allAtOnce;
};

// Megabytes (2^20 bytes, as the system shows them) for the status line,
// rounded up: never "0 MB more".
std::uint64_t megabytesUp(std::uint64_t bytes) {
    return std::max<std::uint64_t>((bytes + (1u << 20) - 1) >> 20, 1);
}

// The size of what is at the path now; 0 for nothing or no plain file.
std::uint64_t sizeNow(const fs::path& path) {
    std::error_code ec;
    std::uintmax_t size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    return ec ? 0 : size;
}

// Something is at the path, or its existence cannot even be tested (which
// leaves it for the download to repair or to fail on).
bool isPresent(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec && status.type() != fs::file_type::not_found)
        return true;
    return fs::exists(status);
}

// Creates the missing folders between "DataNew" and the file at target;
// whether each of them is now a real folder. A link or junction there would
// carry the file out of the installation. Each folder is asked once a pass:
// thousands of files share a few folders, and a file call is slow on some
// systems (under Wine, a round trip to its server).
class RealFolders {
public:
    bool make(const fs::path& target) {
        fs::path folder;
        std::error_code ignored;
        for (auto element = target.begin(); element != target.end(); ++element) {
            if (std::next(element) == target.end())
                return true;  // the file itself
            folder /= *element;
            if (known.count(folder.native()))
                continue;
            if (element == target.begin())
                fs::create_directory(folder, ignored);  // "DataNew" may be placed anywhere
            else if (!platform::isRealFolder(folder) && !fs::create_directory(folder, ignored))
                return false;
            known.insert(folder.native());
        }
        return true;
    }

private:
    std::unordered_set<fs::path::string_type> known;  // made or found real
};

// Whether a file's folder is there, asked once a folder: in a fresh install
// neither a file of a missing folder nor its partial file is looked for.
class FoldersThere {
public:
    bool holds(const fs::path& file) {
        auto [at, added] = known.try_emplace(file.parent_path().native(), true);
        if (added) {
            std::error_code ec;
            at->second = fs::symlink_status(file.parent_path(), ec).type() != fs::file_type::not_found;
        }
        return at->second;
    }

private:
    std::unordered_map<fs::path::string_type, bool> known;
};

// Free bytes where the game is installed.
// The folder whose volume the game is installed on: "DataNew" is made by the
// first install; until then its parent.
fs::path checkedFolder() {
    return fs::is_directory(installFolder) ? fs::path(installFolder) : fs::current_path();
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// seen (when given) remembers that "DataNew" is there: it stays for the run,
// and the download pass asks for every file.
std::uint64_t freeSpace(const UpdateSettings& settings, bool* seen = nullptr) {
    fs::path folder = seen && *seen ? fs::path(installFolder) : checkedFolder();
    if (seen)
        *seen = folder == fs::path(installFolder);
    if (settings.freeSpace)
        return settings.freeSpace(folder);
    std::error_code ec;
    fs::space_info space = fs::space(folder, ec);
    // Unknown: no reason to refuse anything.
    return ec ? UINT64_MAX : static_cast<std::uint64_t>(space.available);
}

// Every listed path in the form the file system compares names in
// (listedForm): what the removal pass keeps, and how a path listed twice is
// told. Kept as 128-bit hashes of those forms: a few dozen bytes an entry.
class ListedNames {
public:
    explicit ListedNames(std::size_t expected) { names.reserve(expected); }

    // Adds a listed path's key; false when an earlier entry listed it.
    bool add(const std::wstring& key) { return names.insert(hashOf(key)).second; }

    // Whether a path (in listedForm) is listed.
    bool contains(const std::wstring& key) const { return names.count(hashOf(key)) > 0; }

private:
    static Hash128 hashOf(const std::wstring& key) { return hashBuffer128(key.data(), key.size() * sizeof(wchar_t)); }
    struct Spread {
        std::size_t operator()(const Hash128& hash) const { return static_cast<std::size_t>(hash.low); }
    };
    std::unordered_set<Hash128, Spread> names;
};

// What the check pass resolved of the files it goes on with (present, or to
// download), for the passes after it: local paths and URLs one after another
// in two buffers, a few dozen bytes a file rather than a resolved entry each.
// Of a URL only what follows the part every file's URL shares is kept.
class ResolvedFiles {
public:
    // Room for every entry of the manifest from the start: growing by
    // doubling would hold two copies at once, and room left unused is never
    // touched. Each path is listed in no more code units than its UTF-8 has.
    ResolvedFiles(const std::string& gameBaseUrl, const GameManifest& manifest)
        : urlsFrom(gameFilesUrl(gameBaseUrl)) {
        locals.reserve(manifest.pathBytes() + manifest.size() * (std::wstring_view(installFolder).size() + 1));
        urls.reserve(manifest.pathBytes() + manifest.size() * std::string_view(".kzp").size());
        spans.reserve(manifest.size());
    }
    std::uint32_t add(const ResolvedEntry& entry) {
        const fs::path::string_type& local = entry.local.native();
        const std::string_view url = std::string_view(entry.url).substr(urlsFrom.size());
        spans.push_back({static_cast<std::uint32_t>(locals.size()), static_cast<std::uint32_t>(local.size()),
                         static_cast<std::uint32_t>(urls.size()), static_cast<std::uint32_t>(url.size()),
                         entry.starter, entry.program});
        locals += local;
        urls += url;
        return static_cast<std::uint32_t>(spans.size() - 1);
    }
    fs::path local(std::size_t i) const {
        return fs::path::string_type(locals, spans[i].localStart, spans[i].localSize);
    }
    std::string url(std::size_t i) const {
        std::string url = urlsFrom;
        return url.append(urls, spans[i].urlStart, spans[i].urlSize);
    }
    bool starter(std::size_t i) const { return spans[i].starter; }
    bool program(std::size_t i) const { return spans[i].program; }

private:
    struct Span {
        std::uint32_t localStart, localSize, urlStart, urlSize;  // a manifest is at most maxManifestBytes
        bool starter, program;
    };
    const std::string urlsFrom;  // gameFilesUrl
    fs::path::string_type locals;
    std::string urls;
    std::vector<Span> spans;
};

// The removal pass of the game update: everything under "DataNew" that is
// neither listed nor protected. How many entries it removed.
std::size_t removeUnlisted(const ListedNames& listed);

// What earlier runs left that this one cannot use, removed when the disk is
// short: partial files and patch assemblies of other content than listed
// (another release's), temporaries, all unlisted; `kept` names (in the
// removal pass's form) those this run goes on from. How many it removed.
std::size_t removeLeftovers(const ListedNames& listed, const ListedNames& kept);

// The form the removal pass compares names in, of what an earlier run kept
// beside a listed file at `local`: at `kept`, its name with a suffix.
std::wstring keptKey(std::string_view listedPath, const fs::path& local, const fs::path& kept) {
    const std::wstring suffix = wideFromPath(kept.filename()).substr(wideFromPath(local.filename()).size());
    return listedForm(toWide(listedPath) + suffix);
}

// Whether the patch pass patches a pending file rather than leaving it to
// the download pass (which also refuses a link or junction among its
// folders). A signed release patches only what it binds: the list and the
// result.
bool mayPatch(const StageContext& stage, const GameFileEntry& entry, const PendingDownload& file,
              const ResolvedFiles& files) {
    const bool bound = !stage.release.signing() || (entry.blake2b && entry.chunks && entry.chunks->blake2b);
    return entry.chunks && file.hash && bound && file.replaced > 0 && !files.starter(file.file);
}

// The download pass: files in flight side by side, each in a slot with its
// own installer; a file that fails for a passing reason waits in its slot,
// without holding the others up, and is tried again. transfersAtOnce() files
// at once until the server is seen to carry many streams on a connection,
// then up to streamsAtOnce() as the line allows (FlightWidth); never more than
// transfersAtOnce() large ones.
class DownloadPass {
public:
    enum class End { Finished, Closed, NoRoom, Unreachable };

    // listedBytes: the listed sizes of the pending files, all together;
    // keptBytes: what earlier runs kept of them.
    // doneBefore: what the bars already count as done of listedBytes.
    DownloadPass(StageContext& stage_, const GameManifest& manifest_, const ResolvedFiles& files_,
                 const std::vector<PendingDownload>& pending_, SpaceNeed& need_, std::int64_t listedBytes,
                 std::int64_t doneBefore, std::uint64_t keptBytes)
        : stage(stage_), manifest(manifest_), files(files_), pending(pending_), need(need_), bytesTotal(listedBytes),
          bytesDone(doneBefore),
          // Large files over HTTP/1.1 beside the shared HTTP/2 connection.
          group(stage_.downloader, transfersAtOnce(stage_.settings) + 1),
          flight(transfersAtOnce(stage_.settings), streamsAtOnce(stage_.settings),
                 stage_.downloader.limits().minimumBytesPerSecond),
          keptAhead(keptBytes),
          random(static_cast<std::uint32_t>(std::random_device{}()) ^
                 static_cast<std::uint32_t>(platform::monotonicNanoseconds())) {
        // A slot's installer holds buffers for a file in flight: no more
        // slots than files.
        for (std::size_t i = 0; i < std::min(streamsAtOnce(stage.settings), pending.size()); ++i)
            slots.push_back(std::make_unique<Slot>(*this, static_cast<int>(i)));
    }

    End run() {
        for (;;) {
            // Checked at least every pass of the wait below: a closed window
            // ends every transfer at once (the group ends them).
            if (!stage.open())
                return End::Closed;
            const std::int64_t now = platform::monotonicNanoseconds();
            const std::size_t width = flight.width(group.multiplexing(), now);
            // While the server declines requests nothing new is sent.
            const bool held = now < heldUntil;
            for (auto& slot : slots) {
                while (!slot->file && !held && mayTakeNext(width) && !noRoom && !unreachable)
                    take(*slot, next++);
                if (slot->file && !slot->transferring && !held && now >= slot->wakeAt && !noRoom && !unreachable)
                    attempt(*slot);
            }
            if (noRoom)
                return End::NoRoom;
            if (unreachable)
                return End::Unreachable;
            if (next == pending.size() && std::none_of(slots.begin(), slots.end(), [](auto& s) { return s->file; }))
                return End::Finished;
            for (auto& [tag, result] : group.run(pollMilliseconds)) {
                Slot& slot = *slots[static_cast<std::size_t>(tag)];
                settle(slot, slot.installer.finish(result), &result);
            }
        }
    }

    int failed() const { return failures; }
    int installed() const { return installs; }

private:
    // Closing is seen within this; so is the end of a pause before a retry.
    static constexpr int pollMilliseconds = 10;

    struct Slot {
        Slot(DownloadPass& pass_, int tag_) : pass(pass_), tag(tag_) {}
        DownloadPass& pass;
        const int tag;
        FileInstaller installer;
        std::optional<std::size_t> file;  // in the pending list; none: the slot is free
        bool large = false;               // the file's, while it holds one
        FileInstaller::Request request;
        int retriesLeft = 0;
        int retriesMade = 0;
        std::int64_t wakeAt = 0;  // monotonic; a retry waits until then
        bool transferring = false;
        std::int64_t received = 0;  // by the transfer under way, counted in the pass's bytesInFlight
        std::int64_t arrived = 0;   // of them, what arrived with it: counted as received
        std::int64_t counted = 0;   // what the file counts in the pass's bytesTotal
    };

    // The progress of one slot's transfer: the total bar counts the bytes of
    // every transfer, the file bar follows the file the status names.
    static TransferVerdict onProgress(void* client, std::int64_t total, std::int64_t now) {
        Slot& slot = *static_cast<Slot*>(client);
        DownloadPass& pass = slot.pass;
        std::int64_t more = now - slot.received;
        pass.bytesInFlight += more;
        slot.received = now;
        // Where the listed size is only a hint, a body may be larger: the
        // file then counts as large as it is, and no bar runs past its end.
        // A file listed without a size has none to correct: the bars divide
        // by at least one, as they always have.
        if (std::int64_t size = std::max(total, now); slot.counted > 0 && size > slot.counted) {
            pass.bytesTotal += size - slot.counted;
            slot.counted = size;
        }
        // The bar counts the bytes an earlier run kept; the speed line only
        // what arrives, or a resumed file would show as a burst of speed.
        std::int64_t arrived = now - static_cast<std::int64_t>(slot.installer.continuedFrom());
        std::int64_t moreArrived = arrived - slot.arrived;
        slot.arrived = arrived;
        if (moreArrived > 0)
            pass.flight.arrived(moreArrived, platform::monotonicNanoseconds());
        std::optional<ProgressReporter::Share> file;
        if (pass.shown == &slot)
            file = ProgressReporter::Share{now, total > 0 ? total : slot.counted};
        pass.stage.report.gameProgress({pass.bytesDone + pass.bytesInFlight, pass.bytesTotal}, moreArrived, file);
        return pass.stage.transferVerdict();
    }

    // Whether the next pending file may go in flight, `width` files at most.
    bool mayTakeNext(std::size_t width) const {
        if (next == pending.size())
            return false;
        return inFlight < width &&
               (largeInFlight < transfersAtOnce(stage.settings) || !isLarge(stage.settings, pending[next]));
    }

    void take(Slot& slot, std::size_t index) {
        const PendingDownload& file = pending[index];
        slot.file = index;
        slot.counted = file.size;
        slot.large = isLarge(stage.settings, file);
        ++inFlight;
        largeInFlight += slot.large ? 1 : 0;
        keptAhead -= file.kept;  // the attempt counts them from here
        fs::path target = files.local(file.file);
        const std::optional<CryptoHash> blake2b = manifest[file.entry].blake2b;
        // Without a listed hash nothing could pass the verification; a signed
        // release binds each file by its cryptographic hash.
        const char* refusal = !file.hash                                 ? "no hash listed"
                              : stage.release.signing() && !blake2b      ? "no cryptographic hash listed in a signed release"
                              : !folders.make(target) ? "refused path: a link or a file where a folder belongs"
                                                         : nullptr;
        if (refusal) {
            stage.report.setStatusText(statusText::downloading(wideFromPath(target.filename())));
            settle(slot, {FileInstaller::Result::Failed, -1, refusal});
            return;
        }
        FileInstaller::Request& request = slot.request;
        request.url = files.url(file.file);
        request.target = std::move(target);
        request.hash = *file.hash;
        request.blake2b = blake2b;
        // The starter is never hashed again once it exists: it must reach the
        // disk whole.
        request.durability = files.starter(file.file) ? platform::Durability::Synced : platform::Durability::Cached;
        request.kind = files.program(file.file) ? platform::FileKind::Program : platform::FileKind::Data;
        request.listedBytes = file.listedBytes();
        request.maxBytes = bodyCap(request.listedBytes, stage.release.signing());
        request.contentThreadFrom = stage.settings.contentThreadFrom;
        // The check pass looked for what earlier runs kept.
        request.noPartialThere = file.kept == 0;
        // Nothing but this slot installs it: what the check pass found absent
        // stays so until it is in place (a failed attempt leaves it as it was).
        request.targetName = file.absent ? platform::TargetName::Free : platform::TargetName::Unknown;
        request.roomFor = [this, index](std::uint64_t content) {
            need.refine(index, content);
            return need.shortfall(freeSpaceBeforeTransfers()) == 0;
        };
        // Files in a row that used up their retries: a server that is down,
        // not a passing fault; the rest of the run does not wait on it.
        slot.retriesLeft = exhaustedInARow < 2 ? stage.settings.retry.retries : 0;
        slot.retriesMade = 0;
        slot.wakeAt = 0;
    }

    void attempt(Slot& slot) {
        stage.report.setStatusText(statusText::downloading(wideFromPath(slot.request.target.filename())));
        shown = &slot;
        FileInstaller::Outcome ended;
        if (!slot.installer.begin(slot.request, ended)) {
            settle(slot, ended);
            return;
        }
        if (!group.start(slot.tag, slot.request.url, slot.installer.resumeFrom(), slot.installer.sink(), onProgress,
                         &slot, slot.large ? BodySize::Large : BodySize::Small)) {
            slot.installer.drop();
            settle(slot, {FileInstaller::Result::Failed, -1, "the transfer could not start"});
            return;
        }
        slot.transferring = true;
    }

    // stream: how the attempt's transfer ended, when it had one.
    void settle(Slot& slot, const FileInstaller::Outcome& attempt, const StreamResult* stream = nullptr) {
        using Result = FileInstaller::Result;
        slot.transferring = false;
        bytesInFlight -= slot.received;
        slot.received = 0;
        slot.arrived = 0;
        const bool declined = stream && stream->declined;
        if (stream && stream->httpStatus != 0)
            declinedBursts = 0;  // the server answers again
        switch (attempt.result) {
        case Result::Aborted:
            return;  // the window closed: run() sees it next
        case Result::NoRoom:
            noRoom = true;
            logFailure(*slot.file, attempt);
            return;
        case Result::Transient:
            slot.request.noPartialThere = false;  // this attempt may have kept some
            // Declined: sent again once the pause of the whole pass is over,
            // with the others declined, over one connection.
            if (declined && holdForDeclined()) {
                slot.wakeAt = heldUntil;
                return;
            }
            if (slot.retriesLeft > 0) {
                --slot.retriesLeft;
                ++slot.retriesMade;
                std::chrono::milliseconds pause = retryPause(stage.settings.retry, slot.retriesMade,
                                                             attempt.retryAfterSeconds, unit(random));
                slot.wakeAt = platform::monotonicNanoseconds() + pause.count() * 1'000'000;
                return;
            }
            // A server that declines requests is shedding load, not down.
            exhaustedInARow = declined ? exhaustedInARow : exhaustedInARow + 1;
            ++failures;
            logFailure(*slot.file, attempt);
            countAnswer(stream);
            break;
        case Result::Failed:
            exhaustedInARow = 0;
            ++failures;
            logFailure(*slot.file, attempt);
            countAnswer(stream);
            break;
        case Result::Installed:
            exhaustedInARow = 0;
            unansweredInARow = 0;
            bytesDone += slot.counted;
            ++installs;
            break;
        }
        need.done(*slot.file);
        --inFlight;
        largeInFlight -= slot.large ? 1 : 0;
        slot.file.reset();
    }

    // The server declined a request: the whole pass pauses, once for each
    // burst of them, longer for each burst in a row. false once it has done
    // nothing but decline for declinedForAtMostNanoseconds.
    bool holdForDeclined() {
        const std::int64_t now = platform::monotonicNanoseconds();
        if (now < heldUntil)
            return true;  // the pause of this burst holds it too
        if (declinedBursts == 0)
            declinedSince = now;
        else if (now - declinedSince > declinedForAtMostNanoseconds)
            return false;
        ++declinedBursts;
        heldUntil = now + declinedPause(stage.settings.retry, declinedBursts, unit(random)).count() * 1'000'000;
        return true;
    }

    // After a file failed: whether its transfer got anything from the
    // server. Enough files in a row that got nothing end the pass.
    void countAnswer(const StreamResult* stream) {
        if (!stream)
            return;  // refused here; says nothing of the server
        if (stream->httpStatus != 0)
            unansweredInARow = 0;
        else if (++unansweredInARow >= unreachableAfterFiles)
            unreachable = true;
    }

    void logFailure(std::size_t index, const FileInstaller::Outcome& attempt) const {
        stage.report.log("Failed: {}: {}", printable(*manifest[pending[index].entry].path),
                         printable(attempt.why.empty() ? "unknown" : attempt.why));
    }

public:
    // The free space as it was before this pass's transfers began writing:
    // what the attempts under way have on disk is theirs already, and is
    // counted in the need.
    std::uint64_t freeSpaceBeforeTransfers() const {
        std::uint64_t free = saturatingSum(systemFreeSpace(), keptAhead);
        for (const auto& slot : slots)
            free = saturatingSum(free, slot->installer.bytesOnDisk());
        return free;
    }

private:
    // Every file that declares its size asks whether it fits. Far from the
    // edge, an answer a moment old is as good (the writes since are bounded
    // by the margin): a look-up is three round trips through Wine's server,
    // for each small file. Near it, every question is put to the system.
    static constexpr std::int64_t freeSpaceReuseNanoseconds = 250'000'000;
    static constexpr std::uint64_t freeSpaceReuseMargin = std::uint64_t{1} << 30;
    std::uint64_t systemFreeSpace() const {
        std::int64_t now = platform::monotonicNanoseconds();
        if (freeSpaceAt && now - *freeSpaceAt < freeSpaceReuseNanoseconds &&
            lastFreeSpace >= saturatingSum(need.bytes(), freeSpaceReuseMargin))
            return lastFreeSpace;
        lastFreeSpace = freeSpace(stage.settings, &installFolderSeen);
        freeSpaceAt = now;
        return lastFreeSpace;
    }

    StageContext& stage;
    const GameManifest& manifest;
    const ResolvedFiles& files;
    RealFolders folders;  // made or found real by this pass
    mutable bool installFolderSeen = false;  // for freeSpace
    mutable std::uint64_t lastFreeSpace = 0;
    mutable std::optional<std::int64_t> freeSpaceAt;  // when lastFreeSpace was asked
    const std::vector<PendingDownload>& pending;
    SpaceNeed& need;
    std::int64_t bytesTotal;  // listed, of every pending file (or as large as a body turned out)
    std::int64_t bytesDone;   // of them, of the files installed
    std::vector<std::unique_ptr<Slot>> slots;
    // After the slots: gone first, it ends the transfers that write into them.
    Downloader::Group group;
    std::size_t next = 0;  // the next pending file to take
    std::size_t inFlight = 0, largeInFlight = 0;  // files in slots
    FlightWidth flight;
    const Slot* shown = nullptr;  // whose file the status names
    std::int64_t bytesInFlight = 0;
    std::uint64_t keptAhead;  // by earlier runs, of the files not yet taken
    int failures = 0;
    int installs = 0;
    int exhaustedInARow = 0;
    int unansweredInARow = 0;  // failed files whose transfers got nothing from the server
    bool unreachable = false;  // so many that the pass ends
    // Requests the server declined: nothing new goes out until heldUntil
    // (monotonic); the bursts of them in a row, without a reply between, and
    // when the first of those began.
    std::int64_t heldUntil = 0;
    int declinedBursts = 0;
    std::int64_t declinedSince = 0;
    bool noRoom = false;
    std::mt19937 random;
    std::uniform_real_distribution<double> unit{0.0, 1.0};
};

enum class PatchPass { Finished, Closed, NoRoom };

// The patch pass: each pending file listed in chunks, of which an older copy
// is installed, is patched from that copy, one after another; those that
// cannot be stay in `pending` to be fetched whole, with every other pending
// file, in list order (once the pass has finished). The bars count what each
// patch fetches instead of the file's listed size.
// keptTotal: what earlier runs kept of the pending files, less each
// assembly once its file is done with.
PatchPass patchFiles(StageContext& stage, const GameManifest& manifest, const ResolvedFiles& files,
                     std::vector<PendingDownload>& pending, SpaceNeed& need, std::uint64_t& keptTotal,
                     std::int64_t& bytesDone, std::int64_t& bytesTotal, int& patched, int& failed) {
    RealFolders folders;
    // The files to fetch whole move up in place, over those the pass is done
    // with: a second list would hold every pending file twice.
    std::size_t whole = 0;
    for (std::size_t index = 0; index < pending.size(); ++index) {
        const PendingDownload file = pending[index];
        const GameFileEntry entry = manifest[file.entry];
        if (!mayPatch(stage, entry, file, files) || !folders.make(files.local(file.file))) {
            keptTotal -= file.assembled;  // left as it is, and taken up by nothing
            pending[whole++] = file;
            continue;
        }
        PatchRequest request;
        request.gameBaseUrl = stage.settings.gameBaseUrl;
        request.listed = *entry.chunks;
        request.target = files.local(file.file);
        request.hash = *file.hash;
        request.blake2b = entry.blake2b;
        request.wholeBytes = file.listedBytes();
        request.kind = files.program(file.file) ? platform::FileKind::Program : platform::FileKind::Data;
        stage.report.setStatusText(statusText::downloading(wideFromPath(request.target.filename())));
        std::int64_t counted = file.size;  // in bytesTotal for this file
        std::int64_t arrived = 0;
        PatchHooks hooks;
        // What the patch finds of its assembly now counts instead of what the
        // check pass found.
        hooks.roomFor = [&](std::uint64_t content, std::uint64_t onDisk) {
            need.refine(index, content);
            const std::uint64_t kept = saturatingSum(keptTotal - file.assembled, onDisk);
            return need.shortfall(saturatingSum(freeSpace(stage.settings), kept)) == 0;
        };
        hooks.planned = [&](std::uint64_t bytes) {
            bytesTotal += static_cast<std::int64_t>(bytes) - counted;
            counted = static_cast<std::int64_t>(bytes);
        };
        hooks.arrived = [&](std::int64_t more) {
            arrived += more;
            bytesDone += more;
            stage.report.gameProgress({bytesDone, bytesTotal}, more, ProgressReporter::Share{arrived, counted});
        };
        const PatchResult result = patchFile(stage, request, hooks);
        // From here on the bars count what arrived for it, and the whole
        // file if it is still to come.
        bytesTotal += arrived - counted;
        // Its assembly is in its place now, removed, or kept for the next
        // run beside a file counted failed: none of it is this run's any more.
        if (result.outcome != PatchOutcome::Closed && result.outcome != PatchOutcome::NoRoom)
            keptTotal -= file.assembled;
        const std::string_view path = *entry.path;
        switch (result.outcome) {
        case PatchOutcome::Closed:
            return PatchPass::Closed;
        case PatchOutcome::NoRoom:
            stage.report.log("Failed: {}: {}", printable(path), printable(result.why));
            return PatchPass::NoRoom;
        case PatchOutcome::Failed:
            ++failed;
            need.done(index);
            stage.report.log("Failed: {}: {}", printable(path), printable(result.why));
            break;
        case PatchOutcome::Installed:
            ++patched;
            need.done(index);
            stage.report.log("Patched: {}: {} bytes fetched, {} bytes kept", printable(path), result.fetched,
                             result.reused);
            break;
        case PatchOutcome::Whole:
            bytesTotal += file.size;
            stage.report.log("Whole: {}: {}", printable(path), printable(result.why));
            pending[whole++] = file;
            break;
        }
    }
    pending.resize(whole);
    return PatchPass::Finished;
}

}  // namespace

void updateGame(StageContext& stage) {
    stage.report.setStatus(statusText::checkingGame);
    // A signed manifest is read no further than its signed size.
    const std::optional<std::size_t> limit = stage.release.readLimit(ReleaseFile::GameManifest, maxManifestBytes);
    Transfer manifestBody;
    if (limit)
        manifestBody = stage.fetch(stage.settings.gameBaseUrl + "manifest.json", *limit, TransferKind::Document);
    if (!stage.open())
        return;
    // Nothing is known of a manifest that did not arrive: what was complete
    // stays playable, and the next start asks again.
    if (limit && didNotArrive(manifestBody)) {
        stage.report.log("Game manifest: did not arrive ({})", transferFault(manifestBody));
        stage.report.setStatusText(statusText::gameCheckFailed);
        playInstalledGame(stage);
        return;
    }
    if (!limit || !stage.release.matches(ReleaseFile::GameManifest, manifestBody.body)) {
        stage.release.refuse();
        reportRefusal(stage, "the game manifest is not the one the release names");
        return;
    }
    std::optional<GameManifest> entries = readGameManifest(manifestBody.body);
    manifestBody = Transfer();  // what it lists is all that is kept of it
    // Without a file list every installed file would count as unlisted: never
    // go on to the removal pass from here.
    if (!entries) {
        stage.report.setStatusText(statusText::gameCheckFailed);
        return;
    }

    // Check pass: every entry is resolved once; the files present are read
    // and hashed ahead on every core, and compared in list order.
    ListedNames listed(entries->size());
    ResolvedFiles files(stage.settings.gameBaseUrl, *entries);  // of the checked entries, in the same order
    struct Checked {
        std::uint32_t entry;
        bool present;
        bool folderThere;  // else no partial file can be there either
    };
    FoldersThere folders;
    std::vector<Checked> checked;
    std::vector<std::uint32_t> toHash;  // in files: those present
    // Room for all from the start, as in files.
    checked.reserve(entries->size());
    toHash.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const GameFileEntry entry = (*entries)[i];
        if (!entry.path)
            continue;  // nothing to install it as
        const ResolvedEntry resolved = resolveEntry(stage.settings.gameBaseUrl, *entry.path);
        // The first entry of a name counts: two would race for one file.
        if (!listed.add(resolved.key)) {
            stage.report.log("Ignored: {}: listed again", printable(*entry.path));
            continue;
        }
        if (!resolved.safe) {
            stage.report.log("Ignored: {}: refused path (outside the installation, or a name Windows cannot hold)",
                             printable(*entry.path));
            continue;
        }
        const bool folderThere = folders.holds(resolved.local);
        bool present = folderThere && isPresent(resolved.local);
        if (present && resolved.starter)
            continue;
        std::uint32_t file = files.add(resolved);
        if (present)
            toHash.push_back(file);
        checked.push_back({static_cast<std::uint32_t>(i), present, folderThere});
    }
    HashAhead hashes(
        toHash.size(), [&](std::size_t index) { return files.local(toHash[index]); },
        HashAhead::planFor(std::thread::hardware_concurrency(), platform::incursSeekPenalty(checkedFolder())));
    std::size_t hashed = 0;
    std::int64_t bytesTotal = 0;
    // What earlier runs kept of the pending files: on disk already, and
    // counted again in what they need.
    std::uint64_t keptTotal = 0;
    ListedNames keptNames(0);  // what those bytes are kept in
    std::vector<PendingDownload> pending;
    pending.reserve(checked.size());
    for (std::uint32_t index = 0; index < checked.size(); ++index) {
        const Checked& file = checked[index];
        const GameFileEntry entry = (*entries)[file.entry];
        if (file.present) {
            std::optional<std::uint64_t> hash = hashes.result(hashed++);
            if (!stage.open())
                return;
            if (hash && entry.hash && *hash == *entry.hash)
                continue;
        }
        fs::path local = files.local(index);
        std::uint64_t replaced = file.present ? sizeNow(local) : 0;
        pending.push_back({entry.hash, replaced, 0, 0, file.entry, index, entry.size, !file.present});
        PendingDownload& added = pending.back();
        if (entry.hash && file.folderThere) {
            const fs::path partial = FileInstaller::partialPath(local, *entry.hash);
            if ((added.kept = sizeNow(partial)) > 0)
                keptNames.add(keptKey(*entry.path, local, partial));
            // The patch pass takes up an assembly it left: as the patch
            // itself counts it, that is on disk already.
            const fs::path assembly = assemblyPath(local, *entry.hash);
            if (mayPatch(stage, entry, added, files) && (added.assembled = sizeNow(assembly)) > 0)
                keptNames.add(keptKey(*entry.path, local, assembly));
        }
        bytesTotal += entry.size;
        keptTotal += added.kept + added.assembled;
    }
    std::vector<Checked>().swap(checked);
    if (!stage.open())
        return;

    // Nothing is downloaded that could not fit. What earlier runs left of
    // other content is of no use: when the disk is short, it goes first,
    // and only what is still missing then is asked for.
    // Gone before the download pass's own: each holds a record of every file.
    std::optional<SpaceNeed> need(std::in_place, pending, stage.settings);
    std::uint64_t missing = need->shortfall(saturatingSum(freeSpace(stage.settings), keptTotal));
    if (missing > 0 && removeLeftovers(listed, keptNames) > 0)
        missing = need->shortfall(saturatingSum(freeSpace(stage.settings), keptTotal));
    if (missing > 0) {
        stage.report.setStatusText(statusText::notEnoughSpace(megabytesUp(missing)));
        return;
    }

    // From the first file changed until the last is in place, the game is
    // not what any release made it.
    const bool wasComplete = stage.release.gameWasComplete();
    if (!pending.empty())
        stage.release.gameComplete(false);
    stage.report.showGameDownload(true, bytesTotal);
    std::int64_t bytesDone = 0;
    int patched = 0, patchFailed = 0;
    const PatchPass patching =
        patchFiles(stage, *entries, files, pending, *need, keptTotal, bytesDone, bytesTotal, patched, patchFailed);
    if (patching != PatchPass::Finished)
        stage.report.showGameDownload(false, bytesTotal);
    switch (patching) {
    case PatchPass::Closed:
        return;
    case PatchPass::NoRoom:
        stage.report.setStatusText(statusText::notEnoughSpace(
            megabytesUp(need->shortfall(saturatingSum(freeSpace(stage.settings), keptTotal)))));
        return;
    case PatchPass::Finished:
        break;
    }
    need.reset();
    const std::vector<PendingDownload>& whole = pending;  // what the patch pass left to fetch whole

    // Download pass: every file is tried; one that cannot be verified or
    // written is left as it was and counted. Files travel side by side and
    // are installed as each arrives.
    std::uint64_t keptWhole = 0;
    for (const PendingDownload& file : whole)
        keptWhole += file.kept;
    SpaceNeed wholeNeed(whole, stage.settings);
    DownloadPass pass(stage, *entries, files, whole, wholeNeed, bytesTotal, bytesDone, keptWhole);
    DownloadPass::End end = pass.run();
    stage.report.showGameDownload(false, bytesTotal);
    switch (end) {
    case DownloadPass::End::Closed:
        return;
    case DownloadPass::End::NoRoom:
        // The disk filled, or the files turned out larger than listed: the
        // rest could not fit either.
        stage.report.setStatusText(
            statusText::notEnoughSpace(megabytesUp(wholeNeed.shortfall(pass.freeSpaceBeforeTransfers()))));
        return;
    case DownloadPass::End::Unreachable:
        // Nothing more is tried this run; the next start tries again. A game
        // that nothing changed is as complete as it was, and plays.
        stage.report.log("Game files: {} in a row got nothing from the server; {} downloaded, the rest not tried",
                         unreachableAfterFiles, patched + pass.installed());
        if (patched == 0 && pass.installed() == 0)
            stage.release.gameComplete(wasComplete);
        stage.report.setStatusText(statusText::gameServerUnreachable);
        playInstalledGame(stage);
        return;
    case DownloadPass::End::Finished:
        break;
    }
    const int failed = patchFailed + pass.failed();
    // A run that could not install everything removes nothing either, and
    // does not call the game ready.
    const std::size_t removed = failed > 0 ? 0 : removeUnlisted(listed);
    stage.report.log("Game files: {} listed, {} downloaded, {} failed, {} removed", entries->size(),
                     patched + pass.installed(), failed, removed);
    if (failed > 0) {
        stage.report.setStatusText(statusText::gameFilesFailed(failed));
        return;
    }
    stage.release.gameComplete(true);
    stage.report.setStatusText(statusText::done);
    stage.report.markGameReady();
}

void playInstalledGame(StageContext& stage) {
    if (!stage.release.gameWasComplete())
        return;
    // What was complete may have been deleted since: Play must start something.
    std::error_code ec;
    if (!fs::is_regular_file(installedPath(starterFileName), ec)) {
        stage.report.log("Play: the game installed was complete, but its starter is missing; not playable");
        return;
    }
    stage.report.log("Play: the game installed was complete; it stays playable");
    stage.report.markGameReady();
}

namespace {

// Removes every entry under "DataNew" that is neither listed nor protected
// and that `also` picks (given its name, its form for `ListedNames` and
// whether it is a real folder). How many it removed.
template <typename Pick>
std::size_t removeUnlistedPicked(const ListedNames& listed, const Pick& also) {
    std::size_t removed = 0;

    // Pre-order: a folder is visited before its contents, and entered only if
    // it is a real folder (not a link) that is still there after its visit.
    struct Folder {
        fs::path path;
        std::wstring relative;  // backslash-joined below "DataNew"; empty for the root
        int depth = 0;
    };
    auto visitFolder = [&](const Folder& folder, auto& self) -> void {
        for (const platform::FolderEntry& child : platform::folderEntries(folder.path)) {
            fs::path path = folder.path / child.name;
            std::wstring name = wideFromPath(child.name);
            std::wstring relative = folder.relative.empty() ? name : folder.relative + L"\\" + name;
            int depth = folder.depth + 1;

            const std::wstring key = platform::pathKey(relative);
            bool keep = (depth == 2 && folder.relative == screenshotsFolder) || relative == clientLibraryName ||
                        listed.contains(key) || !also(name, key, child.realFolder);
            std::error_code ignored;
            if (!keep && fs::remove(path, ignored)) {  // a folder only when empty
                ++removed;
                continue;
            }
            // Never into a link or junction, whose files lie outside the
            // installation. The listing tells, not a call per entry: under
            // Wine each would cost about as much as the listing of the folder.
            if (child.realFolder)
                self(Folder{path, relative, depth}, self);
        }
    };
    std::error_code ec;
    if (fs::is_directory(installFolder, ec))
        visitFolder(Folder{installFolder, L"", 0}, visitFolder);
    return removed;
}

std::size_t removeUnlisted(const ListedNames& listed) {
    return removeUnlistedPicked(listed, [](const std::wstring&, const std::wstring&, bool) { return true; });
}

// A name the game update gives what it keeps beside a file: a partial file
// or a patch assembly (".<content hash>.partial", ".<content hash>.kzpatch"),
// or a temporary.
bool isLeftoverName(std::wstring_view name) {
    constexpr std::size_t hashDigits = 16;
    for (std::wstring_view kind : {std::wstring_view(L".partial"), std::wstring_view(L".kzpatch")}) {
        if (!name.ends_with(kind))
            continue;
        const std::wstring_view rest = name.substr(0, name.size() - kind.size());
        if (rest.size() < hashDigits + 2 || rest[rest.size() - hashDigits - 1] != L'.')
            return false;
        return std::all_of(rest.end() - hashDigits, rest.end(),
                           [](wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); });
    }
    return name.ends_with(toWide(platform::temporarySuffix));
}

std::size_t removeLeftovers(const ListedNames& listed, const ListedNames& kept) {
    return removeUnlistedPicked(listed, [&](const std::wstring& name, const std::wstring& key, bool realFolder) {
        return !realFolder && isLeftoverName(name) && !kept.contains(key);
    });
}

}  // namespace
