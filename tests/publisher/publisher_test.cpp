// The content publisher: what it refuses, what it writes, and that the
// launcher's own reader gets the source back from it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webp/encode.h>
#include <zstd.h>
// For the default secret of XXH3, to make two contents of one chunk name.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <rapidjson/document.h>
#include <rapidjson/writer.h>
#include <rapidjson/stringbuffer.h>

#include "base/chunker.h"
#include "content/player_cost.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/decompress.h"
#include "base/hash.h"
#include "base/tree_hash.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "app/create_update.h"
#include "tools/publish_cli.h"
#include "tools/publish_cost.h"
#include "tools/publish_game.h"
#include "tools/publish_news.h"
#include "tools/publish_keys.h"
#include "tools/publish_release.h"
#include "tools/publish_scan.h"
#include "tools/publish_upload.h"
#include "tools/publish_status.h"
#include "tools/publish_verify.h"
#include "ui/window.h"
#include "content/chunk_list.h"
#include "content/content_rules.h"
#include "content/manifest.h"
#include "content/path_glob.h"
#include "content/release.h"

// Runs the publisher's commands against temporary folders and checks the files, messages and exit
// statuses they leave. A typical test publishes a small source, changes one thing in the source,
// the output or the cache, then publishes, verifies, signs or uploads again and compares. The
// helpers read the output back through the launcher's own readers, so the expected value is often
// the source itself. The signing and upload tests start from a whole tree built in a fixed order:
// keys, game, launcher manifest and last the release that names both manifests. Where a kill or
// two runs at once matter, the real program is spawned; elsewhere the commands run inside the test
// process.
extern char** environ;

namespace fs = std::filesystem;
using namespace publisher;

namespace {

// The console writes into the two streams beside it, so they are declared, and therefore
// constructed, before it, and the whole object has to live until the texts are read. The false
// says that the output is no terminal, which selects plain lines instead of a redrawn one.
struct Captured {
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err, false};
};

// Text-like content that zstd can shrink, different per seed.
std::string someContent(std::size_t size, unsigned seed) {
    // The modulus below is the number of words here. std::mt19937 is fixed by the C++ standard, so
    // one seed gives the same text on each platform and in each run.
    static const char* words[] = {"harbor ", "kestrel ", "lantern ", "quay ", "north ", "tide ", "ember ", "vale "};
    std::mt19937 random(seed);
    std::string text;
    text.reserve(size + 16);
    while (text.size() < size)
        text += words[random() % 8];
    // The loop ends with a whole word and may overshoot; the cut makes the size exact. The 16
    // spare bytes reserved above hold that last word.
    text.resize(size);
    return text;
}

void put(const fs::path& file, const std::string& content) {
    writeText(file, content);
}

// Like a large game archive: stretches of random bytes (packed textures)
// between text-like ones (tables, scripts), different per seed.
std::string archiveContent(std::size_t size, unsigned seed) {
    // Both kinds of stretch matter to the chunk tests: random bytes barely compress and text does,
    // so neighbouring chunks come out with different compressed lengths. A single generator drives
    // the stretch lengths, the choices and the inner seeds, so the content follows from the seed
    // alone.
    std::mt19937_64 random(seed);
    std::string bytes;
    bytes.reserve(size + (80u << 10));
    while (bytes.size() < size) {
        // A stretch is 4096 to 69631 bytes long: 4 KiB plus a remainder below 64 KiB. That is why
        // 80 KiB are reserved beyond the size, which the last stretch may overrun before the final
        // cut.
        std::size_t run = (4u << 10) + random() % (64u << 10);
        if (random() % 2 == 0) {
            bytes += someContent(run, static_cast<unsigned>(random()));
            continue;
        }
        // Eight bytes go in at a time, so a stretch may come out up to seven bytes longer than
        // drawn; the resize at the end makes up for it.
        for (std::size_t i = 0; i < run; i += 8) {
            std::uint64_t word = random();
            bytes.append(reinterpret_cast<const char*>(&word), 8);
        }
    }
    bytes.resize(size);
    return bytes;
}

// Source and output are neighbours in the temporary folder, because the publisher refuses them
// inside one another. Level 1 keeps the runs quick, and two threads let files be worked on side by
// side; a test that needs a fixed order sets threads to 1.
GameOptions optionsFor(const TempDir& dir) {
    GameOptions options;
    options.source = dir / "src";
    options.out = dir / "out";
    options.level = 1;
    options.threads = 2;
    return options;
}

// Calls publishGame directly, past the command line, so the test gets the report with its counts.
// The texts are assigned and not appended: a string reused for a second run holds that run's
// messages alone.
GameReport publish(const GameOptions& options, std::string* errors = nullptr, std::string* output = nullptr) {
    Captured captured;
    GameReport report = publishGame(options, captured.console);
    if (errors)
        *errors = captured.err.str();
    if (output)
        *output = captured.out.str();
    return report;
}

// Every file below folder (links not followed): relative path -> content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // Folders are not recorded, so an empty folder left behind does not show in a comparison. A
    // link to a file is recorded with the content it leads to, because is_regular_file looks
    // through links; a linked folder is not entered.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(folder).string()] = readText(entry.path());
    }
    return files;
}

// The published folder read back as the launcher reads it: listed path -> content.
std::map<std::string, std::string> installed(const fs::path& out) {
    std::string text = readText(out / "manifest.json");
    base::ByteBuffer body(text.begin(), text.end());
    auto entries = content::readGameManifest(body);
    EXPECT_TRUE(entries.has_value());
    std::map<std::string, std::string> files;
    // An unreadable manifest has already failed the expectation above; the empty one used instead
    // lets the helper return normally, so the test goes on to its own comparison.
    for (const content::GameFileEntry& entry : entries.value_or(content::GameManifest{})) {
        EXPECT_TRUE(entry.path && entry.hash);
        std::string served(*entry.path);
        // Manifest paths are in the backslash form while the files lie in ordinary folders:
        // maps\harbor.dat is served from data/maps/harbor.dat.kzp.
        std::replace(served.begin(), served.end(), '\\', '/');
        std::string kzp = readText(out / "data" / (served + ".kzp"));
        // The manifest's size is that of the compressed file, the bytes a launcher has to fetch;
        // both hashes checked below are of the decompressed content.
        EXPECT_EQ(static_cast<std::size_t>(entry.size), kzp.size()) << served;
        base::Decompressed content = base::decompressBuffer(kzp.data(), kzp.size());
        EXPECT_TRUE(content) << served << ": " << describe(content.error);
        EXPECT_EQ(base::hashBuffer(content.bytes.data(), content.bytes.size()), *entry.hash) << served;
        EXPECT_EQ(entry.blake2b, base::cryptoHashBuffer(content.bytes.data(), content.bytes.size())) << served;
        files[std::string(*entry.path)] = std::string(content.bytes.begin(), content.bytes.end());
    }
    return files;
}

// The paths come out of a std::map and are therefore sorted by their bytes, whatever order the
// manifest has. A test of the manifest's own order has to look at its text.
std::vector<std::string> listedPaths(const fs::path& out) {
    std::vector<std::string> paths;
    for (const auto& [path, content] : installed(out))
        paths.push_back(path);
    return paths;
}

// Tells an untouched file from one written again with the same bytes: a file renamed into place
// brings another inode, and one rewritten where it lies brings another modification time.
struct Identity {
    ino_t inode = 0;
    std::int64_t modified = 0;
    bool operator==(const Identity&) const = default;
};

Identity identityOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(stat(file.c_str(), &status), 0) << file;
    // Seconds and nanoseconds are joined into one count, so that two writes within the same second
    // still differ.
    return {status.st_ino, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
}

// Looks at the whole output, the chunk store and the private folder included, by the suffix the
// platform layer gives to temporaries.
bool hasTemporaries(const fs::path& out) {
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.path().filename().string().ends_with(platform::temporarySuffix))
            return true;
    }
    return false;
}

// The publisher's cache trusts size and time only for files that were settled when read. An hour
// is far enough back for that, where a file the test has just written would be read again.
void makeOld(const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// The real program, its output thrown away; its process id, or -1.
pid_t startPublisher(std::vector<std::string> arguments) {
    // The arguments are taken by value because argv needs writable characters, and the program's
    // own path has to stand first. The strings must not change between the loop below and the
    // spawn, as argv points into them.
    arguments.insert(arguments.begin(), PUBLISHER_EXE);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output alone goes to /dev/null; the child's error messages still reach the test's
    // own output, where they help to explain a failure.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // posix_spawn returns an error number and does not set errno. With 0 the child exists, and the
    // caller has to wait for it.
    int error = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? child : -1;
}

// Goes through publisherMain, so option parsing and the exit status are tested along with the
// command. The text is all of the output followed by all of the errors; how the two were
// interleaved is lost.
int run(const std::vector<std::string>& arguments, std::string* text = nullptr) {
    Captured captured;
    int status = publisherMain(arguments, captured.console);
    if (text)
        *text = captured.out.str() + captured.err.str();
    return status;
}

// Verifies without a root key, which checks the files against the manifest and leaves signatures
// aside.
bool verifies(const fs::path& out) {
    Captured captured;
    return verifyGame(out, captured.console);
}

// What a served .kzp decodes to; empty when it does not.
std::string servedContent(const fs::path& kzp) {
    std::string bytes = readText(kzp);
    base::Decompressed content = base::decompressBuffer(bytes.data(), bytes.size());
    return std::string(content.bytes.begin(), content.bytes.end());
}

// Whether name is one of the temporaries of a file named `of`.
bool isTemporaryOf(const std::string& name, const std::string& of) {
    // The dot after the name matters: it keeps a longer name that merely begins the same, such as
    // a.dat.kzpx for a.dat.kzp, from counting.
    return name.starts_with(of + ".") && name.ends_with(platform::temporarySuffix);
}

// A temporary of target's in its folder; empty when there is none.
fs::path temporaryOf(const fs::path& target) {
    // Used while another process writes to the folder, which may not exist yet. The error_code
    // overloads turn such trouble into an empty answer where the plain ones would throw, and the
    // caller asks again.
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (isTemporaryOf(it->path().filename().string(), target.filename().string()))
            return it->path();
    }
    return {};
}

}  // namespace

TEST(Publisher, TheLaunchersReaderGetsTheSourceBackByteForByte) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    options.multithreadFrom = 3u << 20;  // the 4 MiB file goes through zstd's own threads
    const std::map<std::string, std::string> expected = {
        {"empty.dat", ""},
        {".hidden", "published like any other file"},
        {"maps\\harbor.dat", someContent(5000, 1)},
        {"maps\\deep\\er\\still.bin", someContent(100, 2)},
        {"ข้อมูล\\ภาษาไทย.txt", "สวัสดี"},
        {"pieces.bin", someContent((2u << 20) + 12345, 3)},  // more than one read piece
        {"large.bin", someContent(4u << 20, 4)},
        {"link-to-file", someContent(5000, 1)},      // a link inside the source is a file
        {"linked\\still.bin", someContent(100, 2)},  // and a linked folder a folder
    };
    // The three paths beginning with "link" are not written here: their content has to arrive
    // through the two links made below. The remaining ones are put into the source as real files.
    for (const auto& [path, content] : expected) {
        std::string slashed = path;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        if (!slashed.starts_with("link"))
            put(options.source / slashed, content);
    }
    // A relative target is resolved from the folder that holds the link, so both links stay within
    // the source wherever the temporary folder lies.
    fs::create_symlink("maps/harbor.dat", options.source / "link-to-file");
    fs::create_directory_symlink("maps/deep/er", options.source / "linked");

    GameReport report = publish(options);

    ASSERT_TRUE(report.ok);
    // Linked files count like any other: nine entries are published though the source holds seven
    // real files.
    EXPECT_EQ(report.files, expected.size());
    EXPECT_EQ(installed(options.out), expected);
    std::string manifest = readText(options.out / "manifest.json");
    EXPECT_EQ(manifest.find('\r'), std::string::npos);
    EXPECT_TRUE(manifest.ends_with("}\n"));
    // The dot (0x2E) sorts before the letters and the Thai bytes, so .hidden is the first entry.
    // The search also pins the four-space indentation and the order in which an entry's members
    // begin.
    EXPECT_NE(manifest.find("\n    \"files\": [\n        {\n            \"path\": \".hidden\",\n"), std::string::npos)
        << manifest;
    // The cryptographic hash follows the content hash, in lower-case hex.
    EXPECT_NE(manifest.find("\"path\": \"empty.dat\",\n            \"hash\": " +
                            std::to_string(base::hashBuffer("", 0)) + ",\n            \"blake2b\": \"" +
                            base::toHex(base::cryptoHashBuffer("", 0)) + "\",\n            \"size\": "),
              std::string::npos)
        << manifest;
    // One frame each, declaring its content size, without a checksum.
    for (const auto& [path, content] : expected) {
        std::string served = path;
        std::replace(served.begin(), served.end(), '\\', '/');
        std::string kzp = readText(options.out / "data" / (served + ".kzp"));
        // Byte 4 is read below: it is the frame header descriptor, which follows zstd's four-byte
        // magic number.
        ASSERT_GT(kzp.size(), 4u) << path;
        // zstd answers with special error values when a frame does not state its size, so equality
        // also proves that the size is declared, for the empty file as well.
        EXPECT_EQ(ZSTD_getFrameContentSize(kzp.data(), kzp.size()), content.size()) << path;
        EXPECT_EQ(kzp[4] & 0x04, 0) << path;  // the frame header descriptor's checksum flag
        // The first frame's length being the whole file's rules out a second frame and stray bytes
        // after it.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(kzp.data(), kzp.size()), kzp.size()) << path;
    }
    // The tree hash for content of more than one leaf, as the launcher computes it; none for the rest.
    const std::optional<content::GameManifest> listed =
        content::readGameManifest(base::ByteBuffer(manifest.begin(), manifest.end()));
    ASSERT_TRUE(listed);
    for (const content::GameFileEntry& entry : *listed) {
        const std::string& content = expected.at(std::string(entry.path.value_or("")));
        // The bound is strict: content of exactly one leaf has no tree hash, content one byte
        // longer has one.
        if (content.size() > base::treeLeafBytes)
            EXPECT_EQ(entry.blake2bTree, base::treeHashBuffer(content.data(), content.size())) << *entry.path;
        else
            EXPECT_FALSE(entry.blake2bTree) << *entry.path;
    }
}

TEST(Publisher, ListsPathsInByteOrderOfTheBackslashForm) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    // "a" is both a folder here and the beginning of two file names, which is where an order by
    // folder and an order by bytes would part.
    for (const char* path : {"b", "a/z", "a b", "a.txt", "C", "é", "a/b/c"})
        put(options.source / path, path);
    ASSERT_TRUE(publish(options).ok);
    // '\' (0x5C) sorts after ' ' and '.', and after the capital letters.
    EXPECT_EQ(listedPaths(options.out), (std::vector<std::string>{"C", "a b", "a.txt", "a\\b\\c", "a\\z", "b", "é"}));
    // listedPaths sorts by itself, so the order within the file is checked here, by where each
    // quoted path stands in the text. JSON doubles a backslash and the C++ literal doubles it
    // again, hence the four.
    std::string manifest = readText(options.out / "manifest.json");
    EXPECT_LT(manifest.find("\"a.txt\""), manifest.find("\"a\\\\b\\\\c\""));
    EXPECT_LT(manifest.find("\"C\""), manifest.find("\"a b\""));
}

// Each row leaves a good, published release in OUT, then adds what the
// launcher would refuse, misplace or remove: the run names every offender and
// writes nothing.
TEST(Publisher, RefusesWhatTheLauncherCouldNotInstallBeforeWritingAnything) {
    struct Case {
        const char* what;
        // Gets the source and a neighbouring folder outside it; the latter is there for links that
        // lead out of the source and is created only by the rows that need it.
        std::function<void(const fs::path& source, const fs::path& outside)> arrange;
        std::vector<std::string> named;  // each in an error line
        std::string why;                 // in the errors
    };
    // The returned function keeps its own copy of the names, because it is called long after the
    // argument is gone.
    auto files = [](std::vector<std::string> names) {
        return [names](const fs::path& source, const fs::path&) {
            for (const std::string& name : names)
                put(source / name, "x");
        };
    };
    // The rows assume a case-sensitive file system that takes names Windows does not. The last but
    // one shows a clash that appears only in the output: "a" becomes the file data/a.kzp, while
    // "a.kzp/b" needs data/a.kzp as a folder. The last one mixes several faults, to show that one
    // run reports them together instead of stopping at the first.
    const Case cases[] = {
        {"names that differ only in case",
         files({"Readme.txt", "readme.TXT"}),
         {"\"Readme.txt\"", "\"readme.TXT\""},
         "differ only in letter case"},
        {"folders that differ only in case",
         files({"Maps/a.dat", "maps/b.dat"}),
         {"\"Maps\"", "\"maps\""},
         "differ only in letter case"},
        {"letters beyond ASCII that differ only in case",
         files({"Äpfel.txt", "äpfel.txt"}),
         {"\"Äpfel.txt\""},
         "differ only in letter case"},
        {"device names in any case and with any extension",
         files({"con", "nul.txt", "com1.dat", "CoM9.x", "maps/LPT1", "Aux.tar.gz", "prn"}),
         {"\"con\"", "\"nul.txt\"", "\"com1.dat\"", "\"CoM9.x\"", "\"maps/LPT1\"", "\"Aux.tar.gz\"", "\"prn\""},
         "reserves this name"},
        {"trailing dot or space",
         files({"end.", "end ", "folder./x"}),
         {"\"end.\"", "\"end \"", "\"folder.\""},
         "ending in a dot or a space"},
        {"characters Windows cannot hold",
         files({"a<b", "a>b", "a:b", "a\"b", "a|b", "a?b", "a*b"}),
         {"\"a<b\"", "\"a>b\"", "\"a:b\"", "\"a\"b\"", "\"a|b\"", "\"a?b\"", "\"a*b\""},
         "cannot hold the character"},
        {"a control character",
         files({"tab\there", std::string("bell\x07")}),
         {"\"tab\\x09here\"", "\"bell\\x07\""},
         "control character"},
        {"a backslash inside a name", files({"maps\\harbor.dat"}), {"\"maps\\harbor.dat\""}, "backslash"},
        {"a name that is not UTF-8", files({"bad\xff.dat"}), {"\"bad\xEF\xBF\xBD.dat\""}, "not valid Unicode"},
        {"a link to a file outside",
         [](const fs::path& source, const fs::path& outside) {
             put(outside / "secret.txt", "x");
             fs::create_symlink(outside / "secret.txt", source / "secret.txt");
         },
         {"\"secret.txt\""},
         "outside the source folder"},
        {"a link to a folder outside, relative",
         [](const fs::path& source, const fs::path& outside) {
             fs::create_directories(outside);
             // Seen from inside the source, ../outside is the neighbouring folder: a relative
             // target must be judged by where it leads and not by how it is written.
             fs::create_directory_symlink("../outside", source / "elsewhere");
         },
         {"\"elsewhere\""},
         "outside the source folder"},
        {"a link loop through a folder",
         [](const fs::path& source, const fs::path&) {
             fs::create_directories(source / "a/b");
             // From a/b, "../.." is the source itself, so following the link would give
             // a/b/up/a/b/up and so on without end.
             fs::create_directory_symlink("../..", source / "a/b/up");
         },
         {"\"a/b/up\""},
         "loop"},
        {"a link to itself",
         [](const fs::path& source, const fs::path&) { fs::create_symlink("self", source / "self"); },
         {"\"self\""},
         "a symbolic link to nothing"},
        {"a pipe",
         [](const fs::path& source, const fs::path&) { ASSERT_EQ(mkfifo((source / "pipe").c_str(), 0644), 0); },
         {"\"pipe\""},
         "not a regular file"},
        {"content of 2 GiB",
         [](const fs::path& source, const fs::path&) {
             put(source / "huge.bin", "");
             // The limit is exclusive: a file of exactly maxContentSize is already too large.
             // Growing an empty file leaves a hole, so the row costs no disk space.
             fs::resize_file(source / "huge.bin", base::maxContentSize);  // sparse: nothing is written
         },
         {"\"huge.bin\""},
         "below 2147483648 bytes"},
        {"a file and a folder one .kzp apart",
         files({"a", "a.kzp/b"}),
         {"\"a\"", "\"a.kzp\\b\"", "\"data/a.kzp\""},
         "needs a folder of that name"},
        {"several kinds at once",
         files({"con", "q?.txt", "Q?.txt", "ok.txt"}),
         {"\"con\"", "\"q?.txt\"", "\"Q?.txt\""},
         "problem(s) above"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        GameOptions options = optionsFor(dir);
        put(options.source / "good.dat", "a published release");
        ASSERT_TRUE(publish(options).ok);
        // Taken after a good publish, so the comparison at the end covers the manifest, the data
        // and the private folder of a release that is being served.
        const auto before = snapshot(options.out);

        c.arrange(options.source, dir / "outside");
        std::string errors;
        EXPECT_FALSE(publish(options, &errors).ok);

        // Each offender must be named, not merely the first one found, so that an operator can
        // mend them in one go.
        for (const std::string& name : c.named)
            EXPECT_NE(errors.find(name), std::string::npos) << name << " in\n" << errors;
        EXPECT_NE(errors.find(c.why), std::string::npos) << errors;
        EXPECT_EQ(snapshot(options.out), before);
    }
}

TEST(Publisher, ARefusedFirstPublishDoesNotEvenMakeTheOutputFolder) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    // "nul" is a device name on Windows, one of those refused in the table above. The refusal has
    // to come before the output folder and the lock in it are created.
    put(options.source / "nul", "x");
    EXPECT_FALSE(publish(options).ok);
    EXPECT_FALSE(fs::exists(options.out));
}

