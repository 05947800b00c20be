#include "update/game/patch_pass.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "update/game/chunk_patch.h"
#include "update/game/real_folders.h"
#include "update/stage_context.h"
#include "update/status_text.h"

namespace update {

namespace {

// What the patch of a pending file asks for.
PatchRequest patchRequest(const StageContext& stage, const content::GameFileEntry& entry, const PendingDownload& file,
                          const ResolvedFiles& files, PlaceOrder order) {
    PatchRequest request;
    request.gameBaseUrl = stage.mirrors.locate(stage.settings.gameBaseUrl);
    request.listed = *entry.chunks;
    request.target = files.local(file.file);
    request.placeAt = placedAt(order, request.target, *file.hash);
    request.hash = *file.hash;
    request.blake2b = entry.blake2b;
    request.blake2bTree = entry.blake2bTree;
    request.wholeBytes = file.listedBytes();
    request.kind = files.program(file.file) ? platform::FileKind::Program : platform::FileKind::Data;
    return request;
}

// The bars' figures for one pending file while its patch runs beside
// others: each counts what its patch fetches.
struct Counted {
    std::int64_t counted = 0;  // in bytesTotal for this file
    std::int64_t arrived = 0;
};

PatchHooks patchHooks(StageContext& stage, std::size_t index, const PendingDownload& file, const std::wstring& name,
                      SpaceNeed& need, PassTotals& totals, Counted& counted) {
    PatchHooks hooks;
    counted.counted = file.size;
    // What the patch finds of its assembly now counts instead of what the
    // check pass found.
    hooks.roomFor = [&stage, &need, &totals, index, file](std::uint64_t content, std::uint64_t onDisk) {
        need.refine(index, content);
        const std::uint64_t kept = saturatingSum(totals.keptBytes - file.assembled, onDisk);
        return need.shortfall(saturatingSum(freeSpace(stage.settings), kept)) == 0;
    };
    hooks.planned = [&totals, &counted](std::uint64_t bytes) {
        totals.bytesTotal += static_cast<std::int64_t>(bytes) - counted.counted;
        counted.counted = static_cast<std::int64_t>(bytes);
    };
    hooks.arrived = [&stage, &totals, &counted](std::int64_t more) {
        counted.arrived += more;
        totals.bytesDone += more;
        stage.report.gameProgress({totals.bytesDone, totals.bytesTotal}, more,
                                  ProgressReporter::Share{counted.arrived, counted.counted});
    };
    hooks.started = [&stage, name] { stage.report.setStatusText(statusText::downloading(name)); };
    return hooks;
}

}  // namespace

bool mayPatch(const StageContext& stage, const content::GameFileEntry& entry, const PendingDownload& file,
              const ResolvedFiles& files) {
    const bool bound = !stage.release.signing() || (entry.blake2b && entry.chunks && entry.chunks->blake2b);
    return entry.chunks && file.hash && bound && file.replaced > 0 && !files.starter(file.file);
}

PatchPass patchFiles(StageContext& stage, const content::GameManifest& manifest, const ResolvedFiles& files,
                     std::vector<PendingDownload>& pending, SpaceNeed& need, PassTotals& totals, PlaceOrder order) {
    RealFolders folders;
    // The files to fetch whole move up in place, over those the pass is done
    // with: a second list would hold every pending file twice.
    std::size_t whole = 0;
    std::vector<bool> patchable;
    for (std::size_t index = 0; index < pending.size();) {
        // A batch: the pending files from here up to patchesAtOnce of them
        // to patch, or as many lists as batchListBytes holds.
        const std::size_t first = index;
        std::vector<PatchRequest> requests;
        std::uint64_t listBytes = 0;
        patchable.clear();
        std::size_t end = index;
        for (; end < pending.size() && requests.size() < patchesAtOnce; ++end) {
            const PendingDownload& file = pending[end];
            const content::GameFileEntry entry = manifest[file.entry];
            const bool patch = mayPatch(stage, entry, file, files) && folders.make(files.local(file.file));
            if (patch) {
                if (!requests.empty() && listBytes + entry.chunks->size > batchListBytes)
                    break;
                listBytes += entry.chunks->size;
                requests.push_back(patchRequest(stage, entry, file, files, order));
            }
            patchable.push_back(patch);
        }
        std::vector<Counted> counted(requests.size());
        std::vector<std::wstring> names;
        for (const PatchRequest& request : requests)
            names.push_back(base::wideFromPath(request.target.filename()));
        std::vector<PatchHooks> hooks;
        for (std::size_t at = index, k = 0; at < end; ++at) {
            if (patchable[at - first]) {
                hooks.push_back(patchHooks(stage, at, pending[at], names[k], need, totals, counted[k]));
                ++k;
            }
        }
        if (!names.empty())  // until its copy is read, the batch's first file is named
            stage.report.setStatusText(statusText::downloading(names.front()));
        const std::vector<PatchResult> results =
            requests.empty() ? std::vector<PatchResult>{} : patchFiles(stage, requests, hooks);
        PatchPass ended = PatchPass::Finished;
        std::size_t k = 0;
        for (; index < end; ++index) {
            const PendingDownload file = pending[index];
            if (!patchable[index - first]) {
                totals.keptBytes -= file.assembled;  // left as it is, and taken up by nothing
                pending[whole++] = file;
                continue;
            }
            const PatchResult& result = results[k];
            const Counted& bars = counted[k++];
            if (result.outcome == PatchOutcome::Deferred) {
                // Taken up again with the next batch, which counts it whole
                // again beside what its list brought.
                totals.bytesTotal += bars.arrived + file.size - bars.counted;
                break;
            }
            // From here on the bars count what arrived for it, and the whole
            // file if it is still to come.
            totals.bytesTotal += bars.arrived - bars.counted;
            // Its assembly is in its place now, removed, or kept for the next
            // run beside a file counted failed: none of it is this run's any more.
            if (result.outcome != PatchOutcome::Closed && result.outcome != PatchOutcome::NoRoom)
                totals.keptBytes -= file.assembled;
            const std::string_view path = *manifest[file.entry].path;
            switch (result.outcome) {
            case PatchOutcome::Deferred: break;
            case PatchOutcome::Closed: ended = PatchPass::Closed; break;
            case PatchOutcome::NoRoom:
                stage.report.log("Failed: {}: {}", base::printable(path), base::printable(result.why));
                ended = ended == PatchPass::Closed ? ended : PatchPass::NoRoom;
                break;
            case PatchOutcome::Failed:
                ++totals.failed;
                need.done(index);
                stage.report.log("Failed: {}: {}", base::printable(path), base::printable(result.why));
                break;
            case PatchOutcome::Installed:
                ++totals.patched;
                need.done(index);
                stage.report.log("Patched: {}: {} bytes fetched, {} bytes kept", base::printable(path), result.fetched,
                                 result.reused);
                break;
            case PatchOutcome::Whole:
                totals.bytesTotal += file.size;
                stage.report.log("Whole: {}: {}", base::printable(path), base::printable(result.why));
                pending[whole++] = file;
                break;
            }
        }
        if (ended != PatchPass::Finished)
            return ended;
    }
    pending.resize(whole);
    return PatchPass::Finished;
}

}  // namespace update
