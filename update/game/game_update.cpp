// The game update: fetch the game manifest, check every listed file, download
// and install the stale ones, remove what is no longer listed.
#include "update/game/game_update.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/file.h"

#include "update/game/check_pass.h"
#include "update/game/download_pass.h"
#include "update/game/pass_totals.h"
#include "update/game/patch_pass.h"
#include "update/game/place_journal.h"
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
    // A mirror's copy that is not the one signed is asked of the next mirror.
    while (limit && stage.open() && !didNotArrive(manifestBody) &&
           !stage.release.matches(content::ReleaseFile::GameManifest, manifestBody.body) &&
           stage.mirrors.fallBack(stage.mirrors.current(), "the game manifest is not the one the release names"))
        manifestBody = stage.fetch(stage.settings.gameBaseUrl + "manifest.json", *limit, net::TransferKind::Document);
    if (!stage.open())
        return std::nullopt;
    // Nothing is known of a manifest that did not arrive: what was complete
    // stays playable, and the next start asks again.
    if (limit && didNotArrive(manifestBody)) {
        stage.report.log("Game manifest: did not arrive ({})", transferFault(manifestBody));
        stage.report.setStatusText(notArrivedText(manifestBody, statusText::gameCheckFailed));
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
    else
        logRefusedKeepPatterns(entries->keep(), stage.report);
    return entries;
}

// Whether the game installed is a release that was complete, and Play has
// something to start: what was complete may have been deleted since.
bool playable(const StageContext& stage) {
    std::error_code ec;
    return stage.release.gameWasComplete() && fs::is_regular_file(installedPath(starterFileName), ec);
}

// How the pending files are placed, and what is missing of the disk space
// they need that way (0 when it fits). An update of a game that was complete
// is staged, so that the game stays that release until every file is ready;
// it holds the replaced files until its end. Where the disk cannot hold
// that, or nothing complete is there to keep, files are replaced one at a
// time, as they are ready. What earlier runs left of other content is of no
// use: when the disk is short, it goes first, and only what is still missing
// then is asked for.
std::pair<PlaceOrder, std::uint64_t> planSpace(StageContext& stage, const content::KeepList& keep,
                                               const CheckedFiles& checked) {
    auto missingFor = [&](PlaceOrder order) {
        return SpaceNeed(checked.pending, stage.settings, order)
            .shortfall(saturatingSum(freeSpace(stage.settings), checked.keptBytes));
    };
    if (!playable(stage)) {
        std::uint64_t missing = missingFor(PlaceOrder::InPlace);
        if (missing > 0 && removeLeftovers(checked.listed, checked.keptNames, keep, stage.report) > 0)
            missing = missingFor(PlaceOrder::InPlace);
        return {PlaceOrder::InPlace, missing};
    }
    std::uint64_t staged = missingFor(PlaceOrder::Staged);
    if (staged > 0 && removeLeftovers(checked.listed, checked.keptNames, keep, stage.report) > 0)
        staged = missingFor(PlaceOrder::Staged);
    if (staged == 0)
        return {PlaceOrder::Staged, 0};
    const std::uint64_t inPlace = missingFor(PlaceOrder::InPlace);
    if (inPlace == 0)
        stage.report.log("Game files: staging needs {} MB more than is free; files are replaced one at a time",
                         megabytesUp(staged));
    return {PlaceOrder::InPlace, inPlace};
}

// The first change to the installed game (the first file placed, by a run
// or by a roll-forward): from here until the last file is in place and the
// removal pass done, the game is not what any release made it.
void beginPlacing(StageContext& stage) {
    stage.release.gameComplete(false);
    stage.installed.markChanging();
}

// The journal's pairs: each changed file and its new content's hash.
std::vector<JournalEntry> journalOf(const content::GameManifest& manifest, const std::vector<PendingDownload>& files) {
    std::vector<JournalEntry> entries;
    entries.reserve(files.size());
    for (const PendingDownload& file : files)
        if (file.hash)
            entries.push_back({std::string(*manifest[file.entry].path), *file.hash});
    return entries;
}