TEST(Publisher, ExclusionsAreTheOnlyWayToLeaveFilesOut) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    for (const char* path : {"game.exe", "game.pdb", "maps/a.tmp", "maps/b.dat", "logs/today.txt", "sub/logs/x", "con",
                             ".git/config", "deep/maps/c.tmp"})
        put(options.source / path, path);
    options.excludes = {"*.pdb", "logs", "maps/*.tmp", "con", ".git"};
    ASSERT_TRUE(publish(options).ok);
    EXPECT_EQ(listedPaths(options.out), (std::vector<std::string>{"deep\\maps\\c.tmp", "game.exe", "maps\\b.dat"}));
}

// What launchers never remove is written as the manifest's "keep", pattern for
// pattern; a pattern a launcher would refuse stops the publish, named.
TEST(Publisher, KeepPatternsAreWrittenAndThoseALauncherRefusesStopThePublish) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    put(options.source / "game.exe", "game");
    // Reads the patterns back as a launcher does. An unreadable manifest counts as one refused
    // pattern, so the expectation fails instead of passing on an empty list.
    auto keepOf = [](const fs::path& out) {
        std::string text = readText(out / "manifest.json");
        auto manifest = content::readGameManifest(base::ByteBuffer(text.begin(), text.end()));
        EXPECT_TRUE(manifest.has_value());
        EXPECT_EQ(manifest ? manifest->keep().refusedCount() : 1, 0u);
        return manifest ? manifest->keep().taken() : std::vector<std::string>{};
    };
    ASSERT_TRUE(publish(options).ok);
    EXPECT_EQ(readText(options.out / "manifest.json").find("\"keep\""), std::string::npos);  // as before the member

    const std::string src = options.source.string(), out = options.out.string();
    // The options stand before and after the two folders, and the order of the patterns in the
    // manifest is the order on the command line.
    EXPECT_EQ(run({"game", "--keep", "Saves/", src, out, "--keep", "config/*.ini", "--keep", "*.log"}), 0);
    EXPECT_EQ(keepOf(options.out), (std::vector<std::string>{"Saves/", "config/*.ini", "*.log"}));
    EXPECT_EQ(listedPaths(options.out), std::vector<std::string>{"game.exe"});

    const std::string before = readText(options.out / "manifest.json");
    // An absolute path, a drive letter, an empty or dot segment, a way upwards and an empty
    // pattern. A good pattern goes before each bad one, to show that a single bad one stops the
    // whole run.
    for (const char* bad : {"../up", "/abs/", "C:/x", "a//b", "saves/./x", ""}) {
        std::string text;
        EXPECT_EQ(run({"game", "--keep", "fine/", "--keep", bad, src, out}, &text), 1) << bad;
        EXPECT_NE(text.find("--keep \"" + std::string(bad) + "\": "), std::string::npos) << text;
        EXPECT_NE(text.find("nothing was published"), std::string::npos) << text;
        EXPECT_EQ(readText(options.out / "manifest.json"), before);
    }
    // One pattern more than allowed. They are equal, so the count is of patterns given and not of
    // different ones.
    options.keeps.assign(content::maxKeepPatterns + 1, "x/");
    std::string errors;
    EXPECT_FALSE(publish(options, &errors).ok);
    EXPECT_NE(errors.find("more than a launcher takes"), std::string::npos) << errors;
}

TEST(Publisher, GlobPatterns) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* text;
        bool matches;
    };
    const Case cases[] = {
        {L"*.pdb", L"game.pdb", true},         {L"*.pdb", L"maps/game.pdb", false},
        {L"maps/*", L"maps/a", true},          {L"maps/*", L"maps/a/b", false},
        {L"maps/**", L"maps/a/b", true},       {L"**/c.tmp", L"c.tmp", true},
        {L"**/c.tmp", L"a/b/c.tmp", true},     {L"a/**/z", L"a/z", true},
        {L"a/**/z", L"a/b/c/z", true},         {L"?.txt", L"a.txt", true},
        {L"?.txt", L"ab.txt", false},          {L"ภาษา*", L"ภาษาไทย", true},
        {L"maps\\*.tmp", L"maps/a.tmp", true}, {L"a*b*c", L"axxbyyc", true},
        {L"a*b*c", L"axxbyy", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(content::globMatches(c.pattern, c.text), c.matches)
            << base::toUtf8(c.pattern) << " ~ " << base::toUtf8(c.text);
}

TEST(Publisher, RefusesAnOutputFolderInsideTheSourceAndAForeignManifest) {
    TempDir dir;
    GameOptions inside = optionsFor(dir);
    put(inside.source / "a.dat", "a");
    // Output inside the source would be published as part of the game by the next run, so the
    // overlap is refused by itself, whatever the folder holds.
    inside.out = inside.source / "published";
    std::string errors;
    EXPECT_FALSE(publish(inside, &errors).ok);
    EXPECT_NE(errors.find("must not lie in one another"), std::string::npos) << errors;

    GameOptions launcherFolder = optionsFor(dir);
    // A launcher's manifest, valid JSON but without a list of files. It must not be taken for an
    // empty game and overwritten.
    put(launcherFolder.out / "manifest.json", R"({"version": "v0.4.4", "hash": 1, "downloadUrl": "x"})");
    EXPECT_FALSE(publish(launcherFolder, &errors).ok);
    EXPECT_NE(errors.find("is not a game manifest"), std::string::npos) << errors;
    // The one file is the manifest put there above: the refused run leaves neither a lock nor a
    // cache behind.
    EXPECT_EQ(snapshot(launcherFolder.out).size(), 1u);
}

TEST(Publisher, ARepublishReusesEveryUnchangedFileUntouched) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    for (int i = 0; i < 6; ++i)
        put(options.source / ("maps/" + std::to_string(i) + ".dat"), someContent(3000, static_cast<unsigned>(i)));
    ASSERT_TRUE(publish(options).ok);
    std::map<int, Identity> before;
    // Remembered to prove later that the unchanged files were not even rewritten with equal bytes.
    for (int i = 0; i < 6; ++i)
        before[i] = identityOf(options.out / "data/maps" / (std::to_string(i) + ".dat.kzp"));

    // One changed, one removed and one added among six: files 2 to 5 are reused (4), 0.dat and
    // new.dat are compressed (2), and 1.dat is no longer listed (1 removed).
    put(options.source / "maps/0.dat", "changed");
    fs::remove(options.source / "maps/1.dat");
    put(options.source / "maps/new.dat", "new");
    std::string output;
    GameReport report = publish(options, nullptr, &output);

    ASSERT_TRUE(report.ok);
    EXPECT_EQ(report.reused, 4u);
    EXPECT_EQ(report.compressed, 2u);
    EXPECT_EQ(report.removed, 1u);
    EXPECT_NE(output.find("4 reused, 2 compressed"), std::string::npos) << output;
    EXPECT_NE(output.find("1 removed"), std::string::npos) << output;
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(identityOf(options.out / "data/maps" / (std::to_string(i) + ".dat.kzp")), before[i]) << i;
    // Taken after the second publish, to be compared after the third, which has nothing to change.
    Identity manifest = identityOf(options.out / "manifest.json");
    // A changed file is replaced and not written in place, so its identity differs from the first
    // release's.
    EXPECT_NE(identityOf(options.out / "data/maps/0.dat.kzp"), before[0]);
    EXPECT_EQ(installed(options.out)["maps\\0.dat"], "changed");
    // Without --prune the old file stays for whoever still holds the old manifest.
    EXPECT_TRUE(fs::exists(options.out / "data/maps/1.dat.kzp"));

    ASSERT_TRUE(publish(options).ok);  // nothing changed: not even the manifest is rewritten
    EXPECT_EQ(identityOf(options.out / "manifest.json"), manifest);

    options.prune = true;
    // The source is unchanged, so six files are reused; what --prune adds is the removal of
    // 1.dat.kzp, which the previous run had only dropped from the manifest.
    report = publish(options, nullptr, &output);
    ASSERT_TRUE(report.ok);
    EXPECT_EQ(report.reused, 6u);
    EXPECT_EQ(report.pruned, 1u);
    EXPECT_FALSE(fs::exists(options.out / "data/maps/1.dat.kzp"));
    EXPECT_EQ(installed(options.out).size(), 6u);
}

TEST(Publisher, PruneRemovesOnlyUnlistedKzpFilesAndTheFoldersItEmpties) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    put(options.source / "keep/a.dat", "a");
    put(options.source / "gone/b.dat", "b");
    ASSERT_TRUE(publish(options).ok);
    // Lies in the data folder but is no .kzp, so it has to survive a prune that removes unlisted
    // files beside it.
    put(options.out / "data/README.txt", "the operator's own note");
    fs::remove_all(options.source / "gone");
    options.prune = true;
    GameReport report = publish(options);
    ASSERT_TRUE(report.ok);
    EXPECT_EQ(report.pruned, 1u);
    // b.dat.kzp was the folder's only file, so the folder goes with it; keep/ still holds a listed
    // file and stays.
    EXPECT_FALSE(fs::exists(options.out / "data/gone"));
    EXPECT_TRUE(fs::exists(options.out / "data/README.txt"));
    EXPECT_TRUE(fs::exists(options.out / "data/keep/a.dat.kzp"));
}

// The cache stands for a file's content by its size and time, but only for
// files that were already settled when they were read.
TEST(Publisher, TheCacheTrustsSizeAndTimeOfSettledFilesOnly) {
    struct Case {
        const char* what;
        bool settled;
        bool earlierCache;         // the cache as a version without "blake2b" wrote it
        const char* listedAfter;   // the content the second run lists
        bool servedCache = false;  // where an earlier version kept it, in OUT itself
    };
    // Both texts are five bytes long, so after the time is restored only the content differs.
    // "first" in a row means that the cached hash was believed, "other" that the file was read
    // again.
    const Case cases[] = {
        {"settled: same size and time are taken for the same content", true, false, "first"},
        {"just written: read again", false, false, "other"},
        {"settled, in an earlier version's cache: read again", true, true, "other"},
        {"settled, in the cache where an earlier version kept it: taken, and moved", true, false, "first", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        GameOptions options = optionsFor(dir);
        fs::path file = options.source / "a.dat";
        put(file, "first");
        if (c.settled)
            makeOld(file);
        // Taken after makeOld, so that the second write can be given exactly the time the first
        // run saw.
        fs::file_time_type time = fs::last_write_time(file);
        ASSERT_TRUE(publish(options).ok);
        if (c.earlierCache) {
            // As an earlier version leaves it: no "blake2b", and the .kzp proven by its stamp.
            rapidjson::Document cache;
            // The cache is edited as JSON and put back, so the rest of the entry stays as the
            // publisher wrote it.
            cache.Parse(readText(privateFile(options.out, cacheFileName)).c_str());
            ASSERT_TRUE(cache.IsObject() && cache["files"].IsArray() && cache["files"].Size() == 1);
            rapidjson::Value& entry = cache["files"][0];
            ASSERT_TRUE(entry.RemoveMember("blake2b"));
            // The proof has to describe the .kzp as it lies there now: size, both times, volume
            // and index. With a true proof for the .kzp, the missing "blake2b" remains as the
            // reason to read the source again.
            std::optional<platform::FileStamp> stamp = platform::stampOf(options.out / "data/a.dat.kzp");
            ASSERT_TRUE(stamp);
            auto& allocator = cache.GetAllocator();
            rapidjson::Value kzp(rapidjson::kObjectType);
            kzp.AddMember("hash", entry["hash"].GetUint64(), allocator);
            kzp.AddMember("size", stamp->size, allocator);
            kzp.AddMember("modified", stamp->modified, allocator);
            kzp.AddMember("changed", stamp->changed, allocator);
            kzp.AddMember("volume", stamp->volume, allocator);
            kzp.AddMember("index", stamp->index, allocator);
            entry.AddMember("kzp", kzp, allocator);
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            cache.Accept(writer);
            put(privateFile(options.out, cacheFileName), buffer.GetString());
        }

        if (c.servedCache) {
            // The cache is moved out to its old place before the private folder is removed; the
            // other way round it would be lost with it. The next run then finds no private folder
            // and has to take over the old file.
            fs::rename(privateFile(options.out, cacheFileName), options.out / oldCacheFileName);
            fs::remove_all(options.out / privateFolderName);
        }

        put(file, "other");
        // Writing set a new modification time; putting the old one back makes size and time look
        // as though nothing had happened.
        fs::last_write_time(file, time);
        ASSERT_TRUE(publish(options).ok);
        // For the settled rows the manifest goes on naming "first" although the source holds
        // "other": that is the price of trusting size and time, and --rehash is the way around it.
        EXPECT_EQ(installed(options.out)["a.dat"], c.listedAfter);
        // In each row the cache ends in the private folder, and none is left among the served
        // files.
        EXPECT_TRUE(fs::exists(privateFile(options.out, cacheFileName)));
        EXPECT_FALSE(fs::exists(options.out / oldCacheFileName));
    }
}

// A .kzp proven by decoding stands for the source only when the content's
// BLAKE2b is the one the cache remembers too: when they part, as they would
// for content made to match an XXH3, the file is compressed again.
TEST(Publisher, AKzpDecodedToAnotherBlake2bIsCompressedAgain) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    put(options.source / "a.dat", someContent(3000, 1));
    // Settled, so the next run takes the source's hashes from the cache, and the altered BLAKE2b
    // below is really the one compared.
    makeOld(options.source / "a.dat");
    ASSERT_TRUE(publish(options).ok);
    rapidjson::Document cache;
    cache.Parse(readText(privateFile(options.out, cacheFileName)).c_str());
    ASSERT_TRUE(cache.IsObject() && cache["files"].IsArray() && cache["files"].Size() == 1);
    // Just compressed, the .kzp has no proof in the cache: the next run decodes it.
    rapidjson::Value& entry = cache["files"][0];
    // Pins the starting point: with a proof present the next run could accept the .kzp without
    // decoding it, and the comparison under test would not take place.
    ASSERT_FALSE(entry.HasMember("kzp"));
    const std::string other = base::toHex(base::cryptoHashBuffer("other", 5));
    // With an allocator SetString copies the characters, so the document does not depend on the
    // local string.
    entry["blake2b"].SetString(other.c_str(), static_cast<rapidjson::SizeType>(other.size()), cache.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    cache.Accept(writer);
    put(privateFile(options.out, cacheFileName), buffer.GetString());

    GameReport report = publish(options);
    ASSERT_TRUE(report.ok);
    // The XXH3 and the content are unchanged, so the compression can only come from the altered
    // BLAKE2b.
    EXPECT_EQ(report.compressed, 1u);
    EXPECT_EQ(installed(options.out)["a.dat"], readText(options.source / "a.dat"));
}

TEST(Publisher, AKilledPublishLeavesThePreviousReleaseServingAndTheNextRunCleansUp) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    put(options.source / "a.dat", someContent(2000, 1));
    put(options.source / "maps/b.dat", someContent(2000, 2));
    ASSERT_TRUE(publish(options).ok);
    const std::string manifest = readText(options.out / "manifest.json");
    const auto served = snapshot(options.out / "data");

    // The two small files are below the size from which files are cut into chunks, so the first
    // release leaves no chunk store, and whatever turns up there later is the killed run's.
    put(options.source / "a.dat", "changed");
    // 48 MiB at level 19 on one thread takes long enough for the kill to land in the middle of the
    // compression.
    put(options.source / "maps/big.dat", someContent(48u << 20, 3));
    pid_t child =
        startPublisher({"game", options.source.string(), options.out.string(), "--level", "19", "--threads", "1"});
    ASSERT_GT(child, 0);
    // The largest file is compressed first: its temporary means compression is under way.
    fs::path temporary;
    // One deadline serves both waits below. If it passes, the loops end and the assertions after
    // the kill report what is missing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((temporary = temporaryOf(options.out / "data/maps/big.dat.kzp")).empty() &&
           std::chrono::steady_clock::now() < deadline)
        usleep(2000);
    // Its chunks are cut as it reads, ahead of the compression: some are written by now.
    auto chunkTemporaries = [&] {
        std::size_t count = 0;
        // The publisher adds and renames files while this walks the folder, so errors end the
        // count without an exception, and the next round counts anew.
        std::error_code ec;
        for (fs::recursive_directory_iterator it(options.out / "chunks", ec), end; !ec && it != end; it.increment(ec))
            count += it->path().filename().string().ends_with(platform::temporarySuffix) ? 1 : 0;
        return count;
    };
    while (chunkTemporaries() == 0 && std::chrono::steady_clock::now() < deadline)
        usleep(2000);
    // SIGKILL cannot be caught, so no clean-up code runs: what lies on the disk is what a crash
    // would leave.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Exiting by itself would mean that the run had finished or failed before the kill, and the
    // checks below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the publisher ended by itself before it could be stopped";
    ASSERT_TRUE(fs::exists(temporary));
    // Nothing of it under a final name in the chunk store: a chunk or list there is whole.
    std::size_t temporaries = chunkTemporaries();
    EXPECT_GT(temporaries, 0u);
    // As many files as temporaries: not one file in the store has a final name.
    EXPECT_EQ(snapshot(options.out / "chunks").size(), temporaries);

    EXPECT_EQ(readText(options.out / "manifest.json"), manifest);
    auto now = snapshot(options.out / "data");
    // Asks only that the earlier release's files are intact; the temporary of big.dat may lie
    // beside them.
    for (const auto& [path, content] : served)
        EXPECT_EQ(now[path], content) << path;
    Captured check;
    EXPECT_TRUE(verifyGame(options.out, check.console)) << check.err.str();

    std::string output;
    ASSERT_TRUE(publish(options, nullptr, &output).ok);
    // The chunk temporaries and the single one of big.dat.kzp, hence the one added.
    EXPECT_NE(output.find("removed " + std::to_string(temporaries + 1) + " temporary file(s)"), std::string::npos)
        << output;
    EXPECT_FALSE(hasTemporaries(options.out));
    EXPECT_EQ(installed(options.out)["a.dat"], "changed");
}

TEST(Publisher, AFailedPublishRemovesItsTemporariesAndKeepsThePreviousRelease) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    options.threads = 1;  // the larger file first, then the one that fails
    put(options.source / "a.dat", "one");
    ASSERT_TRUE(publish(options).ok);
    const auto before = snapshot(options.out);

    put(options.source / "a.dat", someContent(5000, 1));
    // A name the server's file system holds as a .kzp, but not with a
    // temporary's suffix: its temporary cannot be written.
    const std::string name = std::string(240, 'b') + ".dat";
    // 244 bytes, and 248 with ".kzp", which fits the 255 bytes usual on Linux file systems; the
    // longer name of a temporary goes beyond that.
    put(options.source / name, "new");
    std::string errors;
    EXPECT_FALSE(publish(options, &errors).ok);
    EXPECT_NE(errors.find("\"" + name + "\": "), std::string::npos) << errors;
    EXPECT_NE(errors.find("cannot be written"), std::string::npos) << errors;
    // a.dat had been compressed by then and would have been valid by itself. The whole output
    // being as before shows that nothing moves into place until each file is ready.
    EXPECT_EQ(snapshot(options.out), before);
}

