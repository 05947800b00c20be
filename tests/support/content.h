#pragma once
// Shared set-up for tests that talk to the local HTTPS content server.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "server/content_server.h"
#include "server/pki.h"

// Certificates made once per test process.
struct TestPki {
    testpki::Identity authority;      // what the launcher under test trusts
    testpki::Identity server;         // localhost, 127.0.0.1
    testpki::Identity wrongHost;      // signed by authority, for another name
    testpki::Identity foreignRoot;    // an authority the launcher does not trust
    testpki::Identity foreignServer;  // localhost, signed by foreignRoot

    static const TestPki& get();
    // The authority as the launcher embeds its bundle: one zstd frame of PEM.
    base::ByteBuffer bundle() const;
};

std::string zstdFrame(const std::string& content);

// A content tree on disk in the server's layout, written by the test.
class ContentTree {
public:
    explicit ContentTree(std::filesystem::path folder) : root(std::move(folder)) {}

    struct GameFile {
        std::string path;     // as listed (backslashes)
        std::string content;  // installed bytes
    };
    // Writes the .kzp files and a game manifest listing them (plus `extra`
    // raw JSON entries, appended as they are).
    void publishGame(const std::vector<GameFile>& files, const std::vector<std::string>& extra = {});
    void writeGameManifest(const std::string& json);
    void writeLauncherManifest(const std::string& version, std::uint64_t hash, const std::string& downloadUrl);
    void write(const std::string& relative, const std::string& bytes);

    static std::string entryJson(const std::string& path, std::uint64_t hash, std::int64_t size);

private:
    std::filesystem::path root;
};

// JSON string escaping for test manifests.
std::string jsonString(const std::string& text);