// Places what waits beside its target; those that cannot take their place
// are counted failed and wait for the next run.
void placeReady(StageContext& stage, const std::vector<JournalEntry>& entries, PassTotals& totals) {
    const Placed placed = placeJournaled(entries, [&] { beginPlacing(stage); });
    for (const std::string& path : placed.failed)
        stage.report.log("Failed: {}: cannot take its place (in use, or something else in the way)",
                         base::printable(path));
    totals.failed += static_cast<int>(placed.failed.size());
}

// An update that stopped before it changed anything installed (unchanged:
// a staged one, before its final phase): a game that was complete plays, and
// the window says the update waits, unless what stopped it is the player's
// to mend (the disk): then the status tells what stopped it, as it does
// where nothing plays.
void leaveWaiting(StageContext& stage, bool unchanged, const std::wstring& otherwise, bool sayWaiting = true) {
    const bool plays = unchanged && playInstalledGame(stage);
    stage.report.setStatusText(plays && sayWaiting ? std::wstring(statusText::updateWaiting) : otherwise);
}

// Shows how the download pass ended when it did not finish; whether it did.
bool downloadsFinished(StageContext& stage, const Downloaded& downloaded, bool wasComplete, PlaceOrder order) {
    switch (downloaded.end) {
    case DownloadEnd::Closed: return false;
    case DownloadEnd::NoRoom:
        leaveWaiting(stage, order == PlaceOrder::Staged, statusText::notEnoughSpace(megabytesUp(downloaded.missing)),
                     false);
        return false;
    case DownloadEnd::Unreachable:
        // Nothing more is tried this run; the next start tries again. A game
        // that nothing changed is as complete as it was, and plays.
        stage.report.log("Game files: {} in a row got nothing from the server; {} downloaded, the rest not tried",
                         unreachableAfterFiles, downloaded.totals.downloaded());
        if (order == PlaceOrder::InPlace && downloaded.totals.patched == 0 && downloaded.totals.installed == 0)
            stage.release.gameComplete(wasComplete);
        leaveWaiting(stage, order == PlaceOrder::Staged, statusText::gameServerUnreachable);
        if (order == PlaceOrder::InPlace)
            playInstalledGame(stage);
        return false;
    case DownloadEnd::Finished: break;
    }
    return true;
}

// Removal pass, once every file is in place; the game is then ready.
// unchanged: nothing installed was changed (a staged update that did not
// reach its final phase). Whether every file was in place.
bool finishGame(StageContext& stage, const content::GameManifest& manifest, const ListedNames& listed,
                const PassTotals& totals, bool unchanged) {
    // A run that could not install everything removes nothing either, and
    // does not call the game ready.
    const std::size_t removed = totals.failed > 0 ? 0 : removeUnlisted(listed, manifest.keep(), stage.report);
    stage.report.log("Game files: {} listed, {} downloaded, {} failed, {} removed", manifest.size(),
                     totals.downloaded(), totals.failed, removed);
    if (totals.failed > 0) {
        leaveWaiting(stage, unchanged, statusText::gameFilesFailed(totals.failed));
        return false;
    }
    stage.release.gameComplete(true);
    stage.report.setStatusText(statusText::done);
    stage.report.markGameReady();
    return true;
}

// The final phase of a staged update, once every changed file is ready
// beside its target: the journal, then one rename each, then the removal
// pass. A stop within it is finished by the next start (rollForward).
bool placeStaged(StageContext& stage, const content::GameManifest& manifest, const CheckedFiles& checked,
                 const std::vector<JournalEntry>& entries, PassTotals totals) {
    if (totals.failed > 0 || entries.empty())
        return finishGame(stage, manifest, checked.listed, totals, true);
    // The journal first: a stop anywhere after it is finished by the next
    // start, and the game is called incomplete only once a file changes.
    const std::filesystem::path& journal = stage.settings.placingJournal;
    const std::string text = writeJournal(entries);
    std::string why;
    if (!platform::replaceFile(journal, text.data(), text.size(), platform::Durability::Synced,
                               platform::FileKind::Data, &why))
        stage.report.log(
            "Update: the journal {} could not be written ({}); a stop now leaves the game to be "
            "checked and repaired at the next start",
            base::printable(base::toUtf8(base::wideFromPath(journal))), base::printable(why.empty() ? "unknown" : why));
    // A file that could not take its place waits staged: the game stays
    // incomplete, and the next run places it.
    placeReady(stage, entries, totals);
    const bool whole = finishGame(stage, manifest, checked.listed, totals, false);
    std::error_code ignored;
    std::filesystem::remove(journal, ignored);
    return whole;
}

