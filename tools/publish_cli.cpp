// The publisher's command line.
#include "tools/publish_cli.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "tools/publish_cost.h"
#include "tools/publish_files.h"
#include "tools/publish_game.h"
#include "tools/publish_keys.h"
#include "tools/publish_news.h"
#include "tools/publish_release.h"
#include "tools/publish_status.h"
#include "tools/publish_upload.h"
#include "tools/publish_verify.h"
#include "content/content_rules.h"
#include "content/release.h"

namespace publisher {

namespace {

// Each file or folder argument below ends up here, either in the callbacks of addPath and addPaths
// during the parse, or after it for those first kept as plain strings (SOURCE, OUT, NEWS.json). A
// new path option should take one of these two ways too, so that all spellings are converted
// alike.
std::filesystem::path pathOf(const std::string& argument) {
    return base::nativePath(base::toWide(argument));
}

// A CLI11 check: an empty result accepts the value, other text is the reason shown to the user.
// back() on an empty string is undefined, so isWebUrl must stand first and must refuse empty text.
// An address ending in "/launcher/" passes, the same one ending in "/launcher" does not.
std::string checkBaseUrl(const std::string& url) {
    if (content::isWebUrl(url) && url.back() == '/')
        return {};
    return "must be an http:// or https:// address ending with '/'";
}

// Counts bytes, not characters: in UTF-8 an accented letter takes two. Both ends of the range are
// accepted, and an empty text is refused, so "no notes" is said by leaving the option out.
std::string checkNotes(const std::string& notes) {
    if (notes.empty() || notes.size() > maxReleaseNotesBytes)
        return fmt::format("must be 1 to {} bytes", maxReleaseNotesBytes);
    return {};
}

// An argument that names a file, as the system spells it.
template <typename Path>
CLI::Option* addPath(CLI::App* command, const std::string& name, Path& path, const std::string& description) {
    // Path may be any type a path can be assigned to. The callback holds a reference to the
    // caller's variable and writes it during app.parse, so that variable must still be alive and
    // in the same place then. The option is returned so that callers can add required() or another
    // type_name.
    return command
        ->add_option_function<std::string>(
            name, [&path](const std::string& value) { path = pathOf(value); }, description)
        ->type_name("FILE");
}

// The same for an argument that takes several values, with the same demand on the lifetime of
// `paths`.
CLI::Option* addPaths(CLI::App* command, const std::string& name, std::vector<std::filesystem::path>& paths,
                      const std::string& description) {
    return command
        ->add_option_function<std::vector<std::string>>(
            name,
            [&paths](const std::vector<std::string>& values) {
                // Appends in the order typed, which matters to callers such as `release --root`,
                // where rotations are expected oldest first.
                for (const std::string& value : values)
                    paths.push_back(pathOf(value));
            },
            description)
        ->type_name("FILE");
}

// Up to the highest a launcher reads: the one above it would not be taken.
const auto version = CLI::Range(std::uint64_t{1}, content::maxSignedVersion).description("");
// Ten years: beyond that nothing signed should be left unattended.
const auto days = CLI::Range(1, 3650).description("");

}  // namespace

// Runs in three steps: options are bound by reference to the locals here, the parse fills them,
// then the one command parsed is run. `arguments` leaves out the program's name, which is why the
// app is given its own. The result is the exit status: 0 for success, 1 for a command that failed,
// 2 for a usage error, and for `status` whatever showStatus returns.
int publisherMain(const std::vector<std::string>& arguments, Console& console) {
    CLI::App app("Publishes game content and news for the launcher.", "publisher");
    // Exactly one command must be given. The end of this function counts on it: `news` runs there
    // without a test of its own.
    app.require_subcommand(1);

    // Shared by commands: `out` serves game, verify, news and cost. That works because only one
    // command is parsed in a run.
    std::string source;
    std::string out;
    GameOptions game;
    // hardware_concurrency may return 0 when it cannot tell, and then one thread is used. This
    // must be set before --threads is declared, as capture_default_str copies the value of that
    // moment into the help.
    game.threads = std::max(1u, std::thread::hardware_concurrency());
    // The app owns its subcommands; the pointers are kept to ask parsed() after the parse.
    CLI::App* gameCommand =
        app.add_subcommand("game", "Compress SOURCE into OUT (manifest.json, data/<path>.kzp), the game base folder");
    // A name without dashes is a positional argument, and positionals are filled in the order they
    // are added. Swapping these two declarations would swap SOURCE and OUT for everyone's existing
    // command lines.
    gameCommand->add_option("SOURCE", source, "The game folder as players install it")->required();
    gameCommand->add_option("OUT", out, "The folder served as .../kzpnew/game/")->required();
    gameCommand->add_option("--level", game.level, "zstd level, 1 to 19")
        ->check(CLI::Range(1, 19))
        ->capture_default_str();
    gameCommand->add_option("--threads", game.threads, "Files compressed at once (default: the number of cores)")
        ->check(CLI::Range(1u, 1024u))
        ->capture_default_str();
    gameCommand->add_flag("--dry-run", game.dryRun,
                          "Write nothing: print what a run would write, replace and remove, and the bytes an upload "
                          "of it would move (SOURCE is read and compressed as a run would)");
    gameCommand->add_flag("--prune", game.prune, "Remove the .kzp files the new manifest no longer lists");
    gameCommand->add_flag("--rehash", game.rehash,
                          "Ignore what OUT/.publisher/cache.json remembers: read and hash every file in SOURCE, and "
                          "check every .kzp in OUT again (recompressing any that is not the published one)");
    gameCommand
        ->add_option("--exclude", game.excludes,
                     "Leave out what matches GLOB (repeatable): * within a name, ** across folders, ? one "
                     "character; without a '/' it matches any file or folder name, with one the path from "
                     "SOURCE")
        ->type_name("GLOB")
        ->allow_extra_args(false);  // one pattern per --exclude: SOURCE and OUT may follow
    gameCommand
        ->add_option("--keep", game.keeps,
                     "Have launchers never remove what matches GLOB below the game folder (repeatable): "
                     "a folder ending in '/' and all below it, a name without '/' at any depth, else the "
                     "path; * within a name, ** across folders, ? one character, letter case ignored")
        ->type_name("GLOB")
        ->allow_extra_args(false);

    CLI::App* verifyCommand =
        app.add_subcommand("verify",
                           "Check a published game folder the way the launcher reads it, and with "
                           "--root-key the release that signs it");
    verifyCommand->add_option("OUT", out, "The published game folder")->required();
    VerifyOptions verify;
    addPath(verifyCommand, "--root-key", verify.rootKey,
            "The root's .pub a launcher is built with: check the release that signs the tree, as that launcher does");
    // The `version` check takes 1 up to and including content::maxSignedVersion. Its description
    // is empty so that the help shows just N, not the whole range.
    verifyCommand->add_option("--root-version", verify.rootVersion, "The launcher's root version")
        ->type_name("N")
        ->check(version)
        ->capture_default_str();
    // The type_name replaces the FILE that addPath has set. It changes the help only: no check for
    // an existing folder is attached here.
    addPath(verifyCommand, "--launcher", verify.launcher,
            "The launcher folder, which holds release.json (default: the folder \"launcher\" beside OUT)")
        ->type_name("DIR");

    std::string document;
    NewsOptions news;
    CLI::App* newsCommand =
        app.add_subcommand("news", "Check the launcher's news and write them as OUT/data.json with their pictures");
    newsCommand->add_option("NEWS.json", document, "The news document; local pictures lie next to it")->required();
    newsCommand->add_option("OUT", out, "The folder served as .../kzpnew/launcher/")->required();
    // Checked during the parse, so a bad address ends with status 2 before publishNews is called.
    newsCommand->add_option("--base-url", news.baseUrl, "The address OUT is served at, for local pictures")
        ->check(CLI::Validator(checkBaseUrl, "URL", "URL"));

    CLI::App* keysCommand = app.add_subcommand("keys", "Make the signing keys and what the root key signs");
    // Needed apart from the app's own rule: `publisher keys` alone would otherwise parse, match
    // none of the tests below, which ask for the three inner commands, and fall through to
    // publishNews with empty paths.
    keysCommand->require_subcommand(1);
    std::filesystem::path name;
    CLI::App* newKeyCommand =
        keysCommand->add_subcommand("new", "Write a new key pair: NAME.key (the secret, for you alone) and NAME.pub");
    addPath(newKeyCommand, "NAME", name, "The key files' name, without .key or .pub")->required();

    ReleaseKeysOptions releaseKeys;
    CLI::App* signKeysCommand = keysCommand->add_subcommand(
        "sign-release-key", "Write the release keys document (for `publisher release --keys`), signed by the root");
    addPath(signKeysCommand, "ROOT.key", releaseKeys.rootKey, "The root's secret key")->required();
    // Takes one or more files. ROOT.key is added before it, so in `sign-release-key root.key a.pub
    // b.pub` the first is the root's key and the other two are release keys.
    addPaths(signKeysCommand, "RELEASE.pub", releaseKeys.releaseKeys, "The release keys that may sign releases")
        ->required();
    // Required, without a default. Only the range is checked here, not that the number is above
    // those signed before.
    signKeysCommand->add_option("--version", releaseKeys.version, "Its version: above every one signed before")
        ->type_name("N")
        ->check(version)
        ->required();
    // 1 to 3650, both included; 0 is a usage error.
    signKeysCommand->add_option("--days", releaseKeys.days, "Days until it expires")
        ->type_name("D")
        ->check(days)
        ->capture_default_str();
    signKeysCommand->add_option("--root-version", releaseKeys.rootVersion, "The version of the root that signs")
        ->type_name("N")
        ->check(version)
        ->capture_default_str();
    // One file per --root, so that a RELEASE.pub typed after it stays a release key and is not
    // read as another rotation.
    addPaths(signKeysCommand, "--root", releaseKeys.roots,
             "A root rotation (repeatable), which tells the root its keys are of; needed for --root-version 2 and up")
        ->allow_extra_args(false);
    addPath(signKeysCommand, "--out", releaseKeys.out, "The file to write")->required();

    RotateRootOptions rotation;
    CLI::App* rotateCommand = keysCommand->add_subcommand(
        "rotate-root", "Write a new root (for `publisher release --root`), signed by the old root and the new one");
    addPath(rotateCommand, "OLD.key", rotation.oldKey, "The root's secret key now")->required();
    addPath(rotateCommand, "NEW.key", rotation.newKey, "The new root's secret key")->required();
    // Optional, and last of the positionals: the first two files go to OLD.key and NEW.key, what
    // follows comes here.
    addPaths(rotateCommand, "MORE.pub", rotation.moreKeys, "More public keys of the new root");
    // Starts at 2, unlike the shared `version` check: the old root has at least version 1, and the
    // new one is one above it.
    rotateCommand->add_option("--version", rotation.version, "The new root's version: one above the old one's")
        ->type_name("N")
        ->check(CLI::Range(std::uint64_t{2}, content::maxSignedVersion).description(""))
        ->required();
    addPath(rotateCommand, "--out", rotation.out, "The file to write")->required();

    ReleaseOptions release;
    CLI::App* releaseCommand = app.add_subcommand(
        "release", "Sign the tree: write KZPNEW/launcher/release.json, naming its manifests and news; run it last");
    addPath(releaseCommand, "KZPNEW", release.tree, "The folder that holds launcher/ and game/")->required();
    addPath(releaseCommand, "--key", release.key, "The release key's .key")->required();
    addPath(releaseCommand, "--keys", release.keys, "The release keys document that lists it")->required();
    addPaths(releaseCommand, "--root", release.roots, "A root rotation, oldest first (repeatable)")
        ->allow_extra_args(false);
    releaseCommand->add_option("--days", release.days, "Days until it expires")
        ->type_name("D")
        ->check(days)
        ->capture_default_str();
    // The callback runs only when the option is given, so release.version otherwise keeps its
    // initial value, which stands for the default the help describes.
    releaseCommand
        ->add_option_function<std::uint64_t>(
            "--version", [&release](std::uint64_t value) { release.version = value; },
            "Its version (default: one above every release signed there)")
        ->type_name("N")
        ->check(version);
    releaseCommand
        ->add_option("--root-version", release.rootVersion,
                     "The root version launchers are built with: the release keys must be reached from it")
        ->type_name("N")
        ->check(version)
        ->capture_default_str();
    addPath(releaseCommand, "--root-key", release.rootKey,
            "That root's .pub: the release is checked as such a launcher checks it before it is written")
        ->type_name("ROOT.pub");
    // The option turns a member off, so a callback writes false; a plain add_flag would store
    // true.
    releaseCommand->add_flag_function(
        "--no-verify", [&release](std::int64_t) { release.verify = false; },
        "Sign without checking the game folder as `publisher verify` does first (a warning says so)");
    // The check runs before the callback, so release.notes is set only to text of an accepted
    // length.
    releaseCommand
        ->add_option_function<std::string>(
            "--notes", [&release](const std::string& value) { release.notes = value; },
            "A description of the build, signed with the release and shown by `publisher status`")
        ->type_name("TEXT")
        ->check(CLI::Validator(checkNotes, "TEXT", "TEXT"));
    releaseCommand->add_flag("--moved", release.moved,
                             "The tree is served at new addresses: sign a launcher built for them instead of "
                             "refusing it");
    addPath(releaseCommand, "--launcher", release.launcher, "The launcher folder (default: KZPNEW/launcher)")
        ->type_name("DIR");
    addPath(releaseCommand, "--game", release.game, "The game folder (default: KZPNEW/game)")->type_name("DIR");

    UploadOptions upload;
    // Kept as typed and never passed to pathOf: it names a place in rclone's own notation, such as
    // s3:bucket/kzpnew, not a local file.
    std::string remote;
    CLI::App* uploadCommand = app.add_subcommand(
        "upload",
        "Copy KZPNEW to an rclone remote in the safe order (chunks, lists, content, news, manifests, "
        "release.json last), leaving private files out");
    addPath(uploadCommand, "KZPNEW", upload.tree, "The folder that holds launcher/ and game/")
        ->type_name("DIR")
        ->required();
    uploadCommand->add_option("REMOTE", remote, "The rclone remote path served as KZPNEW, e.g. s3:bucket/kzpnew")
        ->type_name("REMOTE")
        ->required();
    uploadCommand->add_flag("--prune", upload.prune,
                            "Then delete what neither this release nor the one the remote served before names");
    uploadCommand->add_flag("--dry-run", upload.dryRun, "Say what would be uploaded and deleted; move nothing");
    addPath(uploadCommand, "--rclone", upload.rclone, "The rclone program (default: rclone, from PATH)");
    StatusOptions status;
    CLI::App* statusCommand = app.add_subcommand(
        "status",
        "Show the signed release of a tree: its version, expiry and notes, the release keys' version and expiry, "
        "the root; exit status 0 when nothing expires within 7 days, 3 when something does (or a manifest "
        "there is not the signed one), 4 when something expired, 1 when it cannot be read");
    addPath(statusCommand, "OUT", status.out, "KZPNEW, or its launcher folder")->type_name("DIR")->required();

    CLI::App* costCommand = app.add_subcommand(
        "cost",
        "Show what the game folder OUT costs players in bytes and requests: a fresh install, an update from the "
        "previous release and from each earlier one recorded in OUT/.publisher/releases");
    costCommand->add_option("OUT", out, "The published game folder")->required();

    try {
        // CLI11 takes a vector of arguments last one first and consumes it from the back: game,
        // SOURCE, OUT must be handed over as OUT, SOURCE, game. In the typed order, the last
        // argument would be read as the command.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp& help) {
        // The help requests derive from CLI::ParseError, so they must be caught before it;
        // otherwise --help would be reported as an error with status 2. exit() prints the help and
        // returns 0.
        return app.exit(help, console.out, console.err);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help, console.out, console.err);
    } catch (const CLI::ParseError& error) {
        // The message can quote what the user typed, so it goes through base::printable before it
        // reaches the console.
        console.err << "error: " << base::printable(error.what()) << " (publisher --help shows the usage)\n"
                    << std::flush;
        // Differs from the 1 of a failed command, so that a script can tell a mistyped command
        // line from a publish that went wrong.
        return 2;
    }

