// publisher keys: key files, and what the root key signs.
#include "tools/publish_keys.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <span>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/file.h"
#include "tools/publish_files.h"
#include "content/release.h"

namespace fs = std::filesystem;

namespace publisher {

namespace {

// Makes and reads key files, and builds the two documents a root key signs. A secret reaches a
// signature by one way: readSecretKey checks where the file lies, who may open it and whether its
// halves match, then leaves the key in a HeldKey for signedTo to use. Both documents are written
// as text, read back with the launcher's reader, signed and only then put in place by
// replaceWhole. Helpers return an error line or fill an error string, and the two signing commands
// and newKeyPair print it through failed.
constexpr std::int64_t secondsPerDay = 24 * 60 * 60;

// The file's one line, its line end and any blank after it left off.
std::string_view keyLine(const base::ByteBuffer& bytes) {
    // The returned view points into `bytes`, so it must be used before the buffer is wiped or
    // destroyed. Only the end is trimmed; a blank at the front stays part of the line.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Writes the pieces to a file made for them; empty, or the error line. A
// file that cannot be finished is removed: half a key is none.
std::string writeNew(const fs::path& file, std::initializer_list<std::string_view> pieces, platform::FileKind kind) {
    std::string why;
    // The kind goes in when the file is made, so a secret is never first written under a Data
    // file's kind and changed later.
    platform::File out = platform::File::createNew(file, kind, &why);
    if (!out)
        return fmt::format("{} cannot be made: {}", shown(file), why);
    // After one failed write the remaining pieces are skipped, and the closing sync is tried only
    // when every piece went in. A sync that fails counts as a failed write too.
    bool written = true;
    for (std::string_view piece : pieces)
        written = written && out.write(piece.data(), piece.size());
    if (written && out.close(platform::Durability::Synced))
        return {};
    // The reason is taken from `out` before it is closed again, and the close comes before the
    // removal, since some systems refuse to remove an open file.
    why = fmt::format("{} cannot be written: {}", shown(file), out.error());
    out.close();
    std::error_code ignored;
    fs::remove(file, ignored);
    return why;
}

// The file as one word of a shell command line: quoted when it holds more
// than a path's plain characters, and escaped like every name shown.
std::string shellWord(const fs::path& file) {
    // The text is the printable form, so control characters cannot reach the terminal through the
    // suggested command. An empty name is not plain and comes out as '' rather than vanishing from
    // the command line.
    std::string text = base::printable(base::toUtf8(base::wideFromPath(file)));
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+=:@,").find(c) != std::string_view::npos;
    });
    if (plain)
        return text;
    std::string quoted = "'";
    // A shell has no escape inside single quotes, so each quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Always returns false, so that a command can print its error and leave in one return statement.
bool failed(Console& console, const std::string& error) {
    console.err << "error: " << error << '\n' << std::flush;
    return false;
}

// The public keys of the .pub files, each once.
bool readPublicKeys(const std::vector<fs::path>& files, std::vector<base::PublicKey>& keys, std::string& error) {
    // Keys are appended to what the caller already holds, and the search for duplicates covers
    // those as well. rotateRoot relies on this: its list starts with the new root key, so a .pub
    // file repeating that key is refused. On failure, keys read before the bad file stay in the
    // list.
    for (const fs::path& file : files) {
        std::optional<base::PublicKey> key = readPublicKey(file, error);
        if (!key)
            return false;
        if (std::find(keys.begin(), keys.end(), *key) != keys.end()) {
            error = fmt::format("{} holds a key given already", shown(file));
            return false;
        }
        keys.push_back(*key);
    }
    return true;
}

// A secret key and the file it came from.
struct Signer {
    // References, since a HeldKey cannot be copied and the secret should stay in one place. A
    // Signer is good only while the caller's key and path live, which covers the call to signedTo.
    const HeldKey& key;
    const fs::path& file;
};

// The text signed by each signer, written to `out`, which is none of their
// files, once it is shown to read back as the launcher reads it; empty, or
// the error line.
std::string signedTo(const fs::path& out, std::string text, bool readsBack, std::initializer_list<Signer> signers) {
    // The caller does the reading back, because each document has its own reader. Nothing has been
    // signed or written when this refuses.
    if (!readsBack)
        return "the launcher would not read it: too many keys";
    content::SignedPart part{std::move(text), {}};
    for (const Signer& signer : signers) {
        // Compares the files themselves, not their spelling, so a link or another path to a key
        // file is caught before replaceWhole could overwrite the key. An output that does not
        // exist yet sets `ec` and compares as false, which is the usual case.
        std::error_code ec;
        if (fs::equivalent(out, signer.file, ec))
            return fmt::format("{} is a key file: the output goes elsewhere", shown(out));
        content::addSignature(part, signer.key.secret);
    }
    // Every signer has been compared with `out` and has signed by now, so a refusal for the second
    // key file leaves the output as it was.
    return replaceWhole(out, content::writeSignedPart(part));
}

}  // namespace

std::string dateText(std::int64_t seconds) {
    using namespace std::chrono;
    sys_seconds time{std::chrono::seconds(seconds)};
    // floor rounds towards the past, which keeps the time of day from going negative: -60 is day
    // -1 and 23:59, shown as 1969-12-31 23:59 UTC. For 90061 it gives 1970-01-02 01:01 UTC, the
    // odd second dropped.
    sys_days day = floor<days>(time);
    year_month_day date(day);
    hh_mm_ss clock(time - day);
    return fmt::format("{}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count());
}

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<fs::path> servedFolderHolding(const fs::path& file) {
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and accepts a last part
    // that does not, so newKeyPair can ask about a key before making it.
    fs::path folder = fs::weakly_canonical(fs::absolute(file, ec), ec).parent_path();
    for (;;) {
        // Each folder on the way up is tested itself and through its game and launcher subfolders.
        // With a key in /srv/www/keys and the private folder in /srv/www/game, nothing matches at
        // keys, but /srv/www does through "game" and is returned. symlink_status makes a mark
        // count even when it is a link that leads nowhere.
        for (const char* below : {"", "game", "launcher"}) {
            for (const fs::path& mark : {fs::path(privateFolderName), fs::path(oldLockFileName)}) {
                if (fs::exists(fs::symlink_status(folder / below / mark, ec)))
                    return folder;
            }
        }
        // A root such as / has no relative part. It has been tested by now, and its parent is
        // itself, so without this the loop would not end.
        if (!folder.has_relative_path())
            return std::nullopt;
        folder = folder.parent_path();
    }
}

bool readSecretKey(const fs::path& file, HeldKey& key, std::string& error) {
    // Place and permissions are checked before the file is read, so a key refused for either never
    // enters memory.
    if (std::optional<fs::path> served = servedFolderHolding(file)) {
        error = fmt::format(
            "{} lies in {}, which is served: its secret may be public already; move it out (and if "
            "it was uploaded, make a new key in its place)",
            shown(file), shown(*served));
        return false;
    }
    // As ssh does: a secret others may read may be theirs already, and one
    // they may write may be theirs in place of yours.
    if (std::optional<std::uint32_t> mode = platform::modeOpenToOthers(file)) {
        error = fmt::format(
            "{} may be read or written by others (mode {:04o}): a secret key is for its owner "
            "alone; `chmod 600 {}` mends it (and if others may have read it, make a new key in its "
            "place)",
            shown(file), *mode, shellWord(file));
        return false;
    }
    std::optional<base::ByteBuffer> bytes = readWhole(file, maxKeyFileBytes, error);
    if (!bytes)
        return false;
    std::optional<base::SecretKey> secret = base::fromHex<64>(keyLine(*bytes));
    // The hex text is the secret as well, so it is wiped before the result is looked at, and the
    // error path leaves no copy in this buffer.
    base::forget(bytes->data(), bytes->size());
    if (!secret) {
        error = fmt::format("{} is not a secret key (128 hex digits)", shown(file));
        return false;
    }
    key.secret = *secret;
    // The optional held a second copy. From here the secret lives in `key`, whose destructor wipes
    // it, also when the check below refuses it.
    base::forget(secret->data(), secret->size());
    // A key whose halves do not belong together would sign in vain.
    constexpr std::string_view probe = "probe";
    // The message does not matter, as the signature is thrown away: it only has to verify under
    // the public key taken from the same secret. The test runs at each read, so a damaged file is
    // reported before any document is signed.
    std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size());
    if (!base::verifySignature(base::publicKeyOf(key.secret), message, base::sign(key.secret, message))) {
        error = fmt::format("{} is damaged: its public half is not its own", shown(file));
        return false;
    }
    return true;
}

std::optional<base::PublicKey> readPublicKey(const fs::path& file, std::string& error) {
    std::optional<base::ByteBuffer> bytes = readWhole(file, maxKeyFileBytes, error);
    if (!bytes)
        return std::nullopt;
    std::string_view line = keyLine(*bytes);
    std::optional<base::PublicKey> key = base::fromHex<32>(line);
    // `line` still looks into `bytes`, so its length must be read before the wipe below. 128
    // digits are the length of a secret key, the likely mix-up of NAME.key for NAME.pub.
    if (!key)
        error = fmt::format("{} is not a public key (64 hex digits){}", shown(file),
                            line.size() == 128 ? ": it looks like a secret key, give its .pub" : "");
    base::forget(bytes->data(), bytes->size());  // in case it was a secret after all
    return key;
}

std::optional<content::SignedPart> readSignedDocument(const fs::path& file, std::string& error) {
    std::optional<base::ByteBuffer> body = readWhole(file, content::maxReleaseDocumentBytes, error);
    if (!body)
        return std::nullopt;
    std::optional<content::SignedPart> part = content::readSignedPart(*body);
    if (!part)
        error = fmt::format("{} is no signed document", shown(file));
    return part;
}

bool readRotations(const std::vector<fs::path>& files, std::vector<Rotation>& rotations, std::string& error) {
    for (const fs::path& file : files) {
        std::optional<content::SignedPart> part = readSignedDocument(file, error);
        // The root text is read only when there is a signed part. Without one, `error` already
        // holds the message from readSignedDocument and is not replaced by the one below.
        std::optional<content::RootText> root = part ? content::readRootText(part->text) : std::nullopt;
        if (part && !root)
            error = fmt::format("{} is no root (`publisher keys rotate-root` writes one)", shown(file));
        if (!root)
            return false;
        rotations.push_back(Rotation{file, std::move(*part), std::move(*root)});
    }
    return true;
}

bool newKeyPair(const fs::path& name, Console& console) {
    fs::path keyFile = name;
    // Appended rather than set as an extension, so that a NAME with a dot stays whole: release.v2
    // gives release.v2.key, not release.key.
    keyFile += ".key";
    fs::path publicFile = name;
    publicFile += ".pub";
    if (std::optional<fs::path> served = servedFolderHolding(keyFile))
        return failed(console, fmt::format("{} would lie in {}, which is served: keep keys elsewhere", shown(keyFile),
                                           shown(*served)));
    // Both names are looked at before either file is made, so an old .pub does not leave a fresh
    // .key behind. A link that leads nowhere counts as existing.
    for (const fs::path& file : {keyFile, publicFile}) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(file, ec)))
            return failed(console, fmt::format("{} exists: a key file is never replaced; choose another NAME, or move "
                                               "the old one away first",
                                               shown(file)));
    }
    HeldKey key;
    key.secret = base::newSecretKey();
    std::string secret = base::toHex(key.secret);
    std::string why = writeNew(keyFile, {secret, "\n"}, platform::FileKind::Secret);
    // Wiped before `why` is tested, so the hex copy is gone on success and on failure alike.
    base::forget(secret.data(), secret.size());
    if (!why.empty())
        return failed(console, why);
    const std::string publicHex = base::toHex(base::publicKeyOf(key.secret));
    if (why = writeNew(publicFile, {publicHex, "\n"}, platform::FileKind::Data); !why.empty()) {
        // A secret without its public file is no pair, and it would block the next try with the
        // same NAME, so the .key just made is removed too.
        std::error_code ignored;
        fs::remove(keyFile, ignored);
        return failed(console, why);
    }
    console.out << fmt::format("wrote {} (the secret: for you alone, never uploaded) and {}: {}\n", shown(keyFile),
                               shown(publicFile), publicHex)
                << std::flush;
    return true;
}

