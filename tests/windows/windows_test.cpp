// What only Windows can show: UTF-16 wide strings, backslash paths with drive
// letters, CreateProcessW command lines, text-mode line ends, MoveFileExW,
// names that differ only in case, links, renames through a handle, PE
// headers.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/log.h"
#include "platform/process.h"
#include "base/text.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "content/manifest.h"
#include "update/install_layout.h"

namespace fs = std::filesystem;

// The character is U+1F600, above U+FFFF, so it needs a surrogate pair. 0x1F600 - 0x10000 =
// 0xF600; its high ten bits, 0x3D, give 0xD800 + 0x3D = 0xD83D, its low ten, 0x200, give 0xDC00 +
// 0x200 = 0xDE00. The way back must join both units into the same four bytes.
TEST(Windows, WideStringsAreUtf16) {
    static_assert(sizeof(wchar_t) == 2);
    std::wstring pair = base::toWide("\xF0\x9F\x98\x80");  // one code point, two units
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0], 0xD83D);
    EXPECT_EQ(pair[1], 0xDE00);
    EXPECT_EQ(base::toUtf8(pair), "\xF0\x9F\x98\x80");
}

TEST(Windows, PathsUseBackslashesAndDriveLetters) {
    EXPECT_EQ(update::installedPath(L"maps\\harbor.dat").wstring(), L"DataNew\\maps\\harbor.dat");
    // The address takes forward slashes whatever the listed path uses, with data/ before it and
    // .kzp after it.
    EXPECT_EQ(content::gameFileUrl("https://h.test/g/", L"maps\\harbor.dat"),
              "https://h.test/g/data/maps/harbor.dat.kzp");
    fs::path exe = platform::executablePath();
    EXPECT_TRUE(exe.has_root_name());  // a drive letter
    EXPECT_EQ(exe.filename(), "unit_tests_win.exe");
    // An entry with a drive or a share of its own must be refused: fs::path's operator/ drops the
    // folder on its left when the right side is such a path, so the file would land outside the
    // install folder.
    EXPECT_FALSE(content::isSafeEntryPath(L"C:\\x.dat"));
    EXPECT_FALSE(content::isSafeEntryPath(L"\\\\server\\share\\x.dat"));
}

TEST(Windows, ProcessGetsTheExactCommandLineAndWorkingFolder) {
    TempDir dir;
    fs::create_directories(dir / "DataNew");
    fs::copy_file(RECORD_ARGS_EXE, dir / "DataNew" / "VelLauncher.exe");
    fs::path record = dir / "record.txt";
    // The started program learns through its environment where to write its record, so this is set
    // before the start.
    _wputenv_s(L"RECORD_ARGS_OUT", record.wstring().c_str());
    // Declared after the TempDir and so destroyed before it: Windows does not remove a folder that
    // is a process's current one.
    CurrentDir cwd(dir.path());
    ProcessPlan plan = planProcess(L"DataNew\\VelLauncher.exe", L"--server \"eu one\"");
    // The plan quotes the program's full path and appends the arguments as they were given, inner
    // quotes included; the working folder below stays relative.
    EXPECT_EQ(plan.commandLine,
              L"\"" + (fs::current_path() / L"DataNew\\VelLauncher.exe").wstring() + L"\" --server \"eu one\"");
    ASSERT_TRUE(plan.workingFolder.has_value());
    EXPECT_EQ(plan.workingFolder->wstring(), L"DataNew");

    ASSERT_TRUE(startProcess(L"DataNew\\VelLauncher.exe", L"--server \"eu one\""));
    // A busy machine may take many seconds to start a process under Wine:
    // the bound is only there to end a test whose process never ran.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = readText(record);
    EXPECT_NE(text.find("DataNew\n"), std::string::npos) << text;
    // The quotes are gone and "eu one" is one argument on its own line: the command line was split
    // in two arguments, not three.
    EXPECT_NE(text.find("\n--server\neu one\n"), std::string::npos) << text;
}

TEST(Windows, LogLinesEndWithCarriageReturnAndLineFeed) {
    TempDir dir;
    {
        // The inner scope ends the logger before the file is read, since its destructor writes the
        // last line expected below.
        Logger logger((dir / "Log.txt").wstring());
        logger.log("FPS: {}", 7);
    }
    EXPECT_EQ(readText(dir / "Log.txt"), "FPS: 7\r\nDestroying Logger...\r\n");
}

