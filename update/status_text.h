#pragma once
// Every text the status line shows, in one place.
#include <cstdint>
#include <string>

#include <fmt/xchar.h>

namespace update {

namespace statusText {

inline constexpr wchar_t checkingLauncher[] = L"Checking for launcher updates...";
inline constexpr wchar_t downloadingLauncher[] = L"Downloading launcher update...";
inline constexpr wchar_t checkingGame[] = L"Checking for game updates...";
inline constexpr wchar_t done[] = L"Done!";
// Repair: every game file was read and what differed replaced.
inline constexpr wchar_t repairDone[] = L"Repair done: every game file was checked.";

// The rolling verification found files that had changed, and they were replaced.
inline std::wstring repairedChanged(int count) {
    return count == 1 ? std::wstring(L"Repaired 1 game file that had changed.")
                      : fmt::format(L"Repaired {} game files that had changed.", count);
}

// The name is passed as an argument, so braces in it are not read as format fields.
inline std::wstring downloading(const std::wstring& fileName) {
    return fmt::format(L"Downloading {}...", fileName);
}

// Our own, for what can go wrong.
inline constexpr wchar_t launcherCheckFailed[] = L"Could not check for launcher updates.";
inline constexpr wchar_t launcherNotVerified[] = L"The launcher update could not be verified.";
inline constexpr wchar_t launcherNotInstalled[] = L"The launcher update could not be installed.";
inline constexpr wchar_t gameCheckFailed[] = L"Could not check for game updates.";
// The proxy server of this computer's settings refused the connection (or
// the credentials it asked for), or could not be reached or reach the server.
inline constexpr wchar_t proxyRefused[] = L"The proxy server refused the connection. Check the proxy settings.";
inline constexpr wchar_t proxyFailed[] = L"Could not connect through the proxy server.";
// Several game files in a row got no answer at all.
inline constexpr wchar_t gameServerUnreachable[] = L"Could not reach the game server.";
// An update stopped before it changed anything: the game installed is the
// release that was complete, and Play starts it.
inline constexpr wchar_t updateWaiting[] = L"An update is waiting. You can play the installed version.";
// A signed release refused (docs/RELEASES.md).
inline constexpr wchar_t releaseNotVerified[] = L"The release could not be verified.";
inline constexpr wchar_t releaseOlder[] = L"The server offered an older release than the one installed.";
inline constexpr wchar_t releaseExpired[] = L"The release information has expired. Check the computer's clock.";
inline constexpr wchar_t launcherTooOld[] = L"This launcher is too old for the new keys. Please reinstall it.";
inline constexpr wchar_t unexpectedFailure[] = L"Update stopped by an unexpected error.";
// Play, when the game's starter could not be started (the log says why).
inline constexpr wchar_t gameNotStarted[] = L"The game could not be started.";

inline std::wstring notEnoughSpace(std::uint64_t megabytes) {
    return fmt::format(L"Not enough disk space: {} MB more needed.", megabytes);
}

// Only 1 takes the singular; 0 would read "0 game files".
inline std::wstring gameFilesFailed(int count) {
    return count == 1 ? std::wstring(L"1 game file could not be updated.")
                      : fmt::format(L"{} game files could not be updated.", count);
}

}  // namespace statusText

}  // namespace update