namespace {

// a.dat and b.dat, whose .kzp files come out of one size.
GameOptions twoFilesOfOneSize(const TempDir& dir) {
    // One letter repeated 4000 times compresses to a frame whose length does not depend on the
    // letter, so the two .kzp files can be exchanged without the manifest's size giving it away.
    GameOptions options = optionsFor(dir);
    put(options.source / "a.dat", std::string(4000, 'a'));
    put(options.source / "b.dat", std::string(4000, 'b'));
    return options;
}

}  // namespace

// A run in progress owns its temporaries: whatever holds a temporary's kind
// of name was made by someone else and is neither truncated, written through
// nor taken for one of the run's own.
TEST(Publisher, ATemporaryNameAlreadyTakenIsNeverWrittenThrough) {
    // The two ways a file gets into place: a .kzp from the compression and the manifest at the end
    // of the run.
    for (const char* taken : {"data/a.dat.kzp", "manifest.json"}) {
        SCOPED_TRACE(taken);
        TempDir dir;
        GameOptions options = optionsFor(dir);
        put(options.source / "a.dat", "first");
        ASSERT_TRUE(publish(options).ok);
        put(dir / "victim.txt", "not the publisher's");
        const fs::path link = platform::temporaryFor(options.out / taken);
        // Writing through this name would overwrite victim.txt, and renaming it would put the link
        // itself in place of the served file; the checks below cover both.
        fs::create_symlink(dir / "victim.txt", link);  // a link outlives the sweep

        put(options.source / "a.dat", "second");
        std::string errors;
        EXPECT_TRUE(publish(options, &errors).ok) << errors;
        // The run has to find another name for its own temporary instead of giving up.
        EXPECT_EQ(installed(options.out)["a.dat"], "second");
        EXPECT_EQ(readText(dir / "victim.txt"), "not the publisher's");
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_FALSE(fs::is_symlink(options.out / "manifest.json"));
    }
}

