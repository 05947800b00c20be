// The journal of a staged update's final phase, and its roll-forward at the
// next start after a stop at any point of that phase.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/text.h"
#include "support/temp_dir.h"
#include "update/game/place_journal.h"
#include "update/install_layout.h"

namespace fs = std::filesystem;

namespace {

base::ByteBuffer bytesOf(const std::string& text) {
    return base::ByteBuffer(text.begin(), text.end());
}

std::uint64_t hashOf(const std::string& text) {
    return base::hashBuffer(text.data(), text.size());
}

const std::vector<update::JournalEntry> sample{{"GameAssembly.dll", 0x0123456789abcdefu},
                                               {"maps/harbor.dat", 1},
                                               {"name with spaces/and ünïcode.txt", 0xffffffffffffffffu}};

}  // namespace

TEST(PlaceJournal, ReadsBackWhatItWrote) {
    for (const auto& entries : {sample, std::vector<update::JournalEntry>{}}) {
        auto read = update::readJournal(bytesOf(update::writeJournal(entries)));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, entries);
    }
}

// A journal cut anywhere (a kill while it was written, a full disk) or
// changed anywhere decides nothing.
TEST(PlaceJournal, AnythingButTheWholeJournalIsNone) {
    const std::string whole = update::writeJournal(sample);
    for (std::size_t length = 0; length < whole.size(); ++length)
        EXPECT_FALSE(update::readJournal(bytesOf(whole.substr(0, length))).has_value()) << length;
    for (std::size_t at = 0; at < whole.size(); ++at) {
        std::string changed = whole;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(update::readJournal(bytesOf(changed)).has_value()) << at;
    }
    EXPECT_FALSE(update::readJournal(bytesOf(whole + "x")).has_value());
    EXPECT_FALSE(update::readJournal(bytesOf(R"({"gameComplete": true})")).has_value());
}

// The final phase renames each staged file over its target, in journal
// order; a stop may come before the first rename, after any, or after all,
// or while the journal was being written.
TEST(PlaceJournal, RollForwardFinishesWhateverAStopLeft) {
    struct Case {
        const char* name;
        std::size_t placedBefore;  // renames done before the stop
        enum { Whole, Truncated, Garbled, Missing } journal;
    };
    const Case cases[] = {
        {"stopped before the first rename", 0, Case::Whole},
        {"stopped after one rename", 1, Case::Whole},
        {"stopped after two renames", 2, Case::Whole},
        {"stopped after every rename", 3, Case::Whole},
        {"journal cut short while written", 0, Case::Truncated},
        {"journal garbled", 1, Case::Garbled},
        {"no journal", 0, Case::Missing},
    };
    const std::vector<std::string> paths{"GameAssembly.dll", "maps/harbor.dat", "maps/deep/fog.bin"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CurrentDir here(dir.path());
        std::vector<update::JournalEntry> entries;
        for (const std::string& path : paths) {
            const fs::path target = update::installedPath(base::toWide(path));
            fs::create_directories(target.parent_path());
            writeText(target, "old " + path);
            const std::string fresh = "new " + path + std::string(path.size() * 100, 'x');
            writeText(update::stagedPath(target, hashOf(fresh)), fresh);
            entries.push_back({path, hashOf(fresh)});
        }
        // A planted pair that would write outside the installation.
        writeText(dir / "outside.txt", "mine");
        writeText(dir / "outside.txt.0000000000000007.staged", "planted");
        std::vector<update::JournalEntry> journaled = entries;
        journaled.push_back({"../outside.txt", 7});
        std::string text = update::writeJournal(journaled);
        if (c.journal == Case::Truncated)
            text.resize(text.size() / 2);
        if (c.journal == Case::Garbled)
            text[text.size() / 2] ^= 0x20;
        if (c.journal != Case::Missing)
            writeText(dir / "UpdateJournal.txt", text);
        for (std::size_t i = 0; i < c.placedBefore; ++i) {
            const fs::path target = update::installedPath(base::toWide(entries[i].path));
            fs::rename(update::stagedPath(target, entries[i].hash), target);
        }

        std::vector<std::string> said;
        int changes = 0;  // the game is called incomplete before its first file changes
        update::rollForward(
            "UpdateJournal.txt", [&](const std::string& line) { said.push_back(line); },
            [&] {
                ++changes;
                for (std::size_t i = c.placedBefore; i < entries.size(); ++i)
                    EXPECT_EQ(readText(update::installedPath(base::toWide(entries[i].path))).substr(0, 4), "old ");
            });

        const bool finished = c.journal == Case::Whole;
        EXPECT_EQ(changes, finished && c.placedBefore < entries.size() ? 1 : 0);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const fs::path target = update::installedPath(base::toWide(entries[i].path));
            const bool placed = finished || i < c.placedBefore;
            EXPECT_EQ(readText(target).substr(0, 4), placed ? "new " : "old ") << entries[i].path;
            // Nothing is removed: what was not placed still waits, whole.
            EXPECT_EQ(fs::exists(update::stagedPath(target, entries[i].hash)), !placed) << entries[i].path;
        }
        EXPECT_EQ(readText(dir / "outside.txt"), "mine");
        EXPECT_FALSE(fs::exists(dir / "UpdateJournal.txt"));
        if (finished) {
            ASSERT_EQ(said.size(), 2u);
            EXPECT_EQ(said[0], "Update: finished the update a stop left in its final phase: " +
                                   std::to_string(entries.size() - c.placedBefore) + " placed, " +
                                   std::to_string(c.placedBefore) + " placed before, 1 could not be");
            EXPECT_EQ(said[1], "Failed: ../outside.txt: could not take its place");
        } else if (c.journal == Case::Missing) {
            EXPECT_TRUE(said.empty());
        } else {
            ASSERT_EQ(said.size(), 1u);
            EXPECT_NE(said[0].find("is not a whole journal; nothing placed from it"), std::string::npos) << said[0];
        }
    }
}

// What a stop leaves beside a target is recognised by its name.
TEST(PlaceJournal, StagedContentWaitsBesideItsTarget) {
    EXPECT_EQ(update::stagedPath(fs::path("DataNew") / "a.dat", 0xabcdefu),
              fs::path("DataNew") / "a.dat.0000000000abcdef.staged");
    EXPECT_EQ(update::placedAt(update::PlaceOrder::InPlace, "t", 1), fs::path("t"));
    EXPECT_EQ(update::placedAt(update::PlaceOrder::Staged, "t", 1), update::stagedPath("t", 1));
}
