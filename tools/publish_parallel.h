#pragma once
// Work spread over threads, one item at a time per thread.
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace publisher {

// Calls work(index, slot) for every index below count, on up to `threads`
// threads; slot (0 to threads - 1) names the calling thread, for state kept
// per thread. Once a call returns false no further index is handed out.
inline void runParallel(std::size_t count, unsigned threads,
                        const std::function<bool(std::size_t index, unsigned slot)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    auto worker = [&](unsigned slot) {
        for (std::size_t i; !stopped.load() && (i = next.fetch_add(1)) < count;) {
            if (!work(i, slot))
                stopped = true;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned slot = 1; slot < threads && slot < count; ++slot)
        pool.emplace_back(worker, slot);
    worker(0);
    for (std::thread& thread : pool)
        thread.join();
}

}  // namespace publisher