// Reuse asks for proof that the .kzp there is the one published for the
// file; its size matching the manifest is no proof.
TEST(Publisher, AKzpOfTheListedSizeThatIsNotThePublishedOneIsCompressedAgain) {
    struct Case {
        const char* what;
        std::function<std::string(const fs::path& data)> replacement;  // for data/b.dat.kzp
    };
    const Case cases[] = {
        {"another file's frame of that size", [](const fs::path& data) { return readText(data / "a.dat.kzp"); }},
        {"bytes of that size that are no frame",
         [](const fs::path& data) { return std::string(readText(data / "b.dat.kzp").size(), 'z'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        GameOptions options = twoFilesOfOneSize(dir);
        makeOld(options.source / "a.dat");  // the cache vouches for the sources, not for the .kzp files
        makeOld(options.source / "b.dat");
        ASSERT_TRUE(publish(options).ok);
        fs::path data = options.out / "data";
        // Without equal sizes the comparison with the manifest's size would already tell the files
        // apart, and the table would not test the proof.
        ASSERT_EQ(fs::file_size(data / "a.dat.kzp"), fs::file_size(data / "b.dat.kzp"));

        // Both replacements keep the length: a whole frame that decodes to a.dat's content, and
        // bytes that do not decode at all.
        put(data / "b.dat.kzp", c.replacement(data));
        GameReport report = publish(options);
        ASSERT_TRUE(report.ok);
        // a.dat is reused and b.dat compressed: distrust of one .kzp does not spread to the other.
        EXPECT_EQ(report.reused, 1u);
        EXPECT_EQ(report.compressed, 1u);
        EXPECT_TRUE(verifies(options.out));
        EXPECT_EQ(installed(options.out)["b.dat"], std::string(4000, 'b'));
    }
}

// A cache that says what is not so: believed by a plain run, ignored with
// --rehash.
TEST(Publisher, RehashIgnoresWhatTheCacheRemembers) {
    struct Case {
        const char* what;
        // Makes the cache vouch for something untrue, once about a source file and once about a
        // published one.
        std::function<void(const fs::path& source, const fs::path& out)> poison;
    };
    const Case cases[] = {
        {"a source file remembered by a size and time it kept while its content changed",
         [](const fs::path& source, const fs::path&) {
             fs::file_time_type time = fs::last_write_time(source / "b.dat");
             // The same 4000 bytes in length as before, with the time put back afterwards, so that
             // size and time agree with the cache.
             put(source / "b.dat", std::string(4000, 'c'));
             fs::last_write_time(source / "b.dat", time);
         }},
        {"a .kzp remembered as the published one while another file's frame is there",
         [](const fs::path&, const fs::path& out) {
             fs::copy_file(out / "data/a.dat.kzp", out / "data/b.dat.kzp", fs::copy_options::overwrite_existing);
             std::string manifest = readText(out / "manifest.json");
             auto entries = content::readGameManifest(base::ByteBuffer(manifest.begin(), manifest.end()));
             // The manifest lists paths in order, so b.dat is the second of the two entries; its
             // hash is used below.
             ASSERT_TRUE(entries && entries->size() == 2u && *(*entries)[1].path == "b.dat");
             // Taken after the copy, so the proof written below matches the wrong file as it now
             // lies there.
             std::optional<platform::FileStamp> stamp = platform::stampOf(out / "data/b.dat.kzp");
             ASSERT_TRUE(stamp);
             rapidjson::StringBuffer buffer;
             rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
             // A cache with a single entry and in it only the claim about the .kzp: this hash was
             // published as the file with this stamp. Nothing is said about the source, which
             // therefore has to be read, and its true hash agrees with the claim.
             writer.StartObject();
             writer.Key("files");
             writer.StartArray();
             writer.StartObject();
             writer.Key("path");
             writer.String("b.dat");
             writer.Key("kzp");
             writer.StartObject();
             writer.Key("hash");
             writer.Uint64(*(*entries)[1].hash);
             writer.Key("size");
             writer.Uint64(stamp->size);
             writer.Key("modified");
             writer.Int64(stamp->modified);
             writer.Key("changed");
             writer.Int64(stamp->changed);
             writer.Key("volume");
             writer.Uint64(stamp->volume);
             writer.Key("index");
             writer.Uint64(stamp->index);
             writer.EndObject();
             writer.EndObject();
             writer.EndArray();
             writer.EndObject();
             put(privateFile(out, cacheFileName), buffer.GetString());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        GameOptions options = twoFilesOfOneSize(dir);
        makeOld(options.source / "b.dat");
        ASSERT_TRUE(publish(options).ok);
        c.poison(options.source, options.out);
        // An ASSERT inside the lambda leaves only the lambda; this check ends the test as well.
        if (HasFatalFailure())
            return;
        const std::vector<std::string> plain = {"game", options.source.string(), options.out.string(), "--level", "1"};
        ASSERT_EQ(run(plain), 0);
        // The plain run must fall for the false cache. Otherwise the row would not be poisoning
        // anything, and the success of --rehash below would mean nothing.
        EXPECT_NE(servedContent(options.out / "data/b.dat.kzp"), readText(options.source / "b.dat"));

        std::vector<std::string> rehash = plain;
        rehash.push_back("--rehash");
        std::string output;
        ASSERT_EQ(run(rehash, &output), 0) << output;
        EXPECT_EQ(servedContent(options.out / "data/b.dat.kzp"), readText(options.source / "b.dat"));
        EXPECT_TRUE(verifies(options.out));
    }
}

TEST(Publisher, VerifyFindsEveryDamagedOrMissingFile) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    // The first letters differ, so they serve as seeds and give each file a content of its own.
    for (const char* name : {"corrupt.dat", "missing.dat", "longer.dat"})
        put(options.source / name, someContent(4000, static_cast<unsigned>(name[0])));
    // Compressed to frames of one length: swapped, only the hash tells them apart.
    put(options.source / "fine.dat", std::string(4000, 'f'));
    put(options.source / "other.dat", std::string(4000, 'o'));
    ASSERT_TRUE(publish(options).ok);
    Captured clean;
    EXPECT_TRUE(verifyGame(options.out, clean.console)) << clean.err.str();
    EXPECT_NE(clean.out.str().find("verified 5 files"), std::string::npos);

    fs::path data = options.out / "data";
    std::string corrupt = readText(data / "corrupt.dat.kzp");
    // Flips four bits in the middle of the file and keeps its length, so the size check alone
    // cannot find the damage.
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
    put(data / "corrupt.dat.kzp", corrupt);
    fs::remove(data / "missing.dat.kzp");
    put(data / "longer.dat.kzp", readText(data / "longer.dat.kzp") + "x");
    put(data / "other.dat.kzp", readText(data / "fine.dat.kzp"));  // a good frame of other content

    Captured damaged;
    EXPECT_FALSE(verifyGame(options.out, damaged.console));
    // The four kinds of damage must be reported together; the undamaged fine.dat must not appear,
    // although other.dat now holds its bytes.
    std::string errors = damaged.err.str();
    for (const char* line : {"\"corrupt.dat\": ", "\"missing.dat\": ", "\"longer.dat\": the .kzp is",
                             "\"other.dat\": the content's hash is"})
        EXPECT_NE(errors.find(std::string("error: ") + line), std::string::npos) << line << " in\n" << errors;
    EXPECT_EQ(errors.find("fine.dat"), std::string::npos) << errors;
    EXPECT_NE(errors.find("4 of 5 listed files have problems"), std::string::npos) << errors;
}

// Chunks ---------------------------------------------------------------------

namespace {

// The "chunks" member of each entry that has one: listed path -> list.
std::map<std::string, content::ListedChunks> chunkLists(const fs::path& out) {
    std::string text = readText(out / "manifest.json");
    std::optional<content::GameManifest> entries =
        content::readGameManifest(base::ByteBuffer(text.begin(), text.end()));
    EXPECT_TRUE(entries.has_value());
    std::map<std::string, content::ListedChunks> lists;
    // The entries without chunks are left out, so the size of the map is the number of files
    // published in chunks.
    for (const content::GameFileEntry& entry : entries.value_or(content::GameManifest{})) {
        if (entry.chunks)
            lists[std::string(*entry.path)] = *entry.chunks;
    }
    return lists;
}

// The chunk paths from content:: are relative to the output folder and begin with "chunks/"; this
// puts the folder in front.
fs::path served(const fs::path& out, const std::string& relative) {
    return out / relative;
}

// A list as the launcher reads it, checked against the manifest's naming of it.
content::ChunkList readList(const fs::path& out, const content::ListedChunks& listed) {
    // A list is found by its hash, so the file's bytes have to give back the hash in its name as
    // well as the size and the BLAKE2b that the manifest lists.
    std::string kzl = readText(served(out, content::chunkListPath(listed.hash)));
    EXPECT_EQ(kzl.size(), listed.size);
    EXPECT_EQ(base::hashBuffer(kzl.data(), kzl.size()), listed.hash);
    EXPECT_EQ(listed.blake2b, base::cryptoHashBuffer(kzl.data(), kzl.size()));
    content::ChunkListRead read = content::readChunkList(reinterpret_cast<const std::uint8_t*>(kzl.data()), kzl.size());
    EXPECT_EQ(read.error, content::ChunkListError::None) << content::describe(read.error);
    return read.list;
}

// The list's chunks from the store, one after another; each one frame of
// the listed length that declares its content size, without a checksum.
std::string reassembled(const fs::path& out, const content::ChunkList& list) {
    std::string content;
    for (std::size_t i = 0; i < list.count(); ++i) {
        std::string kzc = readText(served(out, content::chunkPath(list.hashes[i])));
        EXPECT_EQ(kzc.size(), list.compressed[i]) << i;
        EXPECT_EQ(ZSTD_getFrameContentSize(kzc.data(), kzc.size()), list.size(i)) << i;
        // A file too short to have a descriptor yields 1 and so fails, where reading byte 4 would
        // go past its end.
        EXPECT_EQ(kzc.size() > 4 ? kzc[4] & 0x04 : 1, 0) << i;  // the checksum flag
        base::Decompressed chunk = base::decompressBuffer(kzc.data(), kzc.size());
        // A chunk is named by the XXH3 of its decompressed bytes; the compressed length stands
        // apart in the list.
        EXPECT_EQ(base::hashBuffer(chunk.bytes.data(), chunk.bytes.size()), list.hashes[i]) << i;
        content.append(chunk.bytes.begin(), chunk.bytes.end());
    }
    return content;
}

// Every file below OUT/chunks by its path there, with its identity.
std::map<std::string, Identity> storeFiles(const fs::path& out) {
    std::map<std::string, Identity> files;
    // The chunk folder does not exist while no file is large enough; the error is then taken as an
    // empty store.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(out / "chunks", ec), end; !ec && it != end; it.increment(ec)) {
        // The type check looks through links, so links are excluded by name: what is compared is
        // the store's own files.
        if (it->is_regular_file() && !it->is_symlink())
            files[it->path().lexically_relative(out).generic_string()] = identityOf(it->path());
    }
    return files;
}

// A list names a chunk once for each place where it occurs, while the store holds one file per
// name. Counts of stored or written chunks therefore have to go by the set.
std::set<std::uint64_t> distinct(const content::ChunkList& list) {
    return {list.hashes.begin(), list.hashes.end()};
}

// A large file's content with a few bytes in the middle changed.
std::string edited(std::string content) {
    // 64 bytes replaced by 64, so nothing behind them shifts and the cuts away from the edit stay
    // where they were.
    content.replace(content.size() / 2, 64, std::string(64, '#'));
    return content;
}

// Just above the threshold: large enough to be cut into chunks, small enough to keep the tests
// quick.
const std::size_t largeSize = content::chunkedFrom + 100000;

}  // namespace

TEST(PublisherChunks, ALargeFileIsAlsoPublishedInChunksThatMakeItUp) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    const std::string large = archiveContent(largeSize, 1);
    put(options.source / "maps/large.pak", large);
    put(options.source / "copy.pak", large);  // the same chunks, met by both threads
    // One byte below the threshold, so it gets no list; the two .pak files of equal content are
    // the only ones that do.
    put(options.source / "below.pak", archiveContent(content::chunkedFrom - 1, 2));
    put(options.source / "small.dat", "small");
    GameReport report = publish(options);
    ASSERT_TRUE(report.ok);

    std::map<std::string, content::ListedChunks> lists = chunkLists(options.out);
    ASSERT_EQ(lists.size(), 2u);
    ASSERT_EQ(lists.count("maps\\large.pak"), 1u);
    // Equal content is cut alike, so both entries name the same list file by the same hash.
    EXPECT_EQ(lists["copy.pak"], lists["maps\\large.pak"]);
    const content::ChunkList first = readList(options.out, lists["maps\\large.pak"]);
    const content::ListedChunks& listed = lists["maps\\large.pak"];
    const std::uintmax_t kzpSize = fs::file_size(options.out / "data/copy.pak.kzp");
    // Fixes the text around "chunks" in a large file's entry: it follows "size", and holds the
    // list's own size, hash and BLAKE2b in that order.
    EXPECT_NE(
        readText(options.out / "manifest.json")
            .find("\"blake2b\": \"" + base::toHex(base::cryptoHashBuffer(large.data(), large.size())) +
                  "\",\n            \"size\": " + std::to_string(kzpSize) +
                  ",\n            \"chunks\": {\n                \"size\": " + std::to_string(listed.size) +
                  ",\n                \"hash\": " + std::to_string(listed.hash) + ",\n                \"blake2b\": \"" +
                  base::toHex(listed.blake2b.value_or(base::CryptoHash{})) + "\"\n"),
        std::string::npos);
    EXPECT_EQ(first.limits.average, content::chunkingFor(large.size()).average);
    EXPECT_EQ(first.contentSize, large.size());
    EXPECT_EQ(reassembled(options.out, first), large);
    // One list, and each chunk once however often it is met.
    const std::map<std::string, Identity> stored = storeFiles(options.out);
    // One file per different chunk, and one for the list that both entries share.
    EXPECT_EQ(stored.size(), distinct(first).size() + 1);
    EXPECT_EQ(report.chunks, distinct(first).size());
    EXPECT_TRUE(verifies(options.out));

    // A small change: the next release writes the few chunks around it and
    // a list, and leaves every other file of the store as it was.
    const std::string changed = edited(large);
    put(options.source / "maps/large.pak", changed);
    report = publish(options);
    ASSERT_TRUE(report.ok);
    const content::ChunkList second = readList(options.out, chunkLists(options.out)["maps\\large.pak"]);
    EXPECT_EQ(reassembled(options.out, second), changed);
    const std::set<std::uint64_t> before = distinct(first);
    std::set<std::uint64_t> added;
    for (std::uint64_t hash : distinct(second)) {
        if (before.count(hash) == 0)
            added.insert(hash);
    }
    EXPECT_GE(added.size(), 1u);
    // The cuts depend on the content, so 64 changed bytes touch the chunk they lie in and perhaps
    // a neighbour when they fall near a cut; farther on the cuts are the old ones again.
    EXPECT_LE(added.size(), 3u);
    EXPECT_EQ(report.chunks, added.size());
    const std::map<std::string, Identity> now = storeFiles(options.out);
    // The new chunks and one new list are added. The old list stays because nothing was pruned,
    // and copy.pak still uses it.
    EXPECT_EQ(now.size(), stored.size() + added.size() + 1);
    for (const auto& [file, identity] : stored)
        EXPECT_EQ(now.at(file), identity) << file;
    EXPECT_EQ(chunkLists(options.out)["copy.pak"], lists["copy.pak"]);
    EXPECT_TRUE(verifies(options.out));
}

// The cache remembers each list: an unchanged file is not cut again, so a
// chunk lost from the store stays lost until --rehash cuts every file anew
// and proves every chunk there.
// Chunks from the threshold's first byte with the limits of the size, none
// below it, and a file that grows or shrinks across it between releases:
// its list comes and goes with its size, the .kzp stays for old launchers.
TEST(PublisherChunks, EachFileIsCutFromTheThresholdWithTheLimitsOfItsSize) {
    constexpr std::size_t MiB = 1u << 20;
    struct Release {
        std::size_t size;
        std::uint32_t average;  // of the limits its list is cut with; 0: not in chunks
    };
    struct Case {
        const char* what;
        std::vector<Release> releases;
    };
    const Case cases[] = {
        {"just below the threshold", {{MiB - 1, 0}}},
        {"at the threshold", {{MiB, 16384}}},
        {"just below where chunking used to start", {{16 * MiB - 1, 16384}}},
        {"at where chunking used to start", {{16 * MiB, 16384}}},
        {"growing across the threshold", {{MiB - 4096, 0}, {MiB + 4096, 16384}}},
        {"shrinking below the threshold", {{MiB + 4096, 16384}, {MiB - 4096, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        GameOptions options = optionsFor(dir);
        // The content is made once at the largest size, and each release takes a prefix of it, so
        // growing and shrinking change only the end of the file.
        std::size_t most = 0;
        for (const Release& release : c.releases)
            most = std::max(most, release.size);
        const std::string grown = archiveContent(most, 8);
        for (const Release& release : c.releases) {
            SCOPED_TRACE(release.size);
            // Each release the one before it with bytes added or cut at its end.
            const std::string content = grown.substr(0, release.size);
            put(options.source / "asset.pak", content);
            ASSERT_TRUE(publish(options).ok);
            EXPECT_TRUE(fs::exists(options.out / "data/asset.pak.kzp"));  // what old launchers fetch
            std::map<std::string, content::ListedChunks> lists = chunkLists(options.out);
            // Across the threshold the "chunks" member has to come and go with the size; an entry
            // must not keep the list of its earlier, larger content.
            ASSERT_EQ(lists.count("asset.pak"), release.average ? 1u : 0u);
            if (release.average == 0)
                continue;
            const content::ChunkList list = readList(options.out, lists["asset.pak"]);
            EXPECT_EQ(list.limits.average, release.average);
            // The limits follow from the average: 16384 gives chunks of at least 4096 and at most
            // 65536 bytes.
            EXPECT_EQ(list.limits.smallest, release.average / 4);
            EXPECT_EQ(list.limits.largest, release.average * 4);
            EXPECT_EQ(reassembled(options.out, list), content);
            EXPECT_TRUE(verifies(options.out));
        }
    }
}

TEST(PublisherChunks, AnUnchangedFileIsNotCutAgainAndRehashMendsTheStore) {
    struct Case {
        const char* what;
        bool settled;  // the cache vouches for the source, which is then not read at all
        std::function<void(const fs::path& out, const content::ChunkList& list)> damage;
    };
    const Case cases[] = {
        {"a chunk removed", true,
         [](const fs::path& out, const content::ChunkList& list) {
             // The list has many chunks at this size, so index 3 exists; one from the middle shows
             // that the check goes beyond the first.
             fs::remove(served(out, content::chunkPath(list.hashes[3])));
         }},
        {"a chunk holding another's bytes", false,
         [](const fs::path& out, const content::ChunkList& list) {
             // The file keeps its name and is a valid frame, but of the next chunk's content.
             fs::copy_file(served(out, content::chunkPath(list.hashes[4])),
                           served(out, content::chunkPath(list.hashes[3])), fs::copy_options::overwrite_existing);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        GameOptions options = optionsFor(dir);
        put(options.source / "large.pak", archiveContent(largeSize, 3));
        if (c.settled)
            makeOld(options.source / "large.pak");
        ASSERT_TRUE(publish(options).ok);
        const content::ChunkList list = readList(options.out, chunkLists(options.out)["large.pak"]);
        // Were the two chunks equal, copying one over the other would damage nothing.
        ASSERT_NE(list.hashes[3], list.hashes[4]);
        c.damage(options.out, list);
        const auto damaged = storeFiles(options.out);

        GameReport report = publish(options);
        ASSERT_TRUE(report.ok);
        // The source is unchanged, so nothing is cut and the damage goes unnoticed by a plain
        // publish; verify does find it.
        EXPECT_EQ(report.chunks, 0u);
        EXPECT_EQ(storeFiles(options.out), damaged);
        EXPECT_FALSE(verifies(options.out));

        // A rehash cuts the file anew and checks each chunk that is there, but writes only the one
        // that is wrong or missing: one, not the whole list.
        options.rehash = true;
        report = publish(options);
        ASSERT_TRUE(report.ok);
        EXPECT_EQ(report.chunks, 1u);
        EXPECT_TRUE(verifies(options.out));
    }
}

TEST(PublisherChunks, VerifyFindsEveryDamagedOrMissingChunkFile) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    const std::string content = archiveContent(largeSize, 4);
    put(options.source / "large.pak", content);
    put(options.source / "small.dat", "small");
    ASSERT_TRUE(publish(options).ok);
    const content::ListedChunks listed = chunkLists(options.out)["large.pak"];
    const content::ChunkList list = readList(options.out, listed);
    // The case that swaps these two chunks expects the message about the length, which needs
    // lengths that differ.
    ASSERT_NE(list.compressed[0], list.compressed[1]);
    Captured clean;
    ASSERT_TRUE(verifyGame(options.out, clean.console)) << clean.err.str();

    const fs::path kzl = served(options.out, content::chunkListPath(listed.hash));
    const fs::path first = served(options.out, content::chunkPath(list.hashes[0]));
    const fs::path second = served(options.out, content::chunkPath(list.hashes[1]));
    const std::string kzlBytes = readText(kzl);
    const std::string firstBytes = readText(first);
    // The messages count chunks from 1, so the list's index 0 is "chunk 1".
    const std::string chunkOne = "chunk 1 of " + std::to_string(list.count()) + ": \"" + first.string() + "\" ";
    auto flipAByte = [](const fs::path& file) {
        std::string bytes = readText(file);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x21);
        put(file, bytes);
    };
    const fs::path manifest = options.out / "manifest.json";
    const std::string manifestText = readText(manifest);
    // The manifest naming another BLAKE2b in place of this one.
    auto relisted = [&](const base::CryptoHash& hash) {
        // A BLAKE2b here is 32 bytes, 64 hex digits, and is replaced by as many, so the manifest
        // stays well formed and only the value is wrong.
        std::string text = manifestText;
        std::size_t at = text.find(base::toHex(hash));
        ASSERT_NE(at, std::string::npos);
        put(manifest, text.replace(at, 64, base::toHex(base::cryptoHashBuffer("other", 5))));
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::string line;  // after `error: "large.pak": `
    };
    const Case cases[] = {
        {"a missing chunk", [&] { fs::remove(first); }, chunkOne + "is missing"},
        {"a chunk holding another chunk's bytes",
         [&] { fs::copy_file(second, first, fs::copy_options::overwrite_existing); },
         chunkOne + "is " + std::to_string(fs::file_size(second)) + " bytes, the list says " +
             std::to_string(list.compressed[0])},
        {"a damaged byte in a chunk", [&] { flipAByte(first); }, chunkOne},
        {"a missing list", [&] { fs::remove(kzl); }, "\"" + kzl.string() + "\" is missing"},
        {"a damaged list", [&] { flipAByte(kzl); }, "\"" + kzl.string() + "\" has the hash "},
        {"a list of another length", [&] { put(kzl, kzlBytes + "x"); },
         "\"" + kzl.string() + "\" is " + std::to_string(listed.size + 1) + " bytes, the manifest says " +
             std::to_string(listed.size)},
        {"a list of another blake2b", [&] { relisted(listed.blake2b.value_or(base::CryptoHash{})); },
         "\"" + kzl.string() + "\" has the blake2b "},
        {"chunks that make content of another blake2b",
         [&] { relisted(base::cryptoHashBuffer(content.data(), content.size())); },
         "its chunks make content of blake2b "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Damages the shared tree in place; no case publishes again, as that would replace what
        // the paths above point to.
        c.damage();
        Captured damaged;
        EXPECT_FALSE(verifyGame(options.out, damaged.console));
        // The three files a case may touch are put back whichever it was, which also brings back a
        // removed one.
        put(kzl, kzlBytes);
        put(first, firstBytes);
        put(manifest, manifestText);
        std::string errors = damaged.err.str();
        EXPECT_NE(errors.find("error: \"large.pak\": " + c.line), std::string::npos) << errors;
        // However many complaints a file draws, it counts once; small.dat is never among them.
        EXPECT_NE(errors.find("1 of 2 listed files have problems"), std::string::npos) << errors;
    }
}

namespace {

// Two contents of one large file that differ in one chunk only, whose two
// versions share their XXH3-64. For a long input XXH3 adds each 8-byte lane
// of a stripe to its neighbour's accumulator, and to its own the product of
// the lane's halves after the secret is mixed in: a lane whose low half is
// the secret's adds a product of 0, whatever its high half. Moving 2^32 from
// the high half of one such lane to the same lane of the next stripe (within
// the first 1 KiB, before the accumulators are scrambled) leaves every sum,
// and so the hash, as it was. The first 72 bytes of a chunk are before its
// cut is looked for: both contents are cut alike.
std::pair<std::string, std::string> xxh3Twins(const std::string& content) {
    base::Chunker chunker(content::gameChunkLimits);
    // Goes past the first three chunks, so the altered bytes are the beginning of the fourth, and
    // the chunks before it are the same in both contents.
    std::size_t at = 0;
    for (int chunk = 0; chunk < 3; ++chunk)
        at += *chunker.findEnd(reinterpret_cast<const std::uint8_t*>(content.data()) + at, content.size() - at);
    // Builds one 8-byte lane whose low half equals the secret's at that place. XORed with the
    // secret the low half becomes 0, and so does the product, while the high half is free to carry
    // a number.
    auto lane = [](std::string& bytes, std::size_t offset, std::uint32_t high, std::size_t secretAt) {
        std::uint64_t key = 0;
        // memcpy, because neither the secret's offset nor the text's is promised to be aligned for
        // a 64-bit read.
        std::memcpy(&key, XXH3_kSecret + secretAt, 8);
        const std::uint64_t value = (std::uint64_t{high} << 32) | (key & 0xFFFFFFFF);
        std::memcpy(bytes.data() + offset, &value, 8);  // little-endian, as XXH3 reads it
    };
    std::pair<std::string, std::string> twins(content, content);
    // Two stripes of 64 bytes, whose secrets lie 8 bytes apart. The high halves are 7 and 7 in the
    // first content and 8 and 6 in the second: both add up to 14 in the same accumulator, and the
    // products are 0.
    lane(twins.first, at, 7, 0);
    lane(twins.first, at + 64, 7, 8);
    lane(twins.second, at, 8, 0);
    lane(twins.second, at + 64, 6, 8);
    return twins;
}

}  // namespace

// Chunk names are XXH3s: a name met again is compared byte for byte, and two
// contents of one name are an error naming both files, whether both are cut
// in one run or the other was published before. Nothing is published then.
TEST(PublisherChunks, TwoChunksOfOneNameAreAnErrorNamingBothFiles) {
    const auto [one, other] = xxh3Twins(archiveContent(largeSize, 7));
    ASSERT_NE(one, other);
    base::Chunker chunker(content::gameChunkLimits);
    std::vector<std::size_t> ends;
    // Collects where the first four chunks end; the fourth, from ends[2] to ends[3], is the one
    // the twins differ in.
    for (std::size_t at = 0; ends.size() < 4;)
        ends.push_back(at += *chunker.findEnd(reinterpret_cast<const std::uint8_t*>(one.data()) + at, one.size() - at));
    // Long enough that the two altered stripes lie in the first 1 KiB block and well away from the
    // last stripe, which XXH3 mixes in with other secret bytes.
    ASSERT_GT(ends[3] - ends[2], 1024u + 64u);
    // The premise is checked before the publisher is blamed: equal hashes here, different bytes
    // below.
    ASSERT_EQ(base::hashBuffer(one.data() + ends[2], ends[3] - ends[2]),
              base::hashBuffer(other.data() + ends[2], ends[3] - ends[2]));
    ASSERT_NE(one.substr(ends[2], ends[3] - ends[2]), other.substr(ends[2], ends[3] - ends[2]));
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "the other published before" : "both in one run");
        TempDir dir;
        GameOptions options = optionsFor(dir);
        put(options.source / "small.dat", "small");
        ASSERT_TRUE(publish(options).ok);
        put(options.source / "a.pak", one);
        // In the second round the first twin is already in the store, so the conflict is between a
        // new chunk and a published file instead of two in the same run.
        if (earlier) {
            ASSERT_TRUE(publish(options).ok);
        }
        put(options.source / "b.pak", other);
        const std::string manifest = readText(options.out / "manifest.json");
        std::string errors;
        EXPECT_FALSE(publish(options, &errors).ok);
        const std::string says = "differ but share the name \"" + (options.out / "chunks").string();
        const std::size_t at = errors.find(says);
        ASSERT_NE(at, std::string::npos) << errors;
        // Cuts the one line out of the errors. If it is the first, rfind gives npos, and npos + 1
        // wraps round to 0, the beginning of the text.
        const std::string line =
            errors.substr(errors.rfind('\n', at) + 1, errors.find('\n', at) - errors.rfind('\n', at));
        EXPECT_NE(line.find("\"a.pak\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"b.pak\""), std::string::npos) << line;
        EXPECT_NE(errors.find("nothing was published"), std::string::npos) << errors;
        EXPECT_EQ(readText(options.out / "manifest.json"), manifest);
        // The earlier release, with or without a.pak, still has to be whole after the refusal.
        EXPECT_TRUE(verifies(options.out));
        EXPECT_FALSE(hasTemporaries(options.out));
    }
}

TEST(PublisherChunks, PruneRemovesWhatNoListedFileUsesAndNothingElse) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    const std::string kept = archiveContent(largeSize, 5);
    put(options.source / "kept.pak", kept);
    put(options.source / "gone.pak", archiveContent(largeSize, 6));
    ASSERT_TRUE(publish(options).ok);
    std::map<std::string, content::ListedChunks> before = chunkLists(options.out);
    const content::ChunkList keptBefore = readList(options.out, before["kept.pak"]);
    const content::ChunkList gone = readList(options.out, before["gone.pak"]);

    // What is not the store's own: an operator's note, links to what lies
    // outside, a temporary of an unfinished run.
    const fs::path chunks = options.out / "chunks";
    put(chunks / "README.txt", "the operator's own note");
    put(dir / "outside/victim.kzl", "not the publisher's");
    put(dir / "outside/stale.kzp", "not the publisher's");
    // Carries a list's name, so the prune takes it for an unused list and removes the link, but
    // must not touch the file it leads to.
    fs::create_symlink(dir / "outside/victim.kzl", chunks / "0000000000000000.kzl");
    // Behind it lies a stale.kzp that would be pruned if the walk entered the linked folder.
    fs::create_directory_symlink(dir / "outside", options.out / "data/linked");
    // A temporary is swept at the start of a run and is not counted among the pruned chunks.
    put(platform::temporaryFor(served(options.out, content::chunkPath(1))), "being written");

    // An edited file and a removed one: kept.pak still shares most of its chunks with its earlier
    // list, so the prune has to go by chunk and not by release.
    put(options.source / "kept.pak", edited(kept));
    fs::remove(options.source / "gone.pak");
    options.prune = true;
    GameReport report = publish(options);
    ASSERT_TRUE(report.ok);
    const content::ChunkList keptNow = readList(options.out, chunkLists(options.out)["kept.pak"]);

    // Chunks and lists no listed file uses are gone, the link too.
    std::set<std::string> expected = {"chunks/README.txt",
                                      content::chunkListPath(chunkLists(options.out)["kept.pak"].hash)};
    for (std::uint64_t hash : keptNow.hashes)
        expected.insert(content::chunkPath(hash));
    std::set<std::string> unused = {content::chunkListPath(before["kept.pak"].hash),
                                    content::chunkListPath(before["gone.pak"].hash)};
    for (const content::ChunkList* list : {&keptBefore, &gone}) {
        for (std::uint64_t hash : list->hashes) {
            // A chunk of an old list is unused only when the new list does not name it; the set
            // counts one that occurs repeatedly a single time.
            if (expected.count(content::chunkPath(hash)) == 0)
                unused.insert(content::chunkPath(hash));
        }
    }
    std::set<std::string> now;
    for (const auto& [file, identity] : storeFiles(options.out))
        now.insert(file);
    EXPECT_EQ(now, expected);
    // The unused chunks and lists, and the link with a list's name.
    EXPECT_EQ(report.prunedChunks, unused.size() + 1);
    EXPECT_FALSE(fs::is_symlink(chunks / "0000000000000000.kzl"));
    // What the links led to is untouched: a link is removed as a name, a
    // folder link never entered.
    EXPECT_EQ(readText(dir / "outside/victim.kzl"), "not the publisher's");
    EXPECT_EQ(readText(dir / "outside/stale.kzp"), "not the publisher's");
    EXPECT_TRUE(fs::is_symlink(options.out / "data/linked"));
    EXPECT_TRUE(verifies(options.out));
}

TEST(Publisher, ProgressIsOneRedrawnLineOnATerminalAndPlainLinesOtherwise) {
    for (bool terminal : {false, true}) {
        TempDir dir;
        GameOptions options = optionsFor(dir);
        put(options.source / "a.dat", someContent(100000, 1));
        std::ostringstream out;
        std::ostringstream err;
        // The flag alone says whether this is a terminal; the streams are the same in both rounds.
        Console console{out, err, terminal};
        ASSERT_TRUE(publishGame(options, console).ok);
        std::string text = out.str();
        // A carriage return is what redraws the line. It must appear on a terminal and must not
        // reach a log file.
        EXPECT_EQ(text.find('\r') != std::string::npos, terminal) << text;
        if (terminal) {
            // Sizes are shown in decimal units: 100000 bytes are 100.0 kB.
            EXPECT_NE(text.find("1/1 files, 100.0 kB in, "), std::string::npos) << text;
        }
        EXPECT_NE(text.find("published 1 files: 0 reused, 1 compressed (100.0 kB in, "), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with(" s\nnote: unsigned: run `publisher release` to sign this tree\n")) << text;
    }
}

TEST(Publisher, CommandLineExitStatus) {
    TempDir dir;
    put(dir / "src/a.dat", "a");
    put(dir / "src/b.tmp", "left out");
    put(dir / "src/logs/today.txt", "left out");
    const std::string src = (dir / "src").string();
    const std::string out = (dir / "out").string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // Status 2 is for a command line that cannot be understood, 1 for a command that was
    // understood and failed, 0 for success and for help. The rows run in order over one output
    // folder: the last but one publishes it, and the last verifies what that one wrote.
    const Case cases[] = {
        {{}, 2},
        {{"game"}, 2},
        {{"game", src}, 2},
        {{"frobnicate"}, 2},
        {{"game", src, out, "--level", "0"}, 2},
        {{"game", src, out, "--level", "20"}, 2},
        {{"game", src, out, "--threads", "0"}, 2},
        {{"game", src, out, "--fast"}, 2},
        {{"news", "news.json", out, "--base-url", "ftp://example.test/"}, 2},
        {{"news", "news.json", out, "--base-url", "https://example.test/no-slash"}, 2},
        {{"keys"}, 2},
        {{"keys", "new"}, 2},
        {{"keys", "sign-release-key", "root.key", "release.pub", "--out", "keys.json"}, 2},
        {{"keys", "sign-release-key", "root.key", "release.pub", "--version", "1", "--days", "0", "--out", "k"}, 2},
        {{"keys", "rotate-root", "root.key", "root2.key", "--version", "1", "--out", "root-2.json"}, 2},
        {{"release", out, "--keys", "keys.json"}, 2},
        {{"release", out, "--key", "release.key", "--keys", "keys.json", "--version", "0"}, 2},
        {{"verify", out, "--root-key", "root.pub", "--root-version", "0"}, 2},
        {{"keys", "new", (dir / "no/such/folder/root").string()}, 1},
        {{"--help"}, 0},
        {{"game", "--help"}, 0},
        {{"keys", "--help"}, 0},
        {{"verify", (dir / "nothing").string()}, 1},
        {{"game", (dir / "nothing").string(), out}, 1},
        {{"game", "--exclude", "*.tmp", src, out, "--exclude", "logs", "--level", "3", "--threads", "1", "--prune"}, 0},
        {{"verify", out}, 0},
    };
    for (const Case& c : cases) {
        Captured captured;
        std::string shown;
        for (const std::string& argument : c.arguments)
            shown += argument + " ";
        EXPECT_EQ(publisherMain(c.arguments, captured.console), c.status) << shown << "\n" << captured.err.str();
        if (c.status != 0) {
            std::string errors = captured.err.str();
            EXPECT_TRUE(errors.starts_with("error: ")) << shown << errors;
            // A mistake on the command line or a missing folder is told in one line, without a
            // page of usage after it.
            EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << shown << errors;
        }
    }
    // Only one row got as far as publishing, and its two exclusions leave a.dat.
    EXPECT_EQ(listedPaths(dir / "out"), std::vector<std::string>{"a.dat"});
}

// News ----------------------------------------------------------------------

namespace {

// Makes a real picture, as the publisher reads its dimensions. Each pixel takes four bytes (red,
// green, blue, alpha), and a row is width times four bytes long.
std::string webp(int width, int height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0x80);
    std::uint8_t* encoded = nullptr;
    std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &encoded);
    std::string bytes(reinterpret_cast<const char*>(encoded), size);
    // The encoder allocated the buffer, so WebPFree has to release it, after the string has taken
    // its copy.
    WebPFree(encoded);
    return bytes;
}

// extra is put in unquoted before the closing brace and has to bring its own comma, which lets a
// row add an unknown member or a second "date" that is no string.
std::string newsItem(const std::string& image, const std::string& link = "https://www.kestrelon.test/news/1",
                     const std::string& extra = "") {
    return R"({"image": ")" + image + R"(", "title": "ภาษาไทย", "description": "d", "date": "2026-12-14", )" +
           R"("type": "Event", "link": ")" + link + "\"" + extra + "}";
}

std::string newsDocument(const std::vector<std::string>& items) {
    std::string joined;
    // The items are joined as raw text, so a row can pass something that is no object.
    for (const std::string& item : items)
        joined += (joined.empty() ? "" : ", ") + item;
    return "{\"news\": [" + joined + "]}";
}

}  // namespace

TEST(PublisherNews, TheLimitsAreTheLaunchersWindow) {
    // The publisher holds the limit as a constant of its own; this keeps it in step when the
    // window's size changes.
    EXPECT_EQ(content::largestNewsPicture.width, ui::Window::width);
    EXPECT_EQ(content::largestNewsPicture.height, ui::Window::height);
}

