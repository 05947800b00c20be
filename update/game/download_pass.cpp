#include "update/game/download_pass.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>

#include "base/text.h"
#include "net/downloader.h"
#include "platform/clock.h"
#include "update/game/file_install.h"
#include "update/game/flight_width.h"
#include "update/game/real_folders.h"
#include "update/game/space_need.h"
#include "update/retry.h"
#include "update/stage_context.h"
#include "update/status_text.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// The compressed length is listed as a signed 32-bit figure: no body of a
// game file is longer. A bound on the disk a download may take.
constexpr std::uint64_t maxGameFileBytes = (std::uint64_t{1} << 31) - 1;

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

// What earlier runs kept of the files, all together.
std::uint64_t keptOf(const std::vector<PendingDownload>& pending) {
    std::uint64_t kept = 0;
    for (const PendingDownload& file : pending)
        kept += file.kept;
    return kept;
}

// The download pass: files in flight side by side, each in a slot with its
// own installer; a file that fails for a passing reason waits in its slot,
// without holding the others up, and is tried again. transfersAtOnce() files
// at once until the server is seen to carry many streams on a connection,
// then up to streamsAtOnce() as the line allows (FlightWidth); never more than
// transfersAtOnce() large ones.
class DownloadPass {
public:
    using End = DownloadEnd;

    // before: the totals of the passes before it (the bars' figures, the
    // files done with), which this one carries on.
    DownloadPass(StageContext& stage_, const content::GameManifest& manifest_, const ResolvedFiles& files_,
                 const std::vector<PendingDownload>& pending_, SpaceNeed& need_, const PassTotals& before,
                 PlaceOrder order_)
        : stage(stage_),
          manifest(manifest_),
          files(files_),
          pending(pending_),
          need(need_),
          totals(before),
          order(order_),
          // Large files over HTTP/1.1 beside the shared HTTP/2 connection.
          group(stage_.downloader, transfersAtOnce(stage_.settings) + 1),
          flight(transfersAtOnce(stage_.settings), streamsAtOnce(stage_.settings),
                 stage_.downloader.limits().minimumBytesPerSecond),
          keptAhead(keptOf(pending_)),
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

    const PassTotals& done() const { return totals; }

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
        std::size_t mirror = 0;  // the attempt under way's (Mirrors::current)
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
    static net::TransferVerdict onProgress(void* client, std::int64_t total, std::int64_t now) {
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
            pass.totals.bytesTotal += size - slot.counted;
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
        pass.stage.report.gameProgress({pass.totals.bytesDone + pass.bytesInFlight, pass.totals.bytesTotal},
                                       moreArrived, file);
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
        const std::optional<base::CryptoHash> blake2b = manifest[file.entry].blake2b;
        // Without a listed hash nothing could pass the verification; a signed
        // release binds each file by its cryptographic hash.
        const char* refusal = !file.hash                            ? "no hash listed"
                              : stage.release.signing() && !blake2b ? "no cryptographic hash listed in a signed release"
                              : !folders.make(target) ? "refused path: a link or a file where a folder belongs"
                                                      : nullptr;
        if (refusal) {
            stage.report.setStatusText(statusText::downloading(base::wideFromPath(target.filename())));
            settle(slot, {FileInstaller::Result::Failed, -1, refusal});
            return;
        }
        FileInstaller::Request& request = slot.request;
        request.url = files.url(file.file);
        request.target = std::move(target);
        request.hash = *file.hash;
        request.placeAt = placedAt(order, request.target, request.hash);
        request.blake2b = blake2b;
        request.blake2bTree = manifest[file.entry].blake2bTree;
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
        stage.report.setStatusText(statusText::downloading(base::wideFromPath(slot.request.target.filename())));
        shown = &slot;
        FileInstaller::Outcome ended;
        if (!slot.installer.begin(slot.request, ended)) {
            settle(slot, ended);
            return;
        }
        slot.mirror = stage.mirrors.current();
        if (!group.start(slot.tag, stage.mirrors.locate(slot.request.url), slot.installer.resumeFrom(),
                         slot.installer.sink(), onProgress, &slot,
                         slot.large ? net::BodySize::Large : net::BodySize::Small)) {
            slot.installer.drop();
            settle(slot, {FileInstaller::Result::Failed, -1, "the transfer could not start"});
            return;
        }
        slot.transferring = true;
    }

