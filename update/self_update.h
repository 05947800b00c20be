#pragma once
#include <filesystem>

// Where a self-update moves the running executable: its folder, its stem +
// "_old" + its extension (Launcher.exe -> Launcher_old.exe).
std::filesystem::path oldLauncherPath(const std::filesystem::path& executable);

// Deletes the file that a previous self-update left beside the executable;
// a missing file or one still in use stays, silently. Main thread, at start.
void removeOldLauncher(const std::filesystem::path& executable);

// Largest launcher executable accepted.
inline constexpr std::size_t maxLauncherBytes = 512u << 20;
