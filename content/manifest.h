#pragma once
// The content server's manifests, the URLs formed from the base URLs, and
// the rules a listed path is held to. Reading never trusts the document:
// nothing is assumed about its types, and it is parsed without recursion.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "base/byte_buffer.h"
#include "base/crypto.h"
#include "content/json.h"
#include "content/path_glob.h"

namespace content {

// Largest manifest body accepted; real ones are a few hundred kilobytes.
inline constexpr std::size_t maxManifestBytes = 64u << 20;

// A content hash as a manifest carries it: the 64-bit pattern of a JSON
// integer, written unsigned or as the negative decimal of the same pattern.
// Any other value (string, fraction, exponent, out of range) is no hash and
// matches no content.
std::optional<std::uint64_t> readHash(const rapidjson::Value& value);

struct LauncherManifest {
    std::optional<std::string> version;       // "version" when it is a string
    std::optional<std::uint64_t> hash;        // "hash" when it is an integer
    std::optional<std::string> downloadUrl;   // "downloadUrl" when it is a string
    std::optional<base::CryptoHash> blake2b;  // "blake2b" of the executable, when 64 hex digits
    std::optional<std::uint64_t> size;        // "size" of the executable in bytes, when an unsigned integer
    // "gameBaseUrl": the game base URL the executable has compiled in, when
    // a string (--create-update writes it; launchers act on nothing in it).
    std::optional<std::string> gameBaseUrl;
};
// Nothing when the body is not a JSON object.
std::optional<LauncherManifest> readLauncherManifest(const base::ByteBuffer& body);

// The addresses the published launcher has compiled in, as its manifest
// tells them: its launcher base URL is the folder of "downloadUrl"
// (--create-update puts the executable there), its game base URL is
// "gameBaseUrl" when the manifest has it.
struct BuiltAddresses {
    std::string launcherBaseUrl;
    std::optional<std::string> gameBaseUrl;
};
std::optional<BuiltAddresses> builtAddresses(const LauncherManifest& manifest);
// Why a launcher built for `built` does not serve a tree at `tree`; empty
// when it does (a game base URL only one of them knows is not held against it).
std::string addressMismatch(const BuiltAddresses& built, const BuiltAddresses& tree);

// "chunks" of an entry: the length and hash of the file's chunk list, when
// both are integers (content/chunk_list.h). Launchers that know nothing of
// chunks ignore the member.
struct ListedChunks {
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    std::optional<base::CryptoHash> blake2b;  // of the list's bytes, in a signed release
    bool operator==(const ListedChunks&) const = default;
};

// One element of "files", as read: a view into its GameManifest.
struct GameFileEntry {
    std::optional<std::string_view> path;  // "path" up to its first NUL, when a string
    std::optional<std::uint64_t> hash;
    std::int32_t size = 0;  // low 32 bits of "size", signed; 0 when missing
    std::optional<ListedChunks> chunks;
    std::optional<base::CryptoHash> blake2b;  // of the installed content, when 64 hex digits
    // "blake2bTree": the same content's tree hash (base/tree_hash.h), when 64
    // hex digits; listed for large files, whose leaves several cores check
    // at once. Launchers that know nothing of it check "blake2b".
    std::optional<base::CryptoHash> blake2bTree;
};

// The file list of a game manifest, kept compact: a manifest of hundreds of
// thousands of entries costs a few dozen bytes an entry, not a document tree
// and a string for each.
class GameManifest {
public:
    std::size_t size() const { return entries.size(); }
    // The listed paths' bytes, all together.
    std::size_t pathBytes() const { return paths.size(); }
    bool empty() const { return entries.empty(); }
    GameFileEntry operator[](std::size_t index) const;
    // "keep": what the removal pass never removes besides what is listed;
    // empty when the member is missing, as in manifests older than it.
    const KeepList& keep() const { return keepList; }

    class Iterator {
    public:
        Iterator(const GameManifest& manifest_, std::size_t index_) : manifest(&manifest_), index(index_) {}
        GameFileEntry operator*() const { return (*manifest)[index]; }
        Iterator& operator++() {
            ++index;
            return *this;
        }
        bool operator==(const Iterator& other) const { return index == other.index; }

    private:
        const GameManifest* manifest;
        std::size_t index;
    };
    Iterator begin() const { return {*this, 0}; }
    Iterator end() const { return {*this, entries.size()}; }

private:
    friend class GameManifestReader;
    // 24 bytes: a path is shorter than a manifest body, which leaves the
    // flags room in its length.
    struct Stored {
        std::uint64_t hash = 0;
        std::uint32_t pathStart = 0;
        std::uint32_t pathSize : 30 = 0;
        std::uint32_t hasPath : 1 = 0;
        std::uint32_t hasHash : 1 = 0;
        std::int32_t size = 0;
        std::uint32_t blake2b = noBlake2b;  // in blake2bs
        static constexpr std::uint32_t maxPathSize = (1u << 30) - 1;
    };
    static_assert(maxManifestBytes <= Stored::maxPathSize);
    static constexpr std::uint32_t noBlake2b = 0xFFFFFFFF;
    std::string paths;  // every path's bytes, one after another
    std::vector<Stored> entries;
    // The few entries that list chunks, in entry order.
    std::vector<std::pair<std::uint32_t, ListedChunks>> chunked;
    std::vector<base::CryptoHash> blake2bs;  // the entries' cryptographic hashes
    // The few entries that list a tree hash, in entry order.
    std::vector<std::pair<std::uint32_t, base::CryptoHash>> trees;
    KeepList keepList;
};

// Nothing when the body is not an object whose "files" is an array. Elements
// that are not objects become entries with no path. Of "keep", the strings of
// an array are patterns; anything else there is refused (KeepList). Read as it streams by,
// without a document tree and without recursion.
std::optional<GameManifest> readGameManifest(const base::ByteBuffer& body);

// Whether a decoded entry path may be installed: relative, below "DataNew",
// and nothing that Windows would turn into a device or a stream. Elements are
// split on both separators on every system.
bool isSafeEntryPath(std::wstring_view path);

// gameBaseUrl + "data/": where the URL of every game file starts.
std::string gameFilesUrl(std::string_view gameBaseUrl);

// gameFilesUrl + the path's UTF-8 with slashes + ".kzp". Bytes of
// the path that have another meaning in a URL, or none (controls, space,
// " # % < > ? [ ] ^ ` { | } DEL), are percent-encoded; all others, UTF-8
// included, stay as they are.
std::string gameFileUrl(std::string_view gameBaseUrl, std::wstring_view path);

// The form in which the removal pass compares a listed path with a path found
// on disk: backslash-separated, and equal for two paths exactly when the file
// system takes them for one name.
std::wstring listedForm(std::wstring_view path);

}  // namespace content
