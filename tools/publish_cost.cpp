// The cost report and the records of earlier releases it reads.
#include "tools/publish_cost.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/hash.h"
#include "platform/file.h"
#include "tools/publish_chunks.h"
#include "tools/publish_files.h"
#include "tools/publish_progress.h"
#include "content/chunk_list.h"
#include "content/manifest.h"
#include "content/player_cost.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

fs::path recordsFolder(const fs::path& out) {
    return privateFile(out, releasesFolderName);
}

// The copy takes the served list's file name, which follows from the hash alone. Releases that
// name the same list therefore share one copy, and recordRelease can match copies to records by
// file name.
fs::path keptList(const fs::path& out, std::uint64_t listHash) {
    return recordsFolder(out) / "lists" / chunkListFile(fs::path(), listHash).filename();
}

// The records there, by number; names of any other form are left alone.
std::map<std::uint64_t, fs::path> records(const fs::path& out) {
    // Keyed by number, so 10 comes after 9, which sorting by file name would not give. begin() is
    // thus the oldest record and rbegin() the newest; a missing folder gives an empty map.
    std::map<std::uint64_t, fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(recordsFolder(out), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string stem = it->path().stem().string();
        // At most nine digits, so std::stoull below can neither throw nor overflow: 12.json gives
        // 12, while 1234567890.json and the lists folder are passed over.
        if (it->path().extension() != ".json" || stem.empty() || stem.size() > 9 ||
            !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        found.emplace(std::stoull(stem), it->path());
    }
    return found;
}

std::string text(const base::ByteBuffer& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::optional<content::GameManifest> manifestOf(const std::string& body) {
    return content::readGameManifest(base::ByteBuffer(body.begin(), body.end()));
}

// A list as the launcher would read it: the served one, or the copy kept.
std::optional<content::ChunkList> listOf(const fs::path& out, const content::ListedChunks& listed) {
    // The served file is tried first, then the copy, which is still there after OUT/chunks was
    // pruned.
    for (const fs::path& file : {chunkListFile(out, listed.hash), keptList(out, listed.hash)}) {
        std::string ignored;
        std::optional<base::ByteBuffer> bytes = readWhole(file, content::maxChunkListBytes, ignored);
        // Size and hash must both be what the manifest lists. A file cut short or altered is
        // passed over like a missing one, and the next place still gets its turn.
        if (!bytes || bytes->size() != listed.size || base::hashBuffer(bytes->data(), bytes->size()) != listed.hash)
            continue;
        content::ChunkListRead read = content::readChunkList(bytes->data(), bytes->size());
        if (read.error == content::ChunkListError::None)
            return std::move(read.list);
    }
    return std::nullopt;
}

std::string costText(const content::PlayerCost& cost) {
    return fmt::format("{} ({} bytes) in {} request(s): {} whole, {} patched, {} current", byteText(cost.bytes),
                       cost.bytes, cost.requests, cost.whole, cost.patched, cost.current);
}

}  // namespace

// Only the newest record is compared with `now`: publishing the same manifest again adds no
// record, while going back to an older release adds a new one at the end. A failed write returns
// its reason at once, before old records are trimmed, so a failure never costs a record already
// kept.
std::string recordRelease(const fs::path& out, const std::string& replaced, const std::string& now) {
    std::map<std::uint64_t, fs::path> kept = records(out);
    std::string last = kept.empty() ? std::string() : text(platform::readFile(kept.rbegin()->second));
    std::uint64_t next = kept.empty() ? 1 : kept.rbegin()->first + 1;
    std::vector<std::string> toRecord;
    // With no records yet, a replaced manifest that differs becomes 1.json and the new one 2.json;
    // with nothing replaced, the new one is 1.json. Once a record exists, `replaced` is ignored.
    if (kept.empty() && !replaced.empty() && replaced != now)
        toRecord.push_back(replaced);
    if (last != now)
        toRecord.push_back(now);
    std::error_code ec;
    fs::create_directories(recordsFolder(out) / "lists", ec);
    for (const std::string& manifest : toRecord) {
        // Each list it names first, while OUT still serves it: a record is
        // never without the lists it can have.
        for (const content::GameFileEntry& entry : manifestOf(manifest).value_or(content::GameManifest{})) {
            // A copy under this hash was made for an earlier record or an earlier entry, so it is
            // not written again.
            if (!entry.chunks || fs::exists(keptList(out, entry.chunks->hash), ec))
                continue;
            std::string ignored;
            std::optional<base::ByteBuffer> bytes =
                readWhole(chunkListFile(out, entry.chunks->hash), content::maxChunkListBytes, ignored);
            if (!bytes)
                continue;  // gone already: that file is then reported as fetched whole
            if (std::string why = replaceWhole(keptList(out, entry.chunks->hash), text(*bytes)); !why.empty())
                return why;
        }
        if (std::string why = replaceWhole(recordsFolder(out) / fmt::format("{}.json", next++), manifest); !why.empty())
            return why;
    }
    // Only the last few: older releases' players are few, and they cost
    // what a fresh install does at most.
    kept = records(out);
    // With 1.json to 6.json kept, writing 7.json makes seven and 1.json goes. The entry leaves the
    // map even when its file could not be removed, so the loop always ends.
    while (kept.size() > keptReleases) {
        fs::remove(kept.begin()->second, ec);
        kept.erase(kept.begin());
    }
    // Gathered only after the trimming, from the records still kept: a list that a dropped release
    // shared with a later one stays, and one that only the dropped release named is removed below.
    std::set<fs::path> named;
    for (const auto& [number, file] : kept) {
        for (const content::GameFileEntry& entry :
             manifestOf(text(platform::readFile(file))).value_or(content::GameManifest{})) {
            if (entry.chunks)
                named.insert(keptList(out, entry.chunks->hash).filename());
        }
    }
    removeBelow(recordsFolder(out) / "lists", [&](const fs::path& file) { return named.count(file.filename()) == 0; });
    return {};
}

bool showCost(const fs::path& out, Console& console) {
    std::string error;
    std::optional<base::ByteBuffer> body = readWhole(out / "manifest.json", content::maxManifestBytes, error);
    std::optional<content::GameManifest> now = body ? content::readGameManifest(*body) : std::nullopt;
    // `error` is empty when the file was read but did not parse as a game manifest; that decides
    // which message is shown.
    if (!now) {
        console.err << "error: "
                    << (error.empty() ? fmt::format("{} is no game manifest", shown(out / "manifest.json")) : error)
                    << '\n'
                    << std::flush;
        return false;
    }
    const std::string current = text(*body);
    // updateCost gets its chunk lists through this, so a list no longer served can still come from
    // the copy that recordRelease kept.
    auto lists = [&](const content::ListedChunks& listed) { return listOf(out, listed); };
    console.out << fmt::format("what players fetch of {} (the game manifest, .kzp files, chunk lists and chunks):\n",
                               shown(out));
    console.out << fmt::format("  a fresh install: {}\n", costText(content::freshInstallCost(*now, body->size())));
    std::map<std::uint64_t, fs::path> kept = records(out);
    // True until an update line is printed. The newest record that gets a line is therefore called
    // the previous release, and if the flag is still true after the loop, no record got one.
    bool previous = true;
    for (auto record = kept.rbegin(); record != kept.rend(); ++record) {
        // The newest record is the release in force; an older one of the
        // same files (a rollback) costs its players the manifest alone.
        const std::string before = text(platform::readFile(record->second));
        // With records 5, 6 and 7 and 7 in force, 7 is skipped, 6 is the previous release and 5 an
        // earlier one. If the newest record differs from the manifest, because recording the
        // release failed, it counts as a release to update from.
        if (record == kept.rbegin() && before == current)
            continue;
        std::optional<content::GameManifest> from = manifestOf(before);
        if (!from)
            continue;
        console.out << fmt::format("  an update from {} (record {}): {}\n",
                                   previous ? "the previous release" : "an earlier one", record->first,
                                   costText(content::updateCost(*from, *now, body->size(), lists)));
        previous = false;
    }
    if (previous)
        console.out << "  (no earlier release recorded in " << shown(recordsFolder(out)) << ")\n";
    console.out << std::flush;
    return true;
}

}  // namespace publisher
