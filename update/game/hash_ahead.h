#pragma once
// The check pass's hashing, ahead of the reader: the listed files are read
// and hashed on threads of their own while the reader takes the results in
// list order, so that reading and hashing use every core and the disk stays
// busy while the reader compares.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/crypto.h"

namespace update {

class HashAhead {
public:
    struct Plan {
        std::size_t threads = 1;
        // Files this large are read one at a time.
        std::uint64_t oneAtATimeFrom = UINT64_MAX;
        bool operator==(const Plan&) const = default;
    };
    // For a machine of this many cores whose disk does or does not pay for
    // seeks (unknown: taken as not): a thread a core, at most four (more only
    // wait on the same disk). On a seeking disk large files are read one at a
    // time, as reading two at once would make the heads jump between them;
    // small files gain from several reads queued at once there too.
    static Plan planFor(unsigned cores, std::optional<bool> seekPenalty);

    // pathOf(i) names file i of count; it is called on the hashing threads,
    // once a file, when that file's turn comes (a long list is not held as
    // paths).
    using PathOf = std::function<std::filesystem::path(std::size_t)>;
    // The BLAKE2b file i must also be verified against, in the same read;
    // none: XXH3 alone. Called on the hashing threads, as pathOf is.
    using CryptoOf = std::function<std::optional<base::CryptoHash>(std::size_t)>;
    HashAhead(std::size_t count, PathOf pathOf, Plan plan, CryptoOf cryptoOf = {});
    // Stops once the files being hashed are done; the rest are not read.
    ~HashAhead();
    HashAhead(const HashAhead&) = delete;
    HashAhead& operator=(const HashAhead&) = delete;

    // What hashFile gives for file `index`; waits until it is known.
    std::optional<std::uint64_t> result(std::size_t index);
    // Once result(index) has returned: whether the file's content has the
    // BLAKE2b cryptoOf gave for it; none when none was given or the file
    // could not be read. A byte a file is kept, not the hash.
    std::optional<bool> cryptoMatches(std::size_t index);

private:
    void work();

    const std::size_t count;
    const PathOf pathOf;
    const CryptoOf cryptoOf;
    std::vector<std::optional<std::uint64_t>> results;
    enum class Crypto : std::uint8_t { NotAsked, Matches, Differs };
    std::vector<Crypto> crypto;  // empty without cryptoOf
    std::vector<bool> known;     // under mutex
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopping{false};
    const std::uint64_t oneAtATimeFrom;
    std::mutex mutex;
    std::condition_variable arrived;
    std::mutex largeRead;              // held while a file of oneAtATimeFrom or more is read
    std::vector<std::thread> threads;  // last: started once everything above exists
};

}  // namespace update
