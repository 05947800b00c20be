// publisher release: the signed release document, written last.
#include "tools/publish_release.h"

#include <algorithm>
#include <array>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "platform/file.h"
#include "tools/publish_files.h"
#include "tools/publish_keys.h"
#include "tools/publish_verify.h"
#include "content/manifest.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

// Multiplied by options.days in chooseVersion; as a 64-bit constant it keeps that product 64 bits
// wide. A release for 30 days expires 30 * 86400 = 2592000 seconds after run.now.
constexpr std::int64_t secondsPerDay = 24 * 60 * 60;

// A record per release: a weekly release for a century is some 600 KB.
constexpr std::uint64_t maxSignedRecordBytes = 16u << 20;

// What the tree signed before: the release there, as far as it reads.
struct Before {
    // 0 also keeps chooseVersion from entering a release that is not there among the signed
    // versions.
    std::uint64_t version = 0;              // 0: none there
    std::optional<base::CryptoHash> files;  // the digest of what it names
    // Stays 0 when the keys text in the old document does not read; no keys version is below 0, so
    // the comparison in chooseVersion then refuses nothing.
    std::uint64_t keysVersion = 0;          // of the release keys that signed it
    std::vector<content::RootText> roots;   // the rotations it carried
    std::optional<std::string> notes;
};

// A version written above the highest a launcher takes, which the reader
// refuses: an earlier publisher's count, gone past it.
std::optional<std::uint64_t> versionBeyond(const content::SignedPart& release) {
    // Called once readReleaseText has refused the text, so this reads it as plain JSON and looks
    // at nothing but "version". A version within the limit gives nothing: the refusal then had
    // another cause, and releaseThere reports that the document is no release.
    base::ByteBuffer bytes(release.text.begin(), release.text.end());
    std::optional<rapidjson::Document> text = content::parseJson(bytes);
    // The order matters: rapidjson asserts on HasMember for a value that is no object, on [] for a
    // missing member and on GetUint64 for another type, so each test guards the next.
    if (!text || !text->IsObject() || !text->HasMember("version") || !(*text)["version"].IsUint64() ||
        (*text)["version"].GetUint64() <= content::maxSignedVersion)
        return std::nullopt;
    return (*text)["version"].GetUint64();
}

// The release there; nothing, and the error line, when what is there is no
// release.
std::optional<Before> releaseThere(const fs::path& file, std::string& error) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link that leads nowhere counts as there and
    // goes on to readWhole, rather than passing for a tree without a release.
    if (!fs::exists(fs::symlink_status(file, ec)))
        return Before{};
    std::optional<base::ByteBuffer> body = readWhole(file, content::maxReleaseDocumentBytes, error);
    std::optional<content::ReleaseDocument> document = body ? content::parseReleaseDocument(*body) : std::nullopt;
    // Each step is empty when the one before it failed, so a release here means the file was read,
    // parsed as a document and its inner text understood.
    std::optional<content::ReleaseText> release =
        document ? content::readReleaseText(document->release.text) : std::nullopt;
    if (document && !release) {
        if (std::optional<std::uint64_t> beyond = versionBeyond(document->release)) {
            error = fmt::format(
                "{} is release {}, above {}, the highest version a launcher takes: give --version "
                "(launchers that took it take no release after it until ReleaseState.json is "
                "removed beside them)",
                shown(file), *beyond, content::maxSignedVersion);
            return std::nullopt;
        }
    }
    // Without a body, error already holds what readWhole said, and that stays.
    if (body && !release)
        error = fmt::format(
            "{} is no release document: give --version above the last release published, or move "
            "it away",
            shown(file));
    if (!release)
        return std::nullopt;
    Before before{release->version, content::signedFilesDigest(*release), 0, {}, release->notes};
    // Keys or rotations that do not read do not fail the call: they are left out, and
    // chooseVersion compares against what remains.
    if (std::optional<content::KeysText> keys = content::readKeysText(document->keys.text))
        before.keysVersion = keys->version;
    for (const content::SignedPart& part : document->roots) {
        if (std::optional<content::RootText> root = content::readRootText(part.text))
            before.roots.push_back(std::move(*root));
    }
    return before;
}

