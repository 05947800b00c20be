// Bytes handed to a consumer thread: in order, within a fixed set of blocks,
// and no further once the consumer refuses or the stream is dropped.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/handoff.h"

namespace {

std::string pattern(std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 251);
    return bytes;
}

const std::uint8_t* bytesOf(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

TEST(Handoff, EveryByteArrivesInOrderAcrossStreams) {
    base::Handoff handoff(1000, 3);
    // Pieces smaller than, equal to and spanning several blocks.
    for (std::size_t piece : {1u, 7u, 1000u, 2999u}) {
        SCOPED_TRACE(piece);
        std::string sent = pattern(10'000 + piece, static_cast<int>(piece));
        std::string received;  // touched only by the consumer until drain() returns
        std::size_t largest = 0;
        handoff.open([&](const std::uint8_t* data, std::size_t size) {
            received.append(reinterpret_cast<const char*>(data), size);
            largest = std::max(largest, size);
            return true;
        });
        for (std::size_t at = 0; at < sent.size(); at += piece)
            ASSERT_TRUE(handoff.put(bytesOf(sent) + at, std::min(piece, sent.size() - at)));
        EXPECT_TRUE(handoff.drain());
        EXPECT_EQ(received, sent);
        EXPECT_LE(largest, 1000u);
    }
}

TEST(Handoff, ARefusedBlockEndsTheStreamAndTheNextOneStartsClean) {
    base::Handoff handoff(100, 2);
    int calls = 0;
    handoff.open([&](const std::uint8_t*, std::size_t) { return ++calls < 3; });
    std::string sent = pattern(10'000, 1);
    bool accepted = true;
    for (std::size_t at = 0; at < sent.size() && accepted; at += 50)
        accepted = handoff.put(bytesOf(sent) + at, 50);
    EXPECT_FALSE(accepted);  // the producer hears of it while still sending
    EXPECT_FALSE(handoff.drain());
    EXPECT_EQ(calls, 3);  // nothing after the refusal

    std::string received;
    handoff.open([&](const std::uint8_t* data, std::size_t size) {
        received.append(reinterpret_cast<const char*>(data), size);
        return true;
    });
    EXPECT_TRUE(handoff.put(bytesOf(sent), 250));
    EXPECT_TRUE(handoff.drain());
    EXPECT_EQ(received, sent.substr(0, 250));
}

TEST(Handoff, DiscardDropsWhatIsQueuedAndWaitsForTheBlockUnderWay) {
    base::Handoff handoff(10, 4);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false;
    int calls = 0;
    handoff.open([&](const std::uint8_t*, std::size_t) {
        std::unique_lock<std::mutex> lock(mutex);
        ++calls;
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return true;
    });
    std::string sent = pattern(40, 2);
    ASSERT_TRUE(handoff.put(bytesOf(sent), 10));
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entered; });  // the consumer holds the first block
    }
    ASSERT_TRUE(handoff.put(bytesOf(sent) + 10, 30));  // three more blocks queued behind it
    ASSERT_EQ(handoff.queuedBlocks(), 3u);
    std::thread releaser([&] {
        while (handoff.queuedBlocks() > 0)  // until discard() has dropped them
            std::this_thread::yield();
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    });
    handoff.discard();
    releaser.join();
    EXPECT_EQ(calls, 1);
    // All four blocks are free again: a full stream fits without waiting on one.
    handoff.open([](const std::uint8_t*, std::size_t) { return true; });
    EXPECT_TRUE(handoff.put(bytesOf(sent), 40));
    EXPECT_TRUE(handoff.drain());
}

// Room is what put() takes without waiting; a producer that found less than
// a block is woken once, when half the blocks are free again.
TEST(Handoff, AFullHandoffWakesItsProducerOnceHalfItsBlocksAreFree) {
    base::Handoff handoff(10, 4);
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0, allowed = 0, wakes = 0;  // the consumer's nth call returns once n <= allowed
    handoff.open([&](const std::uint8_t*, std::size_t) {
        std::unique_lock<std::mutex> lock(mutex);
        ++calls;
        changed.notify_all();
        changed.wait(lock, [&] { return calls <= allowed; });
        return true;
    });
    auto reach = [&](int count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return calls >= count; });
    };
    auto allow = [&](int count) {
        std::lock_guard<std::mutex> lock(mutex);
        allowed = count;
        changed.notify_all();
    };
    auto wake = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++wakes;
    };
    std::string sent = pattern(40, 3);
    EXPECT_EQ(handoff.room(wake), 40u);
    ASSERT_TRUE(handoff.put(bytesOf(sent), 5));
    EXPECT_EQ(handoff.room(wake), 35u);  // the rest of the block being filled, and three more
    ASSERT_TRUE(handoff.put(bytesOf(sent) + 5, 35));
    EXPECT_EQ(handoff.room(wake), 0u);  // the consumer is on one block, three wait behind it
    allow(1);
    reach(2);  // one block free again: not yet half
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(wakes, 0);
    }
    allow(2);
    reach(3);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(wakes, 1);
    }
    allow(4);
    EXPECT_TRUE(handoff.drain());
    EXPECT_EQ(wakes, 1);
}
