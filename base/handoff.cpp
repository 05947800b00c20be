/*
 * Moves a byte stream between two threads by passing block indices around: put() takes one from
 * freeBlocks, fills and queues it, and consume() gives it to the consumer on the worker thread,
 * then frees it again. One mutex guards the lists and flags, and one condition variable serves
 * every wait, so each waiter tests its own condition. A stream runs from open() through put() to
 * drain() or discard().
 */
#include "base/handoff.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace base {

Handoff::Handoff(std::size_t blockSize_, std::size_t blockCount_)
    : blockSize(std::max<std::size_t>(blockSize_, 1)), blockCount(std::max<std::size_t>(blockCount_, 1)) {}

Handoff::~Handoff() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        quitting = true;
        queued.clear();
    }
    // The lock is released by now: the worker needs it to see quitting, and joining while holding
    // it would never end.
    changed.notify_all();
    if (thread.joinable())
        thread.join();
}

void Handoff::open(Consumer next) {
    if (blocks.empty()) {
        for (std::size_t i = 0; i < blockCount; ++i) {
            blocks.push_back(std::make_unique<std::uint8_t[]>(blockSize));
            freeBlocks.push_back(i);
        }
        thread = std::thread([this] { consume(); });
    }
    std::lock_guard<std::mutex> lock(mutex);
    consumer = std::move(next);
    roomWake = nullptr;
    stopped = false;
}

// With blocks of 100 bytes, a put of 250 queues two full blocks and leaves 50 bytes in filling,
// which the consumer gets once later bytes complete the block or drain() pushes it.
bool Handoff::put(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (filling == SIZE_MAX) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return stopped || !freeBlocks.empty(); });
            if (stopped)
                return false;
            filling = freeBlocks.front();
            freeBlocks.pop_front();
            filled = 0;
        }
        // The block being filled is the producer's alone: copying into it
        // without the lock lets the consumer turn to its next block meanwhile.
        std::size_t part = std::min(size, blockSize - filled);
        std::memcpy(blocks[filling].get() + filled, data, part);
        filled += part;
        data += part;
        size -= part;
        if (filled == blockSize) {
            std::lock_guard<std::mutex> lock(mutex);
            pushFilling();
            if (stopped)
                return false;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    return !stopped;
}

bool Handoff::drain() {
    std::unique_lock<std::mutex> lock(mutex);
    pushFilling();
    changed.wait(lock, [this] { return queued.empty() && !busy; });
    consumer = nullptr;
    roomWake = nullptr;
    return !stopped;
}

void Handoff::discard() {
    std::unique_lock<std::mutex> lock(mutex);
    if (filling != SIZE_MAX) {
        freeBlocks.push_back(filling);
        filling = SIZE_MAX;
    }
    for (auto& [block, bytes] : queued)
        freeBlocks.push_back(block);
    queued.clear();
    // The worker frees the block it was on before it lets go of the lock, so after this wait every
    // block is free for the next stream.
    changed.wait(lock, [this] { return !busy; });
    consumer = nullptr;
    roomWake = nullptr;
}

std::size_t Handoff::queuedBlocks() {
    std::lock_guard<std::mutex> lock(mutex);
    return queued.size();
}

std::size_t Handoff::room(const std::function<void()>& wake) {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopped)
        return SIZE_MAX;  // put() says no at once
    // Two free blocks of 100 bytes and 30 bytes in filling give 200 + 70 = 270. put() changes
    // filled without the lock, so call this on the producer's thread.
    std::size_t free = freeBlocks.size() * blockSize + (filling == SIZE_MAX ? 0 : blockSize - filled);
    if (free < blockSize)
        roomWake = wake;  // copied only when it is kept
    return free;
}

void Handoff::pushFilling() {
    if (filling == SIZE_MAX)
        return;
    if (filled > 0)
        queued.emplace_back(filling, filled);
    else
        freeBlocks.push_back(filling);
    filling = SIZE_MAX;
    changed.notify_all();
}

void Handoff::consume() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return quitting || !queued.empty(); });
        if (quitting)
            return;
        auto [block, bytes] = queued.front();
        queued.pop_front();
        bool ok = !stopped;
        if (ok) {
            // Set under the same lock that popped the block, so drain() cannot see an empty queue
            // and an idle worker while this block is still to be consumed.
            busy = true;
            lock.unlock();
            ok = consumer(blocks[block].get(), bytes);
            lock.lock();
            busy = false;
        }
        if (!ok && !stopped) {
            stopped = true;
            // Nothing behind a refused block is of use.
            for (auto& [later, size] : queued)
                freeBlocks.push_back(later);
            queued.clear();
        }
        freeBlocks.push_back(block);
        changed.notify_all();
        // Half the blocks, not one: each wake may be a round trip (Wine).
        if (roomWake && (stopped || freeBlocks.size() >= (blockCount + 1) / 2)) {
            // Taken out first, so one request gets one call; called unlocked, so a slow wake does
            // not hold up the producer.
            std::function<void()> wake = std::move(roomWake);
            roomWake = nullptr;
            lock.unlock();
            wake();
            lock.lock();
        }
    }
}

}  // namespace base
