/*
 * Reads, writes and checks the release document: a chain of roots, the release keys and the
 * release, each a text carried as a string beside signatures over its exact bytes. A text writer
 * makes the text, addSignature signs it, and writeReleaseDocument or writeSignedPart wraps the
 * result; the text must not change once signed. checkRelease goes the other way, from a known root
 * through the chain to the release keys and then to the release. It compares the outcome with the
 * ReleaseState of earlier checks and, on success, returns the state that should follow. The
 * readers refuse a malformed input as a whole rather than return part of it.
 */
#include "content/release.h"

#include <algorithm>

#include <fmt/format.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/config.h"
#include "content/json.h"

namespace content {

namespace {

// Bounds on what a document may list: far beyond any real one.
constexpr std::size_t maxKeys = 16;
constexpr std::size_t maxSignatures = 16;
constexpr std::size_t maxRoots = 64;

// Positions match the indexes of ReleaseText::files. Both the reader and writeFiles go by this
// table, so a changed name or order changes the signed text and signedFilesDigest too.
constexpr std::array<std::string_view, releaseFileCount> fileNames = {"launcherManifest", "gameManifest",
                                                                      "launcherData"};

std::optional<std::uint64_t> versionOf(const rapidjson::Value& object, const char* name) {
    std::optional<std::uint64_t> version = jsonUint64(object, name);
    // Zero is refused, so a parsed release can't equal a state whose releaseVersion is 0 and be
    // taken for one already seen.
    if (!version || *version == 0 || *version > maxSignedVersion)
        return std::nullopt;
    return version;
}

std::optional<std::vector<base::PublicKey>> keysOf(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value* value = jsonMember(object, name);
    // An empty list is refused along with an overlong one, so a root or keys text that parses
    // names at least one key.
    if (!value || !value->IsArray() || value->Empty() || value->Size() > maxKeys)
        return std::nullopt;
    std::vector<base::PublicKey> keys;
    for (const rapidjson::Value& item : value->GetArray()) {
        if (!item.IsString())
            return std::nullopt;
        auto key = base::fromHex<32>(std::string_view(item.GetString(), item.GetStringLength()));
        // One malformed key refuses the whole list; dropping it quietly would leave a key set
        // other than the one signed.
        if (!key)
            return std::nullopt;
        keys.push_back(*key);
    }
    return keys;
}

// An object of the given "type", parsed from a signed text.
std::optional<rapidjson::Document> typedText(std::string_view text, std::string_view type) {
    base::ByteBuffer bytes(text.begin(), text.end());
    auto document = parseJson(bytes);
    // The type is part of the signed text, which stops a text signed for one role from being read
    // in another: a "release" text cannot pass as "release-keys" even where the same key signed
    // both.
    if (!document || !document->IsObject() || jsonString(*document, "type") != type)
        return std::nullopt;
    return document;
}

std::optional<SignedPart> readPart(const rapidjson::Value* value) {
    if (!value || !value->IsObject())
        return std::nullopt;
    auto text = jsonString(*value, "signed");
    const rapidjson::Value* signatures = jsonMember(*value, "signatures");
    // An empty signatures array is well formed here; such a part fails later, when signedByAny
    // finds nothing to accept.
    if (!text || !signatures || !signatures->IsArray() || signatures->Size() > maxSignatures)
        return std::nullopt;
    // The decoded string is kept byte for byte, because the signatures cover exactly these bytes.
    // Parsing and writing the text again could alter spacing or member order and break them.
    SignedPart part{std::string(*text), {}};
    for (const rapidjson::Value& item : signatures->GetArray()) {
        if (!item.IsObject())
            return std::nullopt;
        auto key = jsonString(item, "key");
        auto sig = jsonString(item, "sig");
        auto keyBytes = key ? base::fromHex<32>(*key) : std::nullopt;
        auto sigBytes = sig ? base::fromHex<64>(*sig) : std::nullopt;
        if (!keyBytes || !sigBytes)
            return std::nullopt;
        part.signatures.emplace_back(*keyBytes, *sigBytes);
    }
    return part;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether one of the part's signatures is good and by one of the keys.
bool signedByAny(const SignedPart& part, const std::vector<base::PublicKey>& keys) {
    for (const auto& [key, signature] : part.signatures) {
        // Membership is tested first, so a signature by an unlisted key is passed over without
        // being verified. One good signature is enough; the others may be by unknown keys or not
        // verify at all.
        if (std::find(keys.begin(), keys.end(), key) != keys.end() &&
            base::verifySignature(key, bytesOf(part.text), signature))
            return true;
    }
    return false;
}

// Whether a key of the root reached signs word of a newer one: the release
// keys it signed naming a newer root, or a root past the chain's end.
bool newerRootVouched(const ReleaseDocument& document, const TrustedRoot& trusted) {
    // checkRelease calls this once the keys text claims a root above the one reached, so a good
    // signature on that text by a reached key already vouches for the claim.
    if (signedByAny(document.keys, trusted.keys))
        return true;
    for (const SignedPart& part : document.roots) {
        auto root = readRootText(part.text);
        // The root need not be the next one: with root 3 reached, a root 5 signed by a key of root
        // 3 vouches, although the chain cannot step over the missing root 4.
        if (root && root->version > trusted.version && signedByAny(part, trusted.keys))
            return true;
    }
    return false;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void writeKeys(Writer& writer, const char* name, const std::vector<base::PublicKey>& keys) {
    writer.Key(name);
    writer.StartArray();
    for (const base::PublicKey& key : keys)
        writer.String(base::toHex(key).c_str());
    writer.EndArray();
}

void writeFiles(Writer& writer, const ReleaseText& release) {
    writer.StartObject();
    // Files go out in table order and absent ones are left out, so equal sizes and hashes give
    // equal bytes whatever order the parsed text had. signedFilesDigest relies on this.
    for (std::size_t i = 0; i < releaseFileCount; ++i) {
        if (!release.files[i])
            continue;
        writer.Key(fileNames[i].data(), static_cast<rapidjson::SizeType>(fileNames[i].size()));
        writer.StartObject();
        writer.Key("size");
        writer.Uint64(release.files[i]->size);
        writer.Key("blake2b");
        writer.String(base::toHex(release.files[i]->hash).c_str());
        writer.EndObject();
    }
    writer.EndObject();
}

std::string finished(const rapidjson::StringBuffer& buffer) {
    return std::string(buffer.GetString(), buffer.GetSize());
}

ReleaseCheck refused(ReleaseVerdict verdict, std::string why) {
    ReleaseCheck check;
    check.verdict = verdict;
    check.why = std::move(why);
    return check;
}

}  // namespace

std::optional<ReleaseDocument> parseReleaseDocument(const base::ByteBuffer& body) {
    // Tested before parsing, so an oversized body costs no parser work.
    if (body.size() > maxReleaseDocumentBytes)
        return std::nullopt;
    auto document = parseJson(body);
    if (!document || !document->IsObject())
        return std::nullopt;
    ReleaseDocument release;
    // A document without "roots" is accepted with an empty chain, which suffices when the release
    // keys are signed by the root already held. A member of another type is refused.
    if (const rapidjson::Value* roots = jsonMember(*document, "roots")) {
        if (!roots->IsArray() || roots->Size() > maxRoots)
            return std::nullopt;
        for (const rapidjson::Value& item : roots->GetArray()) {
            auto part = readPart(&item);
            if (!part)
                return std::nullopt;
            release.roots.push_back(std::move(*part));
        }
    }
    auto keys = readPart(jsonMember(*document, "keys"));
    auto signedRelease = readPart(jsonMember(*document, "release"));
    // Both parts are required, but only their form has been checked here: no signature is verified
    // and neither inner text is parsed until checkRelease does so.
    if (!keys || !signedRelease)
        return std::nullopt;
    release.keys = std::move(*keys);
    release.release = std::move(*signedRelease);
    return release;
}

std::optional<SignedPart> readSignedPart(const base::ByteBuffer& body) {
    if (body.size() > maxReleaseDocumentBytes)
        return std::nullopt;
    auto document = parseJson(body);
    // Takes a part standing alone, as writeSignedPart writes it; readPart itself refuses a top
    // level that is not an object.
    return document ? readPart(&*document) : std::nullopt;
}

std::optional<RootText> readRootText(std::string_view text) {
    auto document = typedText(text, "root");
    if (!document)
        return std::nullopt;
    auto version = versionOf(*document, "version");
    auto keys = keysOf(*document, "keys");
    if (!version || !keys)
        return std::nullopt;
    return RootText{*version, std::move(*keys)};
}

std::optional<KeysText> readKeysText(std::string_view text) {
    auto document = typedText(text, "release-keys");
    if (!document)
        return std::nullopt;
    auto root = versionOf(*document, "root");
    auto version = versionOf(*document, "version");
    auto expires = jsonInt64(*document, "expires");
    auto keys = keysOf(*document, "keys");
    // An expiry in the past still parses. Judging it needs the current time, which checkRelease
    // has.
    if (!root || !version || !expires || !keys)
        return std::nullopt;
    return KeysText{*root, *version, *expires, std::move(*keys)};
}

std::optional<ReleaseText> readReleaseText(std::string_view text) {
    auto document = typedText(text, "release");
    if (!document)
        return std::nullopt;
    auto version = versionOf(*document, "version");
    auto expires = jsonInt64(*document, "expires");
    const rapidjson::Value* files = jsonMember(*document, "files");
    if (!version || !expires || !files || !files->IsObject())
        return std::nullopt;
    ReleaseText release{*version, *expires, {}, {}};
    if (auto notes = jsonString(*document, "notes"))
        release.notes = std::string(*notes);
    // Names outside the table are ignored, so a text listing further files still reads. A listed
    // name with a bad size or hash refuses the whole text instead of counting as absent.
    for (std::size_t i = 0; i < releaseFileCount; ++i) {
        const rapidjson::Value* file = jsonMember(*files, std::string(fileNames[i]).c_str());
        if (!file)
            continue;
        const rapidjson::Value* size = file->IsObject() ? jsonMember(*file, "size") : nullptr;
        auto hash = file->IsObject() ? jsonString(*file, "blake2b") : std::nullopt;
        auto hashBytes = hash ? base::fromHex<32>(*hash) : std::nullopt;
        if (!size || !size->IsUint64() || !hashBytes)
            return std::nullopt;
        release.files[i] = SignedFile{size->GetUint64(), *hashBytes};
    }
    // Both manifests are what every release is about.
    if (!release.file(ReleaseFile::LauncherManifest) || !release.file(ReleaseFile::GameManifest))
        return std::nullopt;
    return release;
}

// Gives the compact text that is to be signed, in a fixed member order, so equal values give equal
// text. Its "type" must stay the one readRootText asks for; the two writers below are tied to
// their readers in the same way.
std::string writeRootText(const RootText& root) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("type");
    writer.String("root");
    writer.Key("version");
    writer.Uint64(root.version);
    writeKeys(writer, "keys", root.keys);
    writer.EndObject();
    return finished(buffer);
}

std::string writeKeysText(const KeysText& keys) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("type");
    writer.String("release-keys");
    writer.Key("root");
    writer.Uint64(keys.root);
    writer.Key("version");
    writer.Uint64(keys.version);
    writer.Key("expires");
    writer.Int64(keys.expires);
    writeKeys(writer, "keys", keys.keys);
    writer.EndObject();
    return finished(buffer);
}

std::string writeReleaseText(const ReleaseText& release) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("type");
    writer.String("release");
    writer.Key("version");
    writer.Uint64(release.version);
    writer.Key("expires");
    writer.Int64(release.expires);
    writer.Key("files");
    writeFiles(writer, release);
    // Absent notes leave no member at all. They belong to the signed text but not to
    // signedFilesDigest, so changing them alone leaves that digest as it was.
    if (release.notes) {
        writer.Key("notes");
        writer.String(release.notes->data(), static_cast<rapidjson::SizeType>(release.notes->size()));
    }
    writer.EndObject();
    return finished(buffer);
}

