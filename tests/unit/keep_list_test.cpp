// The manifest's "keep": which patterns are taken, what they keep (in the
// letter case and separators the removal pass compares names in), and the
// removal pass on a real folder with and without it.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "content/manifest.h"
#include "content/path_glob.h"
#include "platform/log.h"
#include "support/temp_dir.h"
#include "support/tree_manifest.h"
#include "update/game/removal_pass.h"

namespace fs = std::filesystem;

namespace {

// Refused patterns go unreported here; a caller that depends on all of them has to compare taken()
// with what it passed in.
content::KeepList keepListOf(const std::vector<std::string>& patterns) {
    content::KeepList keep;
    for (const std::string& pattern : patterns)
        keep.add(pattern);
    return keep;
}

// One pattern for each way of matching: a folder, a path, a bare name, `**`, `?`, and letters
// beyond ASCII.
const std::vector<std::string> studioPatterns = {"Saves/",           "config/*.ini", "*.log",
                                                 "Mods/**/user.cfg", "?.tmp",        "Ünï/"};

}  // namespace

TEST(KeepList, KeepsWhatItsPatternsMatchInAnyLetterCaseAndEitherSeparator) {
    const content::KeepList keep = keepListOf(studioPatterns);
    // Without this, a refused pattern would let every row that expects false pass for the wrong
    // reason.
    ASSERT_EQ(keep.taken(), studioPatterns);
    struct Case {
        const wchar_t* path;
        bool kept;
    };
    // A separator in a pattern, even one at its end, ties it to the top folder: "Saves/" does not
    // keep sub\Saves\x.sav. Without one the pattern is tried on each name along the path, so
    // "*.log" keeps x.log\inner.dat because of its folder. A `*` may match nothing, as in
    // config\.ini, while `?` needs exactly one character, so .tmp is not kept.
    const Case cases[] = {
        // A folder pattern: that folder below DataNew, everything in it.
        {L"Saves", true},
        {L"Saves\\slot1.sav", true},
        {L"SAVES\\slot1.sav", true},
        {L"saves/deep/er/x", true},
        {L"Saves.bak", false},
        {L"SavesX\\a", false},
        {L"sub\\Saves\\x.sav", false},
        // A path pattern: the whole path; `*` stays within one name.
        {L"config\\a.ini", true},
        {L"config/a.ini", true},
        {L"CONFIG\\A.INI", true},
        {L"config\\.ini", true},
        {L"config\\sub\\a.ini", false},
        {L"config\\a.ini.old", false},
        {L"config", false},
        {L"other\\config\\a.ini", false},
        // A name pattern: at any depth, a folder of that name with all below.
        {L"a.log", true},
        {L"logs\\deep\\b.LOG", true},
        {L"x.log\\inner.dat", true},
        {L"a.logx", false},
        {L"log", false},
        // `**` across folders, nothing included.
        {L"Mods\\user.cfg", true},
        {L"Mods\\a\\b\\user.cfg", true},
        {L"mods/A/USER.CFG", true},
        {L"Mods\\a\\user.cfg.bak", false},
        {L"user.cfg", false},
        // `?` one character.
        {L"a.tmp", true},
        {L"x\\b.tmp", true},
        {L"ab.tmp", false},
        {L".tmp", false},
        // Beyond ASCII, letters fold as Windows folds them.
        {L"üNÏ\\x.dat", true},
        {L"game.exe", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keep.keeps(c.path), c.kept) << base::toUtf8(c.path);

    // keeps() also answers for what lies below a match, while matchesItself() is true only where a
    // pattern matches the path as a whole. An empty list keeps nothing.
    EXPECT_FALSE(keep.matchesItself(L"Saves\\slot1.sav"));  // its folder is matched, not it
    EXPECT_TRUE(keep.matchesItself(L"SAVES"));
    EXPECT_FALSE(content::KeepList().keeps(L"Saves\\slot1.sav"));
}

TEST(KeepList, RefusesWhatIsNoPathBelowTheInstallFolder) {
    struct Case {
        std::string pattern;
        std::string problem;  // empty: taken
    };
    // A single separator at the end is allowed in either form, but a second one is refused. A lone
    // "." is reported under the same words as "..". The limit counts bytes: exactly
    // maxKeepPatternBytes is taken, one more is not. The pattern with a NUL is built with its
    // length, since a plain literal would end at "a".
    const Case cases[] = {
        {"Saves/", ""},
        {"*.log", ""},
        {"**", ""},
        {"a b/c d.txt", ""},
        {"Saves\\", ""},
        {"ภาษา/*", ""},
        {"", "an empty pattern"},
        {"/abs", "an absolute path"},
        {"\\abs", "an absolute path"},
        {"C:/Windows/", "a drive or stream"},
        {"data.dat:stream", "a drive or stream"},
        {"../up", "'..' element"},
        {"a/../../b", "'..' element"},
        {"a/./b", "'..' element"},
        {".", "'..' element"},
        {"a//b", "a doubled separator"},
        {"a//", "a doubled separator"},
        {std::string("a\0b", 3), "a control character"},
        {"a\x1b[2J", "a control character"},
        {std::string(content::maxKeepPatternBytes, 'x'), ""},
        {std::string(content::maxKeepPatternBytes + 1, 'x'), "longer than"},
    };
    for (const Case& c : cases) {
        // The check and add() have to agree: a pattern without a problem is taken, and any other
        // leaves the list empty and counts as one refusal. The table holds only part of each
        // message, so the wording around it may change.
        const std::string problem = content::keepPatternProblem(c.pattern);
        if (c.problem.empty())
            EXPECT_EQ(problem, "") << c.pattern;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.pattern << ": " << problem;
        content::KeepList keep;
        keep.add(c.pattern);
        EXPECT_EQ(keep.taken().size(), c.problem.empty() ? 1u : 0u) << c.pattern;
        EXPECT_EQ(keep.refusedCount(), c.problem.empty() ? 0u : 1u) << c.pattern;
    }
}

TEST(KeepList, TakesABoundedNumberAndRemembersABoundedNumberOfRefusals) {
    content::KeepList keep;
    // Each pattern is valid by itself, so only the limit can refuse it. The first maxKeepPatterns
    // are taken and the other nine times as many refused. The count goes on to the full nine
    // times, while the list of refusals stops at maxKeepPatterns.
    for (std::size_t i = 0; i < 10 * content::maxKeepPatterns; ++i)
        keep.add("folder" + std::to_string(i) + "/");
    EXPECT_EQ(keep.taken().size(), content::maxKeepPatterns);
    EXPECT_EQ(keep.refusedCount(), 9 * content::maxKeepPatterns);
    EXPECT_EQ(keep.refused().size(), content::maxKeepPatterns);
    EXPECT_NE(keep.refused().front().why.find("more than"), std::string::npos);
    // Length is bounded as well as number: no remembered pattern is longer than
    // maxKeepPatternBytes, so a manifest full of bad patterns cannot make the list of refusals
    // grow without end.
    keep.refuse(std::string(100000, 'x'), "long");
    EXPECT_TRUE(std::all_of(keep.refused().begin(), keep.refused().end(), [](const auto& refused) {
        return refused.pattern.size() <= content::maxKeepPatternBytes;
    }));
}

TEST(KeepList, IsReadFromTheManifestAsTheDocumentTreeWould) {
    struct Case {
        std::string text;
        std::vector<std::string> taken;
        std::size_t refused;
    };
    // Only a "keep" at the top level counts, wherever it stands among the members, and of two the
    // first wins, the second adding not even a refusal. An element that is not a string is one
    // refusal and is not searched for patterns: the row with "ok/" has four of those and two bad
    // paths, six in all. A "keep" that is no array is one refusal as a whole.
    const Case cases[] = {
        // A manifest older than the member: nothing kept, nothing refused.
        {R"({"files": [{"path": "a.dat", "hash": 1, "size": 1}]})", {}, 0},
        {R"({"keep": ["Saves/", "config/*.ini", "*.log"], "files": []})", {"Saves/", "config/*.ini", "*.log"}, 0},
        {R"({"files": [], "keep": ["after/"]})", {"after/"}, 0},
        {R"({"keep": ["first/"], "files": [], "keep": ["second/"]})", {"first/"}, 0},
        {R"({"keep": ["ok/", 5, null, ["nested/"], {"keep": ["x/"]}, "../up", "/abs"], "files": []})", {"ok/"}, 6},
        {R"({"keep": "Saves/", "files": []})", {}, 1},
        {R"({"keep": {"0": "Saves/"}, "files": []})", {}, 1},
        {R"({"keep": ["nul\u0000cut"], "files": []})", {}, 1},
        {R"({"other": {"keep": ["not/"]}, "files": [{"keep": ["nor/"]}]})", {}, 0},
    };
    for (const Case& c : cases) {
        const base::ByteBuffer body(c.text.begin(), c.text.end());
        auto manifest = content::readGameManifest(body);
        // A bad "keep" costs only its patterns; the manifest itself must still be read.
        ASSERT_TRUE(manifest.has_value()) << c.text;
        EXPECT_EQ(manifest->keep().taken(), c.taken) << c.text;
        EXPECT_EQ(manifest->keep().refusedCount(), c.refused) << c.text;
        // Two ways of reading the same bytes, entry by entry and as a whole tree, must give the
        // same result, duplicates and wrong types included.
        EXPECT_EQ(readKeepAsEntries(body), readKeepAsTree(body)) << c.text;
    }
    // The member changes nothing of the file list.
    const std::string with = R"({"keep": ["Saves/"], "files": [{"path": "a.dat", "hash": 1, "size": 1}]})";
    const std::string without = R"({"files": [{"path": "a.dat", "hash": 1, "size": 1}]})";
    EXPECT_EQ(readGameManifestAsEntries(base::ByteBuffer(with.begin(), with.end())),
              readGameManifestAsEntries(base::ByteBuffer(without.begin(), without.end())));
}

// The removal pass on a real installation: a table of files, each kept or
// removed under the studio's patterns and under a manifest without any.
TEST(KeepList, TheRemovalPassLeavesWhatItKeepsAndLogsWhatItRemoves) {
    struct Case {
        const char* path;
        bool keptByPatterns;
        bool keptWithout;  // a manifest without "keep": as before the member
    };
    // The two columns differ only for unlisted files that a pattern matches. VelClient.dll and
    // Screenshots/a.png are neither listed nor matched, yet stay in both rounds. By the table, six
    // files go with the patterns and eleven without.
    const Case cases[] = {
        {"game.exe", true, true},  // listed
        {"config/listed.ini", true, true},
        {"old.dat", false, false},
        {"SAVES/slot1.sav", true, false},
        {"SAVES/deep/slot2.sav", true, false},
        {"saves.bak", false, false},
        {"sub/Saves/x.sav", false, false},
        {"config/A.INI", true, false},
        {"config/sub/b.ini", false, false},
        {"config/readme.txt", false, false},
        {"logs/today.log", true, false},
        {"logs/other.txt", false, false},
        {"crash.LOG", true, false},
        {"VelClient.dll", true, true},  // the built-in protections stay
        {"Screenshots/a.png", true, true},
    };
    for (const std::vector<std::string>& patterns :
         {std::vector<std::string>{"Saves/", "config/*.ini", "*.log"}, std::vector<std::string>{}}) {
        TempDir dir;
        // removeUnlisted() is given no folder and finds DataNew below the current one, as Log.txt
        // is. Declared after the TempDir, this object is destroyed before it.
        CurrentDir here(dir.path());
        for (const Case& c : cases)
            writeText(dir / "DataNew" / c.path, c.path);
        update::ListedNames listed(2);
        // Names are put through listedForm() before they are added, so the pass compares both
        // sides in one form.
        listed.add(content::listedForm(L"game.exe"));
        listed.add(content::listedForm(L"config/listed.ini"));
        const content::KeepList keep = keepListOf(patterns);
        std::size_t removed = 0;
        {
            // The block ends the logger before Log.txt is read back, so the log is complete by
            // then.
            Logger logger(L"Log.txt");
            update::ProgressReporter report(&logger);
            removed = update::removeUnlisted(listed, keep, report);
        }
        const std::string log = readText(dir / "Log.txt");
        std::size_t expectRemoved = 0;
        for (const Case& c : cases) {
            const bool kept = patterns.empty() ? c.keptWithout : c.keptByPatterns;
            EXPECT_EQ(fs::exists(dir / "DataNew" / c.path), kept) << c.path << " with " << patterns.size();
            // The log writes paths with backslashes. The line end in the searched text makes sure
            // a whole name is matched and not the beginning of a longer one.
            std::string shown = c.path;
            std::replace(shown.begin(), shown.end(), '/', '\\');
            EXPECT_EQ(log.find("Removed: " + shown + "\n") != std::string::npos ||
                          log.find("Removed: " + shown + "\r\n") != std::string::npos,
                      !kept)
                << c.path << "\n"
                << log;
            expectRemoved += kept ? 0 : 1;
        }
        EXPECT_EQ(removed, expectRemoved);  // files only: every folder still held one when visited
        // The patterns save five unlisted files, but the log says 4: SAVES counts once as a folder
        // with its two files, next to config/A.INI, logs/today.log and crash.LOG. The listed
        // config/listed.ini matches a pattern too and is not counted.
        EXPECT_NE(log.find("Removal pass: " + std::to_string(removed) + " unlisted removed, " +
                           (patterns.empty() ? "0" : "4") + " kept by the manifest's \"keep\""),
                  std::string::npos)
            << log;
    }
}

// What is removed to make room spares what is kept, too.
TEST(KeepList, LeftoversRemovedToMakeRoomSpareWhatIsKept) {
    TempDir dir;
    CurrentDir here(dir.path());
    const std::string partial = ".0123456789abcdef.partial";
    writeText(dir / "DataNew/Saves" / ("slot.sav" + partial), "the player's");
    writeText(dir / "DataNew/maps" / ("old.dat" + partial), "an older release's");
    // Written in lower case on purpose of the match: the folder on disk is "Saves".
    const content::KeepList keep = keepListOf({"saves/"});
    update::ProgressReporter report;
    // Both lists are empty, so only the keep list can spare a file. Of two leftovers with the same
    // ending, one is removed and counted.
    EXPECT_EQ(update::removeLeftovers(update::ListedNames(0), update::ListedNames(0), keep, report), 1u);
    EXPECT_TRUE(fs::exists(dir / "DataNew/Saves" / ("slot.sav" + partial)));
    EXPECT_FALSE(fs::exists(dir / "DataNew/maps" / ("old.dat" + partial)));
}
