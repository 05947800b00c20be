/*
 * Prices a fresh install or an update by walking manifest entries and adding to one PlayerCost
 * that starts with the manifest's own bytes and one request. Entries lacking a path or a hash are
 * skipped. An update first indexes the installed entries by listedForm of their path, then settles
 * each new entry as current, patched or whole; chunk lists come through the caller's lookup.
 */
#include "content/player_cost.h"

#include <map>
#include <string>
#include <unordered_set>

#include "base/text.h"

namespace content {

bool patchCostsMore(const PatchRule& rule, double bytes, std::uint64_t requests, std::uint64_t wholeBytes) {
    // With the default rule and a whole file of 1,000,000 bytes, 300,000 bytes in 3 requests weigh
    // 496,608, within the limit of 500,000; a fourth request makes 562,144 and the patch loses.
    // Equality still favours the patch.
    return bytes + static_cast<double>(requests * rule.requestBytes) > rule.atMost * static_cast<double>(wholeBytes);
}

namespace {

std::uint64_t listedBytes(const GameFileEntry& entry) {
    // A negative size counts as zero; cast directly to unsigned it would swamp the total.
    return static_cast<std::uint64_t>(std::max<std::int32_t>(entry.size, 0));
}

void fetchWhole(PlayerCost& cost, const GameFileEntry& entry) {
    cost.bytes += listedBytes(entry);
    cost.requests += 1;
    cost.whole += 1;
}

}  // namespace

PlayerCost freshInstallCost(const GameManifest& to, std::uint64_t manifestBytes) {
    PlayerCost cost{manifestBytes, 1, 0, 0, 0};
    for (const GameFileEntry& entry : to) {
        if (entry.path && entry.hash)
            fetchWhole(cost, entry);
    }
    return cost;
}

PlayerCost updateCost(const GameManifest& from, const GameManifest& to, std::uint64_t manifestBytes,
                      const ChunkListLookup& lists, const PatchRule& rule) {
    // The installed copies by the name the file system knows them by.
    std::map<std::wstring, GameFileEntry> installed;
    for (const GameFileEntry& entry : from) {
        if (entry.path && entry.hash)
            installed.insert_or_assign(listedForm(base::toWide(*entry.path)), entry);
    }
    PlayerCost cost{manifestBytes, 1, 0, 0, 0};
    for (const GameFileEntry& entry : to) {
        if (!entry.path || !entry.hash)
            continue;
        auto copy = installed.find(listedForm(base::toWide(*entry.path)));
        // Content decides, not size or chunk list, so an equal hash ends the entry before any list
        // is looked up.
        if (copy != installed.end() && copy->second.hash == entry.hash) {
            cost.current += 1;
            continue;
        }
        std::optional<ChunkList> now = entry.chunks ? lists(*entry.chunks) : std::nullopt;
        std::optional<ChunkList> before =
            now && copy != installed.end() && copy->second.chunks ? lists(*copy->second.chunks) : std::nullopt;
        // An installed copy of size zero has no content to reuse, so its file is fetched whole.
        if (!now || copy == installed.end() || copy->second.size == 0) {
            fetchWhole(cost, entry);
            continue;
        }
        // Without the copy's list the patch's finds are unknown: counted as
        // finding nothing, which the rule then sends whole.
        std::unordered_set<std::uint64_t> held;
        if (before)
            held.insert(before->hashes.begin(), before->hashes.end());
        std::unordered_set<std::uint64_t> asked;
        std::uint64_t chunkBytes = 0;
        for (std::size_t i = 0; i < now->count(); ++i) {
            // The insert succeeds once per hash, so a chunk occurring three times in the new file
            // adds its compressed size once.
            if (held.count(now->hashes[i]) == 0 && asked.insert(now->hashes[i]).second)
                chunkBytes += now->compressed[i];
        }
        const std::uint64_t listBytes = entry.chunks->size;
        if (patchCostsMore(rule, static_cast<double>(listBytes + chunkBytes), asked.size(), listedBytes(entry))) {
            cost.bytes += listBytes;  // read before the patch gives up
            cost.requests += 1;
            fetchWhole(cost, entry);
            continue;
        }
        cost.bytes += listBytes + chunkBytes;
        cost.requests += 1 + asked.size();
        cost.patched += 1;
    }
    return cost;
}

}  // namespace content
