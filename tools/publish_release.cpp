// publisher release: the signed release document, written last.
#include "tools/publish_release.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "tools/publish_files.h"
#include "tools/publish_keys.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

// 64-bit, so that multiplying it by the int number of days is done in 64 bits too.
constexpr std::int64_t secondsPerDay = 24 * 60 * 60;

// What `keys sign-release-key` or `keys rotate-root` wrote.
std::optional<SignedPart> readSigned(const fs::path& file, std::string& error) {
    // On failure error tells which step failed: the read leaves its own message, and a file that
    // was read but does not parse gets the one below.
    std::optional<ByteBuffer> body = readWhole(file, maxReleaseDocumentBytes, error);
    if (!body)
        return std::nullopt;
    std::optional<SignedPart> part = readSignedPart(*body);
    if (!part)
        error = fmt::format("{} is no signed document", shown(file));
    return part;
}

// The version of the release there: 0 when there is none; nothing, and the
// error line, when what is there is no release.
std::optional<std::uint64_t> versionThere(const fs::path& file, std::string& error) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as something there and not
    // as "no release", which would restart the versions at 1.
    if (!fs::exists(fs::symlink_status(file, ec)))
        return 0;
    std::optional<ByteBuffer> body = readWhole(file, maxReleaseDocumentBytes, error);
    std::optional<ReleaseDocument> document = body ? parseReleaseDocument(*body) : std::nullopt;
    std::optional<ReleaseText> release = document ? readReleaseText(document->release.text) : std::nullopt;
    // Without a body the error from readWhole stands; this one is for a file that could be read
    // but is no release.
    if (body && !release)
        error = fmt::format("{} is no release document: give --version above the last release published, or move "
                            "it away",
                            shown(file));
    return release ? std::optional(release->version) : std::nullopt;
}

// One valid signature by one of the keys is enough. Signatures by other keys are passed over
// without being verified, and an empty list of signatures or keys gives false. The signature
// covers the exact bytes of the text, so the text must stay as it was read.
bool signedByOneOf(const SignedPart& part, const std::vector<PublicKey>& keys) {
    std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(part.text.data()), part.text.size());
    return std::any_of(part.signatures.begin(), part.signatures.end(), [&](const auto& signature) {
        return std::find(keys.begin(), keys.end(), signature.first) != keys.end() &&
               verifySignature(signature.first, text, signature.second);
    });
}

// What stops a launcher built with root keys from taking these manifests;
// empty when nothing.
std::string unsignable(const fs::path& launcherFile, const ByteBuffer& launcher, const fs::path& gameFile,
                       const ByteBuffer& game) {
    std::optional<LauncherManifest> manifest = readLauncherManifest(launcher);
    if (!manifest)
        return fmt::format("{} is not a launcher manifest", shown(launcherFile));
    if (!manifest->blake2b)
        return fmt::format("{} has no \"blake2b\" of the launcher: make it with this version's --create-update",
                           shown(launcherFile));
    std::optional<GameManifest> entries = readGameManifest(game);
    if (!entries)
        return fmt::format("{} is not a game manifest", shown(gameFile));
    std::size_t unbound = 0;
    // An entry counts once even when both its own hash and that of its chunks are missing. An
    // entry without chunks needs just its own.
    for (const GameFileEntry& entry : *entries)
        unbound += !entry.blake2b || (entry.chunks && !entry.chunks->blake2b) ? 1 : 0;
    if (unbound > 0)
        return fmt::format("{} of the {} entries of {} have no \"blake2b\": publish the game with this version's "
                           "`publisher game` first (it reads every file once more)",
                           unbound, entries->size(), shown(gameFile));
    return {};
}

}  // namespace

fs::path launcherBeside(const fs::path& game) {
    std::error_code ec;
    // Appending ".." also copes with a trailing separator, where parent_path() would merely drop
    // the separator: KZPNEW/game and KZPNEW/game/ both lead to KZPNEW/launcher.
    return fs::weakly_canonical(fs::absolute(game, ec) / "..", ec) / "launcher";
}

std::array<fs::path, releaseFileCount> releaseFiles(const fs::path& launcher, const fs::path& game) {
    // The order must match the values of ReleaseFile: publishRelease uses the enum as the index
    // into this array and into release.files.
    return {launcher / "manifest.json", game / "manifest.json", launcher / "data.json"};
}

