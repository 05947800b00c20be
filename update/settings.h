#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "update/install_layout.h"
#include "update/release_guard.h"
#include "update/retry.h"
#include "content/player_cost.h"

namespace update {

// A mirror: the same tree served whole elsewhere, both base URLs of it.
struct MirrorBases {
    std::string launcherBaseUrl;  // ends with '/'
    std::string gameBaseUrl;      // ends with '/'
};

// What the build compiles in for the update stages; tests point it elsewhere.
struct UpdateSettings {
    std::string launcherVersion;
    std::string launcherBaseUrl;          // ends with '/'
    std::string gameBaseUrl;              // ends with '/'
    std::filesystem::path executable;     // the running launcher
    std::wstring launcherArguments = {};  // our own command line's arguments, for the restart
    // Tried in order after the two base URLs above (update/mirrors.h).
    std::vector<MirrorBases> mirrors = {};
    RetryRule retry = {};  // for game files that failed for a passing reason
    // Free bytes on the volume of a folder; empty: the system's figure.
    std::function<std::uint64_t(const std::filesystem::path&)> freeSpace = {};
    // Game files in flight at once over HTTP/1.1, one connection each; and
    // large files (contentThreadFrom on) in flight at once over any protocol.
    std::size_t transfersAtOnce = 4;
    // Game files in flight at once where the server carries many streams on
    // one connection (HTTP/2): small files then cost a round trip per this
    // many rather than per transfersAtOnce.
    std::size_t streamsAtOnce = 100;
    // From this size on (listed, compressed; or the content its frame
    // declares), a file's content is decoded, hashed and written on a thread
    // of its own while its next bytes arrive; below it handing the bytes over
    // costs more than the overlap saves.
    std::uint64_t contentThreadFrom = std::uint64_t{1} << 20;
    // A file listed in chunks is patched from the copy installed only while
    // what the patch costs stays below this share of the whole compressed
    // file, counting chunkRequestBytes for each chunk it asks for; beyond it
    // the whole file is fetched (content::PatchRule, which the publisher's
    // cost report follows too).
    double patchAtMost = content::patchRule.atMost;
    std::uint64_t chunkRequestBytes = content::patchRule.requestBytes;
    // The root that signed releases chain to; no keys: nothing is checked.
    content::TrustedRoot root = {};
    // What the launcher remembers of releases, beside the installation.
    std::filesystem::path releaseState = L"ReleaseState.json";
    // The final phase of a staged update, while it runs (place_journal.h).
    std::filesystem::path placingJournal = L"UpdateJournal.txt";
    // What the launcher remembers of each installed file (written in every
    // build, signing or not), beside the release state.
    std::filesystem::path installState = installStateFileName;

    static UpdateSettings builtIn();
};

}  // namespace update