// Hashes just the "files" object, so signings that differ in expiry, notes or version share a
// digest. States store the result: a change to what writeFiles emits would stop new digests from
// matching those already stored.
base::CryptoHash signedFilesDigest(const ReleaseText& release) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writeFiles(writer, release);
    return base::cryptoHashBuffer(buffer.GetString(), buffer.GetSize());
}

namespace {

template <typename AnyWriter> void writePart(AnyWriter& writer, const SignedPart& part) {
    writer.StartObject();
    writer.Key("signed");
    // The signed text goes in as one JSON string, so the indentation of a PrettyWriter touches the
    // wrapper alone and parsing gives back the signed bytes. The explicit length keeps the text
    // whole even if it holds a zero character.
    writer.String(part.text.data(), static_cast<rapidjson::SizeType>(part.text.size()));
    writer.Key("signatures");
    writer.StartArray();
    for (const auto& [key, signature] : part.signatures) {
        writer.StartObject();
        writer.Key("key");
        writer.String(base::toHex(key).c_str());
        writer.Key("sig");
        writer.String(base::toHex(signature).c_str());
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
}

}  // namespace

std::string writeSignedPart(const SignedPart& part) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writePart(writer, part);
    return finished(buffer) + "\n";
}

std::string writeReleaseDocument(const ReleaseDocument& document) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("roots");
    writer.StartArray();
    // Order matters: checkRelease walks the roots once, front to back, so they must be listed by
    // rising version to be followed.
    for (const SignedPart& root : document.roots)
        writePart(writer, root);
    writer.EndArray();
    writer.Key("keys");
    writePart(writer, document.keys);
    writer.Key("release");
    writePart(writer, document.release);
    writer.EndObject();
    return finished(buffer) + "\n";
}

