// The game update: fetch the game manifest, check every listed file, download
// and install the stale ones, remove what is no longer listed.
#include <algorithm>
#include <cstdint>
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
    std::uint64_t replaced = 0;  // bytes of the file it replaces
};

// The disk space the pending files will take beyond what they replace: the
// listed (compressed) sizes as a first estimate, each file's content size
// once its frame declares it. While a file downloads, its compressed bytes,
// its new content and the file it replaces are all on disk at once: the
// largest such overlap comes on top.
class SpaceNeed {
public:
    explicit SpaceNeed(const std::vector<PendingDownload>& pending) {
        for (const PendingDownload& file : pending) {
            std::uint64_t listed = static_cast<std::uint64_t>(std::max<std::int32_t>(file.size, 0));
            files.push_back({listed, file.replaced, listed});
            remaining += growth(files.back());
            overlap = std::max(overlap, overlapOf(files.back()));
        }
    }
    // File `index` of the pending list declares its content size.
    void refine(std::size_t index, std::uint64_t content) {
        File& file = files[index];
        remaining -= growth(file);
        file.estimate = content;
        remaining += growth(file);
        overlap = std::max(overlap, overlapOf(file));
    }
    // File `index` is done with, installed or not.
    void done(std::size_t index) { remaining -= growth(files[index]); files[index] = {}; }
    std::uint64_t bytes() const { return remaining + overlap; }

private:
    struct File {
        std::uint64_t estimate = 0, replaced = 0, compressed = 0;
    };
    static std::uint64_t growth(const File& f) { return f.estimate > f.replaced ? f.estimate - f.replaced : 0; }
    static std::uint64_t overlapOf(const File& f) { return std::min(f.estimate, f.replaced) + f.compressed; }
    std::vector<File> files;
    std::uint64_t remaining = 0;
    std::uint64_t overlap = 0;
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
        std::uint64_t replaced = 0;
        if (isPresent(local)) {
            if (path == starterFileName)
                continue;
            std::optional<std::uint64_t> hash = hashFile(local);
            if (!open())
                return;
            if (hash && entry.hash && *hash == *entry.hash)
                continue;
            replaced = sizeNow(local);
        }
        pending.push_back({path, entry.size, entry.hash, replaced});
        bytesTotal += entry.size;
    }
    if (!open())
        return;

    // Nothing is downloaded that could not fit.
    SpaceNeed need(pending);
    auto shortfall = [&] {
        std::uint64_t free = freeSpace();
        return need.bytes() > free ? need.bytes() - free : 0;
    };
    if (std::uint64_t missing = shortfall()) {
        setStatusText(statusText::notEnoughSpace(megabytesUp(missing)));
        return;
    }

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
    for (std::size_t index = 0; index < pending.size(); ++index) {
        const PendingDownload& file = pending[index];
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
        request.roomFor = [&, index](std::uint64_t content) {
            need.refine(index, content);
            return shortfall() == 0;
        };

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
        // The disk filled, or the files turned out larger than listed: the
        // rest could not fit either.
        if (attempt.result == FileInstaller::Result::NoRoom) {
            setStatusText(statusText::notEnoughSpace(megabytesUp(shortfall())));
            return;
        }
        need.done(index);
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

std::uint64_t Updater::freeSpace() const {
    // "DataNew" is made by the first install; until then its parent's volume.
    fs::path folder = fs::is_directory(installFolder) ? fs::path(installFolder) : fs::current_path();
    if (settings().freeSpace)
        return settings().freeSpace(folder);
    std::error_code ec;
    fs::space_info space = fs::space(folder, ec);
    // Unknown: no reason to refuse anything.
    return ec ? UINT64_MAX : static_cast<std::uint64_t>(space.available);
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
