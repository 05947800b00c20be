// The game update: fetch the game manifest, check every listed file, download
// and install the stale ones, remove what is no longer listed.
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "platform/os.h"
#include "update/file_install.h"
#include "update/manifest.h"
#include "update/status_text.h"
#include "update/updater.h"

namespace fs = std::filesystem;

namespace {

// The compressed length is listed as a signed 32-bit figure: no body of a
// game file is longer. A bound on the disk a download may take.
constexpr std::uint64_t maxGameFileBytes = (std::uint64_t{1} << 31) - 1;


struct PendingDownload {
    std::wstring path;  // relative to "DataNew", as listed
    std::int32_t size = 0;
    std::optional<std::uint64_t> hash;
};

// On Windows a name ending in ".exe" is what makes a file a program; the
// Linux build marks such files executable so that Play can start them.
bool isProgramName(const std::wstring& path) {
    return path.size() >= 4 && (path.ends_with(L".exe") || path.ends_with(L".EXE"));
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
// carry the file out of the installation.
bool makeRealFolders(const fs::path& target) {
    fs::path folder;
    std::error_code ignored;
    for (auto element = target.begin(); element != target.end(); ++element) {
        if (std::next(element) == target.end())
            return true;  // the file itself
        folder /= *element;
        if (element == target.begin())
            fs::create_directory(folder, ignored);  // "DataNew" may be placed anywhere
        else if (!platform::isRealFolder(folder) && !fs::create_directory(folder, ignored))
            return false;
    }
    return true;
}

}  // namespace

void Updater::updateGame() {
    setStatus(statusText::checkingGame);
    Transfer manifestBody =
        downloader().fetch(settings().gameBaseUrl + "manifest.json", onTransferProgress, this, maxManifestBytes,
                                  TransferKind::Document);
    if (!open())
        return;
    std::optional<std::vector<GameFileEntry>> entries = readGameManifest(manifestBody.body);
    // Without a file list every installed file would count as unlisted: never
    // go on to the removal pass from here.
    if (!entries) {
        setStatusText(statusText::gameCheckFailed);
        return;
    }

    // Check pass.
    bytesTotal = 0;
    std::vector<PendingDownload> pending;
    for (const GameFileEntry& entry : *entries) {
        if (!entry.path)
            continue;  // nothing to install it as
        std::wstring path = toWide(*entry.path);
        if (!isSafeEntryPath(path))
            continue;
        fs::path local = installedPath(path);
        if (isPresent(local)) {
            if (path == starterFileName)
                continue;
            std::optional<std::uint64_t> hash = hashFile(local);
            if (!open())
                return;
            if (hash && entry.hash && *hash == *entry.hash)
                continue;
        }
        pending.push_back({path, entry.size, entry.hash});
        bytesTotal += entry.size;
    }
    if (!open())
        return;

    // Download pass: every file is tried; one that cannot be verified or
    // written is left as it was and counted. One that fails for a passing
    // reason is tried again after a pause, resuming where it stopped.
    bytesDone = 0;
    int failed = 0;
    FileInstaller installer(downloader());
    std::mt19937 random(static_cast<std::uint32_t>(std::random_device{}()) ^
                        static_cast<std::uint32_t>(platform::monotonicNanoseconds()));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Files in a row that used up their retries: a server that is down, not
    // a passing fault; the rest of the run does not wait on it.
    int exhaustedInARow = 0;
    for (const PendingDownload& file : pending) {
        setStatusText(statusText::downloading(entryFileName(file.path)));
        fs::path target = installedPath(file.path);
        // Without a listed hash nothing could pass the verification.
        if (!file.hash || !makeRealFolders(target)) {
            ++failed;
            continue;
        }
        FileInstaller::Request request;
        request.url = gameFileUrl(settings().gameBaseUrl, file.path);
        request.target = target;
        request.hash = *file.hash;
        // The starter is never hashed again once it exists: it must reach the
        // disk whole.
        request.durability = file.path == starterFileName ? platform::Durability::Synced : platform::Durability::Cached;
        request.kind = isProgramName(file.path) ? platform::FileKind::Program : platform::FileKind::Data;
        request.maxBytes = maxGameFileBytes;

        const int retries = exhaustedInARow < 2 ? settings().retry.retries : 0;
        FileInstaller::Attempt attempt;
        for (int retry = 1;; ++retry) {
            attempt = installer.attempt(request, onGameFileProgress, this);
            if (!open())
                return;
            if (attempt.result != FileInstaller::Result::Passing || retry > retries)
                break;
            if (!pauseWhileOpen(retryPause(settings().retry, retry, attempt.retryAfterSeconds, unit(random))))
                return;
        }
        if (attempt.result != FileInstaller::Result::Installed) {
            ++failed;
            exhaustedInARow = attempt.result == FileInstaller::Result::Passing ? exhaustedInARow + 1 : 0;
            continue;
        }
        exhaustedInARow = 0;
        bytesDone += file.size;
    }
    // A run that could not install everything removes nothing either, and
    // does not call the game ready.
    if (failed > 0) {
        setStatusText(statusText::gameFilesFailed(failed));
        return;
    }

    std::vector<std::wstring> listed;
    listed.reserve(entries->size());
    for (const GameFileEntry& entry : *entries) {
        if (entry.path)
            listed.push_back(listedForm(toWide(*entry.path)));
    }
    removeUnlisted(listed);

    setStatusText(statusText::done);
    gameReady = true;
}

void Updater::removeUnlisted(const std::vector<std::wstring>& listedPaths) {
    const std::unordered_set<std::wstring> listed(listedPaths.begin(), listedPaths.end());

    // Pre-order: a folder is visited before its contents, and entered only if
    // it is a real folder (not a link) that is still there after its visit.
    struct Folder {
        fs::path path;
        std::wstring relative;  // backslash-joined below "DataNew"; empty for the root
        int depth = 0;
    };
    auto visitFolder = [&](const Folder& folder, auto& self) -> void {
        std::vector<fs::directory_entry> children;
        std::error_code ec;
        for (fs::directory_iterator it(folder.path, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(*it);
        for (const fs::directory_entry& child : children) {
            std::wstring name = wideFromPath(child.path().filename());
            std::wstring relative = folder.relative.empty() ? name : folder.relative + L"\\" + name;
            int depth = folder.depth + 1;

            bool keep = (depth == 2 && folder.relative == screenshotsFolder) || relative == clientLibraryName ||
                        listed.count(platform::pathKey(relative)) > 0;
            if (!keep) {
                std::error_code ignored;
                fs::remove(child.path(), ignored);  // a folder only when empty
            }
            // Never into a link or junction, whose files lie outside the
            // installation; nor into a folder this pass has just removed.
            if (platform::isRealFolder(child.path()))
                self(Folder{child.path(), relative, depth}, self);
        }
    };
    std::error_code ec;
    if (fs::is_directory(installFolder, ec))
        visitFolder(Folder{installFolder, L"", 0}, visitFolder);
}
