#include "update/self_update.h"

#include <system_error>

#include "platform/file.h"
#include "platform/process.h"
#include "base/crypto.h"
#include "base/hash.h"
#include "update/manifest.h"
#include "update/status_text.h"
#include "update/stage_context.h"

std::filesystem::path oldLauncherPath(const std::filesystem::path& executable) {
    // path::stem/extension: the extension starts at the last dot unless that
    // dot opens the name.
    std::filesystem::path name = executable.stem();
    name += "_old";
    name += executable.extension();
    return executable.parent_path() / name;
}

void removeOldLauncher(const std::filesystem::path& executable) {
    std::error_code ignored;
    std::filesystem::remove(oldLauncherPath(executable), ignored);
}

namespace {

// The release document and the launcher manifest, side by side: the release
// costs no round trip of its own. Whether the manifest may be read.
bool fetchSigned(StageContext& stage, Transfer& manifestBody) {
    TransferBar bar{stage, 0.0f, 100.0f};
    std::vector<Transfer> fetched = stage.fetchAll(
        {{stage.settings.launcherBaseUrl + releaseDocumentName, maxReleaseDocumentBytes, nullptr, nullptr},
         {stage.settings.launcherBaseUrl + "manifest.json", maxManifestBytes, TransferBar::onProgress, &bar}});
    if (!stage.open())
        return false;
    // A document that did not arrive is no refusal: the server could not be
    // reached, or not for long enough. All the same, nothing it would name
    // can be trusted this run.
    if (didNotArrive(fetched[0])) {
        stage.release.refuse();
        stage.report.log("Release: the release document did not arrive ({})", transferFault(fetched[0]));
        stage.report.setStatusText(statusText::launcherCheckFailed);
        return false;
    }
    std::string why;
    ReleaseVerdict verdict = stage.release.admit(fetched[0].body, unixSecondsNow(), why);
    if (verdict == ReleaseVerdict::Trusted && didNotArrive(fetched[1])) {
        // The release stands; only this launcher's check waits for a next start.
        stage.report.log("Release: version {} verified; the launcher manifest did not arrive ({})",
                         stage.release.version(), transferFault(fetched[1]));
        stage.report.setStatusText(statusText::launcherCheckFailed);
        return false;
    }
    if (verdict == ReleaseVerdict::Trusted && !stage.release.matches(ReleaseFile::LauncherManifest, fetched[1].body)) {
        stage.release.refuse();
        why = "the launcher manifest is not the one the release names";
    }
    if (stage.release.refused()) {
        reportRefusal(stage, why);
        return false;
    }
    stage.report.log("Release: version {} verified", stage.release.version());
    manifestBody = std::move(fetched[1]);
    return true;
}

}  // namespace

void reportRefusal(StageContext& stage, const std::string& why) {
    stage.report.log("Refused: {}", why);
    switch (stage.release.verdictOf()) {
    case ReleaseVerdict::Older:
        stage.report.setStatusText(statusText::releaseOlder);
        break;
    case ReleaseVerdict::Expired:
        stage.report.setStatusText(statusText::releaseExpired);
        break;
    case ReleaseVerdict::NewKeys:
        stage.report.setStatusText(statusText::launcherTooOld);
        break;
    default:
        stage.report.setStatusText(statusText::releaseNotVerified);
        break;
    }
}

void checkLauncherUpdate(StageContext& stage) {
    stage.report.setStatus(statusText::checkingLauncher);
    if (!stage.open())
        return;
    Transfer manifestBody;
    if (stage.release.signing()) {
        if (!fetchSigned(stage, manifestBody))
            return;
    } else {
        stage.report.log("Release: not signed (this launcher is built without root keys)");
        manifestBody =
            stage.fetch(stage.settings.launcherBaseUrl + "manifest.json", maxManifestBytes, TransferKind::Document);
    }
    if (!stage.open())
        return;
    std::optional<LauncherManifest> manifest = readLauncherManifest(manifestBody.body);
    if (!manifest || !manifest->version || !manifest->downloadUrl) {
        stage.report.setStatusText(statusText::launcherCheckFailed);
        return;
    }
    if (*manifest->version == stage.settings.launcherVersion) {
        stage.report.markLauncherReady();
        return;
    }
    // A published build whose label differs from the version built into it
    // would otherwise replace itself on every start: being that build counts
    // as current.
    if (manifest->hash) {
        std::optional<std::uint64_t> own = platform::hashFile(stage.settings.executable);
        if (own && *own == *manifest->hash) {
            stage.report.markLauncherReady();
            return;
        }
    }
    installLauncherUpdate(stage, *manifest->downloadUrl, manifest->hash, manifest->blake2b);
}

void installLauncherUpdate(StageContext& stage, const std::string& downloadUrl,
                           std::optional<std::uint64_t> expectedHash, std::optional<CryptoHash> expectedBlake2b) {
    stage.report.setStatus(statusText::downloadingLauncher);
    // Nothing could pass the verification: spare the download. A signed
    // release names its launcher by a hash that binds it.
    if (!expectedHash || (stage.release.signing() && !expectedBlake2b)) {
        stage.report.setStatusText(statusText::launcherNotVerified);
        return;
    }
    Transfer download = stage.fetch(downloadUrl, maxLauncherBytes, TransferKind::File);
    if (!stage.open())
        return;
    // The hash shows only that the server meant these bytes; they must also
    // be something this system can start before the working launcher goes.
    if (!download.complete ||
        hashBuffer(download.body.data(), download.body.size()) != *expectedHash ||
        (expectedBlake2b && cryptoHashBuffer(download.body.data(), download.body.size()) != *expectedBlake2b) ||
        !platform::isProgramForThisSystem(download.body)) {
        stage.report.setStatusText(statusText::launcherNotVerified);
        return;
    }

    const std::filesystem::path& executable = stage.settings.executable;
    std::filesystem::path old = oldLauncherPath(executable);
    if (!platform::renameReplacing(executable, old)) {
        stage.report.setStatusText(statusText::launcherNotInstalled);
        return;
    }
    // Without the way back the launcher's own name would hold nothing, or a
    // launcher that cannot start.
    if (!platform::replaceFile(executable, download.body.data(), download.body.size(), platform::Durability::Synced,
                               platform::FileKind::Program) ||
        !tryStartProcess(executable.filename(), stage.settings.launcherArguments).started) {
        platform::renameReplacing(old, executable);
        stage.report.setStatusText(statusText::launcherNotInstalled);
        return;
    }
    stage.closeWindow();
}
