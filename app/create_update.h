#pragma once
// The publishing tool (--create-update): a versioned copy of the running
// executable and its launcher manifest, ready for upload. Main thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"

// Stem + "_" + version + extension: Launcher.exe, v0.4.4 -> Launcher_v0.4.4.exe.
std::wstring publishedFileName(const std::filesystem::path& executable, std::string_view version);

// The manifest's exact text: RapidJSON's pretty writer, LF, no final newline.
// size, the executable's length, is what launchers read of it at most.
// gameBaseUrl, when given, is the game base URL the executable has compiled
// in ("gameBaseUrl"), by which `publisher release` tells a launcher built for
// another server.
std::string launcherManifestText(std::string_view version, std::uint64_t hash, const base::CryptoHash& blake2b,
                                 std::string_view downloadUrl, std::optional<std::uint64_t> size = std::nullopt,
                                 std::optional<std::string_view> gameBaseUrl = std::nullopt);

struct Published {
    std::wstring name;   // the published file name
    std::wstring error;  // empty when the copy and the manifest are in place; else why not, naming the file
};

// Copies executable to <its folder>/output/launcher/<published name> and writes
// <manifestBase>/output/launcher/manifest.json. A copy already there stays as
// it is when it holds the same bytes; one with other bytes is an error and no
// manifest is written, since players would fetch that copy and fail its hash.
// A manifest already there of a launcher built for other addresses is an
// error naming both, and nothing is written: the build has lost the studio's
// configuration, or the server moved (then remove that manifest first).
Published publishLauncher(const std::filesystem::path& executable, const std::filesystem::path& manifestBase,
                          std::string_view version, std::string_view baseUrl,
                          std::optional<std::string_view> gameBaseUrl = std::nullopt);

// The tool itself: publishes the running executable with the built-in version
// and base URL, the manifest below the current folder, and shows "Success"
// (exit status 0) or "Error" with the reason (exit status 1).
int createLauncherUpdate();