TEST(PublisherNews, WritesTheDocumentWithLocalPicturesBesideIt) {
    TempDir dir;
    put(dir / "in/first picture.webp", webp(40, 30));
    // Exactly as large as the window, the largest picture still accepted.
    put(dir / "in/ภาพ.webp", webp(ui::Window::width, ui::Window::height));
    const std::string remote = "https://cdn.kestrelon.test/news/2.webp";
    // A name with "./" and a space, a picture already on the web, and a Thai name: the first and
    // third are copied and get addresses below the base URL, the second passes through as it is.
    put(dir / "in/news.json", newsDocument({newsItem("./first picture.webp"), newsItem(remote), newsItem("ภาพ.webp")}));
    Captured captured;
    NewsOptions options{dir / "in/news.json", dir / "out", "https://www.kestrelon.test/kzpnew/launcher/"};
    ASSERT_TRUE(publishNews(options, captured.console)) << captured.err.str();

    EXPECT_EQ(readText(dir / "out/first picture.webp"), readText(dir / "in/first picture.webp"));
    EXPECT_EQ(readText(dir / "out/ภาพ.webp"), readText(dir / "in/ภาพ.webp"));
    std::string written = readText(dir / "out/data.json");
    EXPECT_TRUE(written.ends_with("}\n"));
    rapidjson::Document document;
    document.Parse(written.c_str());
    ASSERT_TRUE(document.IsObject() && document["news"].IsArray() && document["news"].Size() == 3u) << written;
    // The "./" is gone and the space is written as %20. In the third item each of the nine UTF-8
    // bytes is escaped.
    EXPECT_STREQ(document["news"][0]["image"].GetString(),
                 "https://www.kestrelon.test/kzpnew/launcher/first%20picture.webp");
    EXPECT_STREQ(document["news"][1]["image"].GetString(), remote.c_str());
    EXPECT_STREQ(document["news"][2]["image"].GetString(),
                 "https://www.kestrelon.test/kzpnew/launcher/%E0%B8%A0%E0%B8%B2%E0%B8%9E.webp");
    EXPECT_STREQ(document["news"][2]["title"].GetString(), "ภาษาไทย");
}

TEST(PublisherNews, RefusesADocumentTheLauncherCouldNotShow) {
    struct Case {
        const char* what;
        std::string document;
        std::string why;
    };
    // Stands in the places that are not being tested, so the complaint has to name the right
    // index; the messages count from 0.
    const std::string good = newsItem("https://cdn.kestrelon.test/1.webp");
    const Case cases[] = {
        {"not JSON", "{\"news\": [", "is not JSON"},
        {"two items", newsDocument({good, good}), "exactly three"},
        {"four items", newsDocument({good, good, good, good}), "exactly three"},
        {"an item that is no object", newsDocument({good, "\"text\"", good}), "news[1] is not an object"},
        {"a member missing", newsDocument({good, good, R"({"image": "https://a.test/x.webp", "title": "t"})"}),
         "news[2].description is missing"},
        {"a member that is no string",
         newsDocument({good, newsItem("https://a.test/x.webp", "https://a.test/", ", \"date\": 5"), good}),
         "news[1].date"},
        {"an unknown member",
         newsDocument({newsItem("https://a.test/x.webp", "https://a.test/", ", \"titel\": \"t\""), good, good}),
         "news[0]: unknown member \"titel\""},
        {"a link that is no web address",
         newsDocument({good, good, newsItem("https://a.test/x.webp", "file:///C:/x.exe")}),
         "news[2].link is not an http:// or https:// address"},
        {"a picture of another scheme", newsDocument({newsItem("ftp://a.test/x.webp"), good, good}),
         "news[0].image is neither"},
        {"a missing local picture", newsDocument({newsItem("nothing.webp"), good, good}), "is missing"},
        {"a local picture that is no WebP", newsDocument({newsItem("text.webp"), good, good}), "not a WebP picture"},
        {"a picture larger than the window", newsDocument({newsItem("wide.webp"), good, good}),
         "1340x10 pixels; the launcher shows pictures up to 1339x612"},
        {"a picture in another folder", newsDocument({newsItem("../pic.webp"), good, good}),
         "news[0].image is neither"},
        {"another member beside news", "{\"news\": [" + good + "," + good + "," + good + "], \"extra\": 1}",
         "unknown member \"extra\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        put(dir / "in/text.webp", "not a picture");
        // One pixel wider than the window, and low enough that only the width is at fault.
        put(dir / "in/wide.webp", webp(ui::Window::width + 1, 10));
        put(dir / "in/news.json", c.document);
        Captured captured;
        NewsOptions options{dir / "in/news.json", dir / "out", "https://www.kestrelon.test/kzpnew/launcher/"};
        EXPECT_FALSE(publishNews(options, captured.console));
        EXPECT_NE(captured.err.str().find(c.why), std::string::npos) << captured.err.str();
        // A refused document leaves no data.json, so launchers would go on with the news they had.
        EXPECT_FALSE(fs::exists(dir / "out/data.json"));
    }
}

TEST(PublisherNews, ALocalPictureNeedsTheBaseUrl) {
    TempDir dir;
    put(dir / "in/pic.webp", webp(8, 8));
    put(dir / "in/news.json", newsDocument({newsItem("pic.webp"), newsItem("pic.webp"), newsItem("pic.webp")}));
    Captured captured;
    // A picture beside the document needs an address launchers can fetch it from, and that can
    // only be made from the base URL.
    EXPECT_FALSE(publishNews(NewsOptions{dir / "in/news.json", dir / "out", ""}, captured.console));
    EXPECT_NE(captured.err.str().find("give --base-url"), std::string::npos) << captured.err.str();
}

// Both commands -------------------------------------------------------------

// A run holds OUT's lock from before it writes or removes anything to its
// end; a second run into the same OUT meanwhile is turned away at once.
TEST(PublisherLock, ASecondRunIntoTheSameFolderIsRefusedAndTouchesNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;  // {SOURCE} and {OUT} stand for the folders
        bool game;
    };
    const Case cases[] = {
        {"game", {"game", "{SOURCE}", "{OUT}", "--prune"}, true},
        {"news", {"news", "{SOURCE}/news.json", "{OUT}"}, false},
    };
    // The lock, and an earlier publisher's in OUT itself, which such a
    // publisher still running holds.
    const std::pair<const char*, std::function<fs::path(const fs::path& out)>> locks[] = {
        {"the lock", [](const fs::path& out) { return privateFile(out, lockFileName); }},
        {"an earlier publisher's lock", [](const fs::path& out) { return out / oldLockFileName; }},
    };
    for (const Case& c : cases) {
        for (const auto& [lockName, lockOf] : locks) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(lockName);
            TempDir dir;
            put(dir / "src/a.dat", "a");
            const std::string remote = newsItem("https://cdn.kestrelon.test/1.webp");
            put(dir / "src/news.json", newsDocument({remote, remote, remote}));
            const fs::path out = dir / "out";
            std::vector<std::string> arguments;
            for (std::string argument : c.arguments) {
                // The 8 is the length of "{SOURCE}", so whatever follows it, such as /news.json,
                // stays on the path.
                if (argument.starts_with("{SOURCE}"))
                    argument = (dir / "src").string() + argument.substr(8);
                if (argument == "{OUT}")
                    argument = out.string();
                arguments.push_back(argument);
            }
            // The temporaries of the run that holds the lock.
            for (const char* name : {"data/a.dat.kzp", "manifest.json", "data.json"})
                put(platform::temporaryFor(out / name), "being written");
            {
                // Lives in a block of its own, so the lock is released at the closing brace,
                // before the second run.
                platform::ExclusiveLock first;
                fs::create_directories(lockOf(out).parent_path());
                ASSERT_EQ(first.take(lockOf(out)), platform::ExclusiveLock::Outcome::Taken);
                // Taken after the lock, because taking it creates the lock file.
                const auto before = snapshot(out);
                std::string text;
                EXPECT_EQ(run(arguments, &text), 1);
                EXPECT_NE(text.find("error: another publisher is writing to \"" + out.string() +
                                    "\"; wait for it to finish\n"),
                          std::string::npos)
                    << text;
                EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
                EXPECT_EQ(snapshot(out), before);
            }
            // Released: the next run goes ahead, sweeps up and leaves the lock file
            // be; an earlier publisher's, which is served, goes.
            std::string text;
            EXPECT_EQ(run(arguments, &text), 0) << text;
            // The sweep covers the whole output and not just the files the command itself writes:
            // news also clears the game's two temporaries.
            EXPECT_NE(text.find("removed 3 temporary file(s)"), std::string::npos) << text;
            EXPECT_FALSE(hasTemporaries(out));
            EXPECT_TRUE(fs::exists(privateFile(out, lockFileName)));
            EXPECT_FALSE(fs::exists(out / oldLockFileName));
            if (c.game) {
                EXPECT_TRUE(verifies(out));
            }
        }
    }
}

// The real program holds the lock while it works: a second run meanwhile
// leaves the first's temporaries and the served release as they are.
TEST(PublisherLock, ARunningPublisherTurnsASecondOneAway) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    put(options.source / "maps/a.dat", "a");
    ASSERT_TRUE(publish(options).ok);
    const auto served = snapshot(options.out);
    put(options.source / "maps/big.dat", someContent(16u << 20, 3));

    // The kernel queues each file creation from the moment of the watch, so it is set up before
    // the program starts, and a temporary that lives only briefly is still seen. The folder exists
    // already, thanks to the first publish.
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (options.out / "data/maps").c_str(), IN_CREATE), 0);
    pid_t child =
        startPublisher({"game", options.source.string(), options.out.string(), "--level", "19", "--threads", "1"});
    ASSERT_GT(child, 0);
    // Its first temporary: compression is under way.
    std::string temporary;
    // The buffer is read as inotify_event structures and has to be aligned for them.
    alignas(inotify_event) char events[4096];
    while (temporary.empty()) {
        pollfd ready{watch, POLLIN, 0};
        // Waits up to two minutes. On a timeout the name stays empty, which is reported after the
        // child has been ended.
        if (poll(&ready, 1, 120000) != 1)
            break;
        ssize_t got = read(watch, events, sizeof events);
        // One read may return several events of different lengths: each is a header followed by
        // len bytes of name, and the next begins after both.
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0 && isTemporaryOf(event->name, "big.dat.kzp"))
                temporary = event->name;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);

    std::string errors;
    // This second run goes to work inside the test process while the first still compresses in its
    // own, so the lock has to hold between processes.
    EXPECT_FALSE(publish(options, &errors).ok);
    EXPECT_NE(errors.find("another publisher is writing to"), std::string::npos) << errors;
    EXPECT_TRUE(fs::exists(options.out / "data/maps" / temporary));
    auto now = snapshot(options.out);
    for (const auto& [path, content] : served)
        EXPECT_EQ(now[path], content) << path;

    // The child is ended before the remaining expectations, which do not leave the test early, so
    // no publisher outlives it.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(temporary.empty());
    EXPECT_TRUE(WIFSIGNALED(status)) << "the publisher ended by itself before the second run";
}

// Names can hold any character but '/' and NUL; what reaches the operator's
// terminal holds no control character, and the rest of the name is kept.
TEST(PublisherMessages, ControlCharactersInNamesAreShownEscaped) {
    struct Case {
        const char* what;
        std::function<std::vector<std::string>(const fs::path& dir)> arrange;  // the arguments
        int status;
        std::string shown;
        bool outLocked = false;  // another run holds the lock on lockedOut
    };
    // The newline is part of the folder's name, so the message about the lock would break into two
    // lines if the path were printed raw.
    const std::string lockedOut = "o\nut";
    auto game = [](const fs::path& dir) {
        return std::vector<std::string>{"game", (dir / "src").string(), (dir / "out").string()};
    };
    auto sourceFiles = [game](std::vector<std::string> names) {
        return [names, game](const fs::path& dir) {
            for (const std::string& name : names)
                put(dir / "src" / name, "x");
            return game(dir);
        };
    };
    const Case cases[] = {
        {"an escape sequence in a file name", sourceFiles({"red\x1b[31m.dat"}), 1, "\"red\\x1b[31m.dat\""},
        {"a newline in a folder name", sourceFiles({"two\nlines/a.dat"}), 1, "\"two\\x0alines\""},
        {"DEL and a C1 control in names that differ in case",
         sourceFiles({"Del\x7f\xc2\x9b.dat", "dEL\x7f\xc2\x9b.dat"}), 1, "\"Del\\x7f\\u009b.dat\""},
        {"Thai beside an escape", sourceFiles({"ภาษา\x1b.txt"}), 1, "\"ภาษา\\x1b.txt\""},
        {"a source folder that is not there",
         [](const fs::path& dir) {
             return std::vector<std::string>{"game", (dir / "no\x1bsuch").string(), (dir / "out").string()};
         },
         1, "no\\x1bsuch\" is not a folder"},
        {"a listed path whose .kzp is missing",
         [](const fs::path& dir) {
             put(dir / "out/manifest.json", R"({"files": [{"path": "gone\u001b[2J.dat", "hash": 1, "size": 1}]})");
             return std::vector<std::string>{"verify", (dir / "out").string()};
         },
         1, "error: \"gone\\x1b[2J.dat\": "},
        {"an output folder another run is writing to",
         [lockedOut](const fs::path& dir) {
             put(dir / "src/a.dat", "a");
             return std::vector<std::string>{"game", (dir / "src").string(), (dir / lockedOut).string()};
         },
         1, "o\\x0aut\"; wait for it to finish", true},
        {"an unknown member in the news",
         [](const fs::path& dir) {
             const std::string remote =
                 newsItem("https://cdn.kestrelon.test/1.webp", "https://a.test/", ", \"ti\\u001btle\": \"t\"");
             put(dir / "news.json", newsDocument({remote, remote, remote}));
             return std::vector<std::string>{"news", (dir / "news.json").string(), (dir / "out").string()};
         },
         1, "unknown member \"ti\\x1btle\""},
        {"an unknown option",
         [game](const fs::path& dir) {
             std::vector<std::string> arguments = game(dir);
             arguments.push_back("--fast\x1b");
             return arguments;
         },
         2, "--fast\\x1b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> arguments = c.arrange(dir.path());
        platform::ExclusiveLock other;
        if (c.outLocked) {
            // The folder has to be there before the lock can be taken in it, since the publisher
            // has not run yet.
            fs::create_directories(dir / lockedOut / privateFolderName);
            ASSERT_EQ(other.take(privateFile(dir / lockedOut, lockFileName)), platform::ExclusiveLock::Outcome::Taken);
        }
        std::string text;
        EXPECT_EQ(run(arguments, &text), c.status) << text;
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto byte = static_cast<unsigned char>(text[i]);
            // U+0080 to U+009F are C2 followed by 80 to 9F in UTF-8; the mask E0 keeps the upper
            // three bits, which are 100 for exactly those second bytes.
            bool c1 = byte == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
            // The newline is allowed because it ends the messages. That one from a name is not
            // printed raw is seen from the escaped text expected above.
            EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7F || c1) << "byte " << i << " of\n" << text;
        }
    }
}

// Signing -------------------------------------------------------------------

namespace {

// Without a newline find gives npos, and the whole text is the line.
std::string keyLine(const fs::path& file) {
    std::string text = readText(file);
    return text.substr(0, text.find('\n'));
}

base::SecretKey secretOf(const fs::path& keyFile) {
    // A secret key file is one line of 128 hex digits, the key's 64 bytes.
    return base::fromHex<64>(keyLine(keyFile)).value_or(base::SecretKey{});
}

std::optional<content::ReleaseDocument> releaseIn(const fs::path& launcher) {
    std::string text = readText(launcher / content::releaseDocumentName);
    return content::parseReleaseDocument(base::ByteBuffer(text.begin(), text.end()));
}

std::uint64_t releaseVersionIn(const fs::path& launcher) {
    std::optional<content::ReleaseDocument> document = releaseIn(launcher);
    std::optional<content::ReleaseText> release =
        document ? content::readReleaseText(document->release.text) : std::nullopt;
    // 0 stands for no release that can be read, which is free for that use because the command
    // line refuses a version of 0.
    return release ? release->version : 0;
}

// A tree published and signed as an operator does it: the keys, the release
// keys, the game, the launcher manifest as --create-update writes it, and the
// release last. Every command's output is kept.
struct SignedTree {
    // Declared first, because the paths below are built from it in this order; it is also
    // destroyed last and takes the files with it.
    TempDir dir;
    const fs::path keys = dir / "keys";
    const fs::path tree = dir / "kzpnew";
    const fs::path game = tree / "game";
    const fs::path launcher = tree / "launcher";
    std::string output;

    SignedTree() {
        fs::create_directories(keys);
        fs::create_directories(launcher);
        put(dir / "src/a.dat", someContent(3000, 1));
        put(dir / "src/maps/b.dat", someContent(5000, 2));
        // The order is forced: the root key signs the release key into keys.json, the game has to
        // be published before its manifest can be signed, and the release names both manifests by
        // their content. The statuses are not checked here; a test that depends on them asserts on
        // the result and shows the collected output.
        command({"keys", "new", key("root")});
        command({"keys", "new", key("release")});
        command({"keys", "sign-release-key", key("root.key"), key("release.pub"), "--version", "1", "--out",
                 key("keys.json")});
        command({"game", (dir / "src").string(), game.string(), "--level", "1"});
        // No real program is needed: the release goes by the hashes in the launcher manifest.
        const std::string executable = someContent(4000, 3);
        put(launcher / "Launcher_v2.exe", executable);
        put(launcher / "manifest.json",
            launcherManifestText("v2", base::hashBuffer(executable.data(), executable.size()),
                                 base::cryptoHashBuffer(executable.data(), executable.size()),
                                 "https://content.kestrelon.test/kzpnew/launcher/Launcher_v2.exe"));
        command(releaseCommand());
    }

    std::string key(const char* name) const { return (keys / name).string(); }

    std::vector<std::string> releaseCommand() const {
        // Tests replace single arguments by position: [3] is the release key and [5] the release
        // keys, so an option added here has to go behind them.
        return {"release", tree.string(), "--key", key("release.key"), "--keys", key("keys.json")};
    }

    // Runs the publisher; its exit status.
    int command(const std::vector<std::string>& arguments) {
        std::string text;
        int status = run(arguments, &text);
        // Collected over the whole life of the tree, so that a test can search all that was
        // printed for a secret.
        output += text;
        return status;
    }

    // `verify --root-key`: whether it passes; its output in `text`.
    bool verifies(std::string& text, const char* root = "root.pub", const char* rootVersion = "1") {
        // Cleared first, so a string used for several calls holds the last one's text. The root
        // defaults to the one the constructor made.
        text.clear();
        int status = run({"verify", game.string(), "--root-key", key(root), "--root-version", rootVersion}, &text);
        output += text;
        return status == 0;
    }

    // Rewrites the release document, signing its release anew with `signer`.
    void resign(const std::function<void(content::ReleaseText&)>& change, const char* signer = "release.key") {
        std::optional<content::ReleaseDocument> document = releaseIn(launcher);
        ASSERT_TRUE(document);
        std::optional<content::ReleaseText> release = content::readReleaseText(document->release.text);
        ASSERT_TRUE(release);
        // The change works on the parsed release, and the signed text is then written anew, as a
        // signature covers the exact bytes.
        change(*release);
        // The old signatures are dropped, because they belong to the old text. The roots and the
        // release keys in the document stay as they were.
        document->release = content::SignedPart{writeReleaseText(*release), {}};
        content::addSignature(document->release, secretOf(keys / signer));
        put(launcher / content::releaseDocumentName, content::writeReleaseDocument(*document));
    }
};

// Every file below a folder, one text.
std::string everything(const fs::path& folder) {
    // Names and contents in one string, so a single search covers both.
    std::string text;
    for (const auto& [path, content] : snapshot(folder))
        text += path + "\n" + content;
    return text;
}

}  // namespace