// The releases signed for a launcher folder: version -> the digest of what
// it named. A record that does not read is an error: the versions it holds
// would go unchecked.
std::optional<std::map<std::uint64_t, base::CryptoHash>> readSigned(const fs::path& file, std::string& error) {
    // Ordered by version, which chooseVersion relies on to find the highest as the last entry.
    // With no file the map is empty, the highest counts as 0 and the first release signed becomes
    // version 1.
    std::map<std::uint64_t, base::CryptoHash> records;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec)))
        return records;
    std::optional<base::ByteBuffer> body = readWhole(file, maxSignedRecordBytes, error);
    if (!body)
        return std::nullopt;
    std::optional<rapidjson::Document> document = content::parseJson(*body);
    // Points into document, which has to stay alive and unchanged until the loop below is done.
    const rapidjson::Value* list =
        document && document->IsObject() && document->HasMember("signed") ? &(*document)["signed"] : nullptr;
    bool read = list && list->IsArray();
    // The first entry that does not read ends the loop through `read`. An empty list is fine and
    // gives an empty map; of two entries with the same version the later one stays.
    for (std::size_t i = 0; read && i < list->Size(); ++i) {
        const rapidjson::Value& entry = (*list)[static_cast<rapidjson::SizeType>(i)];
        const rapidjson::Value* version = entry.IsObject() && entry.HasMember("version") ? &entry["version"] : nullptr;
        const rapidjson::Value* files = entry.IsObject() && entry.HasMember("files") ? &entry["files"] : nullptr;
        std::optional<base::CryptoHash> digest =
            files && files->IsString()
                ? base::fromHex<32>(std::string_view(files->GetString(), files->GetStringLength()))
                : std::nullopt;
        // Both halves must be there: a version as an unsigned integer, and a hex text that gives a
        // 32-byte digest.
        read = version && version->IsUint64() && digest;
        if (read)
            records[version->GetUint64()] = *digest;
    }
    // Also reached when "signed" is missing or is no array. One bad entry discards the whole
    // record, since a lost highest version would let chooseVersion hand out a number already used.
    if (!read) {
        error = fmt::format(
            "{} is damaged: it records the releases signed here; restore it, or move it away to "
            "sign without it (the versions it held then go unchecked)",
            shown(file));
        return std::nullopt;
    }
    return records;
}

// The counterpart of readSigned, so the member names and types must match there: {"signed":
// [{"version": 7, "files": "<hex digest>"}]}. The map's order puts the versions in the file from
// lowest to highest.
std::string writeSigned(const std::map<std::uint64_t, base::CryptoHash>& records) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("signed");
    writer.StartArray();
    for (const auto& [version, digest] : records) {
        writer.StartObject();
        writer.Key("version");
        writer.Uint64(version);
        writer.Key("files");
        writer.String(base::toHex(digest).c_str());
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

bool signedByOneOf(const content::SignedPart& part, const std::vector<base::PublicKey>& keys) {
    std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(part.text.data()), part.text.size());
    // One valid signature by one of the keys is enough; a part without signatures gives false. The
    // key is looked up first, so signatures by keys outside the list are passed over without being
    // verified.
    return std::any_of(part.signatures.begin(), part.signatures.end(), [&](const auto& signature) {
        return std::find(keys.begin(), keys.end(), signature.first) != keys.end() &&
               base::verifySignature(signature.first, text, signature.second);
    });
}

