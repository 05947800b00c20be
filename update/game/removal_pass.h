#pragma once
// The removal pass of the game update, and what it also removes when the
// disk is short.
#include <cstddef>

#include "update/game/check_pass.h"

namespace update {

// The removal pass of the game update: everything under "DataNew" that is
// neither listed nor protected. How many entries it removed.
std::size_t removeUnlisted(const ListedNames& listed);

// What earlier runs left that this one cannot use, removed when the disk is
// short: partial files and patch assemblies of other content than listed
// (another release's), temporaries, all unlisted; `kept` names (in the
// removal pass's form) those this run goes on from. How many it removed.
std::size_t removeLeftovers(const ListedNames& listed, const ListedNames& kept);

}  // namespace update
