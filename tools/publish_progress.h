#pragma once
// Progress of a publish: one line redrawn in place on a terminal, plain lines
// now and then otherwise. Counters from any thread; the rest on one thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tools/publish_console.h"

namespace publisher {

// 1234567 -> "1.2 MB" (decimal units, as the rates).
std::string byteText(std::uint64_t bytes);
// Seconds -> "0:42", "12:05", "3:12:05".
std::string durationText(double seconds);

class Progress {
public:
    // filesTotal files, of which bytesToDo bytes of content may need compressing.
    Progress(Console& console, std::size_t filesTotal, std::uint64_t bytesToDo);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void fileDone() { files.fetch_add(1, std::memory_order_relaxed); }
    void read(std::uint64_t bytes) { bytesIn.fetch_add(bytes, std::memory_order_relaxed); }
    void wrote(std::uint64_t bytes) { bytesOut.fetch_add(bytes, std::memory_order_relaxed); }
    // A file counted in bytesToDo turned out unchanged.
    void skipped(std::uint64_t bytes) { toDo.fetch_sub(bytes, std::memory_order_relaxed); }

    // Draws the last figures (on a terminal) and ends the line.
    void stop();

private:
    Console& console;
    const std::size_t filesTotal;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> files{0};
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
    std::atomic<std::uint64_t> toDo;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::size_t drawnWidth = 0;
    std::thread drawer;

    std::string line() const;
    void draw();
};

}  // namespace publisher
