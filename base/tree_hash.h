#pragma once
// A large file's cryptographic hash in pieces that several cores take at
// once: BLAKE2b-256 over fixed leaves, then over the leaves' hashes. One
// BLAKE2b stream runs at a few hundred MiB/s a core, slower than a fast line
// delivers a large file; the leaves spread that work.
//
// The tree, exactly (so that anyone can compute it):
//   - The content is cut into leaves of treeLeafBytes; the last may be
//     shorter; an empty content has no leaf.
//   - Leaf i's hash is BLAKE2b with a 32-byte digest, no key, no salt, and
//     the personalisation treeLeafPersonal (padded with zero bytes to 16),
//     over the leaf's bytes.
//   - The root is BLAKE2b with a 32-byte digest, no key, no salt, and the
//     personalisation treeRootPersonal, over the content's size as 8 bytes
//     little-endian followed by every leaf's hash in order.
// The two personalisations keep a leaf's hash from ever standing for a root
// and the other way round; the size ends any doubt about the last leaf.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto.h"

namespace base {

inline constexpr std::size_t treeLeafBytes = std::size_t{1} << 20;
inline constexpr std::string_view treeLeafPersonal = "kestrelon leaf";
inline constexpr std::string_view treeRootPersonal = "kestrelon root";

// The tree hash of bytes held whole, on the calling thread.
CryptoHash treeHashBuffer(const void* data, std::size_t size);

// The same over content that arrives in pieces, its leaves hashed on up to
// `threads` threads of the hasher's own (none: on the caller's). The
// threads start on first use and stay for the next content; at most
// threads + 2 leaves are held at a time. One caller at a time.
class TreeHasher {
public:
    // For the launcher: enough to keep up with a fast line beside the
    // decoding, without taking every core of a small machine.
    static std::size_t defaultThreads();

    explicit TreeHasher(std::size_t threads);
    ~TreeHasher();
    TreeHasher(const TreeHasher&) = delete;
    TreeHasher& operator=(const TreeHasher&) = delete;

    // Starts a new content; leaves under way of the last one are waited for.
    void reset();
    void update(const void* data, std::size_t size);
    // Waits for every leaf. Ends the content: further updates are ignored
    // until reset(); asking again gives the same.
    CryptoHash digest();

private:
    struct Slot {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
        std::size_t leaf = 0;  // a 64 GiB content has 65,536: a size_t even on 32 bits
    };
    void submit();  // the filling slot, to a thread (or hashed here)
    // A slot's leaf is hashed: its hash kept, the slot free again (lock held).
    void done(std::size_t index, const CryptoHash& hash);
    void work();
    void waitIdle(std::unique_lock<std::mutex>& lock);

    const std::size_t threadCount;
    std::vector<Slot> slots;
    std::size_t filling = SIZE_MAX;  // the slot update() copies into
    std::size_t nextLeaf = 0;
    std::uint64_t total = 0;
    bool ended = false;
    CryptoHash root{};

    std::mutex mutex;
    // Apart, and each told only whom it concerns: under Wine every wake-up
    // is a round trip through its server, and waking every thread for each
    // leaf cost more than the threads gained.
    std::condition_variable leafQueued;  // for the leaf threads
    std::condition_variable leafDone;    // for the feeding thread
    std::vector<std::size_t> freeSlots;  // under mutex
    std::vector<std::size_t> queued;     // under mutex
    std::size_t busy = 0;                // leaves being hashed; under mutex
    std::vector<CryptoHash> leaves;      // by leaf number; under mutex
    bool quitting = false;
    std::vector<std::thread> threads;  // started on first use
};

}  // namespace base
