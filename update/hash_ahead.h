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
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class HashAhead {
public:
    // Threads for a machine of this many cores: one each, at most four (more
    // only wait on the same disk).
    static std::size_t threadsFor(unsigned cores);

    HashAhead(std::vector<std::filesystem::path> files, std::size_t threads);
    // Stops once the files being hashed are done; the rest are not read.
    ~HashAhead();
    HashAhead(const HashAhead&) = delete;
    HashAhead& operator=(const HashAhead&) = delete;

    // What hashFile gives for files[index]; waits until it is known.
    std::optional<std::uint64_t> result(std::size_t index);

private:
    void work();

    const std::vector<std::filesystem::path> files;
    std::vector<std::optional<std::uint64_t>> results;
    std::vector<bool> known;  // under mutex
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::thread> threads;  // last: started once everything above exists
};