void addSignature(SignedPart& part, const base::SecretKey& key) {
    // Appends without looking for an earlier signature by the same key, so signing twice lists it
    // twice. Each one counts towards maxSignatures, beyond which readPart refuses the part.
    part.signatures.emplace_back(base::publicKeyOf(key), base::sign(key, bytesOf(part.text)));
}

// Splits at commas without trimming. An empty text gives an empty list rather than a failure, and
// one trailing comma is accepted, since nothing is left after it; an empty item between two commas
// fails.
std::optional<std::vector<base::PublicKey>> readKeyList(std::string_view text) {
    std::vector<base::PublicKey> keys;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        auto key = base::fromHex<32>(text.substr(0, comma));
        if (!key)
            return std::nullopt;
        keys.push_back(*key);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return keys;
}

TrustedRoot builtInRoot() {
    auto keys = readKeyList(base::rootPublicKeys);  // the build checked the form
    // A list that does not parse becomes an empty key set, under which signedByAny accepts
    // nothing.
    return TrustedRoot{base::rootKeysVersion, keys ? std::move(*keys) : std::vector<base::PublicKey>{}};
}

bool ReleaseState::operator==(const ReleaseState& other) const {
    auto sameRoot = [](const std::optional<TrustedRoot>& a, const std::optional<TrustedRoot>& b) {
        // Two absent roots are equal, and the has_value test comes first so that neither is
        // dereferenced unless both are there. Keys compare in order: the same keys listed
        // differently count as a change.
        return a.has_value() == b.has_value() && (!a || (a->version == b->version && a->keys == b->keys));
    };
    return sameRoot(root, other.root) && keysVersion == other.keysVersion && releaseVersion == other.releaseVersion &&
           releaseDigest == other.releaseDigest && gameComplete == other.gameComplete &&
           filesDigest == other.filesDigest && releaseExpires == other.releaseExpires;
}

