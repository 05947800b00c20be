#pragma once
// What the update stages are given.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "update/retry.h"

// What the build compiles in for the update stages; tests point it elsewhere.
struct UpdateSettings {
    std::string launcherVersion;
    std::string launcherBaseUrl;  // ends with '/'
    std::string gameBaseUrl;      // ends with '/'
    std::filesystem::path executable;  // the running launcher
    std::wstring launcherArguments = {};  // our own command line's arguments, for the restart
    RetryRule retry = {};                 // for game files that failed for a passing reason
    // Free bytes on the volume of a folder; empty: the system's figure.
    std::function<std::uint64_t(const std::filesystem::path&)> freeSpace = {};
    // Game files in flight at once.
    std::size_t transfersAtOnce = 4;

    static UpdateSettings builtIn();
};

// Everything the window shows of the worker, as of one moment: what one frame
// is drawn from. Plain data; tests and benchmarks fill it themselves.
struct StatusSnapshot {
    bool launcherReady = false;  // link bar shown
    bool newsReady = false;      // news cards shown
    bool gameReady = false;      // Play enabled
    std::wstring text;
    float progress = 0.0f;
    float fileProgress = 0.0f;
    // While game files download: bytes received so far in this pass, and the
    // listed bytes still to come (for the speed and time-left line).
    bool downloadingGame = false;
    std::int64_t bytesReceived = 0;
    std::int64_t bytesLeft = 0;
};