// A release that is absent, unreadable or without an entry for the file gives false, and the
// reason is dropped. The sizes are compared first, so bytes of another length are not hashed.
bool releaseNames(const fs::path& launcher, ReleaseFile file, std::string_view bytes) {
    std::string ignored;
    std::optional<ByteBuffer> body = readWhole(launcher / releaseDocumentName, maxReleaseDocumentBytes, ignored);
    std::optional<ReleaseDocument> document = body ? parseReleaseDocument(*body) : std::nullopt;
    std::optional<ReleaseText> release = document ? readReleaseText(document->release.text) : std::nullopt;
    if (!release || !release->file(file))
        return false;
    const SignedFile& named = *release->file(file);
    return named.size == bytes.size() && named.hash == cryptoHashBuffer(bytes.data(), bytes.size());
}

// Checks the folders, keys and rotations first, then locks both folders, reads and checks what is
// to be named, picks the version, signs and writes. Each failure prints one error line and returns
// false; all checks come before replaceWhole, so a refused release leaves the document already
// there untouched.
bool publishRelease(const ReleaseOptions& options, Console& console) {
    auto fail = [&](const std::string& error) {
        console.err << "error: " << error << '\n' << std::flush;
        return false;
    };
    std::error_code ec;
    // The paths are resolved before they are compared, so that a link or a ".." in one of them
    // does not hide that the key lies inside a served folder.
    const fs::path tree = fs::weakly_canonical(options.tree, ec);
    const fs::path launcher = fs::weakly_canonical(options.launcher.empty() ? tree / "launcher" : options.launcher, ec);
    const fs::path game = fs::weakly_canonical(options.game.empty() ? tree / "game" : options.game, ec);
    const fs::path key = fs::weakly_canonical(options.key, ec);
    // The launcher and game folders are checked on their own because the options may place them
    // outside the tree.
    for (const fs::path& folder : {tree, launcher, game}) {
        if (!fs::is_directory(folder, ec))
            return fail(fmt::format("{} is not a folder", shown(folder)));
        if (liesWithin(key, folder))
            return fail(fmt::format("{} lies in {}, which is served: keep the release key elsewhere (and if it was "
                                    "uploaded, make a new one in its place)",
                                    shown(options.key), shown(folder)));
    }

    std::string error;
    HeldKey releaseKey;
    if (!readSecretKey(options.key, releaseKey, error))
        return fail(error);
    // Derived from the secret itself, so the search below tests the key that will really sign.
    const PublicKey signer = publicKeyOf(releaseKey.secret);
    const std::int64_t now = secondsNow();

    std::optional<SignedPart> signedKeys = readSigned(options.keys, error);
    std::optional<KeysText> keys = signedKeys ? readKeysText(signedKeys->text) : std::nullopt;
    if (signedKeys && !keys)
        error = fmt::format("{} is no release keys document (`publisher keys sign-release-key` writes one)",
                            shown(options.keys));
    if (!keys)
        return fail(error);
    if (std::find(keys->keys.begin(), keys->keys.end(), signer) == keys->keys.end())
        return fail(fmt::format("the key of {} ({}) is not one {} lists: sign it in with `publisher keys "
                                "sign-release-key`",
                                shown(options.key), toHex(signer), shown(options.keys)));
    // A document that expires at this very second already counts as expired.
    if (keys->expires <= now)
        return fail(fmt::format("{} expired at {}: sign the release keys again with `publisher keys "
                                "sign-release-key`",
                                shown(options.keys), dateText(keys->expires)));

    // The launcher walks the rotations in order, each from the one before.
    std::vector<SignedPart> roots;
    // The last rotation accepted so far; empty when no --root is given, and then the checks
    // against a root are skipped.
    std::optional<RootText> newest;
    for (const fs::path& file : options.roots) {
        std::optional<SignedPart> part = readSigned(file, error);
        std::optional<RootText> root = part ? readRootText(part->text) : std::nullopt;
        if (part && !root)
            error = fmt::format("{} is no root (`publisher keys rotate-root` writes one)", shown(file));
        if (!root)
            return fail(error);
        // The first rotation may have any version, each later one must be exactly one higher: 2,
        // 3, 4 passes, while 2, 4 stops at 4.
        if (newest && root->version != newest->version + 1)
            return fail(fmt::format("{} is root {}, given after root {}: give every rotation, oldest first",
                                    shown(file), root->version, newest->version));
        newest = std::move(root);
        roots.push_back(std::move(*part));
    }
    // Two things must hold: the release keys name the newest root's version, and one of that
    // root's keys signed them. The version alone is just a claim in the text.
    if (newest && (keys->root != newest->version || !signedByOneOf(*signedKeys, newest->keys)))
        return fail(fmt::format("{} is not signed by root {}, the newest --root: sign the release keys with it",
                                shown(options.keys), newest->version));

    // What a publish into either folder meanwhile would change stays as it is read here.
    platform::ExclusiveLock launcherLock;
    // Both locks are locals of the function, so they last until after the release is written.
    platform::ExclusiveLock gameLock;
    if (std::string why = lockOut(launcher, launcherLock); !why.empty())
        return fail(why);
    if (std::string why = lockOut(game, gameLock); !why.empty())
        return fail(why);

    const std::array<fs::path, releaseFileCount> files = releaseFiles(launcher, game);
    std::array<ByteBuffer, releaseFileCount> bodies;
    ReleaseText release;
    for (std::size_t i = 0; i < releaseFileCount; ++i) {
        // The news document is the one file that may be absent. Its slot in release.files then
        // stays empty, which also leaves "with the news" out of the final message.
        if (static_cast<ReleaseFile>(i) == ReleaseFile::LauncherData && !fs::exists(fs::symlink_status(files[i], ec)))
            continue;
        std::optional<ByteBuffer> body = readWhole(files[i], maxManifestBytes, error);
        if (!body)
            return fail(error);
        // Size and hash come from the same buffer that unsignable() examines below, so the release
        // names the very bytes that were checked, without a second read.
        release.files[i] = SignedFile{body->size(), cryptoHashBuffer(body->data(), body->size())};
        bodies[i] = std::move(*body);
    }
    constexpr auto launcherIndex = static_cast<std::size_t>(ReleaseFile::LauncherManifest);
    constexpr auto gameIndex = static_cast<std::size_t>(ReleaseFile::GameManifest);
    if (std::string why = unsignable(files[launcherIndex], bodies[launcherIndex], files[gameIndex], bodies[gameIndex]);
        !why.empty())
        return fail(why);

    const fs::path target = launcher / releaseDocumentName;
    std::optional<std::uint64_t> there = versionThere(target, error);
    // An unreadable release stops the run when the next version must be counted from it. With
    // --version the run goes on, and the error is left unused.
    if (!there && !options.version)
        return fail(error);
    // No release counts as 0, so --version 0 is refused as well.
    if (there && options.version && *options.version <= *there)
        return fail(fmt::format("--version {} is not above release {} in {}: a launcher that saw that one refuses "
                                "it",
                                *options.version, *there, shown(target)));
    // With release 7 in place this gives 8, and with none it gives 1. Without --version there is a
    // value here, as the check above has returned otherwise.
    release.version = options.version ? *options.version : *there + 1;
    // Counted from the time taken at the start: 30 days add 2592000 seconds.
    release.expires = now + options.days * secondsPerDay;

    // The text is produced once and then signed as it stands. Any change to release must come
    // before this line, or it will not be in the document.
    SignedPart signedRelease{writeReleaseText(release), {}};
    addSignature(signedRelease, releaseKey.secret);
    std::string document = writeReleaseDocument(ReleaseDocument{std::move(roots), *signedKeys, signedRelease});
    // The same limit bounds the reads in versionThere and releaseNames, so a longer document could
    // not be read back here either.
    if (document.size() > maxReleaseDocumentBytes)
        return fail(fmt::format("the release document would be {} bytes; a launcher reads {} at most",
                                document.size(), maxReleaseDocumentBytes));
    if (std::string why = replaceWhole(target, document); !why.empty())
        return fail(why);
    // Just a warning, as the release is already written and holds until the keys expire.
    if (keys->expires < release.expires)
        console.err << fmt::format("warning: {} expires at {}, before this release: from then on launchers refuse "
                                   "it unless the release keys are signed again\n",
                                   shown(options.keys), dateText(keys->expires));
    console.out << fmt::format("wrote {}: release {}{}, expires at {}\n", shown(target), release.version,
                               release.file(ReleaseFile::LauncherData) ? " with the news" : "",
                               dateText(release.expires))
                << std::flush;
    return true;
}

}  // namespace publisher
