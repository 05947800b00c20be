#include "update/self_update.h"

#include <system_error>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/process.h"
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

void checkLauncherUpdate(StageContext& stage) {
    stage.report.setStatus(statusText::checkingLauncher);
    if (!stage.open())
        return;
    Transfer manifestBody =
        stage.fetch(stage.settings.launcherBaseUrl + "manifest.json", maxManifestBytes, TransferKind::Document);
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
    installLauncherUpdate(stage, *manifest->downloadUrl, manifest->hash);
}

void installLauncherUpdate(StageContext& stage, const std::string& downloadUrl,
                           std::optional<std::uint64_t> expectedHash) {
    stage.report.setStatus(statusText::downloadingLauncher);
    if (!expectedHash) {  // nothing could pass the verification: spare the download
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
