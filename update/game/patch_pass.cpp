#include "update/game/patch_pass.h"

#include <cstdint>
#include <string_view>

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

// Patches pending file `index`; the bars count what its patch fetches.
PatchResult patchPending(StageContext& stage, const PatchRequest& request, std::size_t index,
                         const PendingDownload& file, SpaceNeed& need, PassTotals& totals) {
    std::int64_t counted = file.size;  // in bytesTotal for this file
    std::int64_t arrived = 0;
    PatchHooks hooks;
    // What the patch finds of its assembly now counts instead of what the
    // check pass found.
    hooks.roomFor = [&](std::uint64_t content, std::uint64_t onDisk) {
        need.refine(index, content);
        const std::uint64_t kept = saturatingSum(totals.keptBytes - file.assembled, onDisk);
        return need.shortfall(saturatingSum(freeSpace(stage.settings), kept)) == 0;
    };
    hooks.planned = [&](std::uint64_t bytes) {
        totals.bytesTotal += static_cast<std::int64_t>(bytes) - counted;
        counted = static_cast<std::int64_t>(bytes);
    };
    hooks.arrived = [&](std::int64_t more) {
        arrived += more;
        totals.bytesDone += more;
        stage.report.gameProgress({totals.bytesDone, totals.bytesTotal}, more,
                                  ProgressReporter::Share{arrived, counted});
    };
    const PatchResult result = patchFile(stage, request, hooks);
    // From here on the bars count what arrived for it, and the whole
    // file if it is still to come.
    totals.bytesTotal += arrived - counted;
    // Its assembly is in its place now, removed, or kept for the next
    // run beside a file counted failed: none of it is this run's any more.
    if (result.outcome != PatchOutcome::Closed && result.outcome != PatchOutcome::NoRoom)
        totals.keptBytes -= file.assembled;
    return result;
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
    for (std::size_t index = 0; index < pending.size(); ++index) {
        const PendingDownload file = pending[index];
        const content::GameFileEntry entry = manifest[file.entry];
        if (!mayPatch(stage, entry, file, files) || !folders.make(files.local(file.file))) {
            totals.keptBytes -= file.assembled;  // left as it is, and taken up by nothing
            pending[whole++] = file;
            continue;
        }
        const PatchRequest request = patchRequest(stage, entry, file, files, order);
        stage.report.setStatusText(statusText::downloading(base::wideFromPath(request.target.filename())));
        const PatchResult result = patchPending(stage, request, index, file, need, totals);
        const std::string_view path = *entry.path;
        switch (result.outcome) {
        case PatchOutcome::Closed: return PatchPass::Closed;
        case PatchOutcome::NoRoom:
            stage.report.log("Failed: {}: {}", base::printable(path), base::printable(result.why));
            return PatchPass::NoRoom;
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
    pending.resize(whole);
    return PatchPass::Finished;
}

}  // namespace update
