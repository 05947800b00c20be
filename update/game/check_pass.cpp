#include "update/game/check_pass.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/file.h"
#include "update/game/chunk_patch.h"
#include "update/game/file_install.h"
#include "update/game/hash_ahead.h"
#include "update/game/install_state.h"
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

// A record vouches for a file only when the file's stamp is clearly older
// than the moment the record was taken: a write within the same tick of a
// coarse clock (FAT's is 2 s) leaves the stamp as it was, so a stamp that
// close is not trusted, and the file is read next time (git's racy rule).
constexpr std::int64_t racyWindow = std::int64_t{3} * 1'000'000'000;
// The longest a record vouches for a file after the file was last read
// whole; past it the file is read again. Rolling verification keeps the
// records younger than this.
constexpr std::int64_t trustedFor = std::int64_t{14} * 24 * 3600 * 1'000'000'000;

// An entry the check pass goes on with: present, or to download.
struct Checked {
    // The stamp as the folder's listing gave it, when `stamped`; of the
    // volume nothing, which a record does not keep (a few bytes a file of a
    // list that may hold a million).
    struct Stamp {
        std::uint64_t size = 0;
        std::int64_t modified = 0, changed = 0;
        std::uint64_t index = 0;
        Stamp& operator=(const platform::FileStamp& from) {
            size = from.size, modified = from.modified, changed = from.changed, index = from.index;
            return *this;
        }
    } stamp;
    base::Hash128 key;  // InstallState::keyOf its listed form
    std::uint32_t entry;
    std::uint32_t folder;  // in Folders
    bool present = false;
    bool folderThere = false;  // else no partial file can be there either
    bool stamped = false;      // a plain file, whose stamp the listing gave
    bool vouched = false;      // current by its record, not read
    bool recorded = false;     // the install state holds a record of it
};

// The folders the listed files lie in, each listed once.
struct Folders {
    std::vector<fs::path::string_type> names;
    std::vector<std::int64_t> listedAt;  // when each was listed
    std::unordered_map<fs::path::string_type, std::uint32_t> ids;

    // The files of a folder mostly follow one another in a manifest: the
    // last folder is asked first.
    std::uint32_t idOf(const fs::path& file) {
        const fs::path::string_type& whole = file.native();
        const std::size_t cut = whole.find_last_of(fs::path::preferred_separator);
        const std::basic_string_view<fs::path::value_type> folder(whole.data(), cut == whole.npos ? 0 : cut);
        if (!names.empty() && folder == names[last])
            return last;
        auto [at, added] = ids.try_emplace(fs::path::string_type(folder), static_cast<std::uint32_t>(names.size()));
        if (added)
            names.push_back(at->first);
        last = at->second;
        return last;
    }

private:
    std::uint32_t last = 0;
};

// One folder's listing, its entries found by name as the file system
// compares names: by the name as it is first, which is how nearly every
// listed file is named on disk; in the system's letter case only when that
// fails (another case on Windows), which then keys the entries once.
class FolderListing {
public:
    using Name = std::basic_string_view<fs::path::value_type>;

    void list(const fs::path& folder) {
        entries = platform::folderStamps(folder);
        exact.clear();
        folded.clear();
        foldedMade = false;
        for (std::size_t i = 0; i < entries.size(); ++i)
            exact.emplace(Name(entries[i].name.native()), i);
    }
    bool empty() const { return entries.empty(); }
    const platform::StampedEntry* find(Name name) {
        if (auto at = exact.find(name); at != exact.end())
            return &entries[at->second];
        if (!foldedMade) {
            for (std::size_t i = 0; i < entries.size(); ++i)
                folded.emplace(platform::pathKey(base::wideFromPath(entries[i].name)), i);
            foldedMade = true;
        }
        auto at = folded.find(platform::pathKey(base::wideFromPath(fs::path(name))));
        return at == folded.end() ? nullptr : &entries[at->second];
    }

private:
    std::vector<platform::StampedEntry> entries;
    std::unordered_map<Name, std::size_t> exact;  // into entries' own names
    std::unordered_map<std::wstring, std::size_t> folded;
    bool foldedMade = false;
};

// Whether the record vouches that the file, stamped as listed now, holds the
// listed content without being read: the decision of a quick start, made
// here alone.
bool vouchedFor(const InstallState& state, const InstallRecord* record, const Checked& file,
                const content::GameFileEntry& entry, std::int64_t now) {
    if (!state.vouches() || !record || !file.stamped || !entry.hash)
        return false;
    const Checked::Stamp& stamp = file.stamp;
    auto clearlyBefore = [&](std::int64_t time) { return time < record->recorded - racyWindow; };
    // In a signed build a file is trusted only once read against the
    // BLAKE2b listed now: XXH3 alone is no proof against chosen bytes.
    const bool cryptoKnown = !entry.blake2b || record->cryptoDigest == InstallState::cryptoDigestOf(*entry.blake2b);
    return record->listedHash == *entry.hash && cryptoKnown && record->size == stamp.size &&
           record->modified == stamp.modified && record->changed == stamp.changed && record->fileId == stamp.index &&
           clearlyBefore(record->modified) && clearlyBefore(record->changed) && now - record->lastRead < trustedFor &&
           record->lastRead < now + racyWindow;
}

