#pragma once
// The patch pass of the game update, before the download pass.
#include <vector>

#include "update/game/check_pass.h"
#include "update/game/pass_totals.h"
#include "update/game/place_journal.h"
#include "update/game/space_need.h"
#include "content/manifest.h"

namespace update {

class StageContext;

// Whether the patch pass patches a pending file rather than leaving it to
// the download pass (which also refuses a link or junction among its
// folders). A signed release patches only what it binds: the list and the
// result.
bool mayPatch(const StageContext& stage, const content::GameFileEntry& entry, const PendingDownload& file,
              const ResolvedFiles& files);

enum class PatchPass { Finished, Closed, NoRoom };

// The patch pass: each pending file listed in chunks, of which an older copy
// is installed, is patched from that copy, in batches of up to
// patchesAtOnce (chunk_patch.h) whose lists and chunks travel together;
// those that cannot be stay in `pending` to be fetched whole, with every
// other pending file, in list order (once the pass has finished). The bars count what each
// patch fetches instead of the file's listed size.
// totals: the bars' figures, and what earlier runs kept of the pending files
// (less each assembly once its file is done with).
// order: where each verified file goes (placedAt).
PatchPass patchFiles(StageContext& stage, const content::GameManifest& manifest, const ResolvedFiles& files,
                     std::vector<PendingDownload>& pending, SpaceNeed& need, PassTotals& totals, PlaceOrder order);

}  // namespace update
