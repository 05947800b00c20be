/*
 * Turns running totals into a status line, drawn by a background thread that the constructor
 * starts. Each draw reads the atomics, works out the average rate since the start and the time
 * left, and prints to the console. The mutex guards the stopping flag; stop() sets it, joins the
 * thread and, on a terminal, draws once more itself.
 */
#include "tools/publish_progress.h"

#include <algorithm>

#include <fmt/format.h>

namespace publisher {

namespace {

// A terminal line follows the work closely; a log gets a line now and then.
constexpr std::chrono::milliseconds terminalInterval{200};
constexpr std::chrono::seconds logInterval{5};

}  // namespace

std::string byteText(std::uint64_t bytes) {
    if (bytes < 1000)
        return fmt::format("{} B", bytes);
    const char* units[] = {"kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // The limit is 999.95 because one decimal would round that to "1000.0": 999950 bytes come out
    // as "1.0 MB". TB is the last unit and may grow past 1000.
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string durationText(double seconds) {
    // Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60".
    auto whole = static_cast<long long>(std::max(seconds, 0.0) + 0.5);
    if (whole >= 3600)
        return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

Progress::Progress(Console& output, std::size_t total, std::uint64_t bytesToDo)
    : console(output), filesTotal(total), toDo(bytesToDo) {
    drawer = std::thread([this] {
        auto interval = console.terminal ? std::chrono::duration_cast<std::chrono::milliseconds>(terminalInterval)
                                         : std::chrono::duration_cast<std::chrono::milliseconds>(logInterval);
        std::unique_lock lock(mutex);
        // A timeout returns false and draws; stopping returns true and ends the thread.
        while (!wake.wait_for(lock, interval, [this] { return stopping; }))
            draw();
    });
}

Progress::~Progress() {
    stop();
}

void Progress::stop() {
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        stopping = true;
    }
    wake.notify_all();
    // After the join no other thread draws, so the last draw needs no lock.
    drawer.join();
    if (console.terminal) {
        draw();
        console.out << '\n' << std::flush;
    }
}

std::string Progress::line() const {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t in = bytesIn.load(std::memory_order_relaxed);
    std::uint64_t left = toDo.load(std::memory_order_relaxed);
    // An unsigned subtraction would wrap if more was read than planned.
    left = left > in ? left - in : 0;
    double rate = seconds > 0 ? static_cast<double>(in) / seconds : 0.0;
    std::string remaining = rate > 0 ? durationText(static_cast<double>(left) / rate) : "-:--";
    return fmt::format("{}/{} files, {} in, {} out, {:.1f} MB/s, {} left", files.load(std::memory_order_relaxed),
                       filesTotal, byteText(in), byteText(bytesOut.load(std::memory_order_relaxed)), rate / 1e6,
                       remaining);
}

void Progress::draw() {
    std::string text = line();
    if (!console.terminal) {
        console.out << text << '\n' << std::flush;
        return;
    }
    std::size_t width = text.size();
    if (width < drawnWidth)
        text.append(drawnWidth - width, ' ');  // over the rest of a longer line
    drawnWidth = width;
    console.out << '\r' << text << std::flush;
}

}  // namespace publisher
