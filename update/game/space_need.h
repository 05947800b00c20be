#pragma once
// The disk space the game update needs, and the free space it has.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

#include "update/game/check_pass.h"
#include "update/game/place_journal.h"
#include "update/settings.h"

namespace update {

// Game files in flight at once over HTTP/1.1; large ones over any protocol.
std::size_t transfersAtOnce(const UpdateSettings& settings);

// Game files in flight at once over HTTP/2.
std::size_t streamsAtOnce(const UpdateSettings& settings);

// Whether a file counts as large: it then has a content thread and the
// larger buffers, which only transfersAtOnce files may hold at once.
bool isLarge(const UpdateSettings& settings, const PendingDownload& file);

// The disk space the pending files will take beyond what they replace: the
// listed (compressed) sizes as a first estimate, each file's content size
// once its frame declares it. While a file downloads, its compressed bytes,
// its new content and the file it replaces are all on disk at once: the
// overlaps of the largest files that can be in flight together come on top.
// In a staged update nothing replaced is freed before the final phase: each
// file's whole new content counts, and only its compressed bytes overlap.
class SpaceNeed {
public:
    // At most transfersAtOnce large files are in flight together, and at
    // most streamsAtOnce files in all.
    SpaceNeed(const std::vector<PendingDownload>& pending, const UpdateSettings& settings,
              PlaceOrder order = PlaceOrder::InPlace)
        : largeAtOnce(transfersAtOnce(settings)), allAtOnce(streamsAtOnce(settings)) {
        files.reserve(pending.size());
        const bool staged = order == PlaceOrder::Staged;
        for (const PendingDownload& file : pending) {
            std::uint64_t listed = file.listedBytes();
            files.push_back(
                {listed, staged ? 0 : file.replaced, static_cast<std::uint32_t>(listed), isLarge(settings, file)});
            remaining += growth(files.back());
            overlapsOf(files.back()).insert(overlapOf(files.back()));
        }
    }
    // File `index` of the pending list declares its content size.
    void refine(std::size_t index, std::uint64_t content) {
        File& file = files[index];
        remaining -= growth(file);
        forget(file);
        file.estimate = content;
        remaining += growth(file);
        overlapsOf(file).insert(overlapOf(file));
    }
    // File `index` is done with, installed or not.
    void done(std::size_t index) {
        remaining -= growth(files[index]);
        forget(files[index]);
        files[index] = {0, 0, 0, files[index].large};
    }
    // Whatever mix is in flight, its overlaps add up to no more than the
    // largest `largeAtOnce` large ones plus the largest `allAtOnce` small ones.
    std::uint64_t bytes() const {
        return remaining + largest(largeOverlaps, largeAtOnce) + largest(smallOverlaps, allAtOnce);
    }
    // What is missing of the free space given; 0 when it fits.
    std::uint64_t shortfall(std::uint64_t free) const { return bytes() > free ? bytes() - free : 0; }

private:
    struct File {
        std::uint64_t estimate = 0, replaced = 0;
        std::uint32_t compressed = 0;  // listed: a signed 32-bit figure
        bool large = false;
    };
    static std::uint64_t growth(const File& f) { return f.estimate > f.replaced ? f.estimate - f.replaced : 0; }
    static std::uint64_t overlapOf(const File& f) { return std::min(f.estimate, f.replaced) + f.compressed; }
    static std::uint64_t largest(const std::multiset<std::uint64_t>& overlaps, std::size_t count) {
        std::uint64_t together = 0;
        for (auto at = overlaps.rbegin(); at != overlaps.rend() && count > 0; ++at, --count)
            together += *at;
        return together;
    }
    std::multiset<std::uint64_t>& overlapsOf(const File& f) { return f.large ? largeOverlaps : smallOverlaps; }
    void forget(const File& f) {
        std::multiset<std::uint64_t>& overlaps = overlapsOf(f);
        overlaps.erase(overlaps.find(overlapOf(f)));
    }
    std::vector<File> files;
    std::uint64_t remaining = 0;
    std::multiset<std::uint64_t> largeOverlaps, smallOverlaps;  // of the files not done
    const std::size_t largeAtOnce, allAtOnce;
};

// Megabytes (2^20 bytes, as the system shows them) for the status line,
// rounded up: never "0 MB more".
std::uint64_t megabytesUp(std::uint64_t bytes);

// The folder whose volume the game is installed on: "DataNew" is made by the
// first install; until then its parent.
std::filesystem::path checkedFolder();

// a + b, or the largest figure where that would overflow.
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b);

// Free bytes where the game is installed.
// seen (when given) remembers that "DataNew" is there: it stays for the run,
// and the download pass asks for every file.
std::uint64_t freeSpace(const UpdateSettings& settings, bool* seen = nullptr);

}  // namespace update