bool signReleaseKeys(const ReleaseKeysOptions& options, Console& console) {
    std::string error;
    HeldKey root;
    // The expiry counts from now: 365 days add 31536000 seconds. The multiplication is done in 64
    // bits because secondsPerDay is. The key list starts empty and is filled by readPublicKeys
    // below.
    content::KeysText keys{options.rootVersion, options.version, secondsNow() + options.days * secondsPerDay, {}};
    std::vector<Rotation> rotations;
    if (!readSecretKey(options.rootKey, root, error) || !readPublicKeys(options.releaseKeys, keys.keys, error) ||
        !readRotations(options.roots, rotations, error))
        return failed(console, error);
    // Launchers take release keys only from the root they name: a key of
    // another root signs them in vain.
    const base::PublicKey signer = base::publicKeyOf(root.secret);
    // The rotation that lists the keys of options.rootVersion, if one was given. It points into
    // `rotations`, which must not grow after this.
    const Rotation* named = nullptr;
    for (const Rotation& rotation : rotations) {
        // Finding the key under another version means --root-version is wrong. With version 1
        // asked for and the key listed by root 2, the message names 2 as the version to give.
        const bool holds =
            std::find(rotation.root.keys.begin(), rotation.root.keys.end(), signer) != rotation.root.keys.end();
        if (holds && rotation.root.version != options.rootVersion)
            return failed(console, fmt::format("{} is a key of root {} ({}), not of root {}: give --root-version {}",
                                               shown(options.rootKey), rotation.root.version, shown(rotation.file),
                                               options.rootVersion, rotation.root.version));
        if (rotation.root.version == options.rootVersion)
            named = &rotation;
    }
    // Root 1 comes from no rotation, so it may go without one. For later roots the list of keys is
    // needed, or the check below could not be made.
    if (options.rootVersion > 1 && !named)
        return failed(console, fmt::format("root {}'s keys are those its rotation lists: give it with --root "
                                           "(`publisher keys rotate-root` wrote it)",
                                           options.rootVersion));
    if (named && std::find(named->root.keys.begin(), named->root.keys.end(), signer) == named->root.keys.end())
        return failed(console, fmt::format("{} is not a key of root {}: {} lists its keys", shown(options.rootKey),
                                           options.rootVersion, shown(named->file)));
    const std::string text = content::writeKeysText(keys);
    if (std::string why =
            signedTo(options.out, text, content::readKeysText(text).has_value(), {{root, options.rootKey}});
        !why.empty())
        return failed(console, why);
    console.out << fmt::format("wrote {}: release keys {} ({} key(s)) of root {}, signed by {}, expire at {}\n",
                               shown(options.out), keys.version, keys.keys.size(), keys.root,
                               base::toHex(base::publicKeyOf(root.secret)), dateText(keys.expires))
                << std::flush;
    return true;
}

