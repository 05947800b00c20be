#pragma once
// publisher keys: the Ed25519 key files of signed releases (docs/RELEASES.md)
// and the two documents a root key signs.
//
// A secret key lives in NAME.key as 128 hex digits (libsodium's form), made
// for its owner alone and never over another file; NAME.pub holds the public
// half as 64 hex digits. A secret is read only from its file, a few bytes at
// most, never printed, never written where the publisher serves files, and
// wiped from memory once used.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "tools/publish_console.h"
#include "content/release.h"

namespace publisher {

// Far beyond a key file's line: whatever is longer is no key.
inline constexpr std::uint64_t maxKeyFileBytes = 4096;

// A secret key read from its file; wiped when it goes.
class HeldKey {
public:
    HeldKey() = default;
    ~HeldKey() { base::forget(secret.data(), secret.size()); }
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;

    base::SecretKey secret{};
};

// The key in `file`; false, and the error line, when it is none or lies
// where the publisher serves files.
bool readSecretKey(const std::filesystem::path& file, HeldKey& key, std::string& error);
std::optional<base::PublicKey> readPublicKey(const std::filesystem::path& file, std::string& error);

// The folder that `file` would be served from: one the publisher writes to
// (it holds the publisher's private folder, or an earlier publisher's lock
// file), or one above such a game or launcher folder.
std::optional<std::filesystem::path> servedFolderHolding(const std::filesystem::path& file);

// What `keys sign-release-key` or `keys rotate-root` wrote; nothing, and the
// error line, when the file holds no signed document.
std::optional<content::SignedPart> readSignedDocument(const std::filesystem::path& file, std::string& error);

// A root rotation (`keys rotate-root`) and the file it came from.
struct Rotation {
    std::filesystem::path file;
    content::SignedPart part;
    content::RootText root;
};
// The rotations in the files, in their order; false, and the error line,
// when one is none.
bool readRotations(const std::vector<std::filesystem::path>& files, std::vector<Rotation>& rotations,
                   std::string& error);

// keys new NAME: NAME.key and NAME.pub, neither over an existing file.
bool newKeyPair(const std::filesystem::path& name, Console& console);

// keys sign-release-key: the release keys document, signed by the root.
struct ReleaseKeysOptions {
    std::filesystem::path rootKey;                   // a .key
    std::vector<std::filesystem::path> releaseKeys;  // .pub files
    std::uint64_t version = 0;
    int days = 365;
    std::uint64_t rootVersion = 1;
    // Rotations that tell which root a key is (a key no rotation lists is
    // taken for root 1's): the root key must be of rootVersion.
    std::vector<std::filesystem::path> roots;
    std::filesystem::path out;
};
bool signReleaseKeys(const ReleaseKeysOptions& options, Console& console);

// keys rotate-root: a root listing the new key (and more public keys),
// signed by the old root key and by the new one.
struct RotateRootOptions {
    std::filesystem::path oldKey;                 // a .key
    std::filesystem::path newKey;                 // a .key
    std::vector<std::filesystem::path> moreKeys;  // .pub files
    std::uint64_t version = 0;
    std::filesystem::path out;
};
bool rotateRoot(const RotateRootOptions& options, Console& console);

// "2027-01-14 10:00 UTC" for Unix seconds.
std::string dateText(std::int64_t seconds);
// Unix seconds now.
std::int64_t secondsNow();

}  // namespace publisher
