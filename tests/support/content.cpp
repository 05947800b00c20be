/*
 * Builds what the test content server offers: certificate identities, plus manifests and
 * compressed game files under a root folder. publishGame turns each file into a zstd frame on disk
 * and a JSON entry, then passes the joined text to writeGameManifest. Both manifests and the game
 * files reach the disk through write, which places them relative to the root.
 */
#include "support/content.h"

#include <zstd.h>

#include "base/hash.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

const TestPki& TestPki::get() {
    // Initialised on the first call, once even if several threads arrive together. Each authority
    // has to be made before the certificates it signs.
    static const TestPki pki = [] {
        TestPki p;
        p.authority = testpki::makeAuthority("Kestrelon Test Authority");
        p.server = testpki::issueServer(p.authority, {"localhost"}, {"127.0.0.1"});
        p.wrongHost = testpki::issueServer(p.authority, {"wrong.example"}, {});
        p.foreignRoot = testpki::makeAuthority("Somebody Else's Authority");
        p.foreignServer = testpki::issueServer(p.foreignRoot, {"localhost"}, {"127.0.0.1"});
        return p;
    }();
    return pki;
}

std::string zstdFrame(const std::string& content) {
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    // The buffer starts at zstd's worst-case size for this input, so room cannot run out; it is
    // then cut to the bytes written.
    frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3));
    return frame;
}

base::ByteBuffer TestPki::bundle() const {
    std::string frame = zstdFrame(authority.certPem());
    return base::ByteBuffer(frame.begin(), frame.end());
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Only quotes and backslashes are escaped, so a\b becomes a\\b. Control characters pass
        // unchanged: the text must hold none for the JSON to be valid.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string ContentTree::entryJson(const std::string& path, std::uint64_t hash, std::int64_t size) {
    return "{\"path\": " + jsonString(path) + ", \"hash\": " + std::to_string(hash) +
           ", \"size\": " + std::to_string(size) + "}";
}

void ContentTree::write(const std::string& relative, const std::string& bytes) {
    // Going through u8string makes the name read as UTF-8 whatever the platform's narrow encoding
    // is.
    writeText(root / fs::path(std::u8string(relative.begin(), relative.end())), bytes);
}

void ContentTree::publishGame(const std::vector<GameFile>& files, const std::vector<std::string>& extra) {
    std::string json = "{\"files\": [";
    bool first = true;
    for (const auto& file : files) {
        std::string compressed = zstdFrame(file.content);
        std::string urlPath = file.path;
        // Only this copy changes; the manifest keeps the listed form. A file listed as a\b.txt is
        // stored as a/b.txt.kzp.
        for (char& c : urlPath)
            if (c == '\\')
                c = '/';
        write("kzpnew/game/data/" + urlPath + ".kzp", compressed);
        // The hash covers the installed bytes, but the size is that of the compressed frame.
        json += (first ? "" : ", ") + entryJson(file.path, base::hashBuffer(file.content.data(), file.content.size()),
                                                static_cast<std::int64_t>(compressed.size()));
        first = false;
    }
    // Shares the first flag with the loop above, so the commas are right even when files is empty.
    for (const auto& entry : extra) {
        json += (first ? "" : ", ") + entry;
        first = false;
    }
    writeGameManifest(json + "]}");
}

void ContentTree::writeGameManifest(const std::string& json) {
    write("kzpnew/game/manifest.json", json);
}

void ContentTree::writeLauncherManifest(const std::string& version, std::uint64_t hash,
                                        const std::string& downloadUrl) {
    write("kzpnew/launcher/manifest.json", "{\"version\": " + jsonString(version) +
                                               ", \"hash\": " + std::to_string(hash) +
                                               ", \"downloadUrl\": " + jsonString(downloadUrl) + "}");
}
