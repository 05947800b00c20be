#include "update/self_update.h"

#include <system_error>

#include "base/files.h"
#include "platform/process.h"
#include "base/hash.h"
#include "platform/os.h"
#include "update/manifest.h"
#include "update/status_text.h"
#include "update/updater.h"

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

void Updater::checkLauncherUpdate() {
    setStatus(statusText::checkingLauncher);
    if (!open())
        return;
    Transfer manifestBody = downloader().fetch(settings().launcherBaseUrl + "manifest.json", onTransferProgress,
                                               this, maxManifestBytes, TransferKind::Document);
    if (!open())
        return;
    std::optional<LauncherManifest> manifest = readLauncherManifest(manifestBody.body);
    if (!manifest || !manifest->version || !manifest->downloadUrl) {
        setStatusText(statusText::launcherCheckFailed);
        return;
    }
    if (*manifest->version == settings().launcherVersion) {
        launcherReady = true;
        return;
    }
    // A published build whose label differs from the version built into it
    // would otherwise replace itself on every start: being that build counts
    // as current.
    if (manifest->hash) {
        std::optional<std::uint64_t> own = hashFile(settings().executable);
        if (own && *own == *manifest->hash) {
            launcherReady = true;
            return;
        }
    }
    installLauncherUpdate(*manifest->downloadUrl, manifest->hash);
}

void Updater::installLauncherUpdate(const std::string& downloadUrl, std::optional<std::uint64_t> expectedHash) {
    setStatus(statusText::downloadingLauncher);
    if (!expectedHash) {  // nothing could pass the verification: spare the download
        setStatusText(statusText::launcherNotVerified);
        return;
    }
    Transfer download = downloader().fetch(downloadUrl, onTransferProgress, this, maxLauncherBytes,
                                               TransferKind::File);
    if (!open())
        return;
    // The hash shows only that the server meant these bytes; they must also
    // be something this system can start before the working launcher goes.
    if (!download.complete ||
        hashBuffer(download.body.data(), download.body.size()) != *expectedHash ||
        !platform::isProgramForThisSystem(download.body)) {
        setStatusText(statusText::launcherNotVerified);
        return;
    }

    const std::filesystem::path& executable = settings().executable;
    std::filesystem::path old = oldLauncherPath(executable);
    if (!platform::renameReplacing(executable, old)) {
        setStatusText(statusText::launcherNotInstalled);
        return;
    }
    // Without the way back the launcher's own name would hold nothing, or a
    // launcher that cannot start.
    if (!platform::replaceFile(executable, download.body.data(), download.body.size(), platform::Durability::Synced,
                               platform::FileKind::Program) ||
        !tryStartProcess(executable.filename(), settings().launcherArguments).started) {
        platform::renameReplacing(old, executable);
        setStatusText(statusText::launcherNotInstalled);
        return;
    }
    windowOpen() = false;
}