// What stops a launcher built with root keys from taking these manifests;
// empty when nothing.
std::string unsignable(const fs::path& launcherFile, const base::ByteBuffer& launcher, const fs::path& gameFile,
                       const base::ByteBuffer& game) {
    std::optional<content::LauncherManifest> manifest = content::readLauncherManifest(launcher);
    if (!manifest)
        return fmt::format("{} is not a launcher manifest", shown(launcherFile));
    if (!manifest->blake2b)
        return fmt::format("{} has no \"blake2b\" of the launcher: make it with this version's --create-update",
                           shown(launcherFile));
    std::optional<content::GameManifest> entries = content::readGameManifest(game);
    if (!entries)
        return fmt::format("{} is not a game manifest", shown(gameFile));
    // Counted to the end rather than stopping at the first, so that the message can say how much
    // of the game is affected.
    std::size_t unbound = 0;
    // An entry counts once, whether its own hash is missing, that of its chunks, or both. An entry
    // without chunks needs just its own.
    for (const content::GameFileEntry& entry : *entries)
        unbound += !entry.blake2b || (entry.chunks && !entry.chunks->blake2b) ? 1 : 0;
    if (unbound > 0)
        return fmt::format(
            "{} of the {} entries of {} have no \"blake2b\": publish the game with this version's "
            "`publisher game` first (it reads every file once more)",
            unbound, entries->size(), shown(gameFile));
    return {};
}

}  // namespace

fs::path launcherBeside(const fs::path& game) {
    // Going through ".." rather than parent_path() makes "dist/game" and "dist/game/" both give
    // dist/launcher. Links are resolved first, so for a linked game folder it is the parent of the
    // link's target. The result need not exist.
    std::error_code ec;
    return fs::weakly_canonical(fs::absolute(game, ec) / "..", ec) / "launcher";
}

std::array<fs::path, content::releaseFileCount> releaseFiles(const fs::path& launcher, const fs::path& game) {
    // The position in the array is the value of content::ReleaseFile: readNamedFiles casts the
    // index to it and stores the hash of each file under the same index. Reordering either one
    // alone would sign hashes under the wrong names.
    return {launcher / "manifest.json", game / "manifest.json", launcher / "data.json"};
}

bool releaseNames(const fs::path& launcher, content::ReleaseFile file, std::string_view bytes) {
    // Why the document could not be read does not matter here: a missing or unreadable one, or one
    // that does not name this file, just gives false. No signature is checked; this compares the
    // bytes with what the document says.
    std::string ignored;
    std::optional<base::ByteBuffer> body =
        readWhole(launcher / content::releaseDocumentName, content::maxReleaseDocumentBytes, ignored);
    std::optional<content::ReleaseDocument> document = body ? content::parseReleaseDocument(*body) : std::nullopt;
    std::optional<content::ReleaseText> release =
        document ? content::readReleaseText(document->release.text) : std::nullopt;
    if (!release || !release->file(file))
        return false;
    const content::SignedFile& named = *release->file(file);
    // The sizes are compared first, so bytes of another length are not hashed.
    return named.size == bytes.size() && named.hash == base::cryptoHashBuffer(bytes.data(), bytes.size());
}

namespace {

// What the phases of one signing share.
struct ReleaseRun {
    ReleaseRun(const ReleaseOptions& given, Console& messages) : options(given), console(messages) {}

