// The check pass's hashing ahead of its reader: the same results as hashing
// each file in turn, in list order, whatever the threads' timing.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/temp_dir.h"
#include "update/game/hash_ahead.h"

namespace fs = std::filesystem;

TEST(HashAhead, ResultsInListOrderEqualHashingEachFileInTurn) {
    TempDir folder;
    std::vector<fs::path> files;
    for (int i = 0; i < 40; ++i) {
        fs::path file = folder / ("f" + std::to_string(i) + ".dat");
        // Empty, small, and over one read piece (1 MiB); the same content twice.
        std::size_t size = i % 10 == 0 ? 0 : i % 10 == 1 ? (std::size_t{1} << 20) + 7 : 100 + 13 * (i % 7);
        writeText(file, std::string(size, static_cast<char>('a' + i % 3)));
        files.push_back(file);
    }
    files.insert(files.begin() + 5, folder / "missing.dat");
    files.insert(files.begin() + 9, folder.path());  // a folder hashes as nothing
    // One thread; several; several with the larger files read one at a time.
    const update::HashAhead::Plan plans[] = {{1}, {3}, {8}, {3, 1000}};
    for (const update::HashAhead::Plan& plan : plans) {
        SCOPED_TRACE(plan.threads);
        update::HashAhead ahead(
            files.size(), [&](std::size_t i) { return files[i]; }, plan);
        for (std::size_t i = 0; i < files.size(); ++i)
            ASSERT_EQ(ahead.result(i), platform::hashFile(files[i])) << files[i];
    }
    // Left with most files unread: stops without reading them all.
    update::HashAhead left(files.size(), [&](std::size_t i) { return files[i]; }, {2});
    EXPECT_EQ(left.result(0), platform::hashFile(files[0]));
}

// A file given a BLAKE2b is verified against it in the same read; the
// others are not asked.
TEST(HashAhead, TheCryptographicHashIsComparedOnlyWhereOneIsGiven) {
    TempDir folder;
    const std::string content((std::size_t{1} << 20) + 5, 'c');
    writeText(folder / "a.dat", content);
    const std::vector<fs::path> files = {folder / "a.dat", folder / "a.dat", folder / "a.dat", folder / "missing"};
    const base::CryptoHash right = base::cryptoHashBuffer(content.data(), content.size());
    const base::CryptoHash wrong = base::cryptoHashBuffer("x", 1);
    const std::vector<std::optional<base::CryptoHash>> given = {right, wrong, std::nullopt, right};
    const std::vector<std::optional<bool>> expected = {true, false, std::nullopt, std::nullopt};
    update::HashAhead ahead(
        files.size(), [&](std::size_t i) { return files[i]; }, {3}, [&](std::size_t i) { return given[i]; });
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(ahead.result(i), platform::hashFile(files[i])) << i;
        EXPECT_EQ(ahead.cryptoMatches(i), expected[i]) << i;
    }
}

TEST(HashAhead, AThreadPerCoreUpToFourAndLargeFilesOneAtATimeOnADiskThatSeeks) {
    struct Case {
        unsigned cores;
        std::optional<bool> seekPenalty;
        update::HashAhead::Plan plan;
    };
    const std::uint64_t large = std::uint64_t{8} << 20;
    const Case cases[] = {
        {0, std::nullopt, {1}},  // the system could tell neither
        {2, false, {2}},
        {2, true, {2, large}},  // a spinning disk
        {64, std::nullopt, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cores);
        EXPECT_EQ(update::HashAhead::planFor(c.cores, c.seekPenalty), c.plan);
    }
}
