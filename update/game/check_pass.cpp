#include "update/game/check_pass.h"

#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "platform/file.h"
#include "update/game/chunk_patch.h"
#include "update/game/file_install.h"
#include "update/game/hash_ahead.h"
#include "update/game/patch_pass.h"
#include "update/game/place_journal.h"
#include "update/game/space_need.h"
#include "update/stage_context.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// The size of what is at the path now; 0 for nothing or no plain file.
std::uint64_t sizeNow(const fs::path& path) {
    std::error_code ec;
    std::uintmax_t size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    return ec ? 0 : size;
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

// Whether a file's folder is there, asked once a folder: in a fresh install
// neither a file of a missing folder nor its partial file is looked for.
class FoldersThere {
public:
    bool holds(const fs::path& file) {
        auto [at, added] = known.try_emplace(file.parent_path().native(), true);
        if (added) {
            std::error_code ec;
            at->second = fs::symlink_status(file.parent_path(), ec).type() != fs::file_type::not_found;
        }
        return at->second;
    }

private:
    std::unordered_map<fs::path::string_type, bool> known;
};

// The form the removal pass compares names in, of what an earlier run kept
// beside a listed file at `local`: at `kept`, its name with a suffix.
std::wstring keptKey(std::string_view listedPath, const fs::path& local, const fs::path& kept) {
    const std::wstring suffix = base::wideFromPath(kept.filename()).substr(base::wideFromPath(local.filename()).size());
    return content::listedForm(base::toWide(listedPath) + suffix);
}

// Whether an earlier run left this content staged beside the file: it is
// read and hashed as any file is, for a kill or the disk may have left it
// other than verified. One that is not the content is of no use to anyone.
bool takeStaged(const fs::path& local, std::uint64_t hash) {
    const fs::path staged = stagedPath(local, hash);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(staged, ec);
    if (status.type() == fs::file_type::not_found)
        return false;
    if (fs::is_regular_file(status) && platform::hashFile(staged) == hash)
        return true;
    fs::remove(staged, ec);
    return false;
}

// An entry the check pass goes on with: present, or to download.
struct Checked {
    std::uint32_t entry;
    bool present;
    bool folderThere;  // else no partial file can be there either
};

// Every entry is resolved once, into `found`'s names and files; the entries
// it goes on with, in the order of its files.
std::vector<Checked> resolveEntries(StageContext& stage, const content::GameManifest& manifest, CheckedFiles& found) {
    ListedNames& listed = found.listed;
    ResolvedFiles& files = found.files;
    FoldersThere folders;
    std::vector<Checked> checked;
    // Room for all from the start, as in files.
    checked.reserve(manifest.size());
    for (std::size_t i = 0; i < manifest.size(); ++i) {
        const content::GameFileEntry entry = manifest[i];
        if (!entry.path)
            continue;  // nothing to install it as
        const ResolvedEntry resolved = resolveEntry(stage.settings.gameBaseUrl, *entry.path);
        // The first entry of a name counts: two would race for one file.
        if (!listed.add(resolved.key)) {
            stage.report.log("Ignored: {}: listed again", base::printable(*entry.path));
            continue;
        }
        if (!resolved.safe) {
            stage.report.log("Ignored: {}: refused path (outside the installation, or a name Windows cannot hold)",
                             base::printable(*entry.path));
            continue;
        }
        const bool folderThere = folders.holds(resolved.local);
        bool present = folderThere && isPresent(resolved.local);
        if (present && resolved.starter)
            continue;
        files.add(resolved);
        checked.push_back({static_cast<std::uint32_t>(i), present, folderThere});
    }
    return checked;
}

// The files present are hashed ahead and compared in list order; what is
// missing or differs goes into `found`'s pending files. false once the
// window has closed.
bool findPending(StageContext& stage, const content::GameManifest& manifest, std::vector<Checked> checked,
                 CheckedFiles& found) {
    const ResolvedFiles& files = found.files;
    std::vector<std::uint32_t> toHash;  // in files: those present
    toHash.reserve(checked.size());
    for (std::uint32_t index = 0; index < checked.size(); ++index)
        if (checked[index].present)
            toHash.push_back(index);
    HashAhead hashes(
        toHash.size(), [&](std::size_t index) { return files.local(toHash[index]); },
        HashAhead::planFor(std::thread::hardware_concurrency(), platform::incursSeekPenalty(checkedFolder())));
    std::size_t hashed = 0;
    std::vector<PendingDownload>& pending = found.pending;
    pending.reserve(checked.size());
    for (std::uint32_t index = 0; index < checked.size(); ++index) {
        const Checked& file = checked[index];
        const content::GameFileEntry entry = manifest[file.entry];
        if (file.present) {
            std::optional<std::uint64_t> hash = hashes.result(hashed++);
            if (!stage.open())
                return false;
            if (hash && entry.hash && *hash == *entry.hash)
                continue;
        }
        fs::path local = files.local(index);
        std::uint64_t replaced = file.present ? sizeNow(local) : 0;
        pending.push_back({entry.hash, replaced, 0, 0, file.entry, index, entry.size, !file.present});
        PendingDownload& added = pending.back();
        if (entry.hash && file.folderThere && takeStaged(local, *entry.hash)) {
            added.staged = true;
            found.keptNames.add(keptKey(*entry.path, local, stagedPath(local, *entry.hash)));
            continue;
        }
        if (entry.hash && file.folderThere) {
            const fs::path partial = FileInstaller::partialPath(local, *entry.hash);
            if ((added.kept = sizeNow(partial)) > 0)
                found.keptNames.add(keptKey(*entry.path, local, partial));
            // The patch pass takes up an assembly it left: as the patch
            // itself counts it, that is on disk already.
            const fs::path assembly = assemblyPath(local, *entry.hash);
            if (mayPatch(stage, entry, added, files) && (added.assembled = sizeNow(assembly)) > 0)
                found.keptNames.add(keptKey(*entry.path, local, assembly));
        }
        found.listedBytes += entry.size;
        found.keptBytes += added.kept + added.assembled;
    }
    return stage.open();
}

}  // namespace

std::optional<CheckedFiles> checkGameFiles(StageContext& stage, const content::GameManifest& manifest) {
    CheckedFiles found{
        ListedNames(manifest.size()), ResolvedFiles(stage.settings.gameBaseUrl, manifest), {}, ListedNames(0)};
    if (!findPending(stage, manifest, resolveEntries(stage, manifest, found), found))
        return std::nullopt;
    return std::optional<CheckedFiles>(std::move(found));
}

}  // namespace update