    // References: the options and the console must outlive the run, as publishRelease's own
    // parameters do.
    const ReleaseOptions& options;
    Console& console;
    fs::path launcher;
    fs::path game;
    HeldKey releaseKey;
    // The public half of releaseKey, looked up in the release keys document.
    base::PublicKey signer{};
    // Taken once by readReleaseKeys, so the expiry of the keys, that of the release and the final
    // launcher check are judged at the same moment.
    std::int64_t now = 0;
    // The document as signed, which goes into the release unchanged; `keys` is what its text says.
    std::optional<content::SignedPart> signedKeys;
    std::optional<content::KeysText> keys;
    // signedDocument moves the signed parts out of these, so later code may not use them.
    std::vector<Rotation> rotations;
    // Members, so that the locks outlast readNamedFiles and still hold while the later phases
    // check and write.
    platform::ExclusiveLock launcherLock;
    platform::ExclusiveLock gameLock;
    // Filled in steps: the files by readNamedFiles; the version, expiry and notes by
    // chooseVersion.
    content::ReleaseText release;
    fs::path target;      // the release document
    fs::path recordFile;  // the versions signed
    // Set by chooseVersion; publishRelease adds the new version to it and writes it back.
    std::optional<std::map<std::uint64_t, base::CryptoHash>> signedBefore;
    base::CryptoHash digest{};
    // 0 when none was. A release with this same version is one signed again.
    std::uint64_t highest = 0;  // the highest version signed before
};

// The release key, and the release keys document that lists it; empty, or
// the error line.
std::string readReleaseKeys(ReleaseRun& run) {
    const ReleaseOptions& options = run.options;
    std::string error;
    // First of the phases: signer, now, signedKeys and keys, all set here, are what the later ones
    // work from.
    if (!readSecretKey(options.key, run.releaseKey, error))
        return error;
    run.signer = base::publicKeyOf(run.releaseKey.secret);
    run.now = secondsNow();

    run.signedKeys = readSignedDocument(options.keys, error);
    run.keys = run.signedKeys ? content::readKeysText(run.signedKeys->text) : std::nullopt;
    std::optional<content::KeysText>& keys = run.keys;
    // Reading and understanding fail apart: when the file could not be read, error keeps the text
    // from readSignedDocument.
    if (run.signedKeys && !keys)
        error = fmt::format("{} is no release keys document (`publisher keys sign-release-key` writes one)",
                            shown(options.keys));
    if (!keys)
        return error;
    if (std::find(keys->keys.begin(), keys->keys.end(), run.signer) == keys->keys.end())
        return fmt::format(
            "the key of {} ({}) is not one {} lists: sign it in with `publisher keys "
            "sign-release-key`",
            shown(options.key), base::toHex(run.signer), shown(options.keys));
    // The last second counts as expired: keys that expire at 1000 are refused when now is 1000.
    if (keys->expires <= run.now)
        return fmt::format(
            "{} expired at {}: sign the release keys again with `publisher keys "
            "sign-release-key`",
            shown(options.keys), dateText(keys->expires));
    return {};
}

// The rotations, which must lead from the root launchers hold to the one
// that signed the release keys; empty, or the error line.
std::string readRotationsToKeys(ReleaseRun& run) {
    const ReleaseOptions& options = run.options;
    const content::KeysText& keys = *run.keys;
    std::vector<Rotation>& rotations = run.rotations;
    std::string error;
    // The launcher walks the rotations in order, each from the one before.
    if (!readRotations(options.roots, rotations, error))
        return error;
    // The list must be free of gaps even below options.rootVersion: 1, 2, 3 passes, while 1, 3 or
    // 2, 1 is refused.
    for (std::size_t i = 1; i < rotations.size(); ++i) {
        if (rotations[i].root.version != rotations[i - 1].root.version + 1)
            return fmt::format("{} is root {}, given after root {}: give every rotation, oldest first",
                               shown(rotations[i].file), rotations[i].root.version, rotations[i - 1].root.version);
    }
    // From the root launchers hold, the rotations above it lead one by one
    // to the root that must sign the release keys.
    std::uint64_t reached = options.rootVersion;
    // Points into rotations, which must not change while it is used. It stays null when no
    // rotation lies above options.rootVersion.
    const content::RootText* newest = nullptr;
    for (const Rotation& rotation : rotations) {
        if (rotation.root.version <= reached)
            continue;
        if (rotation.root.version != reached + 1)
            return fmt::format(
                "{} is root {}: launchers built with root {} reach it only through root {}; "
                "give every rotation from root {} on, oldest first",
                shown(rotation.file), rotation.root.version, options.rootVersion, reached + 1, reached + 1);
        reached = rotation.root.version;
        newest = &rotation.root;
    }
    if (keys.root > reached)
        return fmt::format(
            "{} is signed by root {}, which launchers built with root {} cannot reach{}: give "
            "the rotation to root {} (`publisher keys rotate-root`) with --root, oldest first",
            shown(options.keys), keys.root, options.rootVersion,
            reached > options.rootVersion ? fmt::format(" past root {}", reached) : "", reached + 1);
    // Naming the right root number is not enough when there is a rotation: one of its keys must
    // really have signed the release keys. Without one there is no root key at hand here, and the
    // number alone is compared.
    if (keys.root < reached || (newest && !signedByOneOf(*run.signedKeys, newest->keys)))
        return fmt::format("{} is not signed by root {}, the newest --root: sign the release keys with it",
                           shown(options.keys), reached);
    return {};
}

// Both folders locked and the files the release names read; empty, or the
// error line.
std::string readNamedFiles(ReleaseRun& run) {
    // What a publish into either folder meanwhile would change stays as it is read here.
    if (std::string why = lockOut(run.launcher, run.launcherLock); !why.empty())
        return why;
    if (std::string why = lockOut(run.game, run.gameLock); !why.empty())
        return why;

    std::error_code ec;
    std::string error;
    const std::array<fs::path, content::releaseFileCount> files = releaseFiles(run.launcher, run.game);
    std::array<base::ByteBuffer, content::releaseFileCount> bodies;
    for (std::size_t i = 0; i < content::releaseFileCount; ++i) {
        // The news is optional, and its slot in release.files then stays empty. A missing manifest
        // is not skipped: readWhole fails on it and ends the signing.
        if (static_cast<content::ReleaseFile>(i) == content::ReleaseFile::LauncherData &&
            !fs::exists(fs::symlink_status(files[i], ec)))
            continue;
        std::optional<base::ByteBuffer> body = readWhole(files[i], content::maxManifestBytes, error);
        if (!body)
            return error;
        // Size and hash come from the same bytes in memory, the ones unsignable checks below. They
        // must be taken before the body is moved away.
        run.release.files[i] = content::SignedFile{body->size(), base::cryptoHashBuffer(body->data(), body->size())};
        bodies[i] = std::move(*body);
    }
    constexpr auto launcherIndex = static_cast<std::size_t>(content::ReleaseFile::LauncherManifest);
    constexpr auto gameIndex = static_cast<std::size_t>(content::ReleaseFile::GameManifest);
    return unsignable(files[launcherIndex], bodies[launcherIndex], files[gameIndex], bodies[gameIndex]);
}

// The version to sign and when it expires, bounded by what the tree signed
// before; empty, or the error line.
std::string chooseVersion(ReleaseRun& run) {
    const ReleaseOptions& options = run.options;
    const content::KeysText& keys = *run.keys;
    const fs::path& target = run.target;
    content::ReleaseText& release = run.release;
    std::string error;
    // What the tree signed before bounds what it may sign now.
    std::optional<Before> before = releaseThere(target, error);
    // A document that does not read stops the signing unless --version is given. With it, `before`
    // stays empty and the checks against the old release are passed over, while those against the
    // signed record still apply.
    if (!before && !options.version)
        return error;
    // The same version of the release keys is fine, as when just the game changed.
    if (before && keys.version < before->keysVersion)
        return fmt::format(
            "{} is release keys {}, below release keys {} of the release in {}: every "
            "launcher that saw those refuses it; give the newest release keys document",
            shown(options.keys), keys.version, before->keysVersion, shown(target));
    if (before) {
        // Catches release keys signed with a rotated root key under the old number: if they name
        // root 1 but carry a signature by a key of root 2, they are refused with the advice to
        // sign with --root-version 2.
        for (const content::RootText& root : before->roots) {
            const bool signs = std::any_of(
                run.signedKeys->signatures.begin(), run.signedKeys->signatures.end(), [&](const auto& signature) {
                    return std::find(root.keys.begin(), root.keys.end(), signature.first) != root.keys.end();
                });
            if (signs && root.version != keys.root)
                return fmt::format(
                    "{} names root {} but is signed by a key of root {} (a rotation the "
                    "release in {} carries): sign it again with --root-version {}",
                    shown(options.keys), keys.root, root.version, shown(target), root.version);
        }
    }
    run.signedBefore = readSigned(run.recordFile, error);
    std::optional<std::map<std::uint64_t, base::CryptoHash>>& signedBefore = run.signedBefore;
    if (!signedBefore)
        return error;
    // Brings the release in the tree into the record when the record lacks it, for instance after
    // it was moved away: with 1 and 2 recorded and release 3 in the tree, the highest becomes 3. A
    // digest already recorded for that version is kept.
    if (before && before->version > 0 && before->files)
        signedBefore->try_emplace(before->version, *before->files);
    // Needs release.files, so readNamedFiles has to have run before this.
    run.digest = content::signedFilesDigest(release);
    const std::uint64_t highest = run.highest = signedBefore->empty() ? 0 : signedBefore->rbegin()->first;
    // With 7 as the highest, --version 6 is refused, 7 passes if it names the same files, 8 is
    // free, and no --version gives 8.
    if (options.version) {
        auto seen = signedBefore->find(*options.version);
        if (*options.version < highest)
            return fmt::format(
                "--version {} is below release {} signed here: a launcher that saw that one "
                "refuses it",
                *options.version, highest);
        // Versions below the highest have returned already, so a version found here is the highest
        // itself. Equal digests mean a renewal, which is allowed.
        if (seen != signedBefore->end() && seen->second != run.digest)
            return fmt::format(
                "release {} was signed here naming other files: a launcher that saw it refuses "
                "this one; give --version above {} (or leave it out)",
                *options.version, highest);
        release.version = *options.version;
    } else {
        // There is no next number to give out at the limit, so this must come before the + 1
        // below.
        if (highest >= content::maxSignedVersion)
            return fmt::format(
                "release {} is the highest version a launcher takes: it can be signed again "
                "only naming the same files (--version {})",
                highest, highest);
        release.version = highest + 1;
    }
    release.expires = run.now + options.days * secondsPerDay;
    // A version signed again (a cron job's renewal) keeps what it said of
    // its build unless told otherwise.
    release.notes = options.notes;
    // A new version without notes of its own gets none: those of the old release are about another
    // build.
    if (!release.notes && before && before->version == release.version)
        release.notes = before->notes;
    return {};
}

// The game folder checked, then the document signed and held to the
// launcher's own check where the root key is given; empty, or the error
// line.
std::string signedDocument(ReleaseRun& run, std::string& document) {
    const ReleaseOptions& options = run.options;
    Console& console = run.console;
    std::string error;
    // Runs with both folders still locked and before anything is signed, so the tree checked is
    // the one the hashes were taken from.
    if (!options.verify) {
        console.err << "warning: --no-verify: the game folder was not checked; a launcher fails every file "
                       "`publisher verify` would have named\n"
                    << std::flush;
    } else {
        VerifyOptions verify;
        verify.out = run.game;
        if (!verifyTree(verify, console))
            return fmt::format(
                "{} has the problems above: nothing was signed (`publisher release "
                "--no-verify` signs it anyway)",
                shown(run.game));
    }

    // The signature covers exactly these bytes. The version, expiry, notes and files must be final
    // by now, and the text may not be written anew or formatted afterwards.
    content::SignedPart signedRelease{writeReleaseText(run.release), {}};
    content::addSignature(signedRelease, run.releaseKey.secret);
    std::vector<content::SignedPart> roots;
    // The rotations go in whole and in order, those at or below options.rootVersion included.
    for (Rotation& rotation : run.rotations)
        roots.push_back(std::move(rotation.part));
    document =
        content::writeReleaseDocument(content::ReleaseDocument{std::move(roots), *run.signedKeys, signedRelease});
    // The same limit applies when the publisher reads the document back, so a larger one would
    // also stop releaseThere at the next signing.
    if (document.size() > content::maxReleaseDocumentBytes)
        return fmt::format("the release document would be {} bytes; a launcher reads {} at most", document.size(),
                           content::maxReleaseDocumentBytes);
    if (options.rootKey) {
        std::optional<base::PublicKey> rootKey = readPublicKey(*options.rootKey, error);
        if (!rootKey)
            return error;
        // The finished bytes are checked rather than the structures they came from, so mistakes in
        // writing show as well. The ReleaseState is a default one, not taken from this tree:
        // weighing the version against earlier releases is left to chooseVersion.
        const content::ReleaseCheck check =
            checkRelease(base::ByteBuffer(document.begin(), document.end()),
                         content::TrustedRoot{options.rootVersion, {*rootKey}}, content::ReleaseState{}, run.now);
        if (check.verdict != content::ReleaseVerdict::Trusted)
            return fmt::format(
                "a launcher built with root {} ({}) would refuse this release: {}; nothing was "
                "signed",
                options.rootVersion, shown(*options.rootKey), check.why);
    }
    return {};
}

}  // namespace