// Each key pair is new: a name already held, by a key or anything else, is
// refused and left as it was; so is a name in a folder that is served.
TEST(Signing, KeysNewWritesTheSecretForItsOwnerAloneAndReplacesNothing) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> arrange;
        const char* name;
        std::string says;  // in the error; empty: it is written
    };
    // The rows that refuse put something under only one of the pair's names, or into the tree the
    // name lies in, and expect that the other half is not written either.
    const Case cases[] = {
        {"a free name", [](const fs::path&) {}, "keys/root", ""},
        {"a secret key there", [](const fs::path& dir) { put(dir / "keys/root.key", "old secret"); }, "keys/root",
         "root.key\" exists: a key file is never replaced"},
        {"a public key there", [](const fs::path& dir) { put(dir / "keys/root.pub", "old public"); }, "keys/root",
         "root.pub\" exists"},
        {"a link to nowhere",
         [](const fs::path& dir) { fs::create_symlink(dir / "elsewhere.key", dir / "keys/root.key"); }, "keys/root",
         "root.key\" exists"},
        {"a folder the publisher serves",
         [](const fs::path& dir) { put(privateFile(dir / "kzpnew/game", lockFileName), ""); }, "kzpnew/root",
         "which is served"},
        {"a folder an earlier publisher served",
         [](const fs::path& dir) { put(dir / "kzpnew/launcher" / oldLockFileName, ""); }, "kzpnew/root",
         "which is served"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "keys");
        c.arrange(dir.path());
        const auto before = snapshot(dir.path());
        const fs::path name = dir / c.name;
        std::string text;
        const int status = run({"keys", "new", name.string()}, &text);
        fs::path secret = name;
        // += appends to the last name, while /= would make ".key" a file inside a folder.
        secret += ".key";
        fs::path publicKey = name;
        publicKey += ".pub";
        if (!c.says.empty()) {
            EXPECT_EQ(status, 1) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
            EXPECT_EQ(snapshot(dir.path()), before);
            // A write through the dangling link would have created this file.
            EXPECT_FALSE(fs::exists(dir / "elsewhere.key"));
            continue;
        }
        ASSERT_EQ(status, 0) << text;
        struct stat mode {};
        ASSERT_EQ(stat(secret.c_str(), &mode), 0);
        // Read and write for the owner, nothing for others, from the moment the command returns;
        // the public key may be read by all.
        EXPECT_EQ(mode.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(publicKey.c_str(), &mode), 0);
        EXPECT_EQ(mode.st_mode & 0777, 0644u);
        const std::string secretText = readText(secret);
        const std::string publicText = readText(publicKey);
        // 64 bytes are 128 hex digits and 32 bytes are 64; the newline makes it 129 and 65.
        ASSERT_EQ(secretText.size(), 129u);
        EXPECT_EQ(secretText.back(), '\n');
        ASSERT_EQ(publicText.size(), 65u);
        std::optional<base::SecretKey> key = base::fromHex<64>(keyLine(secret));
        ASSERT_TRUE(key);
        // The pair belongs together: the public key is derived again from the secret one.
        EXPECT_EQ(keyLine(publicKey), base::toHex(base::publicKeyOf(*key)));
        EXPECT_NE(text.find(keyLine(publicKey)), std::string::npos) << text;
        // The public key is printed for the operator to copy; the secret must be in its file
        // alone.
        EXPECT_EQ(text.find(keyLine(secret)), std::string::npos) << "the secret was printed";
        // Never over the pair just made.
        EXPECT_EQ(run({"keys", "new", name.string()}, &text), 1);
        EXPECT_EQ(readText(secret), secretText);
        EXPECT_EQ(readText(publicKey), publicText);
    }
}

// As ssh does: a secret key others may read or write is not used, and the
// message says how to mend it. Each command that reads a secret refuses it.
TEST(Signing, ASecretKeyOthersMayReadOrWriteIsRefused) {
    SignedTree t;
    const std::vector<std::string> commands[] = {
        t.releaseCommand(),
        {"keys", "sign-release-key", t.key("root.key"), t.key("release.pub"), "--version", "2", "--out",
         t.key("keys-2.json")},
    };
    // Goes in step with the commands above: commands[i] is the one that reads secrets[i].
    const fs::path secrets[] = {t.keys / "release.key", t.keys / "root.key"};
    // A row without text is a mode that is accepted; otherwise it is the mode as the message shows
    // it. 0602 has no read permission for others, so write permission alone is reason enough to
    // refuse.
    const std::pair<fs::perms, const char*> modes[] = {
        {fs::perms(0600), nullptr}, {fs::perms(0400), nullptr}, {fs::perms(0640), "0640"},
        {fs::perms(0644), "0644"},  {fs::perms(0666), "0666"},  {fs::perms(0602), "0602"},
    };
    for (std::size_t i = 0; i < std::size(commands); ++i) {
        for (const auto& [mode, shownMode] : modes) {
            SCOPED_TRACE(commands[i][0] + " " + commands[i][1] + " " + std::to_string(static_cast<int>(mode)));
            fs::permissions(secrets[i], mode);
            const auto before = snapshot(t.dir.path());
            std::string text;
            const int status = run(commands[i], &text);
            // Put back before the checks, so the next mode starts from the usual one whatever this
            // round showed.
            fs::permissions(secrets[i], fs::perms(0600));
            if (!shownMode) {
                EXPECT_EQ(status, 0) << text;
                continue;
            }
            EXPECT_EQ(status, 1) << text;
            EXPECT_NE(
                text.find(std::string("may be read or written by others (mode ") + shownMode +
                          "): a secret key is for its owner alone; `chmod 600 " + secrets[i].string() + "` mends it"),
                std::string::npos)
                << text;
            EXPECT_EQ(snapshot(t.dir.path()), before);
        }
    }
}

TEST(Signing, ASignedTreeVerifiesAsALauncherBuiltWithItsRootWould) {
    SignedTree t;
    std::string text;
    // The base case for the table that follows: verified with the root's public key and its
    // number, as a launcher has them built in.
    ASSERT_TRUE(t.verifies(text)) << t.output;
    EXPECT_NE(text.find("verified 2 files: every one is as listed\nverified the release: release 1 names the "
                        "manifests as they are, until "),
              std::string::npos)
        << text;
    // Another root is not this launcher's; without a root, what the signature
    // does not cover is still checked, and so is a file's blake2b.
    ASSERT_EQ(t.command({"keys", "new", t.key("stranger")}), 0);
    // Only the root differs; the files are whole, which the call without a root shows.
    EXPECT_FALSE(t.verifies(text, "stranger.pub"));
    EXPECT_NE(text.find("the release keys are not signed by root 1"), std::string::npos) << text;
    EXPECT_TRUE(verifies(t.game));

    // Publishing the same game again leaves the signed manifest as it is.
    std::string published;
    // The manifest comes out byte for byte the same, so the signature still covers it and the note
    // about an unsigned tree is not printed.
    ASSERT_EQ(run({"game", (t.dir / "src").string(), t.game.string(), "--level", "1"}, &published), 0);
    EXPECT_EQ(published.find("note: unsigned"), std::string::npos) << published;
    EXPECT_TRUE(t.verifies(text)) << text;

    // No secret anywhere it could be served or read over a shoulder.
    for (const char* name : {"root.key", "release.key", "stranger.key"}) {
        // Searched for in three forms: the whole key in hex, its first 32 bytes in hex, since the
        // second half is the public key and may appear, and the raw bytes.
        const base::SecretKey secret = secretOf(t.keys / name);
        const std::string raw(reinterpret_cast<const char*>(secret.data()), secret.size());
        for (const std::string& where : {everything(t.tree), t.output + published}) {
            EXPECT_EQ(where.find(base::toHex(secret)), std::string::npos) << name;
            EXPECT_EQ(where.find(base::toHex(std::span(secret).first(32))), std::string::npos) << name;
            EXPECT_EQ(where.find(raw), std::string::npos) << name;
        }
    }
}

