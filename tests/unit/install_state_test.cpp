/*
 * Exercises the saved record of installed files: how records are put in, looked up and replaced,
 * and when a state read from disk may be relied on. Tests of the file format save through one
 * InstallState and load through a second, so that what they check comes from the disk and not from
 * memory. A state counts only after a complete save; an absent, damaged or half-finished one loads
 * with a reason for distrust. The last test bounds the heap used by a whole run over 300,000
 * records.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/heap_peak.h"
#include "support/temp_dir.h"
#include "update/game/install_state.h"

namespace fs = std::filesystem;
using update::InstallRecord;
using update::InstallState;

namespace {

// Only the key and lastRead differ between records, so a comparison with a fresh recordOf() also
// checks that the other fields came through unchanged. The modified time is too large for a double
// to hold exactly, and changed is negative, so a lossy or unsigned round trip would show.
InstallRecord recordOf(const wchar_t* path, std::int64_t lastRead) {
    InstallRecord record;
    record.key = InstallState::keyOf(path);
    record.listedHash = 0x1122334455667788u;
    record.cryptoDigest = 7;
    record.size = 12345;
    record.modified = 1'700'000'000'000'000'001;
    record.changed = -5;
    record.fileId = 99;
    record.recorded = 1'700'000'100'000'000'000;
    record.lastRead = lastRead;
    return record;
}

}  // namespace

TEST(InstallState, SavedRecordsReadBackInKeyOrder) {
    TempDir dir;
    InstallState state(dir / "state.bin");
    state.load();
    EXPECT_EQ(state.distrust(), InstallState::Distrust::Missing);
    state.record(recordOf(L"b.dat", 2));
    state.record(recordOf(L"a.dat", 1));
    state.record(recordOf(L"b.dat", 3));  // replaces
    ASSERT_TRUE(state.save());

    InstallState again(dir / "state.bin");
    again.load();
    ASSERT_TRUE(again.vouches());
    ASSERT_EQ(again.size(), 2u);
    ASSERT_NE(again.find(InstallState::keyOf(L"b.dat")), nullptr);
    EXPECT_EQ(*again.find(InstallState::keyOf(L"b.dat")), recordOf(L"b.dat", 3));
    EXPECT_EQ(again.find(InstallState::keyOf(L"c.dat")), nullptr);
    // The replaced b.dat left no second copy behind: two records of 80 bytes and 32 bytes besides
    // them make 192.
    EXPECT_EQ(fs::file_size(dir / "state.bin"), 24u + 2 * 80 + 8);
}

TEST(InstallState, OldestReadComeFirstAndMarkReadMovesOneBack) {
    // The path is never touched, as this test neither loads nor saves.
    InstallState state("unused");
    state.replace({recordOf(L"new", 30), recordOf(L"old", 10), recordOf(L"mid", 20)});
    EXPECT_EQ(state.oldestRead(2), (std::vector{InstallState::keyOf(L"old"), InstallState::keyOf(L"mid")}));
    // Moving "old" from 10 to 40 turns the order 10, 20, 30 into 20, 30, 40, so it goes from first
    // to last. Asking for five of three records then gives just the three.
    EXPECT_TRUE(state.markRead(InstallState::keyOf(L"old"), 40));
    EXPECT_FALSE(state.markRead(InstallState::keyOf(L"none"), 40));
    EXPECT_EQ(state.oldestRead(5),
              (std::vector{InstallState::keyOf(L"mid"), InstallState::keyOf(L"new"), InstallState::keyOf(L"old")}));
}

// A run's records are made in place: what is neither kept nor put again is
// dropped, what is put under a new key added.
TEST(InstallState, ARunsRecordsReplaceThoseHeldInPlace) {
    InstallState state("unused");
    state.replace({recordOf(L"kept", 1), recordOf(L"dropped", 2), recordOf(L"replaced", 3)});
    // The number passed equals the records put under new keys, here only "added"; the heap test
    // below does the same with a tenth of its count.
    state.beginRecords(1);
    state.keep(InstallState::keyOf(L"kept"));
    state.put(recordOf(L"replaced", 30));
    state.put(recordOf(L"added", 40));
    // Keeping a key that is not held adds nothing, so the size stays at three.
    state.keep(InstallState::keyOf(L"unknown"));
    state.settle();
    ASSERT_EQ(state.size(), 3u);
    EXPECT_EQ(*state.find(InstallState::keyOf(L"kept")), recordOf(L"kept", 1));
    EXPECT_EQ(*state.find(InstallState::keyOf(L"replaced")), recordOf(L"replaced", 30));
    EXPECT_EQ(*state.find(InstallState::keyOf(L"added")), recordOf(L"added", 40));
    EXPECT_EQ(state.find(InstallState::keyOf(L"dropped")), nullptr);
}

// What cannot be read as a state of this launcher vouches for nothing, and
// loading it never fails otherwise.
TEST(InstallState, ForeignTruncatedOrGarbledStateVouchesForNothing) {
    InstallState sorted("unused");
    sorted.replace({recordOf(L"a", 1), recordOf(L"b", 2)});
    const base::ByteBuffer good = InstallState::encode(sorted.all(), false);
    // Works on a copy, so each case carries just its own damage.
    auto changed = [&](auto change) {
        base::ByteBuffer bytes = good;
        change(bytes);
        return bytes;
    };
    struct Case {
        const char* name;
        base::ByteBuffer bytes;
        InstallState::Distrust expected;
    };
    const Case cases[] = {
        {"good", good, InstallState::Distrust::None},
        {"empty", base::ByteBuffer(), InstallState::Distrust::Unreadable},
        {"truncated", changed([](base::ByteBuffer& b) { b.resize(b.size() - 1); }), InstallState::Distrust::Unreadable},
        {"one bit off", changed([](base::ByteBuffer& b) { b[40] ^= 4; }), InstallState::Distrust::Unreadable},
        {"later version", changed([](base::ByteBuffer& b) { b[8] = 2; }), InstallState::Distrust::Unreadable},
        {"foreign", changed([](base::ByteBuffer& b) { b[0] = '{'; }), InstallState::Distrust::Unreadable},
        {"written before a change", InstallState::encode({recordOf(L"a", 1)}, true),
         InstallState::Distrust::Interrupted},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Written directly and not through save(), which would put a well-formed state in the
        // file.
        ASSERT_TRUE(platform::replaceFile(dir / "state.bin", c.bytes.data(), c.bytes.size(),
                                          platform::Durability::Cached, platform::FileKind::Data));
        InstallState state(dir / "state.bin");
        state.load();
        EXPECT_EQ(state.distrust(), c.expected) << c.name;
        // A distrusted state gives up all its records, even those before the damage.
        EXPECT_EQ(state.size(), c.expected == InstallState::Distrust::None ? 2u : 0u) << c.name;
    }
}

TEST(InstallState, MarkChangingLeavesAStateThatVouchesForNothingUntilSaved) {
    TempDir dir;
    InstallState state(dir / "state.bin");
    state.record(recordOf(L"a", 1));
    ASSERT_TRUE(state.save());
    ASSERT_TRUE(state.markChanging());
    EXPECT_EQ(state.size(), 1u);  // kept for this run
    // A second object plays the next start after a run that ended between markChanging() and
    // save(): the mark is already on disk by then.
    InstallState killed(dir / "state.bin");
    killed.load();
    EXPECT_EQ(killed.distrust(), InstallState::Distrust::Interrupted);
    ASSERT_TRUE(state.save());
    InstallState ended(dir / "state.bin");
    ended.load();
    EXPECT_TRUE(ended.vouches());
}

// The state of 300,000 files stays within 32 MiB while it is read, held, run
// through a check's records and written: 80 bytes a record, one copy.
TEST(InstallState, ThreeHundredThousandRecordsTakeAtMost32MiB) {
    // Stands before the skip, so a field that makes the record larger fails in every build, not
    // just in metered ones.
    EXPECT_EQ(sizeof(InstallRecord), InstallState::recordBytes);
    if (!HeapPeak::available())
        GTEST_SKIP() << "the heap is metered only in sanitizer builds";
    TempDir dir;
    // 300,000 records of 80 bytes are 24,000,000 bytes, and the limit is 33,554,432. A second full
    // copy, 48,000,000 together, would break it.
    constexpr std::size_t count = 300'000;
    {
        std::vector<InstallRecord> records(count);
        for (std::size_t i = 0; i < count; ++i) {
            records[i] = recordOf(L"", static_cast<std::int64_t>(i));
            records[i].key = base::hashBuffer128(&i, sizeof i);
        }
        InstallState state(dir / "state.bin");
        state.replace(std::move(records));
        ASSERT_TRUE(state.save());
    }
    // Starts after the block above has freed the records it used to write the file, so they don't
    // count towards the peak.
    HeapPeak meter;
    InstallState state(dir / "state.bin");
    state.load();
    state.beginRecords(count / 10);
    // Held records are read by index while the run is open, so keep() must not move them.
    for (std::size_t i = 0; i < count; i += 2)
        state.keep(state.all()[i].key);
    for (std::size_t i = 0; i < count / 10; ++i) {
        InstallRecord added = recordOf(L"", 1);
        added.key = base::hashBuffer128(&i, sizeof i);
        // One flipped bit keeps the new key apart from the held one made from the same index. That
        // leaves 150,000 kept and 30,000 added records.
        added.key.high ^= 1;
        state.put(added);
    }
    ASSERT_TRUE(state.save());
    EXPECT_EQ(state.size(), count / 2 + count / 10);
    EXPECT_GE(meter.peak(), count * InstallState::recordBytes);  // the meter saw the records
    RecordProperty("heapPeakBytes", std::to_string(meter.peak()));
    EXPECT_LE(meter.peak(), std::size_t{32} << 20);
}