TEST(Windows, ReplaceFileSwapsWholeContent) {
    TempDir dir;
    writeText(dir / "a.dat", "old content");
    // Each durability starts from the 11 bytes of "old content". Three bytes written over them in
    // place would leave "new content", so reading exactly "new" shows that the whole file was
    // exchanged.
    for (auto durability : {platform::Durability::Synced, platform::Durability::Cached}) {
        ASSERT_TRUE(platform::replaceFile(dir / "a.dat", "new", 3, durability, platform::FileKind::Data));
        EXPECT_EQ(readText(dir / "a.dat"), "new");
        EXPECT_TRUE(temporariesUnder(dir.path()).empty());
        writeText(dir / "a.dat", "old content");
    }
    // A folder with something in it cannot give way to a file. The call has to report that and
    // still clear up its temporary.
    fs::create_directories(dir / "folder.dat" / "inside");
    EXPECT_FALSE(
        platform::replaceFile(dir / "folder.dat", "x", 1, platform::Durability::Cached, platform::FileKind::Data));
    EXPECT_TRUE(temporariesUnder(dir.path()).empty());
}

// A game file takes its place through the handle it was written with, not by
// name: an absolute target, and one relative to the working folder as the
// launcher names its install folder. A name known to be free is taken as
// written (under Wine another way to it), in a folder of any name.
TEST(Windows, AnOpenFileIsRenamedThroughItsHandle) {
    TempDir dir;
    CurrentDir cwd(dir.path());
    const fs::path wide = fs::path(L"DataNew") / L"\u00dcbung";
    fs::create_directories(dir / wide);
    struct Case {
        fs::path target;
        platform::TargetName known;
    };
    const Case cases[] = {
        {dir / "DataNew" / "a.dat", platform::TargetName::Unknown},
        {fs::path("DataNew") / "b.dat", platform::TargetName::Unknown},
        {dir / "DataNew" / "c.dat", platform::TargetName::Free},
        {fs::path("DataNew") / L"d-\u00e9.dat", platform::TargetName::Free},
        {dir / wide / "e.dat", platform::TargetName::Free},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.string());
        // An Unknown name is occupied first, so the rename has to replace a file. A Free name must
        // not exist yet, as the caller promises with that value.
        if (c.known == platform::TargetName::Unknown)
            writeText(c.target, "old content");
        fs::path temporary = platform::temporaryFor(c.target);
        platform::File file = platform::File::createTemporary(temporary, platform::FileKind::Data);
        ASSERT_TRUE(file && file.write("new", 3));
        // The rename comes before close, while the handle is still open; afterwards the content
        // must be under the target's name and the temporary's name gone.
        ASSERT_TRUE(file.renameOpen(c.target, c.known));
        EXPECT_TRUE(file.close());
        EXPECT_EQ(readText(c.target), "new");
        EXPECT_FALSE(fs::exists(temporary));
    }
    // Five entries: a.dat, b.dat, c.dat, the d file and the subfolder that holds e.dat. A
    // temporary left behind would make it six.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "DataNew"), fs::directory_iterator()), 5);
}

TEST(Windows, ListedPathsCompareAsTheFileSystemDoes) {
    struct Case {
        std::wstring listed;
        std::wstring onDisk;
        bool same;
    };
    const Case cases[] = {
        {L"Maps\\Harbor.dat", L"maps\\harbor.dat", true},
        {L"sub/fwd.dat", L"SUB\\FWD.DAT", true},
        {L"\u00C4rger.dat", L"\u00E4RGER.DAT", true},  // Ä, ä
        {L"\u03A9.dat", L"\u03C9.dat", true},          // Ω, ω
        {L"a.dat", L"b.dat", false},
        {L"stra\u00DFe.dat", L"STRASSE.DAT", false},  // one unit never matches two
        {L"a\\b.dat", L"a b.dat", false},
    };
    for (const auto& c : cases) {
        // Two paths are the same file when their listed forms are equal, so the form has to fold
        // case and unify slashes without joining names the disk keeps apart.
        EXPECT_EQ(content::listedForm(c.listed) == content::listedForm(c.onDisk), c.same) << base::toUtf8(c.listed);
        // The system's own comparison of names agrees.
        std::wstring listed = c.listed;
        // CompareStringOrdinal ignores case here (TRUE) but does not take a slash for a backslash,
        // so the listed path is brought to backslashes first. The -1 lengths mean text that ends
        // at its null.
        std::replace(listed.begin(), listed.end(), L'/', L'\\');
        EXPECT_EQ(CompareStringOrdinal(listed.c_str(), -1, c.onDisk.c_str(), -1, TRUE) == CSTR_EQUAL, c.same)
            << base::toUtf8(c.listed);
    }
}

