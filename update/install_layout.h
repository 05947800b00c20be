#pragma once
// The install layout: where the game lives on disk, relative to the current
// folder, and the names the worker treats apart. The launcher alone decides
// these; the publisher writes listed paths and knows none of them.
#include <filesystem>
#include <string>
#include <string_view>

namespace update {

inline constexpr wchar_t installFolder[] = L"DataNew";
inline constexpr wchar_t oldInstallFolder[] = L"Data";             // moved to installFolder at start
inline constexpr wchar_t oldLayoutMarker[] = L"GameAssembly.dll";  // in oldInstallFolder: it is a game
// The game's starter, directly in the install folder: installed when missing,
// otherwise never touched; Play starts it.
inline constexpr wchar_t starterFileName[] = L"VelLauncher.exe";
// Kept by the removal pass though unlisted: this file directly in the install
// folder, and whatever lies directly in this folder of it.
inline constexpr wchar_t clientLibraryName[] = L"VelClient.dll";
inline constexpr wchar_t screenshotsFolder[] = L"Screenshots";
// What the launcher remembers of each installed file, beside installFolder.
inline constexpr wchar_t installStateFileName[] = L"InstallState.bin";

// "DataNew" joined with the entry path, in the system's separators.
std::filesystem::path installedPath(std::wstring_view path);

// Everything the game update's passes need of one listed path, derived from
// it once (the path is made wide once, and every form below comes from that).
struct ResolvedEntry {
    std::string_view listed;      // as listed: the manifest's own text, for the log
    std::wstring key;             // listedForm: how names are compared
    bool safe = false;            // isSafeEntryPath; the members below are empty otherwise
    std::filesystem::path local;  // installedPath
    std::string url;              // gameFileUrl
    bool starter = false;         // the game's starter (starterFileName)
    bool program = false;         // a name that makes a program (".exe")
};
ResolvedEntry resolveEntry(std::string_view gameBaseUrl, std::string_view listed);

}  // namespace update