    if (gameCommand->parsed()) {
        game.source = pathOf(source);
        game.out = pathOf(out);
        return publishGame(game, console).ok ? 0 : 1;
    }
    if (verifyCommand->parsed()) {
        verify.out = pathOf(out);
        return verifyTree(verify, console) ? 0 : 1;
    }
    if (newKeyCommand->parsed())
        return newKeyPair(name, console) ? 0 : 1;
    if (signKeysCommand->parsed())
        return signReleaseKeys(releaseKeys, console) ? 0 : 1;
    if (rotateCommand->parsed())
        return rotateRoot(rotation, console) ? 0 : 1;
    if (releaseCommand->parsed())
        return publishRelease(release, console) ? 0 : 1;
    if (uploadCommand->parsed()) {
        upload.remote = remote;
        return publishUpload(upload, console) ? 0 : 1;
    }
    // Returned as it is, not turned into 0 or 1: the help promises 3 and 4 for what expires soon
    // or has expired.
    if (statusCommand->parsed())
        return showStatus(status, console);
    if (costCommand->parsed())
        return showCost(pathOf(out), console) ? 0 : 1;
    // Only `news` is left here, since every other command has returned above. A new command needs
    // its own branch before this point, or it would run publishNews with empty paths.
    news.document = pathOf(document);
    news.out = pathOf(out);
    return publishNews(news, console) ? 0 : 1;
}

}  // namespace publisher
