// platform::File on the system's own file semantics: the same cases on Linux
// and under Wine.
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using platform::File;

namespace {

// A link at `link` to `target`; false where this system makes none.
bool linked(const fs::path& target, const fs::path& link, bool hard) {
    // With an error code the calls report a failure instead of throwing, so a system without such
    // links gives false and the caller can skip its checks.
    std::error_code ec;
    if (hard)
        fs::create_hard_link(target, link, ec);
    else
        fs::create_symlink(target, link, ec);
    // symlink_status looks at the link itself. A plain fs::exists would follow it and deny a link
    // whose target is missing, which the test of createNew needs to count as made.
    return !ec && fs::exists(fs::symlink_status(link));
}

// A name as UTF-8 text, for messages and keys.
std::string utf8Of(const fs::path& name) {
    std::u8string text = name.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

// Follows one temporary from its creation to the place of its target, then tries the same where
// the target cannot be replaced.
TEST(PlatformFile, WritesReadsCutsAndTakesItsTargetsPlace) {
    TempDir dir;
    writeText(dir / "a.dat", "old content");
    fs::path temporary = platform::temporaryFor(dir / "a.dat");
    File file = File::create(temporary, platform::FileKind::Data);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file.write("hello world", 11));
    EXPECT_EQ(file.size(), 11u);
    ASSERT_TRUE(file.truncate(5));
    // This write has to land at the new end. The cut leaves the 5 bytes of hello, the mark makes
    // 6, and a position left at 11 would put a gap between them.
    ASSERT_TRUE(file.write("!", 1));
    ASSERT_TRUE(file.seek(0));
    // The zeros end the text, since read adds no terminator and at most 6 of the 16 bytes are
    // filled.
    char back[16] = {};
    EXPECT_EQ(file.read(back, sizeof back), 6u);
    EXPECT_EQ(std::string(back), "hello!");
    EXPECT_EQ(file.read(back, sizeof back), 0u);  // the end

    ASSERT_TRUE(platform::placeFile(file, temporary, dir / "a.dat", platform::Durability::Synced));
    // Placing the file also gives up the handle, so it cannot be written through afterwards.
    EXPECT_FALSE(file);
    EXPECT_EQ(readText(dir / "a.dat"), "hello!");
    EXPECT_FALSE(fs::exists(temporary));

    // A folder in the target's way: the target stays, the temporary goes.
    fs::create_directories(dir / "folder.dat" / "inside");
    fs::path another = platform::temporaryFor(dir / "folder.dat");
    File other = File::create(another, platform::FileKind::Data);
    ASSERT_TRUE(other);
    EXPECT_FALSE(platform::placeFile(other, another, dir / "folder.dat", platform::Durability::Cached));
    EXPECT_TRUE(fs::is_directory(dir / "folder.dat" / "inside"));
    // Covers both temporaries: the first became its target, and the second was removed although
    // placing it failed.
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

TEST(PlatformFile, EveryTemporaryNameIsNew) {
    fs::path first = platform::temporaryFor("DataNew/a.dat");
    fs::path second = platform::temporaryFor("DataNew/a.dat");
    EXPECT_NE(first, second);
    // The name keeps the target's folder and full file name, and ends in .kzpart. What makes it
    // new stands between the two.
    for (const fs::path& name : {first, second}) {
        EXPECT_EQ(name.parent_path(), fs::path("DataNew"));
        EXPECT_TRUE(name.filename().string().starts_with("a.dat.")) << name;
        EXPECT_EQ(name.extension(), ".kzpart");
    }
}

TEST(PlatformFile, OpensOnlyAPlainFileThatHasNoOtherName) {
    TempDir dir;
    writeText(dir / "plain.dat", "plain");
    writeText(dir / "outside.dat", "outside");
    fs::create_directories(dir / "folder");
    File plain = File::openOwn(dir / "plain.dat");
    ASSERT_TRUE(plain);
    char back[8] = {};
    EXPECT_EQ(plain.read(back, sizeof back), 5u);
    EXPECT_FALSE(File::openOwn(dir / "missing.dat"));
    EXPECT_FALSE(File::openOwn(dir / "folder"));
    if (linked(dir / "outside.dat", dir / "hard.dat", true)) {
        EXPECT_FALSE(File::openOwn(dir / "hard.dat"));
        // Hard links are equal names of one file, so making hard.dat also shuts out outside.dat,
        // which no test step has touched otherwise. That is why plain.dat, not outside.dat, is the
        // target of the soft link below.
        EXPECT_FALSE(File::openOwn(dir / "outside.dat"));  // now one of two names
    }
    if (linked(dir / "plain.dat", dir / "soft.dat", false)) {
        EXPECT_FALSE(File::openOwn(dir / "soft.dat"));
    }
}

// Unlike createNew, create succeeds when the name is held, but it must put a new file there.
// Opening the old one to empty it would change outside.dat through either kind of link.
TEST(PlatformFile, CreateNeverWritesThroughWhatHeldTheName) {
    TempDir dir;
    writeText(dir / "outside.dat", "outside");
    for (bool hard : {true, false}) {
        fs::path name = dir / (hard ? "hard.dat" : "soft.dat");
        if (!linked(dir / "outside.dat", name, hard))
            continue;  // this system makes no such link
        File file = File::create(name, platform::FileKind::Data);
        ASSERT_TRUE(file) << hard;
        ASSERT_TRUE(file.write("new", 3));
        // Closed before the name is read back, so the check sees the finished file.
        file.close();
        EXPECT_EQ(readText(name), "new") << hard;
        EXPECT_EQ(readText(dir / "outside.dat"), "outside") << hard;
    }
}

// Whatever holds the name, a link to nothing included, stays as it was.
// A temporary is made as any new file is; under Wine by another way to the
// same file, which the names outside plain ASCII check.
TEST(PlatformFile, CreateNewAndCreateTemporaryRefuseANameAlreadyHeld) {
    using Create = File (*)(const fs::path&, platform::FileKind, std::string*);
    for (Create create : {Create{&File::createNew}, Create{&File::createTemporary}}) {
        TempDir dir;
        const fs::path wide = fs::path(u8"Übung");
        writeText(dir / "outside.dat", "outside");
        writeText(dir / "taken.dat", "taken");
        writeText(dir / wide / "taken.dat", "taken");
        fs::create_directories(dir / "folder");
        struct Case {
            fs::path name;
            bool held;
        };
        std::vector<Case> cases = {{"free.dat", false},       {"taken.dat", true},       {"folder", true},
                                   {u8"frisch-é.dat", false}, {wide / u8"é.dat", false}, {wide / "taken.dat", true},
                                   {"missing/free.dat", true}};
        if (linked(dir / "outside.dat", dir / "soft.dat", false))
            cases.push_back({"soft.dat", true});
        if (linked(dir / "nowhere.dat", dir / "dangling.dat", false))
            cases.push_back({"dangling.dat", true});
        for (const Case& c : cases) {
            SCOPED_TRACE(utf8Of(c.name));
            std::string why;
            File file = create(dir / c.name, platform::FileKind::Secret, &why);
            EXPECT_EQ(!file, c.held);
            EXPECT_EQ(why.empty(), !c.held) << why;
            if (file) {
                ASSERT_TRUE(file.write("new", 3));
                EXPECT_TRUE(file.close());
                EXPECT_EQ(readText(dir / c.name), "new");
            }
        }
        EXPECT_EQ(readText(dir / "outside.dat"), "outside");
        EXPECT_EQ(readText(dir / "taken.dat"), "taken");
        EXPECT_EQ(readText(dir / wide / "taken.dat"), "taken");
        EXPECT_FALSE(fs::exists(dir / "nowhere.dat"));
        EXPECT_FALSE(fs::exists(dir / "missing"));
    }
}

TEST(PlatformFile, FolderEntriesTellRealFoldersFromFilesAndLinks) {
    TempDir dir;
    const fs::path folder = dir / fs::path(u8"Ü folder");
    writeText(dir / "a.dat", "a");
    writeText(folder / "inner.dat", "inner");
    std::map<std::string, bool> expected = {{"a.dat", false}, {utf8Of(folder.filename()), true}};
    if (linked(folder, dir / "to folder", false))
        expected["to folder"] = false;
    if (linked(dir / "a.dat", dir / "to file", false))
        expected["to file"] = false;

    std::map<std::string, bool> listed;
    for (const platform::FolderEntry& entry : platform::folderEntries(dir.path()))
        EXPECT_TRUE(listed.emplace(utf8Of(entry.name), entry.realFolder).second);
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(platform::folderEntries(dir / "missing").empty());
    EXPECT_TRUE(platform::folderEntries(dir / "a.dat").empty());
}

// The listing's stamps are those the file itself gives, and only plain files
// have one: a folder or a link is never taken for a file.
TEST(PlatformFile, FolderStampsGiveEachPlainFilesStampFromTheListing) {
    TempDir dir;
    const fs::path folder = dir / fs::path(u8"Ü folder");
    writeText(dir / "a.dat", "abc");
    writeText(folder / "inner.dat", "inner");
    std::map<std::string, bool> expected = {{"a.dat", false}, {utf8Of(folder.filename()), true}};
    if (linked(dir / "a.dat", dir / "to file", false))
        expected["to file"] = false;

    std::map<std::string, bool> listed;
    for (const platform::StampedEntry& entry : platform::folderStamps(dir.path())) {
        EXPECT_TRUE(listed.emplace(utf8Of(entry.name), entry.realFolder).second);
        const std::optional<platform::FileStamp> own = platform::stampOf(dir / entry.name);
        ASSERT_EQ(entry.stamp.has_value(), own.has_value()) << utf8Of(entry.name);
        if (own) {
            EXPECT_EQ(entry.stamp->size, 3u);
            EXPECT_EQ(entry.stamp->modified, own->modified);
            EXPECT_EQ(entry.stamp->index, own->index);
        }
    }
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(platform::folderStamps(dir / "missing").empty());
    EXPECT_TRUE(platform::folderStamps(dir / "a.dat").empty());
}

// Durability itself cannot be seen from here; what can is that every file is
// reached, and that one that cannot be is told.
TEST(PlatformFile, SyncFilesReachesEveryFileOrSaysWhichFailed) {
    TempDir dir;
    writeText(dir / "a.dat", "a");
    writeText(dir / "sub/b.dat", "b");
    struct Case {
        const char* what;
        std::vector<fs::path> files;
        bool synced;
    };
    // An empty list counts as success. The missing file is tried in both positions, so neither a
    // good file before it nor one after it may hide the failure.
    const Case cases[] = {
        {"none", {}, true},
        {"files in two folders", {dir / "a.dat", dir / "sub/b.dat"}, true},
        {"a missing file after one that is there", {dir / "a.dat", dir / "gone.dat"}, false},
        {"a missing file first", {dir / "gone.dat", dir / "a.dat"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(platform::syncFiles(c.files, &why), c.synced);
        // The reason is filled in only on failure.
        EXPECT_EQ(why.empty(), c.synced) << why;
    }
}
