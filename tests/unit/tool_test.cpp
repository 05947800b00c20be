#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/text.h"
#include "support/temp_dir.h"
#include "tools/create_update.h"

namespace fs = std::filesystem;

namespace {
const char baseUrl[] = "https://content.kestrelon.test/kzpnew/launcher/";
}

TEST(PublishingTool, WritesTheExactManifestAndTheVersionedCopy) {
    TempDir dir;
    fs::copy_file(fs::path(FIXTURES_DIR) / "Launcher.exe", dir / "Launcher.exe");
    std::wstring name = publishLauncher(dir / "Launcher.exe", dir.path(), "v0.4.4", baseUrl);

    EXPECT_EQ(name, L"Launcher_v0.4.4.exe");
    EXPECT_EQ(readText(dir / "output/launcher/manifest.json"), readText(fs::path(FIXTURES_DIR) / "launcher-manifest.json"));
    EXPECT_EQ(readText(dir / "output/launcher/Launcher_v0.4.4.exe"), readText(dir / "Launcher.exe"));
}

TEST(PublishingTool, SecondRunKeepsTheFirstCopyAndRewritesTheManifest) {
    TempDir dir;
    writeText(dir / "Launcher.exe", "build one");
    publishLauncher(dir / "Launcher.exe", dir.path(), "v0.4.4", baseUrl);
    std::string firstManifest = readText(dir / "output/launcher/manifest.json");

    writeText(dir / "output/launcher/manifest.json", "stale");
    publishLauncher(dir / "Launcher.exe", dir.path(), "v0.4.4", baseUrl);
    EXPECT_EQ(readText(dir / "output/launcher/manifest.json"), firstManifest);

    writeText(dir / "Launcher.exe", "build two");
    publishLauncher(dir / "Launcher.exe", dir.path(), "v0.4.4", baseUrl);
    EXPECT_EQ(readText(dir / "output/launcher/Launcher_v0.4.4.exe"), "build one");
    EXPECT_NE(readText(dir / "output/launcher/manifest.json"), firstManifest);
}

TEST(PublishingTool, CopyGoesBesideTheExecutableAndManifestBelowTheGivenBase) {
    TempDir dir;
    writeText(dir / "bin" / "Launcher", "no extension");
    std::wstring name = publishLauncher(dir / "bin" / "Launcher", dir / "work", "v0.4.4", baseUrl);
    EXPECT_EQ(name, L"Launcher_v0.4.4");
    EXPECT_TRUE(fs::exists(dir / "bin/output/launcher/Launcher_v0.4.4"));
    EXPECT_FALSE(fs::exists(dir / "bin/output/launcher/manifest.json"));
    EXPECT_NE(readText(dir / "work/output/launcher/manifest.json").find(
                  "\"downloadUrl\": \"https://content.kestrelon.test/kzpnew/launcher/Launcher_v0.4.4\""),
              std::string::npos);
}

TEST(PublishingTool, NamesAndUrlsKeepTheirUtf8Bytes) {
    TempDir dir;
    std::wstring thai = toWide("\xE0\xB8\x81\xE0\xB8\xB2");  // two Thai letters
    fs::path exe = dir / nativePath(L"Launcher" + thai + L".exe");
    writeText(exe, "x");
    std::wstring name = publishLauncher(exe, dir.path(), "v1", baseUrl);
    EXPECT_EQ(name, L"Launcher" + thai + L"_v1.exe");
    EXPECT_TRUE(fs::exists(dir / "output/launcher" / nativePath(name)));
    EXPECT_NE(readText(dir / "output/launcher/manifest.json")
                  .find("launcher/Launcher\xE0\xB8\x81\xE0\xB8\xB2_v1.exe\"\n}"),
              std::string::npos);
}

TEST(PublishingTool, ManifestTextEscapesAsThePrettyWriterDoes) {
    EXPECT_EQ(launcherManifestText("a\"b\\c/\x01\t\xC3\xA9", 0, "u"),
              "{\n    \"version\": \"a\\\"b\\\\c/\\u0001\\t\xC3\xA9\",\n    \"hash\": 0,\n    \"downloadUrl\": \"u\"\n}");
    EXPECT_NE(launcherManifestText("v", 0xFFFFFFFFFFFFFFFF, "u").find("\"hash\": 18446744073709551615,"),
              std::string::npos);
}
