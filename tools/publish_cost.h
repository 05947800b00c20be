#pragma once
// What a published game folder costs players, and the publisher's records
// of the releases before it.
//
// Every `publisher game` that changes the manifest records the one now in
// force as OUT/.publisher/releases/<n>.json (n counting up; the first run
// over a tree published before records the manifest it replaced too), with
// a copy of each chunk list it names in OUT/.publisher/releases/lists, so
// that a later --prune does not take what the report needs. The last
// keptReleases records are kept. Nothing there is served.
//
// The report (after every publish, and `publisher cost OUT`) is computed
// from those manifests and chunk lists alone, by the launcher's own rules
// (content/player_cost.h): a fresh install, an update from the previous
// release, and an update from each earlier one recorded. Bytes are body
// bytes of the game manifest, .kzp files, chunk lists and chunks; the
// launcher folder's few small files (manifest, release, news) come on top.
#include <cstddef>
#include <filesystem>
#include <string>

#include "tools/publish_console.h"

namespace publisher {

inline constexpr std::size_t keptReleases = 6;  // the one in force and five before it
inline constexpr char releasesFolderName[] = "releases";

// Records `now`, the manifest just put in force, and the first time also
// `replaced` (empty: none); empty, or a warning line. Under OUT's lock,
// before any pruning of OUT/chunks.
std::string recordRelease(const std::filesystem::path& out, const std::string& replaced, const std::string& now);

// Prints the report of OUT; false, with the error line, when OUT holds no
// game manifest.
bool showCost(const std::filesystem::path& out, Console& console);

}  // namespace publisher