bool rotateRoot(const RotateRootOptions& options, Console& console) {
    std::string error;
    HeldKey oldKey;
    HeldKey newKey;
    if (!readSecretKey(options.oldKey, oldKey, error) || !readSecretKey(options.newKey, newKey, error))
        return failed(console, error);
    // The new key is placed first, before the files of moreKeys, so front() in the next check is
    // surely the new root key.
    content::RootText root{options.version, {base::publicKeyOf(newKey.secret)}};
    // Compared by public half, so two copies of one key file under different names are caught as
    // well.
    if (root.keys.front() == base::publicKeyOf(oldKey.secret))
        return failed(console, fmt::format("{} and {} hold the same key: a new root needs a new key",
                                           shown(options.oldKey), shown(options.newKey)));
    if (!readPublicKeys(options.moreKeys, root.keys, error))
        return failed(console, error);
    const std::string text = content::writeRootText(root);
    // The old root vouches for the new, and the new for itself.
    if (std::string why = signedTo(options.out, text, content::readRootText(text).has_value(),
                                   {{oldKey, options.oldKey}, {newKey, options.newKey}});
        !why.empty())
        return failed(console, why);
    console.out << fmt::format(
                       "wrote {}: root {} ({} key(s)), signed by the old root key and the new one; give it "
                       "to every `publisher release` as --root, after the rotations before it\n",
                       shown(options.out), root.version, root.keys.size())
                << std::flush;
    return true;
}

}  // namespace publisher