// The form the removal pass compares names in, of what an earlier run kept
// beside a listed file at `local`: at `kept`, its name with a suffix.
std::wstring keptKey(std::string_view listedPath, const fs::path& local, const fs::path& kept) {
    const std::wstring suffix = base::wideFromPath(kept.filename()).substr(base::wideFromPath(local.filename()).size());
    return content::listedForm(base::toWide(listedPath) + suffix);
}

// Whether an earlier run left this content staged beside the file: it is
// read and hashed as any file is, against its BLAKE2b too where listed, for
// a kill or the disk may have left it other than verified, and it is placed
// and recorded as verified. One that is not the content is of no use to
// anyone.
bool takeStaged(const fs::path& local, const content::GameFileEntry& entry) {
    const fs::path staged = stagedPath(local, *entry.hash);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(staged, ec);
    if (status.type() == fs::file_type::not_found)
        return false;
    std::optional<base::CryptoHasher> crypto;
    if (entry.blake2b)
        crypto.emplace();
    if (fs::is_regular_file(status) && platform::hashFile(staged, crypto ? &*crypto : nullptr) == entry.hash &&
        (!crypto || crypto->digest() == *entry.blake2b))
        return true;
    fs::remove(staged, ec);
    return false;
}

// Every entry is resolved once, into `found`'s names and files; the entries
// it goes on with, in the order of its files.
std::vector<Checked> resolveEntries(StageContext& stage, const content::GameManifest& manifest, CheckedFiles& found,
                                    Folders& folders) {
    ListedNames& listed = found.listed;
    ResolvedFiles& files = found.files;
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
        if (resolved.starter && isPresent(resolved.local))
            continue;
        files.add(resolved);
        Checked file{};
        file.key = InstallState::keyOf(resolved.key);
        file.entry = static_cast<std::uint32_t>(i);
        file.folder = folders.idOf(resolved.local);
        checked.push_back(file);
    }
    return checked;
}

// Each folder is listed once, which gives every file in it its presence and
// stamp; what the install state vouches for is marked so. Under Wine one
// listing costs what opening a few files would. The folders are listed on as
// many threads as the hashing uses: each lists whole folders and writes only
// the entries of its own files, and the state is only read meanwhile.
void stampEntries(StageContext& stage, const content::GameManifest& manifest, const ResolvedFiles& files,
                  std::vector<Checked>& checked, Folders& folders) {
    std::vector<std::uint32_t> order(checked.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return checked[a].folder < checked[b].folder; });
    std::vector<std::size_t> starts;  // in order, where each folder's files begin
    for (std::size_t k = 0; k < order.size(); ++k)
        if (k == 0 || checked[order[k]].folder != checked[order[k - 1]].folder)
            starts.push_back(k);
    starts.push_back(order.size());
    folders.listedAt.assign(folders.names.size(), 0);
    const std::int64_t now = InstallState::nanosecondsNow();
    const InstallState& state = stage.installed;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        FolderListing listing;
        for (std::size_t group = next++; group + 1 < starts.size(); group = next++) {
            const std::uint32_t folder = checked[order[starts[group]]].folder;
            const fs::path path = folders.names[folder];
            folders.listedAt[folder] = InstallState::nanosecondsNow();  // before the listing
            listing.list(path);
            std::error_code ec;
            const bool there = !listing.empty() || fs::symlink_status(path, ec).type() != fs::file_type::not_found;
            for (std::size_t k = starts[group]; k < starts[group + 1]; ++k) {
                Checked& file = checked[order[k]];
                const InstallRecord* record = state.find(file.key);
                file.recorded = record != nullptr;
                file.folderThere = there;
                if (listing.empty()) {
                    // Empty, or not readable: asked of the file itself.
                    file.present = there && isPresent(files.local(order[k]));
                    continue;
                }
                const platform::StampedEntry* entry = listing.find(files.localName(order[k]));
                if (!entry)
                    continue;
                file.present = true;
                if (const std::optional<platform::FileStamp>& stamp = entry->stamp) {
                    file.stamp = *stamp;
                    file.stamped = true;
                    file.vouched = vouchedFor(state, record, file, manifest[file.entry], now);
                }
            }
        }
    };
    const std::size_t threadCount =
        std::min(HashAhead::planFor(std::thread::hardware_concurrency(), std::nullopt).threads, starts.size() - 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < threadCount; ++i)
        threads.emplace_back(work);
    work();
    for (std::thread& thread : threads)
        thread.join();
}

// What the install state records of a file read whole now and found the
// listed content.
InstallRecord readNow(const Checked& file, const content::GameFileEntry& entry, std::int64_t listedAt) {
    return InstallRecord{file.key,
                         *entry.hash,
                         entry.blake2b ? InstallState::cryptoDigestOf(*entry.blake2b) : 0,
                         file.stamp.size,
                         file.stamp.modified,
                         file.stamp.changed,
                         file.stamp.index,
                         listedAt,
                         listedAt};
}

