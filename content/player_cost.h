#pragma once
// What a release costs a player, in bytes and requests, computed from the
// manifests and chunk lists alone by the rules the launcher's game update
// follows: a file whose content is current costs nothing; a file listed in
// chunks over an installed copy at its path is patched (its list, then each
// chunk the copy lacks, once) unless that would cost more than the whole
// file by patchRule; any other file is fetched whole as its .kzp. The
// launcher decides with the same rule (update/game/chunk_patch.cpp), the
// publisher reports with it (publisher cost). Pure; any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "content/chunk_list.h"
#include "content/manifest.h"

namespace content {

// When a patch is worth it. A patch costs the bytes it fetches (its chunk
// list included) and, for each chunk it asks for, requestBytes: a request
// costs a round trip per streamsAtOnce of them, which on a fast line 30 ms
// away would have brought about that much of the whole file. It is made
// only while that stays at most atMost of the whole compressed file. Both
// measured (bench/delta_bench.py): beyond them the whole file arrives sooner.
struct PatchRule {
    double atMost = 0.5;
    std::uint64_t requestBytes = 64u << 10;
};
inline constexpr PatchRule patchRule{};

// Whether fetching `bytes` in `requests` more chunk requests costs more than
// the whole file of `wholeBytes`.
bool patchCostsMore(const PatchRule& rule, double bytes, std::uint64_t requests, std::uint64_t wholeBytes);

struct PlayerCost {
    std::uint64_t bytes = 0;     // body bytes fetched
    std::uint64_t requests = 0;  // game manifest, .kzp files, chunk lists and chunks
    std::size_t whole = 0;       // files fetched whole
    std::size_t patched = 0;     // files patched from the copy installed
    std::size_t current = 0;     // files already current
};

// The chunk list a manifest's entry names, when it can be read; nothing
// makes the estimate take the file as fetched whole.
using ChunkListLookup = std::function<std::optional<ChunkList>(const ListedChunks&)>;

// A first install of `to` into an empty folder; manifestBytes: the game
// manifest's own length, fetched first.
PlayerCost freshInstallCost(const GameManifest& to, std::uint64_t manifestBytes);

// An update of a complete installation of `from` to `to`.
PlayerCost updateCost(const GameManifest& from, const GameManifest& to, std::uint64_t manifestBytes,
                      const ChunkListLookup& lists, const PatchRule& rule = patchRule);

}  // namespace content
