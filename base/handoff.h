#pragma once
// Bytes handed from one thread to another in order, through a fixed set of
// blocks: the producer copies what it has and goes on, the consumer works on
// a thread of its own. A producer that is ahead waits for a free block, so
// the memory taken is bounded whatever the length of the stream.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class Handoff {
public:
    // Called on the consumer's thread with each block in order; false stops
    // the stream: what is queued behind it is dropped.
    using Consumer = std::function<bool(const std::uint8_t* data, std::size_t size)>;

    Handoff(std::size_t blockSize, std::size_t blockCount);
    // Waits for the consumer to finish the block it is on.
    ~Handoff();
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    // Starts a stream into consumer; the previous one must have been ended
    // by drain() or discard(). The blocks and the thread are made on first use.
    void open(Consumer consumer);
    // Queues a copy of the bytes; false once the consumer has stopped.
    bool put(const std::uint8_t* data, std::size_t size);
    // Hands over what is queued and waits until the consumer has taken it
    // all; false when it stopped. Ends the stream.
    bool drain();
    // Drops what is queued and waits until the consumer is idle. Ends the
    // stream.
    void discard();
    // Blocks waiting for the consumer.
    std::size_t queuedBlocks();
    // Bytes put() would copy now without waiting for the consumer. When not a
    // block's worth, wake is called once half the blocks are free again (on
    // the consumer's thread, or at once if it stopped); until then, or until
    // the stream ends, it is kept.
    std::size_t room(const std::function<void()>& wake);

private:
    void consume();
    // Queues the block being filled, if it holds anything (lock held).
    void pushFilling();

    const std::size_t blockSize;
    const std::size_t blockCount;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::size_t> freeBlocks;
    std::deque<std::pair<std::size_t, std::size_t>> queued;  // block, bytes
    std::size_t filling = SIZE_MAX;                          // the block put() copies into
    std::size_t filled = 0;
    Consumer consumer;
    std::function<void()> roomWake;  // told when blocks are free again
    bool busy = false;               // the consumer is on a block
    bool stopped = false;            // it said no to one
    bool quitting = false;
    std::thread thread;  // last: started once everything above exists
};

}  // namespace base
