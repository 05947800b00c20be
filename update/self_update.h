#pragma once
// The launcher's own update: the first stage of the worker.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/crypto.h"

namespace update {

class StageContext;

// Fetches the launcher manifest: this launcher counts as current (the link
// bar shows) when it is the one published, else that one is installed.
void checkLauncherUpdate(StageContext& stage);
// Downloads the published launcher, verifies it, puts it in this one's place
// and starts it; this one then ends (its window closes).
// The executable must match both hashes the manifest gives (expectedBlake2b
// whenever given; always given under a signed release) and its size when it
// lists one; no more than that size (or maxLauncherBytes) is read. It is
// written to a temporary beside this one as it arrives.
void installLauncherUpdate(StageContext& stage, const std::string& downloadUrl,
                           std::optional<std::uint64_t> expectedHash, std::optional<base::CryptoHash> expectedBlake2b,
                           std::optional<std::uint64_t> listedSize = std::nullopt);

// Where a self-update moves the running executable: its folder, its stem +
// "_old" + its extension (Launcher.exe -> Launcher_old.exe).
std::filesystem::path oldLauncherPath(const std::filesystem::path& executable);

// Deletes the file that a previous self-update left beside the executable;
// a missing file or one still in use stays, silently. Main thread, at start.
void removeOldLauncher(const std::filesystem::path& executable);

// Largest launcher executable accepted; what a launcher manifest without a
// "size" is read to.
inline constexpr std::size_t maxLauncherBytes = 512u << 20;

// How much of the launcher a manifest names may be read: its listed size, or
// maxLauncherBytes when it lists none; nothing when it lists more than any
// launcher may be (no download can pass).
std::optional<std::uint64_t> launcherReadLimit(std::optional<std::uint64_t> listedSize);

}  // namespace update
