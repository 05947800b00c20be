/*
 * Checks how a launcher build is published: publishLauncher copies the executable to a name with
 * the version in it, writes manifest.json, and returns the new name with an error text that is
 * empty on success. The tests run it in a temporary folder and read the files back. Those about
 * reruns and refusals publish once to set up an earlier state, change something, and publish
 * again.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/temp_dir.h"
#include "app/create_update.h"

namespace fs = std::filesystem;

namespace {
const char baseUrl[] = "https://content.kestrelon.test/kzpnew/launcher/";
}

TEST(PublishingTool, WritesTheExactManifestAndTheVersionedCopy) {
    TempDir dir;
    fs::copy_file(fs::path(FIXTURES_DIR) / "Launcher.exe", dir / "Launcher.exe");
    Published published = publishLauncher(dir / "Launcher.exe", dir.path(), "v0.4.4", baseUrl);

    EXPECT_EQ(published.name, L"Launcher_v0.4.4.exe");
    EXPECT_EQ(published.error, L"");
    EXPECT_EQ(readText(dir / "output/launcher/manifest.json"),
              readText(fs::path(FIXTURES_DIR) / "launcher-manifest.json"));
    EXPECT_EQ(readText(dir / "output/launcher/Launcher_v0.4.4.exe"), readText(dir / "Launcher.exe"));
}

TEST(PublishingTool, ARerunOfTheSameBuildSucceedsAndRewritesTheManifest) {
    TempDir dir;
    writeText(dir / "Launcher.exe", "build one");
    publishLauncher(dir / "Launcher.exe", dir.path(), "v0.4.4", baseUrl);
    std::string firstManifest = readText(dir / "output/launcher/manifest.json");

    // A rerun writes the same text as before, so the old manifest is spoiled first to show that it
    // really is written again.
    writeText(dir / "output/launcher/manifest.json", "stale");
    EXPECT_EQ(publishLauncher(dir / "Launcher.exe", dir.path(), "v0.4.4", baseUrl).error, L"");
    EXPECT_EQ(readText(dir / "output/launcher/manifest.json"), firstManifest);
}

// Each failure names the file, writes no manifest that would point players at
// bytes other than those hashed, and leaves what was published as it was.
TEST(PublishingTool, FailuresAreReportedAndPublishNoMismatchedManifest) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> arrange;
        std::wstring names;      // in the error
        std::wstring saysAlso;   // in the error
        bool manifestUntouched;  // the previous manifest text is still there
    };
    // Built through fs::path so that the separators are the platform's own, as they would appear
    // in the error.
    const std::wstring copy = base::wideFromPath(fs::path("output") / "launcher" / "Launcher_v0.4.4.exe");
    const Case cases[] = {
        {"changed build under a published version",
         [](const TempDir& d) { writeText(d / "Launcher.exe", "build two"); }, copy, L"Raise the version", true},
        {"copy cannot be written",
         [](const TempDir& d) {
             writeText(d / "Launcher.exe", "build two");
             // With a plain file in place of the folder, the versioned copy has nowhere to go.
             // Unlike a change of permissions, this also blocks a privileged user.
             fs::remove_all(d / "output/launcher");
             writeText(d / "output/launcher", "a file where the folder belongs");
         },
         base::wideFromPath(fs::path("output") / "launcher"), L"could not be written", false},
        {"manifest cannot be written",
         [](const TempDir& d) {
             fs::remove(d / "output/launcher/manifest.json");
             // A folder under the manifest's name cannot be opened for writing. The executable is
             // left as it was, so the copy still matches and only the manifest step can fail.
             fs::create_directories(d / "output/launcher/manifest.json");
         },
         L"manifest.json", L"could not be written", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeText(dir / "Launcher.exe", "build one");
        // The first run must succeed, or there would be no published state for the second to
        // preserve.
        ASSERT_EQ(publishLauncher(dir / "Launcher.exe", dir.path(), "v0.4.4", baseUrl).error, L"");
        std::string manifest = readText(dir / "output/launcher/manifest.json");
        c.arrange(dir);

        std::wstring error = publishLauncher(dir / "Launcher.exe", dir.path(), "v0.4.4", baseUrl).error;
        EXPECT_NE(error.find(c.names), std::wstring::npos) << base::toUtf8(error);
        EXPECT_NE(error.find(c.saysAlso), std::wstring::npos) << base::toUtf8(error);
        // False for the two cases whose setup itself removes the old manifest.
        if (c.manifestUntouched) {
            EXPECT_EQ(readText(dir / "output/launcher/manifest.json"), manifest);
            EXPECT_EQ(readText(dir / "output/launcher/Launcher_v0.4.4.exe"), "build one");
        }
    }
}

TEST(PublishingTool, CopyGoesBesideTheExecutableAndManifestBelowTheGivenBase) {
    TempDir dir;
    writeText(dir / "bin" / "Launcher", "no extension");
    std::wstring name = publishLauncher(dir / "bin" / "Launcher", dir / "work", "v0.4.4", baseUrl).name;
    // The version goes before the extension if there is one and otherwise at the end: Launcher.exe
    // gives Launcher_v0.4.4.exe, and Launcher gives Launcher_v0.4.4.
    EXPECT_EQ(name, L"Launcher_v0.4.4");
    EXPECT_TRUE(fs::exists(dir / "bin/output/launcher/Launcher_v0.4.4"));
    EXPECT_FALSE(fs::exists(dir / "bin/output/launcher/manifest.json"));
    EXPECT_NE(readText(dir / "work/output/launcher/manifest.json")
                  .find("\"downloadUrl\": \"https://content.kestrelon.test/kzpnew/launcher/Launcher_v0.4.4\""),
              std::string::npos);
}

TEST(PublishingTool, NamesAndUrlsKeepTheirUtf8Bytes) {
    TempDir dir;
    std::wstring thai = base::toWide("\xE0\xB8\x81\xE0\xB8\xB2");  // two Thai letters
    fs::path exe = dir / base::nativePath(L"Launcher" + thai + L".exe");
    writeText(exe, "x");
    std::wstring name = publishLauncher(exe, dir.path(), "v1", baseUrl).name;
    EXPECT_EQ(name, L"Launcher" + thai + L"_v1.exe");
    EXPECT_TRUE(fs::exists(dir / "output/launcher" / base::nativePath(name)));
    EXPECT_NE(
        readText(dir / "output/launcher/manifest.json").find("launcher/Launcher\xE0\xB8\x81\xE0\xB8\xB2_v1.exe\"\n}"),
        std::string::npos);
}

TEST(PublishingTool, ManifestTextEscapesAsThePrettyWriterDoes) {
    // Only the first and last bytes are set, which shows the byte order, lower-case digits and the
    // leading zero of 01. The 2 + 60 + 2 digits stand for 32 bytes.
    base::CryptoHash blake2b{};
    blake2b.front() = 0xAB;
    blake2b.back() = 0x01;
    const std::string hex = "ab" + std::string(60, '0') + "01";
    EXPECT_EQ(launcherManifestText("a\"b\\c/\x01\t\xC3\xA9", 0, blake2b, "u"),
              "{\n    \"version\": \"a\\\"b\\\\c/\\u0001\\t\xC3\xA9\",\n    \"hash\": 0,\n    \"blake2b\": \"" + hex +
                  "\",\n    \"downloadUrl\": \"u\"\n}");
    // The largest 64-bit value must appear as an unsigned decimal; treated as signed it would read
    // -1.
    EXPECT_NE(launcherManifestText("v", 0xFFFFFFFFFFFFFFFF, blake2b, "u").find("\"hash\": 18446744073709551615,"),
              std::string::npos);
}

// A launcher built for other addresses than the manifest already published
// from this folder is refused, naming both, and nothing is written.
TEST(PublishingTool, ALauncherBuiltForOtherAddressesIsRefused) {
    const char game[] = "https://content.kestrelon.test/kzpnew/game/";
    struct Case {
        const char* what;
        const char* launcherUrl;
        // Without a value the build does not state its game address, and publishing then goes
        // ahead.
        std::optional<std::string_view> gameUrl;
        const char* names;  // in the error; empty: published
    };
    const Case cases[] = {
        {"the same addresses", baseUrl, game, ""},
        {"another launcher base URL", "https://cdn.example.com/kzpnew/launcher/", game,
         "launcher base URL \"https://cdn.example.com/kzpnew/launcher/\" is not "
         "\"https://content.kestrelon.test/kzpnew/launcher/\""},
        {"another game base URL", baseUrl, "https://cdn.example.com/kzpnew/game/",
         "game base URL \"https://cdn.example.com/kzpnew/game/\" is not "
         "\"https://content.kestrelon.test/kzpnew/game/\""},
        {"a build that does not say", baseUrl, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeText(dir / "Launcher.exe", "build one");
        ASSERT_EQ(publishLauncher(dir / "Launcher.exe", dir.path(), "v1", baseUrl, game).error, L"");
        const std::string before = readText(dir / "output/launcher/manifest.json");
        // The comparison on the next run needs the game address in the manifest, so make sure the
        // first run put it there.
        EXPECT_NE(before.find(std::string("\"gameBaseUrl\": \"") + game + "\""), std::string::npos) << before;
        // New bytes go out under a new version, v2, so the rule against changing a published
        // version cannot be what refuses them; only the addresses can.
        writeText(dir / "Launcher.exe", "build two");
        std::wstring error = publishLauncher(dir / "Launcher.exe", dir.path(), "v2", c.launcherUrl, c.gameUrl).error;
        if (std::string(c.names).empty()) {
            EXPECT_EQ(error, L"");
            continue;
        }
        EXPECT_NE(error.find(base::toWide(c.names)), std::wstring::npos) << base::toUtf8(error);
        EXPECT_EQ(readText(dir / "output/launcher/manifest.json"), before);
        // The refusal has to come before the copy is made, so no file for v2 may be left behind.
        EXPECT_FALSE(fs::exists(dir / "output/launcher/Launcher_v2.exe"));
    }
}
