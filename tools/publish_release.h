#pragma once
// publisher release: signs what a tree serves (docs/RELEASES.md). It writes
// the launcher folder's release.json, naming the size and BLAKE2b of the two
// manifests and of the news document, after everything it names is in
// place: it is the last file of a publish, and the last to upload.
//
// It signs nothing a launcher would refuse or fail: the game folder is
// checked first as `publisher verify` checks it, the release keys must be
// reachable from the root launchers hold through the rotations given, and
// neither the keys nor the release may go below what the tree signed before.
// Every version it signs is recorded in the launcher folder's private folder
// (OUT/.publisher/signed.json) with the digest of the files it names: a
// version is signed again only naming the same files, which launchers that
// saw it take as the same release.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/publish_console.h"
#include "content/release.h"

namespace publisher {

struct ReleaseOptions {
    std::filesystem::path tree;                // KZPNEW
    std::filesystem::path launcher;            // empty: KZPNEW/launcher
    std::filesystem::path game;                // empty: KZPNEW/game
    std::filesystem::path key;                 // the release key's .key
    std::filesystem::path keys;                // the release keys document (keys sign-release-key)
    std::vector<std::filesystem::path> roots;  // rotations (keys rotate-root), oldest first
    int days = 30;
    std::optional<std::uint64_t> version;  // none: one above every release signed there
    std::uint64_t rootVersion = 1;         // the root launchers are built with
    // That root's public key: the document is held to the launcher's own
    // check before it is written. None: only what the rotations show.
    std::optional<std::filesystem::path> rootKey;
    bool verify = true;  // the game folder checked as `publisher verify` does, first
    // The build's description, signed with the release; none: a version
    // signed again keeps its notes, a new one has none.
    std::optional<std::string> notes;
};
// Notes are a line or a paragraph for operators, not a changelog.
inline constexpr std::size_t maxReleaseNotesBytes = 4096;
bool publishRelease(const ReleaseOptions& options, Console& console);

// The launcher folder beside a game folder: KZPNEW/launcher for KZPNEW/game.
std::filesystem::path launcherBeside(const std::filesystem::path& game);

// Where each file a release names lies, by ReleaseFile.
std::array<std::filesystem::path, content::releaseFileCount> releaseFiles(const std::filesystem::path& launcher,
                                                                          const std::filesystem::path& game);

// Whether the launcher folder's release names these bytes as `file`; its
// signatures are not checked: this only tells a tree that needs signing
// again.
bool releaseNames(const std::filesystem::path& launcher, content::ReleaseFile file, std::string_view bytes);

}  // namespace publisher