TEST(Windows, ReplaceFileAndFolderChecksNeverFollowLinks) {
    TempDir dir;
    writeText(dir / "outside.dat", "outside");
    fs::create_directories(dir / "folder");
    EXPECT_TRUE(platform::isRealFolder(dir / "folder"));
    EXPECT_FALSE(platform::isRealFolder(dir / "outside.dat"));
    EXPECT_FALSE(platform::isRealFolder(dir / "missing"));

    constexpr DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // The link lies beside the target under a temporary's name. If replaceFile wrote through it,
    // "new" would end up in outside.dat.
    CreateSymbolicLinkW((dir / "a.dat.kzpart").c_str(), (dir / "outside.dat").c_str(), unprivileged);
    CreateSymbolicLinkW((dir / "linked").c_str(), (dir / "folder").c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged);
    // Wine, and Windows without the right to make links, report success or
    // not but make nothing.
    if (GetFileAttributesW((dir / "a.dat.kzpart").c_str()) == INVALID_FILE_ATTRIBUTES ||
        GetFileAttributesW((dir / "linked").c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "this system made no symbolic link";

    ASSERT_TRUE(platform::replaceFile(dir / "a.dat", "new", 3, platform::Durability::Cached, platform::FileKind::Data));
    EXPECT_EQ(readText(dir / "a.dat"), "new");
    EXPECT_EQ(readText(dir / "outside.dat"), "outside");
    // GetFileAttributesW tells of the link itself, not of what it points to, so a link moved into
    // place would show here. A failed call returns all bits set and fails the check as well.
    EXPECT_FALSE(GetFileAttributesW((dir / "a.dat").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_FALSE(platform::isRealFolder(dir / "linked"));
}

namespace {

// Takes the bytes by value, so the caller's buffer stays as it was and one image can serve several
// cases. The offset plus the value's size must lie inside the buffer; nothing checks it.
template <typename T> base::ByteBuffer patched(base::ByteBuffer bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
}

// Copies instead of casting a pointer, because a header field need not be aligned for T inside a
// byte buffer. The caller keeps the offset in range.
template <typename T> T readAt(const base::ByteBuffer& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace

TEST(Windows, OnlyAWindowProgramForThisMachineCanBeTheLauncher) {
    // This test program is a console program of this build's machine; as a
    // window program it is what a published launcher must look like.
    base::ByteBuffer console = platform::readFile(platform::executablePath());
    ASSERT_GT(console.size(), 0x1000u);
    // The DOS header holds at 0x3C the offset of the PE signature. The signature takes four bytes,
    // then come the file header and the optional header, from which the other offsets are counted.
    const std::size_t pe = readAt<DWORD>(console, 0x3C);
    const std::size_t fileHeader = pe + 4;
    const std::size_t optional = fileHeader + sizeof(IMAGE_FILE_HEADER);
    const std::size_t subsystem = optional + offsetof(IMAGE_OPTIONAL_HEADER, Subsystem);
    const std::size_t characteristics = fileHeader + offsetof(IMAGE_FILE_HEADER, Characteristics);
    // The cases rest on this: were the test program not a console one, "console program" would
    // prove nothing.
    ASSERT_EQ(readAt<WORD>(console, subsystem), IMAGE_SUBSYSTEM_WINDOWS_CUI);
    base::ByteBuffer window = patched(console, subsystem, WORD{IMAGE_SUBSYSTEM_WINDOWS_GUI});
    // Machine is the file header's first field, so the header's own offset serves for it.
    WORD machine = readAt<WORD>(console, fileHeader);
    WORD otherMachine = machine == IMAGE_FILE_MACHINE_I386 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;

    struct Case {
        const char* name;
        base::ByteBuffer bytes;
        bool program;
    };
    // From "another machine" to "no MZ" each case is the accepted window image with one change, so
    // that change alone must cause the refusal. 0x4550 ^ 0x20 turns "PE" into "pE". The offset
    // 0xFFFFFFF0 would wrap to 0 in 32 bits once 0x10 is added, and 0x80000000 is negative as a
    // signed number.
    const Case cases[] = {
        {"window program", window, true},
        {"console program", console, false},
        {"another machine", patched(window, fileHeader, otherMachine), false},
        {"library", patched(window, characteristics, WORD(readAt<WORD>(window, characteristics) | IMAGE_FILE_DLL)),
         false},
        {"no PE signature", patched(window, pe, DWORD{0x00004550 ^ 0x20}), false},
        {"signature offset past the end", patched(window, 0x3C, DWORD{0xFFFFFFF0}), false},
        {"negative signature offset", patched(window, 0x3C, DWORD{0x80000000}), false},
        {"cut inside the headers",
         base::ByteBuffer(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(subsystem)), false},
        {"no MZ", patched(window, 0, WORD{0x5A4E}), false},
        {"empty", base::ByteBuffer(), false},
        {"text", base::ByteBuffer(200, 'M'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::isProgramForThisSystem(c.bytes), c.program) << c.name;
}