std::optional<ReleaseState> readReleaseState(const base::ByteBuffer& body) {
    auto document = parseJson(body);
    if (!document || !document->IsObject())
        return std::nullopt;
    ReleaseState state;
    // A state without "root" is valid and leaves checkRelease to start from the built-in root; a
    // malformed one refuses the whole state.
    if (const rapidjson::Value* root = jsonMember(*document, "root")) {
        if (!root->IsObject())
            return std::nullopt;
        auto version = versionOf(*root, "version");
        auto keys = keysOf(*root, "keys");
        if (!version || !keys)
            return std::nullopt;
        state.root = TrustedRoot{*version, std::move(*keys)};
    }
    const rapidjson::Value* keys = jsonMember(*document, "keys");
    const rapidjson::Value* release = jsonMember(*document, "release");
    auto digest = jsonString(*document, "digest");
    auto digestBytes = digest ? base::fromHex<32>(*digest) : std::nullopt;
    const rapidjson::Value* complete = jsonMember(*document, "gameComplete");
    // Here "keys" is a version number, unlike the key array of that name inside "root". Both
    // numbers may be 0, which versionOf would refuse.
    if (!keys || !keys->IsUint64() || !release || !release->IsUint64() || !digestBytes || !complete ||
        !complete->IsBool())
        return std::nullopt;
    state.keysVersion = keys->GetUint64();
    state.releaseVersion = release->GetUint64();
    state.releaseDigest = *digestBytes;
    state.gameComplete = complete->GetBool();
    // Later members: a state written before them lacks them.
    if (const rapidjson::Value* files = jsonMember(*document, "files")) {
        auto filesBytes = files->IsString()
                              ? base::fromHex<32>(std::string_view(files->GetString(), files->GetStringLength()))
                              : std::nullopt;
        // Absent and malformed differ: without the member the state simply has no files digest,
        // while a damaged one makes the whole state unreadable.
        if (!filesBytes)
            return std::nullopt;
        state.filesDigest = *filesBytes;
    }
    if (const rapidjson::Value* expires = jsonMember(*document, "expires")) {
        if (!expires->IsInt64())
            return std::nullopt;
        state.releaseExpires = expires->GetInt64();
    }
    return state;
}