// The phases of a signing: nothing is written before every check has passed.
bool publishRelease(const ReleaseOptions& options, Console& console) {
    // Prints the error line and gives false, so that a failure can be written as `return
    // fail(...)`.
    auto fail = [&](const std::string& error) {
        console.err << "error: " << error << '\n' << std::flush;
        return false;
    };
    // Lives until the function returns, and with it the locks and the release key it holds.
    ReleaseRun run(options, console);
    std::error_code ec;
    // Resolved paths, so that liesWithin below compares real locations: a key reached through a
    // link or ".." is still found inside a served folder.
    const fs::path tree = fs::weakly_canonical(options.tree, ec);
    run.launcher = fs::weakly_canonical(options.launcher.empty() ? tree / "launcher" : options.launcher, ec);
    run.game = fs::weakly_canonical(options.game.empty() ? tree / "game" : options.game, ec);
    const fs::path key = fs::weakly_canonical(options.key, ec);
    // The tree is checked even when both folders are given separately, and they are checked too,
    // as they may lie outside it.
    for (const fs::path& folder : {tree, run.launcher, run.game}) {
        if (!fs::is_directory(folder, ec))
            return fail(fmt::format("{} is not a folder", shown(folder)));
        if (liesWithin(key, folder))
            return fail(
                fmt::format("{} lies in {}, which is served: keep the release key elsewhere (and if it was "
                            "uploaded, make a new one in its place)",
                            shown(options.key), shown(folder)));
    }
    run.target = run.launcher / content::releaseDocumentName;
    run.recordFile = privateFile(run.launcher, signedFileName);

    std::string document;
    // The order is fixed: the rotations are held against the keys read first, and chooseVersion
    // takes the digest of the files readNamedFiles has hashed. The four share one signature, which
    // lets them stand in a list; an empty string means go on.
    for (auto phase : {readReleaseKeys, readRotationsToKeys, readNamedFiles, chooseVersion}) {
        if (std::string error = phase(run); !error.empty())
            return fail(error);
    }
    if (std::string error = signedDocument(run, document); !error.empty())
        return fail(error);
    // Recorded before it is written: a version that might be out is never
    // signed again with other files.
    const content::ReleaseText& release = run.release;
    // Signing a version again puts in the digest it already had, since chooseVersion refuses any
    // other for it.
    run.signedBefore->insert_or_assign(release.version, run.digest);
    // The error code is not looked at: if the folder could not be made, replaceWhole fails next
    // and says why.
    fs::create_directories(run.recordFile.parent_path(), ec);
    if (std::string why = replaceWhole(run.recordFile, writeSigned(*run.signedBefore)); !why.empty())
        return fail(why);
    // If this fails, the version stays recorded though it was not written. With release 8
    // recorded, the next run gives out 9, or signs 8 again with --version 8 if the files are the
    // same.
    if (std::string why = replaceWhole(run.target, document); !why.empty())
        return fail(why);
    // A warning and no failure, as the release holds until then: with keys for 10 more days and a
    // release for 30, launchers refuse it after day 10. Signing the keys again means publishing
    // the release again too, since it carries the keys document.
    if (run.keys->expires < release.expires)
        console.err << fmt::format(
            "warning: {} expires at {}, before this release: from then on launchers refuse "
            "it unless the release keys are signed again\n",
            shown(options.keys), dateText(run.keys->expires));
    console.out << fmt::format("wrote {}: release {}{}{}, expires at {}\n", shown(run.target), release.version,
                               release.file(content::ReleaseFile::LauncherData) ? " with the news" : "",
                               release.version == run.highest ? ", signed again naming the same files" : "",
                               dateText(release.expires))
                << std::flush;
    return true;
}

}  // namespace publisher
