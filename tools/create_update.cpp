/*
 * Publishes a launcher executable: hashes its bytes, copies it under a name that carries its
 * version, and writes a JSON manifest with version, hash and download address. The name is built
 * once, so the copy and the address in the manifest agree. The entry point without arguments does
 * this for the running program and shows the name.
 */
#include "tools/create_update.h"

#include <system_error>

#include <fmt/xchar.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "app/config.h"
#include "app/files.h"
#include "app/text.h"
#include "codec/hash.h"
#include "platform/os.h"

namespace fs = std::filesystem;

// "Launcher.exe" with version "1.2" gives "Launcher_1.2.exe"; the folder is dropped.
std::wstring publishedFileName(const fs::path& executable, std::string_view version) {
    return wideFromPath(executable.stem()) + L"_" + toWide(version) + wideFromPath(executable.extension());
}

std::string launcherManifestText(std::string_view version, std::uint64_t hash, std::string_view downloadUrl) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("version");
    writer.String(version.data(), static_cast<rapidjson::SizeType>(version.size()));
    writer.Key("hash");
    writer.Uint64(hash);
    writer.Key("downloadUrl");
    writer.String(downloadUrl.data(), static_cast<rapidjson::SizeType>(downloadUrl.size()));
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::wstring publishLauncher(const fs::path& executable, const fs::path& manifestBase, std::string_view version,
                             std::string_view baseUrl) {
    ByteBuffer bytes = readFile(executable);
    std::uint64_t hash = hashBuffer(bytes.data(), bytes.size());
    std::wstring name = publishedFileName(executable, version);

    // Takes the error copy_file reports when the copy already exists, which would otherwise be
    // thrown.
    std::error_code ignored;
    fs::path copyFolder = executable.parent_path() / "output" / "launcher";
    fs::create_directories(copyFolder, ignored);
    // An earlier copy of the same version stays as it is.
    fs::copy_file(executable, copyFolder / nativePath(name), fs::copy_options::none, ignored);

    // The name is appended directly, so baseUrl has to end with its slash.
    std::string manifest = launcherManifestText(version, hash, std::string(baseUrl) + toUtf8(name));
    writeFile(manifestBase / "output" / "launcher" / "manifest.json", manifest.data(), manifest.size());
    return name;
}

void createLauncherUpdate() {
    // The empty base puts the manifest under the working folder, while the copy goes beside the
    // executable.
    std::wstring name = publishLauncher(executablePath(), fs::path(), launcherVersion, launcherBaseUrl);
    platform::showMessageBox(L"Success", fmt::format(L"{} successfully created.", name), platform::MessageIcon::None);
}
