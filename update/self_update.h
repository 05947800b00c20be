#pragma once
// The launcher's own update: the first stage of the worker.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/crypto.h"

class StageContext;

// Fetches the launcher manifest: this launcher counts as current (the link
// bar shows) when it is the one published, else that one is installed.
void checkLauncherUpdate(StageContext& stage);
// Downloads the published launcher, verifies it, puts it in this one's place
// and starts it; this one then ends (its window closes).
// The executable must match both hashes the manifest gives (expectedBlake2b
// whenever given; always given under a signed release).
void installLauncherUpdate(StageContext& stage, const std::string& downloadUrl,
                           std::optional<std::uint64_t> expectedHash, std::optional<CryptoHash> expectedBlake2b);

// Shows and logs why the release, or a file it names, was refused.
void reportRefusal(StageContext& stage, const std::string& why);

// Where a self-update moves the running executable: its folder, its stem +
// "_old" + its extension (Launcher.exe -> Launcher_old.exe).
std::filesystem::path oldLauncherPath(const std::filesystem::path& executable);

// Deletes the file that a previous self-update left beside the executable;
// a missing file or one still in use stays, silently. Main thread, at start.
void removeOldLauncher(const std::filesystem::path& executable);

// Largest launcher executable accepted.
inline constexpr std::size_t maxLauncherBytes = 512u << 20;