// The passes after the check pass, and the final phase of a staged update;
// whether every pending file is in place. The pending files are then all
// those this run changed.
bool installPending(StageContext& stage, const content::GameManifest& manifest, CheckedFiles& checked) {
    // What an earlier run made ready waits to be placed: nothing to fetch.
    std::vector<PendingDownload> ready;
    std::erase_if(checked.pending, [&](const PendingDownload& file) {
        if (file.staged)
            ready.push_back(file);
        return file.staged;
    });

    std::vector<PendingDownload> changed = ready;
    changed.insert(changed.end(), checked.pending.begin(), checked.pending.end());

    // Nothing is downloaded that could not fit; nothing was changed either.
    const auto [order, missing] = planSpace(stage, manifest.keep(), checked);
    if (missing > 0) {
        leaveWaiting(stage, true, statusText::notEnoughSpace(megabytesUp(missing)), false);
        return false;
    }
    // A staged update's final phase places every changed file: the pairs
    // are taken now, before the passes take files off the pending list.
    std::vector<JournalEntry> changing;
    if (order == PlaceOrder::Staged) {
        changing = journalOf(manifest, ready);
        std::vector<JournalEntry> rest = journalOf(manifest, checked.pending);
        changing.insert(changing.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    }

    const bool wasComplete = stage.release.gameWasComplete();
    PassTotals totals{checked.listedBytes, 0, checked.keptBytes};
    // One file at a time: each replaces its target as it is ready.
    if (order == PlaceOrder::InPlace && (!checked.pending.empty() || !ready.empty())) {
        beginPlacing(stage);
        placeReady(stage, journalOf(manifest, ready), totals);
    }
    // Gone before the download pass's own: each holds a record of every file.
    std::optional<SpaceNeed> need(std::in_place, checked.pending, stage.settings, order);
    stage.report.showGameDownload(true, totals.bytesTotal);
    const PatchPass patching = patchFiles(stage, manifest, checked.files, checked.pending, *need, totals, order);
    if (patching != PatchPass::Finished)
        stage.report.showGameDownload(false, totals.bytesTotal);
    switch (patching) {
    case PatchPass::Closed: return false;
    case PatchPass::NoRoom:
        leaveWaiting(stage, order == PlaceOrder::Staged,
                     statusText::notEnoughSpace(
                         megabytesUp(need->shortfall(saturatingSum(freeSpace(stage.settings), totals.keptBytes)))),
                     false);
        return false;
    case PatchPass::Finished: break;
    }
    need.reset();

    // Download pass: what the patch pass left to fetch whole.
    const Downloaded downloaded = downloadFiles(stage, manifest, checked.files, checked.pending, totals, order);
    stage.report.showGameDownload(false, totals.bytesTotal);
    if (!downloadsFinished(stage, downloaded, wasComplete, order))
        return false;
    const bool placed = order == PlaceOrder::Staged
                            ? placeStaged(stage, manifest, checked, changing, downloaded.totals)
                            : finishGame(stage, manifest, checked.listed, downloaded.totals, false);
    // Every file changed was verified as it was made ready: the install
    // state records them all, not only those the passes left on the list.
    if (placed)
        checked.pending = std::move(changed);
    return placed;
}

}  // namespace

void updateGame(StageContext& stage) {
    stage.report.setStatus(statusText::checkingGame);
    // Before anything else of the game: an update stopped in its final
    // phase is finished.
    rollForward(
        stage.settings.placingJournal, [&](const std::string& line) { stage.report.log("{}", line); },
        [&] { beginPlacing(stage); });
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
    const bool installed = installPending(stage, *entries, *checked);
    recordInstalled(stage, *entries, *checked, installed);
}

bool playInstalledGame(StageContext& stage) {
    if (!stage.release.gameWasComplete())
        return false;
    if (!playable(stage)) {
        stage.report.log("Play: the game installed was complete, but its starter is missing; not playable");
        return false;
    }
    stage.report.log("Play: the game installed was complete; it stays playable");
    stage.report.markGameReady();
    return true;
}

}  // namespace update
