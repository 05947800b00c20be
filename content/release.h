#pragma once
// Signed releases (docs/RELEASES.md): the release document's format, shared
// with the publisher, and the one check of it that decides what the launcher
// trusts. Pure functions of their inputs; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"
#include "base/crypto.h"

namespace content {

// Where the document lies: launcherBaseUrl + this.
inline constexpr char releaseDocumentName[] = "release.json";
// Real ones are a few kilobytes: whatever is longer is no release.
inline constexpr std::size_t maxReleaseDocumentBytes = 1u << 20;

// The highest version of a root, of release keys and of a release, in the
// documents and on the publisher's command line alike: far below 2^64, so that
// the next version can always be counted up to, and exact in any JSON reader
// (2^53: a double's integers). The reader refuses a version above it.
inline constexpr std::uint64_t maxSignedVersion = std::uint64_t{1} << 53;

// The files a release names, by their role.
enum class ReleaseFile { LauncherManifest, GameManifest, LauncherData };
inline constexpr std::size_t releaseFileCount = 3;

struct SignedFile {
    std::uint64_t size = 0;
    base::CryptoHash hash{};
    bool operator==(const SignedFile&) const = default;
};

// A text and its signatures, as the document carries it.
struct SignedPart {
    std::string text;
    std::vector<std::pair<base::PublicKey, base::Signature>> signatures;
};

struct ReleaseDocument {
    std::vector<SignedPart> roots;  // rotations, oldest first
    SignedPart keys;
    SignedPart release;
};

struct RootText {
    std::uint64_t version = 0;
    std::vector<base::PublicKey> keys;
};
struct KeysText {
    std::uint64_t root = 0;  // the root version that signs it
    std::uint64_t version = 0;
    std::int64_t expires = 0;  // Unix seconds
    std::vector<base::PublicKey> keys;
};
struct ReleaseText {
    std::uint64_t version = 0;
    std::int64_t expires = 0;
    std::array<std::optional<SignedFile>, releaseFileCount> files;
    // "notes": the studio's description of the build, for its operators
    // (publisher status); optional, and launchers act on nothing in it.
    std::optional<std::string> notes;
    const std::optional<SignedFile>& file(ReleaseFile which) const { return files[static_cast<std::size_t>(which)]; }
};

// Reading: nothing when the bytes are not of the form (every member present,
// of its type; keys and signatures in hex of their length).
std::optional<ReleaseDocument> parseReleaseDocument(const base::ByteBuffer& body);
std::optional<RootText> readRootText(std::string_view text);
std::optional<KeysText> readKeysText(std::string_view text);
std::optional<ReleaseText> readReleaseText(std::string_view text);
// One part alone, as writeSignedPart writes it: the publisher's keys and roots.
std::optional<SignedPart> readSignedPart(const base::ByteBuffer& body);

// Writing (the publisher): the texts to sign, and the document.
std::string writeRootText(const RootText& root);
std::string writeKeysText(const KeysText& keys);
std::string writeReleaseText(const ReleaseText& release);
std::string writeSignedPart(const SignedPart& part);  // as one JSON object
std::string writeReleaseDocument(const ReleaseDocument& document);
// Signs the text with the key, adding the signature to the part.
void addSignature(SignedPart& part, const base::SecretKey& key);

// The digest of what a release names ("files", written as writeReleaseText
// writes it): two signings of one version are the same release when they
// name the same files, whatever their expiry.
base::CryptoHash signedFilesDigest(const ReleaseText& release);

// A root this launcher trusts.
struct TrustedRoot {
    std::uint64_t version = 0;
    std::vector<base::PublicKey> keys;  // none: signatures are not checked
};
// The compiled-in root (base/config.h).
TrustedRoot builtInRoot();
// "hex,hex,..." as the build option takes it; nothing when malformed.
std::optional<std::vector<base::PublicKey>> readKeyList(std::string_view text);

// What a launcher remembers between runs.
struct ReleaseState {
    std::optional<TrustedRoot> root;  // a root accepted through a rotation
    std::uint64_t keysVersion = 0;
    std::uint64_t releaseVersion = 0;
    base::CryptoHash releaseDigest{};  // of the highest release's signed text
    bool gameComplete = false;         // the installed game was current when last updated
    // Of that release's files (signedFilesDigest): another copy of the same
    // version that names the same files is the same release. None in a state
    // written before it was remembered.
    std::optional<base::CryptoHash> filesDigest;
    std::int64_t releaseExpires = 0;  // the latest expiry signed for that version; 0 when unknown
    bool operator==(const ReleaseState&) const;
};
std::optional<ReleaseState> readReleaseState(const base::ByteBuffer& body);
std::string writeReleaseState(const ReleaseState& state);

enum class ReleaseVerdict {
    Trusted,
    Unverified,  // a signature, the form, or unsigned content
    Older,       // a release below the highest seen
    Expired,     // the release or its keys
    NewKeys,     // signed by a root this launcher cannot reach, as a root it reaches says
    // Keys claiming a root this launcher cannot reach, with nothing a key it
    // reaches signed to say so: as unsigned content, never "too old".
    UnreachedRoot,
};

struct ReleaseCheck {
    ReleaseVerdict verdict = ReleaseVerdict::Unverified;
    std::string why;      // for the log
    ReleaseText release;  // when Trusted
    ReleaseState next;    // what to remember when Trusted
};

// The whole check of a fetched release document against the root built in,
// what was remembered and the time now (Unix seconds).
ReleaseCheck checkRelease(const base::ByteBuffer& body, const TrustedRoot& builtIn, const ReleaseState& state,
                          std::int64_t now);

}  // namespace content
