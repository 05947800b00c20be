/*
 * Hashes content as a two-level BLAKE2b tree, either from one buffer or from pieces copied into a
 * fixed pool of leaf-sized slots. A slot's index moves from the free list to the filling position,
 * then to the queue, then to a worker, and back to the free list once its hash is stored. Whoever
 * holds the index has the slot's bytes to itself, so copying and hashing run without the mutex,
 * which guards the lists, the busy count and the leaf hashes. Digest must wait until no leaf is
 * queued or being hashed before it combines them.
 */
#include "base/tree_hash.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <sodium.h>

namespace base {

namespace {

using Personal = std::array<unsigned char, crypto_generichash_blake2b_PERSONALBYTES>;

// Text beyond the array would be cut off silently, hence the size assertions below; shorter text
// keeps zero bytes at its end, so the 14 characters of the leaf text leave two.
constexpr Personal personal(std::string_view text) {
    Personal bytes{};
    for (std::size_t i = 0; i < text.size() && i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(text[i]);
    return bytes;
}
static_assert(treeLeafPersonal.size() <= crypto_generichash_blake2b_PERSONALBYTES);
static_assert(treeRootPersonal.size() <= crypto_generichash_blake2b_PERSONALBYTES);
constexpr Personal leafPersonal = personal(treeLeafPersonal);
constexpr Personal rootPersonal = personal(treeRootPersonal);

CryptoHash leafHash(const void* data, std::size_t size) {
    CryptoHash hash{};
    crypto_generichash_blake2b_salt_personal(hash.data(), hash.size(), static_cast<const unsigned char*>(data), size,
                                             nullptr, 0, nullptr, leafPersonal.data());
    return hash;
}

CryptoHash rootHash(std::uint64_t size, const CryptoHash* leaves, std::size_t count) {
    alignas(64) crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init_salt_personal(&state, nullptr, 0, std::tuple_size_v<CryptoHash>, nullptr,
                                                  rootPersonal.data());
    std::array<unsigned char, 8> length{};
    // Shifting fixes the byte order whatever the host's: a size of 0x0102 gives 02 01 and then six
    // zeros.
    for (std::size_t i = 0; i < length.size(); ++i)
        length[i] = static_cast<unsigned char>(size >> (8 * i));
    crypto_generichash_blake2b_update(&state, length.data(), length.size());
    crypto_generichash_blake2b_update(&state, reinterpret_cast<const unsigned char*>(leaves),
                                      count * sizeof(CryptoHash));
    CryptoHash root{};
    crypto_generichash_blake2b_final(&state, root.data(), root.size());
    return root;
}

}  // namespace

CryptoHash treeHashBuffer(const void* data, std::size_t size) {
    cryptoHashBuffer(nullptr, 0);  // libsodium made ready
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::vector<CryptoHash> leaves;
    // 2.5 MiB gives leaves of 1, 1 and 0.5 MiB; size 0 skips the loop and the root covers the
    // length alone.
    for (std::size_t at = 0; at < size; at += treeLeafBytes)
        leaves.push_back(leafHash(bytes + at, std::min(treeLeafBytes, size - at)));
    return rootHash(size, leaves.data(), leaves.size());
}

std::size_t TreeHasher::defaultThreads() {
    constexpr std::size_t most = 4;
    // hardware_concurrency() may return 0 when the count is unknown, which the lower bound turns
    // into 1; 16 cores give 4.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, most);
}

TreeHasher::TreeHasher(std::size_t threads_) : threadCount(threads_), slots(threads_ + (threads_ ? 2 : 1)) {
    cryptoHashBuffer(nullptr, 0);  // libsodium made ready
    // Pushed in descending order so that slot 0 is taken first; the most recently freed slot is
    // reused next, and slots not needed get no buffer.
    for (std::size_t i = slots.size(); i-- > 0;)
        freeSlots.push_back(i);
}

TreeHasher::~TreeHasher() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        quitting = true;
    }
    // Workers test quitting before the queue, so leaves still queued are dropped, while one being
    // hashed is finished before its thread joins.
    leafQueued.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

void TreeHasher::waitIdle(std::unique_lock<std::mutex>& lock) {
    // An empty queue is not enough, since a worker may have taken the last leaf and still be
    // hashing it.
    leafDone.wait(lock, [&] { return queued.empty() && busy == 0; });
}

void TreeHasher::reset() {
    std::unique_lock<std::mutex> lock(mutex);
    // Without this wait, a late worker could store a hash of the old content among the new one's
    // leaves.
    waitIdle(lock);
    if (filling != SIZE_MAX)
        freeSlots.push_back(filling);
    filling = SIZE_MAX;
    leaves.clear();
    nextLeaf = 0;
    total = 0;
    ended = false;
}

void TreeHasher::update(const void* data, std::size_t size) {
    if (ended)
        return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    total += size;
    while (size > 0) {
        if (filling == SIZE_MAX) {
            std::unique_lock<std::mutex> lock(mutex);
            // Holds the caller back when hashing falls behind: with 4 threads, all 6 slots may be
            // queued or being hashed. With no threads, submit() has already freed the single slot.
            leafDone.wait(lock, [&] { return !freeSlots.empty(); });
            filling = freeSlots.back();
            freeSlots.pop_back();
            lock.unlock();
            Slot& slot = slots[filling];
            if (!slot.bytes)
                slot.bytes = std::make_unique<std::uint8_t[]>(treeLeafBytes);
            slot.size = 0;
            slot.leaf = nextLeaf++;
        }
        Slot& slot = slots[filling];
        std::size_t take = std::min(size, treeLeafBytes - slot.size);
        std::memcpy(slot.bytes.get() + slot.size, bytes, take);
        slot.size += take;
        bytes += take;
        size -= take;
        // A full leaf goes out at once, so content ending exactly on a leaf boundary leaves no
        // empty leaf for digest().
        if (slot.size == treeLeafBytes)
            submit();
    }
}

void TreeHasher::submit() {
    const std::size_t index = std::exchange(filling, SIZE_MAX);
    Slot& slot = slots[index];
    if (threadCount == 0) {
        CryptoHash hash = leafHash(slot.bytes.get(), slot.size);
        std::lock_guard<std::mutex> lock(mutex);
        done(index, hash);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        queued.push_back(index);
        // Threads started here first block on the mutex held by this scope, then find the queued
        // leaf.
        while (threads.size() < threadCount)
            threads.emplace_back([this] { work(); });
    }
    leafQueued.notify_one();
}

void TreeHasher::done(std::size_t index, const CryptoHash& hash) {
    const std::size_t leaf = slots[index].leaf;
    // Leaves may finish out of order: if leaf 2 comes first, the vector grows to 3 and entries 0
    // and 1 are filled in later.
    if (leaves.size() <= leaf)
        leaves.resize(leaf + 1);
    leaves[leaf] = hash;
    freeSlots.push_back(index);
}

void TreeHasher::work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        leafQueued.wait(lock, [&] { return quitting || !queued.empty(); });
        if (quitting)
            return;
        const std::size_t index = queued.front();
        queued.erase(queued.begin());
        // Raised under the same lock that removes the index, so waitIdle() cannot see the leaf as
        // neither queued nor busy.
        ++busy;
        lock.unlock();
        const Slot& slot = slots[index];
        CryptoHash hash = leafHash(slot.bytes.get(), slot.size);
        lock.lock();
        done(index, hash);
        --busy;
        lock.unlock();
        leafDone.notify_one();  // the feeding thread is the only one that waits on it
        lock.lock();
    }
}

CryptoHash TreeHasher::digest() {
    if (ended)
        return root;
    // The last leaf is hashed here, beside the threads' last ones.
    if (filling != SIZE_MAX) {
        const std::size_t index = std::exchange(filling, SIZE_MAX);
        const Slot& slot = slots[index];
        CryptoHash hash = leafHash(slot.bytes.get(), slot.size);
        std::lock_guard<std::mutex> lock(mutex);
        done(index, hash);
    }
    std::unique_lock<std::mutex> lock(mutex);
    waitIdle(lock);
    // Once idle, each number below nextLeaf has its hash in place, whatever order the threads
    // finished in.
    root = rootHash(total, leaves.data(), nextLeaf);
    ended = true;
    return root;
}

}  // namespace base
