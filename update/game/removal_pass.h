#pragma once
// The removal pass of the game update, and what it also removes when the
// disk is short.
#include <cstddef>

#include "content/path_glob.h"
#include "update/game/check_pass.h"
#include "update/progress_reporter.h"

namespace update {

// The removal pass of the game update: everything under "DataNew" that is
// neither listed, nor protected (VelClient.dll, the files in Screenshots),
// nor kept by the manifest's `keep`. Each entry removed is logged by name, and
// a summary. How many entries it removed.
std::size_t removeUnlisted(const ListedNames& listed, const content::KeepList& keep, const ProgressReporter& report);

// What earlier runs left that this one cannot use, removed when the disk is
// short: partial files and patch assemblies of other content than listed
// (another release's), temporaries, all unlisted and not kept by `keep`;
// `kept` names (in the removal pass's form) those this run goes on from. Each
// logged by name, and a summary. How many it removed.
std::size_t removeLeftovers(const ListedNames& listed, const ListedNames& kept, const content::KeepList& keep,
                            const ProgressReporter& report);

// The log's lines for the patterns of `keep` the manifest carried but the
// launcher refused, if any.
void logRefusedKeepPatterns(const content::KeepList& keep, const ProgressReporter& report);

}  // namespace update
