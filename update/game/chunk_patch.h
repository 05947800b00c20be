#pragma once
// A large game file brought up to date from the copy installed: the copy is
// cut into chunks the way the publisher cut the new content, every listed
// chunk it holds is kept, and only the others are fetched from the chunk
// store. The new content is assembled in a file beside the target, which
// outlives an attempt that is stopped (the next one keeps what it holds), is
// verified whole against the listed hash, and then takes the target's place.
// Whenever patching cannot give the listed content, or would cost more than
// the whole file, the caller is told to fetch the whole file instead; the
// copy installed is never written to.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "content/manifest.h"

namespace update {

class StageContext;

struct PatchRequest {
    std::string gameBaseUrl;                  // the list's and the chunks' URLs are below it
    content::ListedChunks listed;             // the entry's "chunks"
    std::filesystem::path target;             // the copy installed, and where the new content goes
    std::filesystem::path placeAt;            // where it goes instead, when given (a staged update)
    std::uint64_t hash = 0;                   // of the new content
    std::optional<base::CryptoHash> blake2b;  // of the new content, checked too when given
    std::uint64_t wholeBytes = 0;             // the .kzp's listed length: what the file costs whole
    platform::Durability durability = platform::Durability::Cached;
    platform::FileKind kind = platform::FileKind::Data;
    // The new content's tree hash, checked instead of blake2b when given.
    std::optional<base::CryptoHash> blake2bTree = {};
};

struct PatchHooks {
    // Told the new content's size once the list is read, and what an earlier
    // attempt left on disk of it; false when there is no room for it.
    std::function<bool(std::uint64_t content, std::uint64_t onDisk)> roomFor;
    // The bytes this file has fetched and will fetch in all, once known.
    std::function<void(std::uint64_t)> planned;
    // More bytes arrived.
    std::function<void(std::int64_t)> arrived;
    // Its list has arrived and its copy is about to be read.
    std::function<void()> started;
};

enum class PatchOutcome {
    Installed,
    Whole,   // fetch the whole file instead (why says why)
    Closed,  // the window closed; what was assembled is kept
    NoRoom,
    Failed,  // the new content could not be written or placed; kept for the next attempt
    // Not begun: no room for it while the patches before it in the batch
    // hold theirs. Asked again once they are done.
    Deferred,
};

struct PatchResult {
    PatchOutcome outcome = PatchOutcome::Whole;
    std::string why;            // for the log
    std::uint64_t fetched = 0;  // bytes that arrived for this file, the list's included
    std::uint64_t reused = 0;   // content bytes taken from the copy installed or an earlier attempt
};

PatchResult patchFile(StageContext& stage, const PatchRequest& request, const PatchHooks& hooks);

// Several patches at once, so that many small ones cost a few round trips
// rather than a few each: their lists travel side by side, then each copy
// is read in turn (in the order given), then the chunks all of them lack
// travel in one flight, as many at once as FlightWidth lets. One result per
// request, in order; a patch that fails does so alone.
std::vector<PatchResult> patchFiles(StageContext& stage, const std::vector<PatchRequest>& requests,
                                    const std::vector<PatchHooks>& hooks);

// At most this many files are patched in one batch, and no more lists than
// fit within this many bytes together (one larger list goes alone): what
// a batch holds in memory while its chunks travel.
inline constexpr std::size_t patchesAtOnce = 64;
inline constexpr std::uint64_t batchListBytes = std::uint64_t{16} << 20;

// Where the new content is assembled, kept between attempts.
std::filesystem::path assemblyPath(const std::filesystem::path& target, std::uint64_t hash);

}  // namespace update
