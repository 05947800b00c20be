/*
 * Hashes a fixed list of files on a few threads. Each worker claims the next index from a shared
 * atomic counter, stores the hash under the mutex and wakes the reader, which blocks until the
 * index it asked for is known.
 */
#include "update/hash_ahead.h"

#include <algorithm>
#include <utility>

#include "base/files.h"

std::size_t HashAhead::threadsFor(unsigned cores) {
    return std::clamp<std::size_t>(cores, 1, 4);
}

HashAhead::HashAhead(std::vector<std::filesystem::path> files_, std::size_t threadCount)
    : files(std::move(files_)), results(files.size()), known(files.size(), false) {
    threadCount = std::min(std::max<std::size_t>(threadCount, 1), files.size());
    for (std::size_t i = 0; i < threadCount; ++i)
        threads.emplace_back([this] { work(); });
}

HashAhead::~HashAhead() {
    stopping = true;
    for (std::thread& thread : threads)
        thread.join();
}

std::optional<std::uint64_t> HashAhead::result(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex);
    // The flag is tested rather than the optional, because an empty hash is a finished result too.
    arrived.wait(lock, [&] { return known[index]; });
    return results[index];
}

void HashAhead::work() {
    // In list order, so that the result the reader waits for comes first.
    for (std::size_t index = next++; index < files.size() && !stopping; index = next++) {
        std::optional<std::uint64_t> hash = hashFile(files[index]);
        {
            // vector<bool> packs its flags together, so even writes to different indices need the
            // lock.
            std::lock_guard<std::mutex> lock(mutex);
            results[index] = hash;
            known[index] = true;
        }
        arrived.notify_all();
    }
}
