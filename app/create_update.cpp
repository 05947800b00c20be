/*
 * Turns an executable into a versioned copy plus a JSON manifest describing it.
 * createLauncherUpdate feeds the running program and the built-in settings to publishLauncher,
 * which checks an earlier manifest, reads and hashes the executable, puts the copy in place and
 * writes the manifest last. A failed step ends the run early and travels back as text in
 * Published::error, where an empty string means success; createLauncherUpdate then shows the
 * outcome to the user.
 */
#include "app/create_update.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/xchar.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "base/config.h"
#include "platform/file.h"
#include "platform/process.h"
#include "base/text.h"
#include "platform/process.h"
#include "base/hash.h"
#include "content/manifest.h"

namespace fs = std::filesystem;

// stem drops just the last extension, so My.App.exe with version v2 becomes My.App_v2.exe. The
// version goes in unchanged.
std::wstring publishedFileName(const fs::path& executable, std::string_view version) {
    return base::wideFromPath(executable.stem()) + L"_" + base::toWide(version) +
           base::wideFromPath(executable.extension());
}

// The keys appear in the order of these calls, and the two optional ones are left out entirely
// when there is no value, not written as null.
std::string launcherManifestText(std::string_view version, std::uint64_t hash, const base::CryptoHash& blake2b,
                                 std::string_view downloadUrl, std::optional<std::uint64_t> size,
                                 std::optional<std::string_view> gameBaseUrl) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("version");
    // The length is passed because a string_view need not end in a zero byte.
    writer.String(version.data(), static_cast<rapidjson::SizeType>(version.size()));
    writer.Key("hash");
    writer.Uint64(hash);
    if (size) {
        writer.Key("size");
        writer.Uint64(*size);
    }
    writer.Key("blake2b");
    writer.String(base::toHex(blake2b).c_str());
    writer.Key("downloadUrl");
    writer.String(downloadUrl.data(), static_cast<rapidjson::SizeType>(downloadUrl.size()));
    if (gameBaseUrl) {
        writer.Key("gameBaseUrl");
        writer.String(gameBaseUrl->data(), static_cast<rapidjson::SizeType>(gameBaseUrl->size()));
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

namespace {

// The C library's reason for the call that just failed.
std::wstring reasonOfLastFailure() {
    return base::toWide(std::generic_category().message(errno));
}

std::wstring cannotWrite(const fs::path& file, const std::wstring& reason) {
    return fmt::format(L"{} could not be written: {}.", base::wideFromPath(file), reason);
}

std::wstring writeWhole(const fs::path& file, const std::string& text) {
    // Cleared so that a value left by an earlier call is not reported as the reason here.
    errno = 0;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what the stream still buffers, so a write that fails this late, on a full
    // disk for instance, still shows in the test below.
    if (out)
        out.close();
    if (!out)
        return cannotWrite(file, reasonOfLastFailure());
    return {};
}

}  // namespace

Published publishLauncher(const fs::path& executable, const fs::path& manifestBase, std::string_view version,
                          std::string_view baseUrl, std::optional<std::string_view> gameBaseUrl) {
    Published published{publishedFileName(executable, version), {}};
    std::error_code ec;
    const fs::path manifestFile = manifestBase / "output" / "launcher" / "manifest.json";
    if (fs::exists(manifestFile, ec)) {
        // When no manifest can be read from the file, or no addresses from the manifest, there is
        // nothing to compare and publishing goes on.
        std::optional<content::LauncherManifest> before =
            content::readLauncherManifest(platform::readFile(manifestFile));
        std::optional<content::BuiltAddresses> there = before ? content::builtAddresses(*before) : std::nullopt;
        const content::BuiltAddresses built{std::string(baseUrl),
                                            gameBaseUrl ? std::optional<std::string>(*gameBaseUrl) : std::nullopt};
        if (std::string why = there ? content::addressMismatch(built, *there) : std::string(); !why.empty()) {
            published.error = fmt::format(
                L"This launcher is built for other addresses than {} names: {}. Build it with the studio's "
                L"configuration, or remove that manifest if the server moved.",
                base::wideFromPath(manifestFile), base::toWide(why));
            return published;
        }
    }
    if (!fs::is_regular_file(executable, ec)) {
        published.error = fmt::format(L"{} could not be read.", base::wideFromPath(executable));
        return published;
    }
    // Both hashes, the size and the comparison with an existing copy use this one read.
    base::ByteBuffer bytes = platform::readFile(executable);
    std::uint64_t hash = base::hashBuffer(bytes.data(), bytes.size());
    base::CryptoHash blake2b = base::cryptoHashBuffer(bytes.data(), bytes.size());

    fs::path copyFolder = executable.parent_path() / "output" / "launcher";
    fs::path copy = copyFolder / base::nativePath(published.name);
    if (fs::exists(copy, ec)) {
        if (platform::readFile(copy) != bytes) {
            published.error = fmt::format(
                L"{} already exists with other content. Raise the version to publish "
                L"this build.",
                base::wideFromPath(copy));
            return published;
        }
    } else {
        // Finding the folder already there is no error, so ec is what tells failure.
        fs::create_directories(copyFolder, ec);
        // With copy_options::none, copying fails if the target has appeared since the test above,
        // instead of replacing it.
        if (!ec)
            fs::copy_file(executable, copy, fs::copy_options::none, ec);
        if (ec) {
            published.error = cannotWrite(copy, base::toWide(ec.message()));
            return published;
        }
    }

    fs::path manifestFolder = manifestBase / "output" / "launcher";
    fs::create_directories(manifestFolder, ec);
    // The download URL is plain concatenation, so baseUrl has to bring its own final slash.
    std::string manifest = launcherManifestText(
        version, hash, blake2b, std::string(baseUrl) + base::toUtf8(published.name), bytes.size(), gameBaseUrl);
    // ec still holds the outcome of create_directories; the write is tried just when that
    // succeeded.
    published.error = ec ? cannotWrite(manifestFolder, base::toWide(ec.message()))
                         : writeWhole(manifestFolder / "manifest.json", manifest);
    return published;
}

int createLauncherUpdate() {
    Published published = publishLauncher(platform::executablePath(), fs::path(), base::launcherVersion,
                                          base::launcherBaseUrl, base::gameBaseUrl);
    if (!published.error.empty()) {
        platform::showMessageBox(L"Error", published.error, platform::MessageIcon::Error);
        return 1;
    }
    platform::showMessageBox(L"Success", fmt::format(L"{} successfully created.", published.name),
                             platform::MessageIcon::None);
    return 0;
}
