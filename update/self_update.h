#pragma once
#include <filesystem>

// Where a self-update moves the running executable: its folder, its stem +
// "_old" + its extension (Launcher.exe -> Launcher_old.exe).
std::filesystem::path oldLauncherPath(const std::filesystem::path& executable);
std::filesystem::path oldLauncherPath();

// Deletes the file that a previous self-update left at oldLauncherPath();
// a missing file or one still in use stays, silently. Main thread, at start.
void removeOldLauncher();
