#pragma once
// The download pass of the game update: every file is tried; one that cannot
// be verified or written is left as it was and counted. Files travel side by
// side and are installed as each arrives.
#include <cstdint>
#include <vector>

#include "update/game/check_pass.h"
#include "update/game/pass_totals.h"
#include "update/game/place_journal.h"
#include "content/manifest.h"

namespace update {

class StageContext;

// Files in a row that failed with nothing at all from the server (no
// connection, no reply within the header deadline): a server out of reach,
// or one that accepts and never answers. The download pass ends there
// rather than spend the deadline on every file that follows.
inline constexpr int unreachableAfterFiles = 3;

enum class DownloadEnd { Finished, Closed, NoRoom, Unreachable };

struct Downloaded {
    DownloadEnd end = DownloadEnd::Finished;
    PassTotals totals;          // those it was given, carried on
    std::uint64_t missing = 0;  // NoRoom: what is missing of the free space
};

// Fetches and installs the pending files (those the patch pass left), going
// on from the totals of the passes before it.
// order: where each verified file goes (placedAt).
Downloaded downloadFiles(StageContext& stage, const content::GameManifest& manifest, const ResolvedFiles& files,
                         const std::vector<PendingDownload>& pending, const PassTotals& before, PlaceOrder order);

}  // namespace update