    // stream: how the attempt's transfer ended, when it had one.
    void settle(Slot& slot, const FileInstaller::Outcome& attempt, const net::StreamResult* stream = nullptr) {
        using Result = FileInstaller::Result;
        slot.transferring = false;
        bytesInFlight -= slot.received;
        slot.received = 0;
        slot.arrived = 0;
        const bool declined = stream && stream->declined;
        if (stream && stream->httpStatus != 0)
            declinedBursts = 0;  // the server answers again
        // A transfer that failed moves the run on to the next mirror, and
        // the file goes there at once; a server that declines requests is
        // shedding load, which says nothing of its content.
        if (stream && !declined && (attempt.result == Result::Transient || attempt.result == Result::Failed) &&
            stage.mirrors.fallBack(slot.mirror,
                                   std::string(*manifest[pending[*slot.file].entry].path) + ": " + attempt.why)) {
            slot.request.noPartialThere = false;  // this attempt may have kept some
            slot.wakeAt = 0;
            return;
        }
        switch (attempt.result) {
        case Result::Aborted: return;  // the window closed: run() sees it next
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
                std::chrono::milliseconds pause =
                    retryPause(stage.settings.retry, slot.retriesMade, attempt.retryAfterSeconds, unit(random));
                slot.wakeAt = platform::monotonicNanoseconds() + pause.count() * 1'000'000;
                return;
            }
            // A server that declines requests is shedding load, not down.
            exhaustedInARow = declined ? exhaustedInARow : exhaustedInARow + 1;
            ++totals.failed;
            logFailure(*slot.file, attempt);
            countAnswer(stream);
            break;
        case Result::Failed:
            exhaustedInARow = 0;
            ++totals.failed;
            logFailure(*slot.file, attempt);
            countAnswer(stream);
            break;
        case Result::Installed:
            exhaustedInARow = 0;
            unansweredInARow = 0;
            totals.bytesDone += slot.counted;
            ++totals.installed;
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
    void countAnswer(const net::StreamResult* stream) {
        if (!stream)
            return;  // refused here; says nothing of the server
        if (stream->httpStatus != 0)
            unansweredInARow = 0;
        else if (++unansweredInARow >= unreachableAfterFiles)
            unreachable = true;
    }

    void logFailure(std::size_t index, const FileInstaller::Outcome& attempt) const {
        stage.report.log("Failed: {}: {}", base::printable(*manifest[pending[index].entry].path),
                         base::printable(attempt.why.empty() ? "unknown" : attempt.why));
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
    const content::GameManifest& manifest;
    const ResolvedFiles& files;
    RealFolders folders;                     // made or found real by this pass
    mutable bool installFolderSeen = false;  // for freeSpace
    mutable std::uint64_t lastFreeSpace = 0;
    mutable std::optional<std::int64_t> freeSpaceAt;  // when lastFreeSpace was asked
    const std::vector<PendingDownload>& pending;
    SpaceNeed& need;
    PassTotals totals;  // its bytesTotal grows as a body turns out larger than listed
    const PlaceOrder order;
    std::vector<std::unique_ptr<Slot>> slots;
    // After the slots: gone first, it ends the transfers that write into them.
    net::Downloader::Group group;
    std::size_t next = 0;                         // the next pending file to take
    std::size_t inFlight = 0, largeInFlight = 0;  // files in slots
    FlightWidth flight;
    const Slot* shown = nullptr;  // whose file the status names
    std::int64_t bytesInFlight = 0;
    std::uint64_t keptAhead;  // by earlier runs, of the files not yet taken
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

}  // namespace

Downloaded downloadFiles(StageContext& stage, const content::GameManifest& manifest, const ResolvedFiles& files,
                         const std::vector<PendingDownload>& pending, const PassTotals& before, PlaceOrder order) {
    SpaceNeed need(pending, stage.settings, order);
    DownloadPass pass(stage, manifest, files, pending, need, before, order);
    Downloaded downloaded{pass.run(), pass.done()};  // a braced list runs in order
    // The disk filled, or the files turned out larger than listed: the
    // rest could not fit either.
    if (downloaded.end == DownloadEnd::NoRoom)
        downloaded.missing = need.shortfall(pass.freeSpaceBeforeTransfers());
    return downloaded;
}

}  // namespace update
