// The game update: fetch the game manifest, check every listed file, download
// and install the stale ones, remove what is no longer listed.
#include "update/game/game_update.h"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "update/game/check_pass.h"
#include "update/game/download_pass.h"
#include "update/game/pass_totals.h"
#include "update/game/patch_pass.h"
#include "update/game/removal_pass.h"
#include "update/game/space_need.h"
#include "content/manifest.h"
#include "update/stage_context.h"
#include "update/status_text.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// The game manifest the release names, read; none when it did not arrive, is
// refused or cannot be read (the status says so), or the window closed.
std::optional<content::GameManifest> fetchGameManifest(StageContext& stage) {
    // A signed manifest is read no further than its signed size.
    const std::optional<std::size_t> limit =
        stage.release.readLimit(content::ReleaseFile::GameManifest, content::maxManifestBytes);
    net::Transfer manifestBody;
    if (limit)
        manifestBody = stage.fetch(stage.settings.gameBaseUrl + "manifest.json", *limit, net::TransferKind::Document);
    if (!stage.open())
        return std::nullopt;
    // Nothing is known of a manifest that did not arrive: what was complete
    // stays playable, and the next start asks again.
    if (limit && didNotArrive(manifestBody)) {
        stage.report.log("Game manifest: did not arrive ({})", transferFault(manifestBody));
        stage.report.setStatusText(statusText::gameCheckFailed);
        playInstalledGame(stage);
        return std::nullopt;
    }
    if (!limit || !stage.release.matches(content::ReleaseFile::GameManifest, manifestBody.body)) {
        stage.release.refuse();
        reportRefusal(stage, "the game manifest is not the one the release names");
        return std::nullopt;
    }
    std::optional<content::GameManifest> entries = content::readGameManifest(manifestBody.body);
    // Without a file list every installed file would count as unlisted: never
    // go on to the removal pass from here.
    if (!entries)
        stage.report.setStatusText(statusText::gameCheckFailed);
    return entries;
}

// What is missing of the disk space the pending files need. What earlier
// runs left of other content is of no use: when the disk is short, it goes
// first, and only what is still missing then is asked for.
std::uint64_t missingSpace(const StageContext& stage, const CheckedFiles& checked, const SpaceNeed& need) {
    std::uint64_t missing = need.shortfall(saturatingSum(freeSpace(stage.settings), checked.keptBytes));
    if (missing > 0 && removeLeftovers(checked.listed, checked.keptNames) > 0)
        missing = need.shortfall(saturatingSum(freeSpace(stage.settings), checked.keptBytes));
    return missing;
}

// Shows how the download pass ended when it did not finish; whether it did.
bool downloadsFinished(StageContext& stage, const Downloaded& downloaded, bool wasComplete) {
    switch (downloaded.end) {
    case DownloadEnd::Closed: return false;
    case DownloadEnd::NoRoom:
        stage.report.setStatusText(statusText::notEnoughSpace(megabytesUp(downloaded.missing)));
        return false;
    case DownloadEnd::Unreachable:
        // Nothing more is tried this run; the next start tries again. A game
        // that nothing changed is as complete as it was, and plays.
        stage.report.log("Game files: {} in a row got nothing from the server; {} downloaded, the rest not tried",
                         unreachableAfterFiles, downloaded.totals.downloaded());
        if (downloaded.totals.patched == 0 && downloaded.totals.installed == 0)
            stage.release.gameComplete(wasComplete);
        stage.report.setStatusText(statusText::gameServerUnreachable);
        playInstalledGame(stage);
        return false;
    case DownloadEnd::Finished: break;
    }
    return true;
}

// Removal pass, once every file is in place; the game is then ready.
// Whether every file was.
bool finishGame(StageContext& stage, const content::GameManifest& manifest, const ListedNames& listed,
                const PassTotals& totals) {
    // A run that could not install everything removes nothing either, and
    // does not call the game ready.
    const std::size_t removed = totals.failed > 0 ? 0 : removeUnlisted(listed);
    stage.report.log("Game files: {} listed, {} downloaded, {} failed, {} removed", manifest.size(),
                     totals.downloaded(), totals.failed, removed);
    if (totals.failed > 0) {
        stage.report.setStatusText(statusText::gameFilesFailed(totals.failed));
        return false;
    }
    stage.release.gameComplete(true);
    stage.report.setStatusText(statusText::done);
    stage.report.markGameReady();
    return true;
}

// The passes after the check pass; whether every pending file is in place.
bool installPending(StageContext& stage, const std::optional<content::GameManifest>& entries,
                    std::optional<CheckedFiles>& checked) {
    // Nothing is downloaded that could not fit.
    // Gone before the download pass's own: each holds a record of every file.
    std::optional<SpaceNeed> need(std::in_place, checked->pending, stage.settings);
    if (const std::uint64_t missing = missingSpace(stage, *checked, *need); missing > 0) {
        stage.report.setStatusText(statusText::notEnoughSpace(megabytesUp(missing)));
        return false;
    }

    // From the first file changed until the last is in place, the game is
    // not what any release made it.
    const bool wasComplete = stage.release.gameWasComplete();
    if (!checked->pending.empty()) {
        stage.release.gameComplete(false);
        stage.installed.markChanging();
    }
    PassTotals totals{checked->listedBytes, 0, checked->keptBytes};
    stage.report.showGameDownload(true, totals.bytesTotal);
    const PatchPass patching = patchFiles(stage, *entries, checked->files, checked->pending, *need, totals);
    if (patching != PatchPass::Finished)
        stage.report.showGameDownload(false, totals.bytesTotal);
    switch (patching) {
    case PatchPass::Closed: return false;
    case PatchPass::NoRoom:
        stage.report.setStatusText(statusText::notEnoughSpace(
            megabytesUp(need->shortfall(saturatingSum(freeSpace(stage.settings), totals.keptBytes)))));
        return false;
    case PatchPass::Finished: break;
    }
    need.reset();

    // Download pass: what the patch pass left to fetch whole.
    const Downloaded downloaded = downloadFiles(stage, *entries, checked->files, checked->pending, totals);
    stage.report.showGameDownload(false, totals.bytesTotal);
    return downloadsFinished(stage, downloaded, wasComplete) &&
           finishGame(stage, *entries, checked->listed, downloaded.totals);
}

}  // namespace

void updateGame(StageContext& stage) {
    stage.report.setStatus(statusText::checkingGame);
    const std::optional<content::GameManifest> entries = fetchGameManifest(stage);
    if (!entries)
        return;

    // Check pass: every entry is resolved once; the files the install state
    // vouches for are current, the other files present are read and hashed
    // ahead on every core, and compared in list order.
    std::optional<CheckedFiles> checked = checkGameFiles(stage, *entries);
    if (!checked)
        return;
    // However the passes end, what this run found current (and installed)
    // is remembered.
    const bool installed = installPending(stage, entries, checked);
    recordInstalled(stage, *entries, *checked, installed);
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

}  // namespace update