// The files present are hashed ahead and compared in list order, apart from
// those the install state vouches for; what is missing or differs goes into
// `found`'s pending files. false once the window has closed.
bool findPending(StageContext& stage, const content::GameManifest& manifest, std::vector<Checked> checked,
                 const Folders& folders, CheckedFiles& found) {
    const ResolvedFiles& files = found.files;
    std::vector<std::uint32_t> toHash;  // in files: those present, not vouched for
    toHash.reserve(checked.size());
    for (std::uint32_t index = 0; index < checked.size(); ++index)
        if (checked[index].present && !checked[index].vouched)
            toHash.push_back(index);
    HashAhead hashes(
        toHash.size(), [&](std::size_t index) { return files.local(toHash[index]); },
        HashAhead::planFor(std::thread::hardware_concurrency(), platform::incursSeekPenalty(checkedFolder())),
        [&](std::size_t index) { return manifest[checked[toHash[index]].entry].blake2b; });
    // Room for what no record holds yet: those hashed now, and those to
    // install, which recordInstalled puts.
    InstallState& state = stage.installed;
    std::size_t unrecorded = 0;
    for (const Checked& file : checked)
        unrecorded += !file.recorded;
    state.beginRecords(unrecorded);
    std::size_t hashed = 0;
    std::size_t vouched = 0;
    std::vector<PendingDownload>& pending = found.pending;
    pending.reserve(checked.size());
    for (std::uint32_t index = 0; index < checked.size(); ++index) {
        const Checked& file = checked[index];
        const content::GameFileEntry entry = manifest[file.entry];
        if (file.vouched) {
            state.keep(file.key);
            ++vouched;
            continue;
        }
        if (file.present) {
            std::optional<std::uint64_t> hash = hashes.result(hashed++);
            const std::optional<bool> cryptoMatches = hashes.cryptoMatches(hashed - 1);
            if (!stage.open())
                return false;
            if (hash && entry.hash && *hash == *entry.hash) {
                if (!entry.blake2b || cryptoMatches == true) {
                    if (file.stamped)
                        state.put(readNow(file, entry, folders.listedAt[file.folder]));
                    continue;
                }
                stage.report.log("Check: {}: the listed XXH3 but not the listed BLAKE2b; fetched again",
                                 base::printable(*entry.path));
            }
        }
        fs::path local = files.local(index);
        std::uint64_t replaced = file.present ? sizeNow(local) : 0;
        pending.push_back({entry.hash, replaced, 0, 0, file.entry, index, entry.size, !file.present});
        PendingDownload& added = pending.back();
        if (entry.hash && file.folderThere && takeStaged(local, entry)) {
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
    stage.report.log("Check: {} files current by the install state, {} read and hashed", vouched, hashed);
    return stage.open();
}

}  // namespace

std::optional<CheckedFiles> checkGameFiles(StageContext& stage, const content::GameManifest& manifest) {
    InstallState& state = stage.installed;
    state.load();
    if (stage.fullCheck)
        state.distrustAll();
    if (!state.vouches())
        stage.report.log("Check: every file is read: the install state vouches for none ({})",
                         distrustText(state.distrust()));
    CheckedFiles found{
        ListedNames(manifest.size()), ResolvedFiles(stage.settings.gameBaseUrl, manifest), {}, ListedNames(0)};
    Folders folders;
    std::vector<Checked> checked = resolveEntries(stage, manifest, found, folders);
    stampEntries(stage, manifest, found.files, checked, folders);
    if (!findPending(stage, manifest, std::move(checked), folders, found))
        return std::nullopt;
    return std::optional<CheckedFiles>(std::move(found));
}

void recordInstalled(StageContext& stage, const content::GameManifest& manifest, const CheckedFiles& checked,
                     bool pendingInstalled) {
    InstallState& state = stage.installed;
    if (pendingInstalled && !checked.pending.empty()) {
        // Each folder listed once, after the last file was placed.
        std::vector<std::pair<fs::path::string_type, std::uint32_t>> placed;  // folder, in pending
        placed.reserve(checked.pending.size());
        for (std::uint32_t i = 0; i < checked.pending.size(); ++i)
            if (checked.pending[i].hash)
                placed.emplace_back(checked.files.local(checked.pending[i].file).parent_path().native(), i);
        std::sort(placed.begin(), placed.end());
        FolderListing listing;
        std::int64_t listedAt = 0;
        for (std::size_t k = 0; k < placed.size(); ++k) {
            if (k == 0 || placed[k].first != placed[k - 1].first) {
                listedAt = InstallState::nanosecondsNow();
                listing.list(placed[k].first);
            }
            const PendingDownload& file = checked.pending[placed[k].second];
            const platform::StampedEntry* found = listing.find(checked.files.localName(file.file));
            if (!found || !found->stamp)
                continue;
            const content::GameFileEntry entry = manifest[file.entry];
            Checked stamped{};
            stamped.stamp = *found->stamp;
            stamped.key = InstallState::keyOf(content::listedForm(base::toWide(*entry.path)));
            // Verified as it was installed: against its XXH3, and its
            // BLAKE2b where listed.
            state.put(readNow(stamped, entry, listedAt));
        }
    }
    state.save();
}

}  // namespace update