std::string writeReleaseState(const ReleaseState& state) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    if (state.root) {
        writer.Key("root");
        writer.StartObject();
        writer.Key("version");
        writer.Uint64(state.root->version);
        writer.Key("keys");
        writer.StartArray();
        for (const base::PublicKey& key : state.root->keys)
            writer.String(base::toHex(key).c_str());
        writer.EndArray();
        writer.EndObject();
    }
    writer.Key("keys");
    writer.Uint64(state.keysVersion);
    writer.Key("release");
    writer.Uint64(state.releaseVersion);
    writer.Key("digest");
    writer.String(base::toHex(state.releaseDigest).c_str());
    writer.Key("gameComplete");
    writer.Bool(state.gameComplete);
    if (state.filesDigest) {
        writer.Key("files");
        writer.String(base::toHex(*state.filesDigest).c_str());
    }
    // An expiry of zero is left out, and the reader accepts a state without one.
    if (state.releaseExpires != 0) {
        writer.Key("expires");
        writer.Int64(state.releaseExpires);
    }
    writer.EndObject();
    return finished(buffer) + "\n";
}

ReleaseCheck checkRelease(const base::ByteBuffer& body, const TrustedRoot& builtIn, const ReleaseState& state,
                          std::int64_t now) {
    // The parser reports every failure alike, so the size is compared again below just to word the
    // reason.
    auto document = parseReleaseDocument(body);
    if (!document)
        return refused(ReleaseVerdict::Unverified, body.size() > maxReleaseDocumentBytes
                                                       ? "the release document is too long"
                                                       : "the release document is not one");
    // A stored root wins only if strictly newer. With root 4 built in, a stored root 3 is ignored
    // and a stored root 5 is where the chain starts.
    TrustedRoot trusted = state.root && state.root->version > builtIn.version ? *state.root : builtIn;
    // Each root after ours must be signed by the one before it and by itself:
    // one old key alone cannot make a new root.
    for (const SignedPart& part : document->roots) {
        auto root = readRootText(part.text);
        if (!root)
            return refused(ReleaseVerdict::Unverified, "a root in the release document is not one");
        // Roots already reached are passed over without a signature check, so one document can
        // serve launchers of different ages. From root 2, a list of 1, 2, 3, 4 skips two entries,
        // checks 3 against the keys of 2, then 4 against those of 3.
        if (root->version <= trusted.version)
            continue;
        if (root->version != trusted.version + 1)
            break;  // a gap: the keys below say whether it matters
        if (!signedByAny(part, trusted.keys) || !signedByAny(part, root->keys))
            return refused(ReleaseVerdict::Unverified, fmt::format("root {} is not signed by root {} and by itself",
                                                                   root->version, trusted.version));
        // From here the keys of the new root replace the former ones, for the next link as well as
        // for the release keys.
        trusted = TrustedRoot{root->version, std::move(root->keys)};
    }

    auto keys = readKeysText(document->keys.text);
    if (!keys)
        return refused(ReleaseVerdict::Unverified, "the release keys are not in their form");
    // Must precede the signature test below, which would report keys of a root out of reach as
    // merely Unverified and hide that a newer root exists.
    if (keys->root > trusted.version) {
        // Anyone on the path can write a root number: only a root this
        // launcher reaches may send its players for a new launcher.
        if (!newerRootVouched(*document, trusted))
            return refused(ReleaseVerdict::UnreachedRoot,
                           fmt::format("the release keys claim root {}, and nothing signed by a key this launcher "
                                       "reaches names it; this launcher reaches root {}",
                                       keys->root, trusted.version));
        return refused(ReleaseVerdict::NewKeys, fmt::format("the release keys are signed by root {}; this launcher "
                                                            "reaches root {}",
                                                            keys->root, trusted.version));
    }
    // Past this test the keys name exactly the root reached. Keys made under root 3 are refused
    // once the chain has led to root 4, even with a good signature by root 3.
    if (keys->root < trusted.version || !signedByAny(document->keys, trusted.keys))
        return refused(ReleaseVerdict::Unverified,
                       fmt::format("the release keys are not signed by root {}", trusted.version));
    auto release = readReleaseText(document->release.text);
    if (!release)
        return refused(ReleaseVerdict::Unverified, "the release is not in its form");
    // Accepts the release keys alone; a signature by a root key does not count unless that key is
    // listed among them too. The text was parsed before this, but none of its values is used until
    // the signature holds.
    if (!signedByAny(document->release, keys->keys))
        return refused(ReleaseVerdict::Unverified, "the release is not signed by a release key");
    // An old release comes with the keys of its day: it is older first.
    if (release->version < state.releaseVersion)
        return refused(ReleaseVerdict::Older,
                       fmt::format("release {} is older than release {}", release->version, state.releaseVersion));
    // This is what retires release keys: after version 7 was accepted, version 6 is refused
    // although the same root signed it.
    if (keys->version < state.keysVersion)
        return refused(ReleaseVerdict::Unverified,
                       fmt::format("release keys {} were replaced by {}", keys->version, state.keysVersion));
    base::CryptoHash digest = base::cryptoHashBuffer(document->release.text.data(), document->release.text.size());
    // Computed from the parsed values, not cut from the text, so the signer's formatting has no
    // influence on it.
    base::CryptoHash files = signedFilesDigest(*release);
    const bool seenVersion = release->version == state.releaseVersion;
    // A tree restored from a backup, or a second publishing machine, signs
    // the version again with another expiry: the same files are the same
    // release, valid as long as the latest of its signings says.
    const bool sameFiles = seenVersion && (digest == state.releaseDigest || state.filesDigest == files);
    // A state without a files digest compares unequal to any digest, which leaves the identical
    // text as the one way to pass for a version already seen.
    if (seenVersion && !sameFiles)
        return refused(ReleaseVerdict::Unverified,
                       fmt::format("release {} was seen before with other content", release->version));
    // If expiry 2000 is stored and the same files arrive with 1500, the release counts as valid
    // until 2000, so at 1800 it still passes. A new version has no sameFiles and keeps its own
    // expiry.
    const bool laterSeen = sameFiles && state.releaseExpires > release->expires;
    if (laterSeen)
        release->expires = state.releaseExpires;
    // Expiry is judged last, so a replayed or altered release gets its own verdict even when it is
    // out of date too. An expiry equal to now has passed, and the keys' expiry is not extended as
    // the release's is.
    if (keys->expires <= now)
        return refused(ReleaseVerdict::Expired, fmt::format("the release keys expired at {}", keys->expires));
    if (release->expires <= now)
        return refused(ReleaseVerdict::Expired,
                       fmt::format("release {} expired at {}", release->version, release->expires));

    ReleaseCheck check;
    check.verdict = ReleaseVerdict::Trusted;
    check.release = std::move(*release);
    // Starting from the old state carries over what this check does not decide, such as
    // gameComplete.
    check.next = state;
    // A root no newer than the built-in one is not stored. Whatever root the old state held then
    // stays in place, and the choice at the top ignores it unless it is newer.
    if (trusted.version > builtIn.version)
        check.next.root = std::move(trusted);
    check.next.keysVersion = keys->version;
    // Read from check.release, because the local release was moved from above.
    check.next.releaseVersion = check.release.version;
    if (!laterSeen)
        check.next.releaseDigest = digest;  // the copy whose expiry stands
    check.next.filesDigest = files;
    // Holds the later of the two expiries when the same files were signed again, so a copy that
    // expires sooner cannot shorten what was already accepted.
    check.next.releaseExpires = check.release.expires;
    return check;
}

}  // namespace content