// Each row damages a signed tree as a server could, or signs what a launcher
// refuses; verify names it.
TEST(Signing, VerifyNamesEveryDamageALauncherWouldRefuse) {
    struct Case {
        const char* what;
        std::function<void(SignedTree&)> damage;
        std::string says;  // in the errors; empty: it verifies
    };
    const Case cases[] = {
        {"nothing", [](SignedTree&) {}, ""},
        {"a file listed with the XXH3 of its content and another blake2b, signed",
         [](SignedTree& t) {
             const std::string content = readText(t.dir / "src/a.dat");
             std::string manifest = readText(t.game / "manifest.json");
             const std::size_t at = manifest.find(base::toHex(base::cryptoHashBuffer(content.data(), content.size())));
             ASSERT_NE(at, std::string::npos);
             // The XXH3 and the size stay right, so the wrong BLAKE2b alone has to give the file
             // away.
             put(t.game / "manifest.json", manifest.replace(at, 64, base::toHex(base::cryptoHashBuffer("other", 5))));
             // A release checks the game folder first and would refuse this manifest; --no-verify
             // gets it signed, so that verify meets a valid signature over a wrong list.
             std::vector<std::string> unchecked = t.releaseCommand();
             unchecked.push_back("--no-verify");
             ASSERT_EQ(t.command(unchecked), 0);
         },
         "error: \"a.dat\": the content's blake2b is "},
        {"the game manifest changed after the release",
         [](SignedTree& t) { put(t.game / "manifest.json", readText(t.game / "manifest.json") + "\n"); },
         "manifest.json\" is "},
        {"the news published after the release", [](SignedTree& t) { put(t.launcher / "data.json", "{}"); },
         "data.json\" is not named by the release"},
        {"an expired release",
         [](SignedTree& t) { t.resign([](content::ReleaseText& release) { release.expires = 1000; }); },
         "a launcher refuses it: release 1 expired at 1000; run `publisher release` again"},
        {"a release signed by a key the release keys do not list",
         [](SignedTree& t) {
             ASSERT_EQ(t.command({"keys", "new", t.key("other")}), 0);
             // Changes nothing in the text: the release is the same, only the key that signed it
             // is not one listed.
             t.resign([](content::ReleaseText&) {}, "other.key");
         },
         "the release is not signed by a release key"},
        {"a truncated signature",
         [](SignedTree& t) {
             std::string document = readText(t.launcher / content::releaseDocumentName);
             const std::size_t at = document.rfind("\"sig\": \"");
             ASSERT_NE(at, std::string::npos);
             // The searched text is 8 characters long, so this removes the first two hex digits of
             // the last signature, one byte of it.
             put(t.launcher / content::releaseDocumentName, document.erase(at + 8, 2));
         },
         "the release document is not one"},
        {"no release at all", [](SignedTree& t) { fs::remove(t.launcher / content::releaseDocumentName); },
         "release.json\" is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree for each row, as the damage is not undone.
        SignedTree t;
        c.damage(t);
        std::string text;
        EXPECT_EQ(t.verifies(text), c.says.empty()) << text;
        // For the undamaged row the text is empty and is found anywhere, so the line above decides
        // it.
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

// The release counts up by itself; a version given must not be below the
// last, and the last again only naming the same files. None goes past the
// highest a launcher takes, nor wraps around.
TEST(Signing, ReleaseVersionsOnlyRise) {
    SignedTree t;
    ASSERT_EQ(releaseVersionIn(t.launcher), 1u) << t.output;
    struct Step {
        std::vector<std::string> more;
        int status;
        std::uint64_t version;  // after it
    };
    // The steps build on one another: 1 counts up to 2, 5 is given and given again for the same
    // files, 3 is below it and refused, and counting goes on to 6. 9007199254740993 is one above
    // the highest and a mistake on the command line (2). At the highest itself there is nothing
    // left to count to (1), but giving it again for the same files still works.
    const Step steps[] = {
        {{}, 0, 2},
        {{"--version", "5"}, 0, 5},
        {{"--version", "5"}, 0, 5},
        {{"--version", "3"}, 1, 5},
        {{}, 0, 6},
        {{"--version", "9007199254740993"}, 2, 6},
        {{"--version", "18446744073709551615"}, 2, 6},
        {{"--version", "9007199254740992"}, 0, content::maxSignedVersion},
        {{}, 1, content::maxSignedVersion},
        {{"--version", "9007199254740992"}, 0, content::maxSignedVersion},
    };
    for (const Step& step : steps) {
        std::vector<std::string> arguments = t.releaseCommand();
        arguments.insert(arguments.end(), step.more.begin(), step.more.end());
        std::string text;
        EXPECT_EQ(run(arguments, &text), step.status) << text;
        EXPECT_EQ(releaseVersionIn(t.launcher), step.version) << text;
        std::string verified;
        // Also after the refused steps: a refusal leaves the earlier, valid release in place.
        EXPECT_TRUE(t.verifies(verified)) << verified;
    }
}

// The launcher's reader takes no version above the highest, whatever signs
// it; a tree an earlier publisher counted past it is signed on only with a
// --version given.
TEST(Signing, NoVersionAboveTheHighestALauncherTakes) {
    // The highest allowed, the first one above it, and the largest number 64 bits hold, where
    // counting up would wrap round to 0.
    for (std::uint64_t version : {content::maxSignedVersion, content::maxSignedVersion + 1, ~std::uint64_t{0}}) {
        SCOPED_TRACE(version);
        const bool taken = version <= content::maxSignedVersion;
        // Written and read back with nothing else wrong, so a refusal can only come from the
        // number.
        EXPECT_EQ(
            content::readRootText(content::writeRootText(content::RootText{version, {base::PublicKey{}}})).has_value(),
            taken);
        // The release keys carry two numbers, that of the root they name and their own; the limit
        // is tried on each of them in turn.
        EXPECT_EQ(content::readKeysText(content::writeKeysText(content::KeysText{1, version, 1, {base::PublicKey{}}}))
                      .has_value(),
                  taken);
        EXPECT_EQ(content::readKeysText(content::writeKeysText(content::KeysText{version, 1, 1, {base::PublicKey{}}}))
                      .has_value(),
                  taken);
        content::ReleaseText release{version, 1, {content::SignedFile{}, content::SignedFile{}, std::nullopt}, {}};
        EXPECT_EQ(content::readReleaseText(content::writeReleaseText(release)).has_value(), taken);
    }
    SignedTree t;
    // Signed properly, so the tree looks like one whose counter ran too far, not like a damaged
    // one.
    t.resign([](content::ReleaseText& release) { release.version = ~std::uint64_t{0}; });
    std::string text;
    EXPECT_EQ(run(t.releaseCommand(), &text), 1);
    EXPECT_NE(text.find("release.json\" is release 18446744073709551615, above 9007199254740992, the highest version "
                        "a launcher takes: give --version"),
              std::string::npos)
        << text;
    std::vector<std::string> arguments = t.releaseCommand();
    arguments.insert(arguments.end(), {"--version", "10"});
    // 10 is below the number in the document and is accepted all the same, since no launcher could
    // have taken that number.
    EXPECT_EQ(run(arguments, &text), 0) << text;
    EXPECT_EQ(releaseVersionIn(t.launcher), 10u);
}

// What a launcher would refuse, or what would put a secret where it is
// served, is not signed: release.json stays as it was.
TEST(Signing, ReleaseRefusesWhatALauncherWouldNotTake) {
    struct Case {
        const char* what;
        std::function<std::vector<std::string>(SignedTree&)> arrange;  // the command to run
        std::string says;
        bool launcherLocked = false;  // by another run
    };
    const auto plain = [](SignedTree& t) { return t.releaseCommand(); };
    const Case cases[] = {
        {"a release key the release keys do not list",
         [](SignedTree& t) {
             // The pair is sound but was not signed into keys.json, so no launcher would accept
             // what it signs.
             t.command({"keys", "new", t.key("other")});
             std::vector<std::string> arguments = t.releaseCommand();
             arguments[3] = t.key("other.key");
             return arguments;
         },
         "\" lists: sign it in with `publisher keys sign-release-key`"},
        {"release keys that expired",
         [plain](SignedTree& t) {
             // Root 1, version 2, expiring 1000 seconds after the epoch, which the message shows
             // as 00:16. The release key listed is the right one.
             content::SignedPart part{content::writeKeysText(content::KeysText{
                                          1, 2, 1000, {base::publicKeyOf(secretOf(t.keys / "release.key"))}}),
                                      {}};
             // Signed by the real root, so the expiry is the only thing wrong with it.
             content::addSignature(part, secretOf(t.keys / "root.key"));
             put(t.keys / "keys.json", content::writeSignedPart(part));
             return plain(t);
         },
         "keys.json\" expired at 1970-01-01 00:16 UTC"},
        {"a release key inside the tree",
         [](SignedTree& t) {
             fs::copy_file(t.keys / "release.key", t.tree / "release.key");
             std::vector<std::string> arguments = t.releaseCommand();
             arguments[3] = (t.tree / "release.key").string();
             return arguments;
         },
         "release.key\" lies in"},
        {"a game manifest of an earlier publisher, without blake2b",
         [plain](SignedTree& t) {
             // Entries with the older hash alone. The signature protects what the manifest says,
             // and without a BLAKE2b it would say too little about the files.
             put(t.game / "manifest.json",
                 R"({"files": [{"path": "a.dat", "hash": 1, "size": 1}, {"path": "b.dat", "hash": 2, "size": 1}]})");
             return plain(t);
         },
         "2 of the 2 entries of "},
        {"a launcher manifest without blake2b",
         [plain](SignedTree& t) {
             put(t.launcher / "manifest.json", R"({"version": "v2", "hash": 1, "downloadUrl": "x"})");
             return plain(t);
         },
         "manifest.json\" has no \"blake2b\" of the launcher"},
        {"a damaged release key",
         [plain](SignedTree& t) {
             std::string key = readText(t.keys / "release.key");
             // Character 100 belongs to byte 50, in the second 32 bytes. A changed digit there no
             // longer fits the secret half, which is how the damage can be noticed.
             key[100] = key[100] == '0' ? '1' : '0';  // in its public half
             fs::permissions(t.keys / "release.key", fs::perms::owner_write, fs::perm_options::add);
             put(t.keys / "release.key", key);
             return plain(t);
         },
         "release.key\" is damaged"},
        {"release keys given as a root",
         [](SignedTree& t) {
             std::vector<std::string> arguments = t.releaseCommand();
             arguments.insert(arguments.end(), {"--root", t.key("keys.json")});
             return arguments;
         },
         "keys.json\" is no root"},
        {"a launcher folder another publisher is writing to", plain, "another publisher is writing to", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignedTree t;
        // Read before the row is arranged, since no arrangement here signs a release of its own.
        const std::string before = readText(t.launcher / content::releaseDocumentName);
        std::vector<std::string> arguments = c.arrange(t);
        platform::ExclusiveLock held;
        if (c.launcherLocked) {
            // The lock of the launcher folder and not the game's: release.json is written there.
            ASSERT_EQ(held.take(privateFile(t.launcher, lockFileName)), platform::ExclusiveLock::Outcome::Taken);
        }
        std::string text;
        EXPECT_EQ(run(arguments, &text), 1) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        // Each refusal is a single line, also where the fault lies in several entries.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_EQ(readText(t.launcher / content::releaseDocumentName), before);
    }
}

namespace {

// Root 2 for a signed tree: root2.key, its rotation root-2.json, and release
// keys it signs, version 2, in `keys`.
void rotateToRoot2(SignedTree& t, const char* keys = "keys-2.json") {
    // A void function, because ASSERT can only be used where it may return nothing. A failure here
    // ends the helper but not the calling test.
    ASSERT_EQ(t.command({"keys", "new", t.key("root2")}), 0);
    ASSERT_EQ(t.command({"keys", "rotate-root", t.key("root.key"), t.key("root2.key"), "--version", "2", "--out",
                         t.key("root-2.json")}),
              0)
        << t.output;
    // Names root 2 and brings its rotation along, which is what tells that root2.key is a key of
    // that root.
    ASSERT_EQ(t.command({"keys", "sign-release-key", t.key("root2.key"), t.key("release.pub"), "--version", "2",
                         "--root-version", "2", "--root", t.key("root-2.json"), "--out", t.key(keys)}),
              0)
        << t.output;
}

// The release command with other release keys and more arguments.
std::vector<std::string> releaseWith(const SignedTree& t, const char* keys, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = t.releaseCommand();
    // Position 5 is the file after --keys in releaseCommand.
    arguments[5] = t.key(keys);
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

}  // namespace

// What a launcher would refuse, or fail to install, is not signed: the game
// folder is checked first, the release keys must be reached from the root
// launchers hold, and neither keys nor roots may go back on what the tree
// signed before. release.json stays as it was.
TEST(Signing, ReleaseSignsNothingALauncherWouldRefuseOrFail) {
    struct Case {
        const char* what;
        std::function<std::vector<std::string>(SignedTree&)> arrange;  // the command to run
        int status;
        std::string says;
    };
    const auto damageKzp = [](SignedTree& t) {
        std::string kzp = readText(t.game / "data/a.dat.kzp");
        // The length stays the same, so the game folder has to be decoded to find the damage.
        kzp[kzp.size() / 2] ^= 0x55;
        put(t.game / "data/a.dat.kzp", kzp);
    };
    const Case cases[] = {
        {"a .kzp damaged after the publish",
         [damageKzp](SignedTree& t) {
             damageKzp(t);
             return t.releaseCommand();
         },
         1, "game\" has the problems above: nothing was signed (`publisher release --no-verify` signs it anyway)"},
        {"the same, signed unchecked",
         [damageKzp](SignedTree& t) {
             damageKzp(t);
             return releaseWith(t, "keys.json", {"--no-verify"});
         },
         0, "warning: --no-verify: the game folder was not checked"},
        {"a rotation past a root not given",
         [](SignedTree& t) {
             // Builds a chain of three roots and then gives only the last rotation: root 3 is
             // signed by root 2, which a launcher holding root 1 has not heard of.
             rotateToRoot2(t);
             EXPECT_EQ(t.command({"keys", "new", t.key("root3")}), 0);
             EXPECT_EQ(t.command({"keys", "rotate-root", t.key("root2.key"), t.key("root3.key"), "--version", "3",
                                  "--out", t.key("root-3.json")}),
                       0);
             EXPECT_EQ(
                 t.command({"keys", "sign-release-key", t.key("root3.key"), t.key("release.pub"), "--version", "3",
                            "--root-version", "3", "--root", t.key("root-3.json"), "--out", t.key("keys-3.json")}),
                 0);
             return releaseWith(t, "keys-3.json", {"--root", t.key("root-3.json")});
         },
         1,
         "root-3.json\" is root 3: launchers built with root 1 reach it only through root 2; give every rotation "
         "from root 2 on"},
        {"release keys below those of the release there",
         [](SignedTree& t) {
             EXPECT_EQ(t.command({"keys", "sign-release-key", t.key("root.key"), t.key("release.pub"), "--version", "2",
                                  "--out", t.key("keys-v2.json")}),
                       0);
             // Raises the release keys to version 2 with a first release; the command returned
             // afterwards goes back to keys.json, version 1.
             EXPECT_EQ(t.command(releaseWith(t, "keys-v2.json")), 0) << t.output;
             return t.releaseCommand();
         },
         1, "keys.json\" is release keys 1, below release keys 2 of the release in "},
        {"release keys naming root 1, signed by root 2's key, after the tree carried root 2",
         [](SignedTree& t) {
             rotateToRoot2(t);
             EXPECT_EQ(t.command(releaseWith(t, "keys-2.json", {"--root", t.key("root-2.json")})), 0) << t.output;
             // Leaves out --root-version, so the keys name root 1 while the key of root 2 signs
             // them. The release before it put the rotation into the tree, which is how the
             // mismatch is recognised.
             EXPECT_EQ(t.command({"keys", "sign-release-key", t.key("root2.key"), t.key("release.pub"), "--version",
                                  "3", "--out", t.key("keys-wrong.json")}),
                       0);
             return releaseWith(t, "keys-wrong.json");
         },
         1, "keys-wrong.json\" names root 1 but is signed by a key of root 2 (a rotation the release in "},
        // No rotation tells whose key signed them: only the root's own
        // public key does, as in the launcher.
        {"release keys naming root 1, signed by a stranger's key, checked against root 1's key",
         [](SignedTree& t) {
             EXPECT_EQ(t.command({"keys", "new", t.key("stranger")}), 0);
             EXPECT_EQ(t.command({"keys", "sign-release-key", t.key("stranger.key"), t.key("release.pub"), "--version",
                                  "2", "--out", t.key("keys-stranger.json")}),
                       0);
             // The root's public key is given, so the release can be checked as a launcher of that
             // root would, before it is written.
             return releaseWith(t, "keys-stranger.json", {"--root-key", t.key("root.pub")});
         },
         1, "root.pub\") would refuse this release: "},
        {"the tree as it is, checked against root 1's key",
         [](SignedTree& t) {
             return releaseWith(t, "keys.json", {"--root-key", t.key("root.pub")});
         },
         0, "wrote "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignedTree t;
        std::vector<std::string> arguments = c.arrange(t);
        // Read after the row is arranged, because some rows sign a release of their own first; the
        // comparison is with what was there just before the command under test.
        const std::string before = readText(t.launcher / content::releaseDocumentName);
        std::string text;
        EXPECT_EQ(run(arguments, &text), c.status) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        if (c.status != 0) {
            EXPECT_EQ(readText(t.launcher / content::releaseDocumentName), before);
        }
    }
}

// Release keys are signed only by a key of the root they name, as far as
// the rotations given tell which root a key is of.
TEST(Signing, ReleaseKeysAreSignedOnlyByTheRootTheyName) {
    SignedTree t;
    rotateToRoot2(t);
    struct Case {
        const char* signer;
        std::vector<std::string> more;
        std::string says;  // empty: written
    };
    // The signer and the root named are paired in turn: a key of root 2 for root 1 (the default),
    // root 2 without its rotation, a key of root 1 for root 2, and the two right pairings. A
    // rotation may be given though the keys name the older root.
    const Case cases[] = {
        {"root2.key", {"--root", t.key("root-2.json")}, "root2.key\" is a key of root 2 (\""},
        {"root2.key", {"--root-version", "2"}, "root 2's keys are those its rotation lists: give it with --root"},
        {"root.key", {"--root-version", "2", "--root", t.key("root-2.json")}, "root.key\" is not a key of root 2"},
        {"root2.key", {"--root-version", "2", "--root", t.key("root-2.json")}, ""},
        {"root.key", {"--root", t.key("root-2.json")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.signer) + " " + c.more[0] + " " + c.more[1]);
        // Removed each time, so the file's existence at the end speaks for this row alone.
        fs::remove(t.keys / "out.json");
        std::vector<std::string> arguments = {
            "keys",  "sign-release-key", t.key(c.signer), t.key("release.pub"), "--version", "3",
            "--out", t.key("out.json")};
        arguments.insert(arguments.end(), c.more.begin(), c.more.end());
        std::string text;
        EXPECT_EQ(run(arguments, &text), c.says.empty() ? 0 : 1) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(fs::exists(t.keys / "out.json"), c.says.empty());
    }
}

// A version players may have seen is signed again only naming the same
// files, which they take as the same release; the record of what was signed
// lies where it is not served, and outlives the release document it bounds.
TEST(Signing, AVersionIsSignedAgainOnlyNamingTheSameFiles) {
    SignedTree t;
    const fs::path record = privateFile(t.launcher, signedFileName);
    ASSERT_TRUE(fs::exists(record)) << t.output;
    // Release 1 as first signed, to be put back later as an operator restoring an old copy would.
    const std::string backup = readText(t.launcher / content::releaseDocumentName);
    struct Step {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> more;
        int status;
        std::uint64_t version;  // after it
        std::string says;
    };
    // One tree goes through the steps in order. Restoring release 1 after release 2 leads to 3 and
    // not to a second 2, because the record remembers 2. Adding data.json makes 3 name other
    // files, so signing 3 again is refused, and still is when release.json is gone. From the
    // record alone counting goes on to 4. A damaged record stops the command rather than starting
    // afresh.
    const Step steps[] = {
        {"the next release", [] {}, {}, 0, 2, "release 2, expires"},
        {"the first restored from a backup: counts on from the highest signed",
         [&] { put(t.launcher / content::releaseDocumentName, backup); },
         {},
         0,
         3,
         "release 3, expires"},
        {"the same version naming the same files",
         [] {},
         {"--version", "3"},
         0,
         3,
         "release 3, signed again naming the same files, expires"},
        {"the same version naming other files",
         [&] { put(t.launcher / "data.json", "{}"); },
         {"--version", "3"},
         1,
         3,
         "release 3 was signed here naming other files: a launcher that saw it refuses this one; give --version "
         "above 3"},
        {"the same, the release document gone",
         [&] { fs::remove(t.launcher / content::releaseDocumentName); },
         {"--version", "3"},
         1,
         0,
         "release 3 was signed here naming other files"},
        {"a version below the highest signed", [] {}, {"--version", "2"}, 1, 0, "--version 2 is below release 3"},
        {"counted on from the record alone", [] {}, {}, 0, 4, "release 4 with the news, expires"},
        {"a damaged record",
         [&] { put(record, "{\"signed\": [{\"version\": 1}]}"); },
         {},
         1,
         4,
         "signed.json\" is damaged"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.arrange();
        std::vector<std::string> arguments = t.releaseCommand();
        arguments.insert(arguments.end(), step.more.begin(), step.more.end());
        std::string text;
        EXPECT_EQ(run(arguments, &text), step.status) << text;
        EXPECT_NE(text.find(step.says), std::string::npos) << text;
        // A removed document counts as version 0, which is what the steps after its removal expect
        // until a new one is signed.
        EXPECT_EQ(fs::exists(t.launcher / content::releaseDocumentName) ? releaseVersionIn(t.launcher) : 0,
                  step.version);
    }
}

// A new root, signed by the old and the new, carries launchers built with
// the old one over to release keys the new one signs.
TEST(Signing, ARotatedRootCarriesLaunchersOfTheOldRoot) {
    SignedTree t;
    std::string text;
    // Writes over keys.json, so the usual release command now uses keys signed by root 2.
    rotateToRoot2(t, "keys.json");
    std::vector<std::string> arguments = t.releaseCommand();
    // The rotations in order, and release keys of the newest root.
    const std::string before = readText(t.launcher / content::releaseDocumentName);
    const fs::path oldKeys = t.keys / "keys-1.json";
    put(oldKeys, readText(t.keys / "keys.json"));
    // Release keys of the same version 2 but signed by root 1, for the row where the newest root
    // given is not the one that signed them.
    ASSERT_EQ(t.command({"keys", "sign-release-key", t.key("root.key"), t.key("release.pub"), "--version", "2", "--out",
                         oldKeys.string()}),
              0);
    struct Refused {
        std::vector<std::string> more;
        std::string says;
        std::string keys;
    };
    // The first row gives the same rotation twice, which breaks the rising order; the second gives
    // keys that belong to the root before the rotation.
    const Refused refused[] = {
        {{"--root", t.key("root-2.json"), "--root", t.key("root-2.json")},
         "is root 2, given after root 2",
         t.key("keys.json")},
        {{"--root", t.key("root-2.json")}, "keys-1.json\" is not signed by root 2", oldKeys.string()},
    };
    for (const Refused& r : refused) {
        std::vector<std::string> more = arguments;
        more[5] = r.keys;
        more.insert(more.end(), r.more.begin(), r.more.end());
        EXPECT_EQ(run(more, &text), 1) << text;
        EXPECT_NE(text.find(r.says), std::string::npos) << text;
        EXPECT_EQ(readText(t.launcher / content::releaseDocumentName), before);
    }
    // Without the rotation launchers of root 1 cannot reach the keys: it is
    // not signed for them. For launchers built with root 2 it is, and those
    // of root 1 refuse it.
    EXPECT_EQ(run(arguments, &text), 1);
    EXPECT_NE(text.find("keys.json\" is signed by root 2, which launchers built with root 1 cannot reach: give the "
                        "rotation to root 2 (`publisher keys rotate-root`) with --root"),
              std::string::npos)
        << text;
    EXPECT_EQ(readText(t.launcher / content::releaseDocumentName), before);
    std::vector<std::string> forRoot2 = arguments;
    // Says that the launchers to be served are built with root 2, so no rotation is needed to
    // reach the keys.
    forRoot2.insert(forRoot2.end(), {"--root-version", "2"});
    ASSERT_EQ(t.command(forRoot2), 0) << t.output;
    EXPECT_TRUE(t.verifies(text, "root2.pub", "2")) << text;
    EXPECT_FALSE(t.verifies(text));
    // Nothing in this tree leads from root 1 to root 2, so launchers of the old root are left out
    // until the next release carries the rotation.
    EXPECT_NE(text.find("reaches root 1; is --root-version the launcher's?"), std::string::npos) << text;
    arguments.insert(arguments.end(), {"--root", t.key("root-2.json")});
    ASSERT_EQ(t.command(arguments), 0) << t.output;
    EXPECT_TRUE(t.verifies(text)) << text;
    // With the rotation in the tree both kinds of launcher get to the keys: the old ones through
    // it, the new ones directly.
    EXPECT_TRUE(t.verifies(text, "root2.pub", "2")) << text;
    // One signature alone does not make a root.
    std::optional<content::ReleaseDocument> document = releaseIn(t.launcher);
    // Two signatures on the rotation, one by the outgoing root and one by the new root itself;
    // both are required.
    ASSERT_TRUE(document && document->roots.size() == 1 && document->roots[0].signatures.size() == 2);
    document->roots[0].signatures.pop_back();
    put(t.launcher / content::releaseDocumentName, content::writeReleaseDocument(*document));
    EXPECT_FALSE(t.verifies(text));
    EXPECT_NE(text.find("root 2 is not signed by root 1 and by itself"), std::string::npos) << text;
}

// `publisher status`: each expiry near or past raises the exit status that a
// cron job or CI step watches, and says what renews it.
TEST(Status, SaysWhatExpiresWhenAndExitsForMonitoring) {
    // Taken once, so the rows measure from the same moment.
    const std::int64_t now = secondsNow();
    constexpr std::int64_t day = 24 * 60 * 60;
    struct Case {
        const char* name;
        std::int64_t releaseExpires;  // from now
        int keysDays;                 // --days of the release keys
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"both far off", 30 * day, 365, statusCurrent, "release 2 expires at"},
        {"release within a week", 3 * day, 365, statusAttention, "warning: release 2 expires in 3 days"},
        {"release expired", -day, 365, statusExpired, "error: release 2 has expired"},
        {"keys within a week", 30 * day, 2, statusAttention, "warning: release keys 1 expires in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedTree t;
        // Replaces keys.json with keys of the same version 1 and the wanted lifetime; the next
        // release is number 2, the one the messages name.
        ASSERT_EQ(t.command({"keys", "sign-release-key", t.key("root.key"), t.key("release.pub"), "--version", "1",
                             "--days", std::to_string(c.keysDays), "--out", t.key("keys.json")}),
                  0);
        ASSERT_EQ(t.command(t.releaseCommand()), 0) << t.output;
        // The release is given its expiry afterwards, so a row can choose one in the past. The
        // extra minute covers the time the test itself takes: with exactly three days, a second
        // later only two whole days would be left.
        t.resign([&](content::ReleaseText& release) { release.expires = now + c.releaseExpires + 60; });
        std::string text;
        EXPECT_EQ(run({"status", t.tree.string()}, &text), c.status) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_NE(text.find("root 1"), std::string::npos) << text;
    }
}

TEST(Status, NamesAManifestTheReleaseDoesNotAndTreesItCannotRead) {
    SignedTree t;
    std::string text;
    // The launcher folder by itself is accepted as well as the tree above it.
    EXPECT_EQ(run({"status", t.launcher.string()}, &text), statusCurrent) << text;
    put(t.dir / "src/a.dat", someContent(3100, 9));
    // The game is published again but not signed, so its manifest is newer than the release: worth
    // attention, though nothing has expired.
    ASSERT_EQ(t.command({"game", (t.dir / "src").string(), t.game.string(), "--level", "1"}), 0);
    EXPECT_EQ(run({"status", t.tree.string()}, &text), statusAttention);
    EXPECT_NE(text.find("manifest.json\" is not the one release 1 names"), std::string::npos) << text;

    // Valid JSON but no release document. That is worse than having none: the tree without one,
    // further down, counts as merely unsigned and current.
    put(t.launcher / content::releaseDocumentName, "{}");
    EXPECT_EQ(run({"status", t.tree.string()}, &text), statusUnreadable);
    EXPECT_EQ(run({"status", (t.dir / "nowhere").string()}, &text), statusUnreadable);
    fs::remove(t.launcher / content::releaseDocumentName);
    EXPECT_EQ(run({"status", t.tree.string()}, &text), statusCurrent);
    EXPECT_NE(text.find("not signed"), std::string::npos) << text;
}

// The notes are signed with the release; a renewal of the same version keeps
// them, a new version says its own.
TEST(Status, ReleaseNotesAreSignedAndShown) {
    SignedTree t;
    auto notesThere = [&] {
        std::optional<content::ReleaseDocument> document = releaseIn(t.launcher);
        std::optional<content::ReleaseText> release =
            document ? content::readReleaseText(document->release.text) : std::nullopt;
        // Tells a release without notes (nothing) from one that cannot be read, which must not
        // pass as having none.
        return release ? release->notes : std::optional<std::string>("(unreadable)");
    };
    EXPECT_EQ(notesThere(), std::nullopt);
    std::vector<std::string> withNotes = t.releaseCommand();
    // The Thai word is given by its UTF-8 bytes, so the comparison below does not depend on how
    // the source file is encoded.
    withNotes.insert(withNotes.end(), {"--notes", "Build 1432: the harbor \xe0\xb9\x84\xe0\xb8\x97\xe0\xb8\xa2"});
    ASSERT_EQ(t.command(withNotes), 0) << t.output;
    EXPECT_EQ(notesThere(), "Build 1432: the harbor \xe0\xb9\x84\xe0\xb8\x97\xe0\xb8\xa2");
    std::string text;
    EXPECT_EQ(run({"status", t.tree.string()}, &text), statusCurrent);
    EXPECT_NE(text.find("notes: \"Build 1432: the harbor"), std::string::npos) << text;

    std::vector<std::string> renewal = t.releaseCommand();
    // The constructor signed release 1 and the command above release 2, so this renews 2 and gives
    // no notes.
    renewal.insert(renewal.end(), {"--version", "2"});
    ASSERT_EQ(t.command(renewal), 0) << t.output;
    EXPECT_EQ(notesThere(), "Build 1432: the harbor \xe0\xb9\x84\xe0\xb8\x97\xe0\xb8\xa2");
    // Counts up to release 3, whose notes would be its own; none were given, and those of 2 are
    // not carried over.
    ASSERT_EQ(t.command(t.releaseCommand()), 0) << t.output;
    EXPECT_EQ(notesThere(), std::nullopt);
    EXPECT_EQ(run({"release", t.tree.string(), "--key", t.key("release.key"), "--keys", t.key("keys.json"), "--notes",
                   std::string(maxReleaseNotesBytes + 1, 'x')}),
              2);
}

// A dry run writes nothing at all, and what it says a run would upload is
// what the run then writes, byte for byte: into a folder not yet made, and
// over a release with a new, a changed, a removed and a patched large file.
TEST(DryRun, WritesNothingAndCountsWhatTheRunWrites) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    put(dir / "src/a.dat", someContent(3000, 1));
    put(dir / "src/gone.dat", someContent(2000, 2));
    // Above the threshold, so the dry run also has to work out chunks and lists without writing
    // them.
    put(dir / "src/big.pak", someContent(static_cast<std::size_t>(content::chunkedFrom) + 300000, 3));
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"a first publish", [] {}},
        {"a release over it",
         [&] {
             put(dir / "src/a.dat", someContent(3000, 4));
             put(dir / "src/new.dat", someContent(1000, 5));
             fs::remove(dir / "src/gone.dat");
             std::string big = readText(dir / "src/big.pak");
             // Four bytes for four, so the file's length stays and most chunks are those of the
             // release before.
             big.replace(500000, 4, "edit");
             put(dir / "src/big.pak", big);
         }},
        {"nothing changed", [] {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // On the first step the folder does not exist and has to be missing after the dry run too.
        const bool existed = fs::exists(options.out);
        const auto before = existed ? snapshot(options.out) : std::map<std::string, std::string>{};
        // snapshot does not list empty folders, so the private folder is checked for separately.
        const bool hadPrivate = fs::exists(options.out / privateFolderName);
        GameOptions dry = options;
        dry.dryRun = true;
        std::string errors;
        std::string output;
        const GameReport said = publish(dry, &errors, &output);
        ASSERT_TRUE(said.ok) << errors;
        EXPECT_EQ(fs::exists(options.out), existed);
        if (existed) {
            EXPECT_EQ(snapshot(options.out), before);
        }
        EXPECT_EQ(fs::exists(options.out / privateFolderName), hadPrivate);
        EXPECT_NE(output.find("dry run, nothing written"), std::string::npos) << output;

        // The same options without the dry run: the real run is the measure for what was
        // announced.
        const GameReport done = publish(options, &errors);
        ASSERT_TRUE(done.ok) << errors;
        std::uint64_t written = 0;
        for (const auto& [path, bytes] : snapshot(options.out)) {
            auto was = before.find(path);
            // Adds up the files that are new or have other bytes than before. The private folder
            // is left out because it is not uploaded; a file merely dropped from the manifest is
            // still there and unchanged, and adds nothing.
            if (!path.starts_with(privateFolderName) && (was == before.end() || was->second != bytes))
                written += bytes.size();
        }
        EXPECT_EQ(said.uploadBytes, written) << output;
        EXPECT_EQ(done.uploadBytes, written);
        EXPECT_EQ(said.compressed, done.compressed);
        EXPECT_EQ(said.removed, done.removed);
        EXPECT_EQ(said.chunks, done.chunks);
    }
}

// The cost report over three releases: a patch of a large file, a changed,
// added and removed small one, then a rollback to the first build. The
// records keep the first release's chunk list though --prune removed it from
// OUT, so the rollback is still counted as a patch.
TEST(Cost, CountsFromTheRecordsOfEarlierReleases) {
    TempDir dir;
    GameOptions options = optionsFor(dir);
    // Removes the first release's list and chunks from the output, so the later report has to get
    // them from the records.
    options.prune = true;
    const std::string big = someContent(static_cast<std::size_t>(content::chunkedFrom) + 300000, 3);
    std::string patched = big;
    patched.replace(500000, 4, "edit");
    struct Release {
        std::map<std::string, std::string> files;
        std::vector<const char*> says;  // lines of the report after it
    };
    // In release 2, a.dat and new.dat are fetched whole and big.pak is patched, which makes 2, 1
    // and 0; the removed gone.dat costs nothing. Release 3 is the first build again: seen from
    // record 2, a.dat and gone.dat are whole and big.pak is patched back, while a player still on
    // record 1 has all three files already.
    const Release releases[] = {
        {{{"a.dat", someContent(3000, 1)}, {"gone.dat", someContent(2000, 2)}, {"big.pak", big}},
         {"a fresh install: ", "3 whole, 0 patched", "no earlier release recorded"}},
        {{{"a.dat", someContent(3000, 4)}, {"new.dat", someContent(1000, 5)}, {"big.pak", patched}},
         {"an update from the previous release (record 1): ", "2 whole, 1 patched, 0 current"}},
        {{{"a.dat", someContent(3000, 1)}, {"gone.dat", someContent(2000, 2)}, {"big.pak", big}},
         {"an update from the previous release (record 2): ", "2 whole, 1 patched, 0 current",
          "an update from an earlier one (record 1): ", "0 whole, 0 patched, 3 current"}},
    };
    for (const Release& release : releases) {
        // Emptied first, since a release's map is its whole source and files from the one before
        // must not linger.
        fs::remove_all(options.source);
        for (const auto& [path, bytes] : release.files)
            put(options.source / path, bytes);
        std::string errors;
        std::string output;
        ASSERT_TRUE(publish(options, &errors, &output).ok) << errors;
        for (const char* line : release.says)
            EXPECT_NE(output.find(line), std::string::npos) << output;
        std::string shown;
        EXPECT_EQ(run({"cost", options.out.string()}, &shown), 0);
        // The cost command prints the same report afterwards. Its first line is its own, so the
        // comparison starts at the first line break.
        EXPECT_NE(output.find(shown.substr(shown.find('\n'))), std::string::npos) << shown;
    }
    // Releases 1 and 3 have the same big.pak and share a list, hence two lists for three records.
    EXPECT_EQ(snapshot(options.out / privateFolderName / "releases").size(), 3u + 2u);  // 3 records, 2 lists
}

// The cost rule is the launcher's: a patch is counted only while it costs at
// most the share of the whole file the launcher allows, and a chunk the new
// list names twice is fetched once.
TEST(Cost, FollowsTheLaunchersPatchRule) {
    auto manifest = [](const std::string& json) {
        return *content::readGameManifest(base::ByteBuffer(json.begin(), json.end()));
    };
    auto entry = [](const char* path, int hash, int size, int list) {
        // fmt reads doubled braces as single ones, so {{ gives the JSON's own brace and {} takes a
        // value.
        std::string text = fmt::format(R"({{"path": "{}", "hash": {}, "size": {})", path, hash, size);
        if (list)
            text += fmt::format(R"(, "chunks": {{"size": 100, "hash": {}}})", list);
        return text + "}";
    };
    content::ChunkList before;
    content::ChunkList after;
    // Ten different chunks of 16384 bytes, 16000 compressed, so the old content and the list agree
    // on 160000 compressed bytes.
    for (std::uint64_t i = 0; i < 10; ++i)
        before.add(i, 16384, 16000);
    after = before;
    // Places 3 and 7 now name the same new chunk: two places changed, one download.
    after.hashes[3] = 100;  // one chunk changed
    after.hashes[7] = 100;  // ... and named twice
    // Answers by the list's hash as the records would: 1 is the old list, 2 the new one, and any
    // other cannot be read.
    auto lists = [&](const content::ListedChunks& listed) -> std::optional<content::ChunkList> {
        if (listed.hash == 1)
            return before;
        if (listed.hash == 2)
            return after;
        return std::nullopt;
    };
    struct Case {
        const char* name;
        int wholeSize;  // of the new .kzp
        int newList;    // its list's hash; 0: not chunked, 3: a list that cannot be read
        std::uint64_t bytes;
        std::uint64_t requests;
    };
    // Patched: 100 bytes of list and 16000 for the one new chunk, in two requests. With a whole
    // file of 100000 those 16000 are more than the allowed share, but that is known only once the
    // list is there, so its 100 bytes are paid on top of the whole file. Without a usable list the
    // whole file is one request.
    const Case cases[] = {
        {"patched", 1000000, 2, 100 + 16000, 2},
        {"too costly: the list, then whole", 100000, 2, 100 + 100000, 2},
        {"not in chunks", 1000000, 0, 1000000, 1},
        {"its list unreadable", 1000000, 3, 1000000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const content::GameManifest from = manifest(R"({"files": [)" + entry("big.pak", 1, 160000, 1) + "]}");
        const content::GameManifest to =
            manifest(R"({"files": [)" + entry("big.pak", 2, c.wholeSize, c.newList) + "]}");
        content::PlayerCost cost = content::updateCost(from, to, 0, lists);
        EXPECT_EQ(cost.bytes, c.bytes);
        EXPECT_EQ(cost.requests, c.requests + 1);  // the manifest's
    }
}

// A launcher whose compiled-in addresses are not the tree's, as its earlier
// signing recorded them, is refused naming both, until --moved says the tree
// lives there now.
TEST(Signing, ALauncherBuiltForAnotherServerIsRefusedByName) {
    SignedTree t;
    const std::string executable = someContent(4000, 3);
    // Writes a launcher manifest that names the two addresses the launcher was built with; the
    // executable and its hashes stay the same, so only the addresses can lead to a refusal.
    auto launcherFor = [&](const std::string& launcherUrl, const std::string& gameUrl) {
        put(t.launcher / "manifest.json",
            launcherManifestText("v3", base::hashBuffer(executable.data(), executable.size()),
                                 base::cryptoHashBuffer(executable.data(), executable.size()),
                                 launcherUrl + "Launcher_v2.exe", executable.size(), gameUrl));
    };
    const std::string cdn = "https://cdn.example.com/kzpnew/";
    const std::string shipped = "https://content.kestrelon.test/kzpnew/";
    launcherFor(shipped + "launcher/", shipped + "game/");
    // The first signing with these addresses records them; the cases below are compared with that
    // record.
    ASSERT_EQ(t.command(t.releaseCommand()), 0) << t.output;

    struct Case {
        const char* what;
        std::string launcherUrl;
        std::string gameUrl;
        bool moved;
        int status;
        std::string names;
    };
    // The order matters: the row with --moved replaces the recorded addresses, so afterwards the
    // old ones are refused and the new ones pass without the option. A refused row records
    // nothing.
    const Case cases[] = {
        {"another launcher base URL", cdn + "launcher/", shipped + "game/", false, 1,
         "launcher base URL \"" + cdn + "launcher/\" is not \"" + shipped + "launcher/\""},
        {"another game base URL", shipped + "launcher/", cdn + "game/", false, 1,
         "game base URL \"" + cdn + "game/\" is not \"" + shipped + "game/\""},
        {"the tree moved", cdn + "launcher/", cdn + "game/", true, 0, ""},
        {"the old addresses, once moved", shipped + "launcher/", shipped + "game/", false, 1,
         "launcher base URL \"" + shipped + "launcher/\" is not \"" + cdn + "launcher/\""},
        {"the new ones", cdn + "launcher/", cdn + "game/", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        launcherFor(c.launcherUrl, c.gameUrl);
        const std::string before = readText(t.launcher / content::releaseDocumentName);
        std::vector<std::string> command = t.releaseCommand();
        if (c.moved)
            command.push_back("--moved");
        std::string text;
        EXPECT_EQ(run(command, &text), c.status) << text;
        EXPECT_NE(text.find(c.names), std::string::npos) << text;
        if (c.status != 0) {
            EXPECT_EQ(readText(t.launcher / content::releaseDocumentName), before);
        }
    }
}

namespace {

// A tree as `publisher release` leaves it, with a large file in chunks, and
// what may not go out planted in it.
struct UploadTree : SignedTree {
    const fs::path remote = dir / "remote";

    UploadTree() {
        // The base has already published and signed a small tree; this adds a file large enough to
        // be cut into chunks, publishes again and signs the next release, so that chunks and lists
        // are there to be uploaded.
        put(dir / "src/big.pak", archiveContent(std::size_t{17} << 20, 4));
        command({"game", (dir / "src").string(), game.string(), "--level", "1"});
        command(releaseCommand());
    }

    // `publisher upload`; its exit status, its output in `said`.
    int upload(std::vector<std::string> more, std::string& said, const fs::path& to = {}) {
        // The default remote is a plain folder beside the tree, which rclone takes as a
        // destination, so no server is needed.
        std::vector<std::string> arguments{"upload", tree.string(), (to.empty() ? remote : to).string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        said.clear();
        return run(arguments, &said);
    }
};

}  // namespace

// What the shipped web server rules refuse to serve is never uploaded.
TEST(Upload, PrivateNamesAreTheOnesTheServerRefuses) {
    struct Case {
        const char* path;
        bool isPrivate;
    } cases[] = {
        {"game/.publisher/cache.json", true},
        {"launcher/.publisher/signed.json", true},
        {"game/.publisher/lock", true},
        {"game/.publisher/x.kzp", true},  // the publisher's folder, whatever its name
        {"game/.publisher-upload/game/data/a.kzp", true},
        {"game/data/a.kzp.0123456789ab.kzpart", true},
        {"game/.publisher-cache.json", true},
        {"game/data/a.kzp.publisher-tmp", true},
        {"launcher/.git/config", true},
        {"launcher/.htaccess", true},
        {"game/data/.settings.kzp", false},  // a game file's own dotted name: content
        {"game/data/.hidden/a.kzp", false},
        {"game/manifest.json", false},
        {"launcher/Launcher_v2.exe", false},
        {"game/chunks/0123456789abcdef.kzl", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isPrivateUploadPath(c.path), c.isPrivate) << c.path;
}

TEST(Upload, ARemoteIsShownWithoutItsInlineParameters) {
    struct Case {
        const char* remote;
        const char* shown;
    } cases[] = {
        {"s3:bucket/kzpnew", "s3:bucket/kzpnew"},
        {"/srv/kestrelon/kzpnew", "/srv/kestrelon/kzpnew"},
        {":s3,access_key_id=AK,secret_access_key=SK:bucket/kzpnew", ":s3,...:bucket/kzpnew"},
        {":sftp,host=h,key_file=\"C:\\k\":/srv", ":sftp,...:/srv"},
        {"live,password=pw:", "live,...:"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shownRemote(c.remote), c.shown) << c.remote;

    UploadTree t;
    std::string said;
    // The backend does not exist, so the upload fails, and the error is the place where the remote
    // could be repeated with its parameters.
    EXPECT_EQ(t.upload({}, said, ":nosuchbackend,secret=HUSH:bucket"), 1);
    EXPECT_EQ(said.find("HUSH"), std::string::npos) << said;
    EXPECT_NE(said.find("error: "), std::string::npos) << said;
}

// The remote ends as the tree's served files, byte for byte and nothing
// else; a second upload moves nothing; a dry run moves nothing either.
TEST(Upload, TheRemoteHoldsTheServedTreeByteForByteAndASecondRunMovesNothing) {
    UploadTree t;
    // Each of these must stay behind: a temporary by its ending, the other two by their leading
    // dot. notes.txt is unknown to the publisher but served, so it has to go along.
    put(t.game / "data/a.dat.kzp.0123456789ab.kzpart", "a publish under way");
    put(t.game / ".git/config", "not content");
    put(t.launcher / ".htaccess", "not content");
    put(t.launcher / "notes.txt", "served, so uploaded");
    std::string said;
    ASSERT_EQ(t.upload({"--dry-run"}, said), 0) << said;
    EXPECT_FALSE(fs::exists(t.remote)) << said;
    EXPECT_NE(said.find("nothing was moved"), std::string::npos) << said;

    ASSERT_EQ(t.upload({}, said), 0) << said;
    const std::set<std::string> planted{"game/data/a.dat.kzp.0123456789ab.kzpart", "game/.git/config",
                                        "launcher/.htaccess"};
    std::map<std::string, std::string> ours = snapshot(t.tree);
    std::set<std::string> expected;
    for (const auto& [path, bytes] : ours) {
        // Takes the planted names and the private folders out of the tree's own listing; what is
        // left is what the remote must hold.
        if (!planted.count(path) && path.find(std::string("/") + privateFolderName + "/") == std::string::npos)
            expected.insert(path);
    }
    std::set<std::string> there;
    for (const auto& [path, bytes] : snapshot(t.remote)) {
        there.insert(path);
        EXPECT_EQ(bytes, ours[path]) << path;
    }
    // The sets being equal covers both directions: nothing served is missing and nothing private
    // has arrived.
    EXPECT_EQ(there, expected);
    EXPECT_TRUE(expected.count("launcher/release.json") && expected.count("launcher/notes.txt") &&
                expected.count("game/manifest.json") && expected.count("game/data/big.pak.kzp"));

    ASSERT_EQ(t.upload({}, said), 0) << said;
    // The comparison with the remote has to find each file current, release.json included.
    EXPECT_NE(said.find("upload done: uploaded 0 file(s)"), std::string::npos) << said;
    ASSERT_EQ(t.upload({"--dry-run"}, said), 0) << said;
    EXPECT_NE(said.find("dry run: would upload 0 file(s)"), std::string::npos) << said;
}

// A key's secret in the tree stops the upload before anything moves.
TEST(Upload, ASecretKeyInTheTreeStopsItBeforeAnythingMoves) {
    UploadTree t;
    // The launcher folder is served, so the key would have been published with it; the remote not
    // existing shows that the check comes before the first transfer.
    fs::copy_file(t.keys / "release.key", t.launcher / "release.key");
    std::string said;
    EXPECT_EQ(t.upload({}, said), 1);
    EXPECT_NE(said.find("looks like a secret key"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(t.remote));
}

// rclone runs from an argument vector: the remote is one argument, whatever
// it holds, and every stage goes in the safe order, release.json last.
TEST(Upload, StagesGoInTheSafeOrderAndTheRemoteIsOneArgument) {
    UploadTree t;
    const fs::path calls = t.dir / "calls";
    const fs::path recorder = t.dir / "rclone";
    // Each run that puts files where they are served: its folder there, then its list.
    const std::string log = "'" + calls.string() + "'";
    // A shell script in rclone's place that notes which files go live and then becomes the real
    // rclone. A move counts, and so does a copy, unless it goes to the staging folder
    // .publisher-upload; dry runs do not. For each such run it writes "== " and the name of the
    // target folder, then the content of the file given after --files-from-raw.
    put(recorder,
        "#!/bin/sh\n"
        "live=no\n"
        "case \"$1 $3\" in 'move '*) live=yes;; 'copy '*.publisher-upload) ;; 'copy '*) live=yes;; esac\n"
        "case \" $* \" in *' --dry-run '*) live=no;; esac\n"
        "if [ $live = yes ]; then\n"
        "  echo \"== $(basename \"$3\")\" >> " +
            log +
            "\n"
            "  for a in \"$@\"; do [ \"$prev\" = --files-from-raw ] && cat \"$a\" >> " +
            log +
            "; prev=\"$a\"; done\n"
            "fi\n"
            "exec rclone \"$@\"\n");
    fs::permissions(recorder, fs::perms::owner_all);
    // Spaces, quotes, a semicolon and two command substitutions: a shell would act on them, while
    // a single argument keeps them as the folder's name.
    const fs::path odd = t.dir / "a remote; $(touch pwned) `id` 'x'";
    std::string said;
    ASSERT_EQ(t.upload({"--rclone", recorder.string()}, said, odd), 0) << said;
    EXPECT_TRUE(fs::exists(odd / "launcher/release.json")) << said;
    EXPECT_FALSE(fs::exists(t.dir / "pwned"));

    // The lists rclone was given, in order: the stage of each name may only rise.
    auto stageOfName = [](const std::string& path) {
        if (path == "launcher/release.json")
            return 5;
        if (path.ends_with("manifest.json"))
            return 4;
        if (path == "launcher/data.json")
            return 3;
        if (path.ends_with(".kzc"))
            return 0;
        if (path.ends_with(".kzl"))
            return 1;
        return 2;
    };
    std::istringstream lines(readText(calls));
    std::string line;
    int highest = 0;
    std::set<int> seen;
    std::string folder;  // where the run put them: game/, launcher/, or the tree's own
    while (std::getline(lines, line)) {
        if (line.starts_with("== ")) {
            folder = line.substr(3);
            // The paths in a list are relative to the folder the run wrote to, so that folder is
            // put in front before the stage is looked up; anything but game or launcher is taken
            // as the tree's top.
            folder = folder == "game" || folder == "launcher" ? folder + "/" : "";
            continue;
        }
        int stage = stageOfName(folder + line);
        // Equal is allowed, as a stage may take several runs. A lower one would mean that
        // something was served before what it refers to.
        EXPECT_GE(stage, highest) << line << " after a later stage";
        highest = std::max(highest, stage);
        seen.insert(stage);
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 4, 5})) << readText(calls);  // no news in this tree
}

// --prune deletes only what neither the new release nor the one the remote
// served before names, and nothing of another name.
TEST(Upload, PruneDeletesOnlyWhatNeitherReleaseNames) {
    UploadTree t;
    std::string said;
    ASSERT_EQ(t.upload({"--prune"}, said), 0) << said;
    put(t.remote / "game/robots.txt", "another name: stays");
    // Only the three endings the prune deals with; robots.txt is checked separately at the end.
    auto remoteKzp = [&] {
        std::set<std::string> names;
        for (const auto& [path, bytes] : snapshot(t.remote / "game"))
            if (path.ends_with(".kzp") || path.ends_with(".kzl") || path.ends_with(".kzc"))
                names.insert(path);
        return names;
    };
    const std::set<std::string> first = remoteKzp();

    // Release 2: a file gone, the large one changed.
    fs::remove(t.dir / "src/a.dat");
    std::string big = readText(t.dir / "src/big.pak");
    // 4096 bytes are replaced in place at 5 MiB, so a few chunks change and the others are shared
    // by both releases.
    big.replace(std::size_t{5} << 20, 4096, someContent(4096, 9));
    put(t.dir / "src/big.pak", big);
    t.command({"game", (t.dir / "src").string(), t.game.string(), "--level", "1"});
    t.command(t.releaseCommand());
    ASSERT_EQ(t.upload({"--prune"}, said), 0) << said;
    const std::set<std::string> second = remoteKzp();
    // Nothing of the first upload may be gone yet: a launcher that still holds the earlier
    // manifest goes on fetching these names.
    for (const std::string& name : first)
        EXPECT_TRUE(second.count(name)) << name << ": the previous release names it";
    EXPECT_NE(said.find("deleted 0 file(s)"), std::string::npos) << said;

    // Release 3: what only release 1 named goes; what release 2 named stays.
    put(t.dir / "src/maps/b.dat", someContent(5100, 5));
    // Pruned locally as well, so the files only the oldest release used are in neither the tree
    // nor the two releases that count.
    t.command({"game", (t.dir / "src").string(), t.game.string(), "--level", "1", "--prune"});
    t.command(t.releaseCommand());
    ASSERT_EQ(t.upload({"--prune", "--dry-run"}, said), 0) << said;
    // A dry run with --prune has to leave the deletions undone too.
    EXPECT_EQ(remoteKzp(), second) << said;
    ASSERT_EQ(t.upload({"--prune"}, said), 0) << said;
    const std::set<std::string> third = remoteKzp();
    // a.dat was dropped with the second upload, so by the third neither the new release nor the
    // one before names it. b.dat only changed its content and keeps its name.
    EXPECT_FALSE(third.count("data/a.dat.kzp")) << said;
    EXPECT_TRUE(third.count("data/maps/b.dat.kzp"));
    std::size_t firstOnlyChunks = 0;
    // The chunks replaced by the edit to big.pak: kept through the second upload, deleted by the
    // third.
    for (const std::string& name : first) {
        if (name.ends_with(".kzc") && !third.count(name))
            ++firstOnlyChunks;
    }
    EXPECT_GT(firstOnlyChunks, 0u) << "the chunks only release 1 named";
    EXPECT_TRUE(fs::exists(t.remote / "game/robots.txt"));
}
