/*
 * Hashes a numbered list of files on a few threads, ahead of the reader that wants the results.
 * Each thread takes the next index from a shared counter and stores its outcome under one mutex,
 * where result() waits for it. cryptoMatches() does not wait, so ask it after result() for the
 * same index.
 */
#include "update/game/hash_ahead.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/file.h"

namespace update {

// An unknown seek penalty counts as none. 16 cores give 4 threads, 0 give 1.
HashAhead::Plan HashAhead::planFor(unsigned cores, std::optional<bool> seekPenalty) {
    constexpr std::uint64_t largeOnASeekingDisk = std::uint64_t{8} << 20;
    return {std::clamp<std::size_t>(cores, 1, 4), seekPenalty.value_or(false) ? largeOnASeekingDisk : UINT64_MAX};
}

HashAhead::HashAhead(std::size_t count_, PathOf pathOf_, Plan plan, CryptoOf cryptoOf_)
    : count(count_),
      pathOf(std::move(pathOf_)),
      cryptoOf(std::move(cryptoOf_)),
      results(count),
      crypto(cryptoOf ? count : 0, Crypto::NotAsked),
      known(count, false),
      oneAtATimeFrom(plan.oneAtATimeFrom) {
    std::size_t threadCount = std::min(std::max<std::size_t>(plan.threads, 1), count);
    for (std::size_t i = 0; i < threadCount; ++i)
        threads.emplace_back([this] { work(); });
}

HashAhead::~HashAhead() {
    // Seen only between files: the joins wait for hashes under way.
    stopping = true;
    for (std::thread& thread : threads)
        thread.join();
}

std::optional<std::uint64_t> HashAhead::result(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait(lock, [&] { return known[index]; });
    return results[index];
}

std::optional<bool> HashAhead::cryptoMatches(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    // A listed file that could not be hashed stays NotAsked too.
    if (crypto.empty() || crypto[index] == Crypto::NotAsked)
        return std::nullopt;
    return crypto[index] == Crypto::Matches;
}

void HashAhead::work() {
    // In list order, so that the result the reader waits for comes first.
    for (std::size_t index = next++; index < count && !stopping; index = next++) {
        const std::filesystem::path file = pathOf(index);
        // Held until this round ends: large files are read one after another, while other threads
        // go on with small ones.
        std::unique_lock<std::mutex> alone(largeRead, std::defer_lock);
        std::error_code ec;
        if (oneAtATimeFrom != UINT64_MAX) {
            std::uintmax_t size = std::filesystem::file_size(file, ec);
            if (!ec && size >= oneAtATimeFrom)
                alone.lock();
        }
        const std::optional<base::CryptoHash> listed = cryptoOf ? cryptoOf(index) : std::nullopt;
        std::optional<base::CryptoHasher> hasher;
        if (listed)
            hasher.emplace();
        std::optional<std::uint64_t> hash = platform::hashFile(file, hasher ? &*hasher : nullptr);
        {
            // Both outcomes are stored before known is set, under one lock, so a woken reader
            // finds them complete.
            std::lock_guard<std::mutex> lock(mutex);
            results[index] = hash;
            if (listed && hash)
                crypto[index] = hasher->digest() == *listed ? Crypto::Matches : Crypto::Differs;
            known[index] = true;
        }
        arrived.notify_all();
    }
}

}  // namespace update
