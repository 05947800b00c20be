// What rolling verification costs the player, and how long a round takes.
// A game of FILES files and MIB MiB is made under FOLDER (kept for the next
// run), with an install state that vouches for every file. Then, as the
// Updater runs it, the verification reads every file again on a thread of its
// own at background priority, while this thread runs the window headless at
// 60 frames a second and takes the status each frame as the main loop does:
//   - the round: its time and rate, and the days of open window a game of
//     the measured game (10.74 GiB in 30,014 files) would take at that rate,
//     against the install state's bound of 14 days;
//   - each frame's time while the round runs, beside the same without it
//     (the pointer moved on or off Play before each: every frame composes);
//   - Play pressed mid-round: the time from the click to the starter being
//     started (within the frame that saw the click), and until the
//     verification has given way.
//   rolling_bench [--files N] [--mib M] [--folder DIR] [--cold]
// --cold drops the game's files from the page cache before the round
// (posix_fadvise), as after a reboot.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "content/manifest.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/thread_priority.h"
#include "ui/main_loop.h"
#include "ui/renderer.h"
#include "ui/window.h"
#include "update/game/install_state.h"
#include "update/game/rolling_check.h"
#include "update/install_layout.h"
#include "update/progress_reporter.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t frameNanoseconds = 1'000'000'000 / 60;
constexpr double measuredGameBytes = 10.74 * 1024 * 1024 * 1024;
constexpr double measuredGameFiles = 30014;
constexpr double boundDays = 14;

struct Options {
    std::size_t files = 6000;
    std::size_t mib = 2048;
    fs::path folder = fs::temp_directory_path() / "rolling-bench";
    bool cold = false;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--files" && i + 1 < argc)
            options.files = std::stoul(argv[++i]);
        else if (flag == "--mib" && i + 1 < argc)
            options.mib = std::stoul(argv[++i]);
        else if (flag == "--folder" && i + 1 < argc)
            options.folder = argv[++i];
        else if (flag == "--cold")
            options.cold = true;
        else {
            std::fprintf(stderr, "usage: rolling_bench [--files N] [--mib M] [--folder DIR] [--cold]\n");
            std::exit(2);
        }
    }
    return options;
}

std::string relativeOf(std::size_t i) {
    return "pack" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".dat";
}

// The game and an install state vouching for all of it; made once a folder.
void makeGame(const Options& options) {
    const fs::path marker =
        options.folder / ("made-" + std::to_string(options.files) + "-" + std::to_string(options.mib));
    if (fs::exists(marker))
        return;
    fs::remove_all(options.folder);
    fs::create_directories(options.folder);
    std::printf("making %zu files, %zu MiB under %s...\n", options.files, options.mib, options.folder.c_str());
    std::mt19937_64 random(7);
    const std::uint64_t total = static_cast<std::uint64_t>(options.mib) << 20;
    update::InstallState state(options.folder / update::installStateFileName);
    std::vector<std::uint64_t> words;
    for (std::size_t i = 0; i < options.files; ++i) {
        // Most files small, a few large: each a share of what is left.
        const std::uint64_t size = total / options.files;
        words.resize((size + 7) / 8);
        for (auto& word : words)
            word = random();
        const std::string relative = relativeOf(i);
        const fs::path local = options.folder / "DataNew" / relative;
        fs::create_directories(local.parent_path());
        platform::File file = platform::File::create(local, platform::FileKind::Data);
        file.write(words.data(), size);
        file.close();
        update::InstallRecord record;
        record.key = update::InstallState::keyOf(content::listedForm(base::toWide(relative)));
        record.listedHash = base::hashBuffer(words.data(), size);
        record.size = size;
        record.lastRead = static_cast<std::int64_t>(i + 1);
        state.record(record);
    }
    state.save();
    platform::File::create(marker, platform::FileKind::Data).close();
}

void dropFromCache(const Options& options) {
    for (const auto& entry : fs::recursive_directory_iterator(options.folder / "DataNew")) {
        if (!entry.is_regular_file())
            continue;
        const int fd = open(entry.path().c_str(), O_RDONLY);
        if (fd >= 0) {
            fdatasync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
    }
}

struct Frames {
    std::vector<double> milliseconds;
    void add(std::int64_t nanoseconds) { milliseconds.push_back(static_cast<double>(nanoseconds) / 1e6); }
    double at(double share) {
        if (milliseconds.empty())
            return 0;
        std::sort(milliseconds.begin(), milliseconds.end());
        return milliseconds[std::min(milliseconds.size() - 1,
                                     static_cast<std::size_t>(share * static_cast<double>(milliseconds.size())))];
    }
};

// The window, headless, as the main loop runs it: the status taken, one pass,
// then a wait for the next frame's time.
struct Window {
    ui::Window window{L"KestrelonLauncherBench", L"Kestrelon Launcher Bench", nullptr, platform::WindowKind::Headless};
    std::int64_t startedAt = 0;  // when the starter was started
    ui::UiActions actions = [this] {
        ui::UiActions made;
        made.startProgram = [this](const fs::path&, const std::wstring&) {
            startedAt = platform::monotonicNanoseconds();
            return std::string();
        };
        return made;
    }();
    ui::Renderer renderer{window, actions};
    update::ProgressReporter report;
    update::StatusSnapshot status;

    Window() { report.markGameReady(); }
    // One frame; `hover` moves the pointer on or off Play first, so that the
    // frame composes and presents the button's change, as a moving mouse does.
    std::int64_t frame(bool hover = false, bool on = false) {
        if (hover)
            window.native().post({platform::WindowEvent::Type::MouseMove, on ? 700 : 300, on ? 530 : 300});
        const std::int64_t start = platform::monotonicNanoseconds();
        report.read(status);
        ui::runLoopPass(window, renderer, status);
        return platform::monotonicNanoseconds() - start;
    }
    void waitUntil(std::int64_t when) {
        const std::int64_t left = when - platform::monotonicNanoseconds();
        if (left > 0)
            platform::sleepMilliseconds(static_cast<unsigned>(left / 1'000'000));
    }
};

struct Round {
    std::atomic<bool> ended{false};
    std::int64_t endedAt = 0;
    update::RollingEnd end;
    std::thread thread;

    Round(const Options& options, std::atomic<bool>& open) {
        thread = std::thread([this, &options, &open] {
            platform::BackgroundPriority low;
            update::InstallState state(options.folder / update::installStateFileName);
            state.load();
            end =
                update::verifyRolling(state, update::InstallState::nanosecondsNow(), [&] { return !open.load(); }, {});
            endedAt = platform::monotonicNanoseconds();
            ended = true;
        });
    }
    ~Round() {
        if (thread.joinable())
            thread.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    makeGame(options);
    const fs::path here = fs::current_path();
    fs::current_path(options.folder);

    // The frames without a round, for comparison.
    Window idle;
    Frames alone;
    std::int64_t next = platform::monotonicNanoseconds();
    for (int i = 0; i < 120; ++i) {
        alone.add(idle.frame(true, i % 2 == 0));
        idle.waitUntil(next += frameNanoseconds);
    }

    // A whole round, the window running beside it.
    if (options.cold)
        dropFromCache(options);
    Window running;
    Frames during;
    std::atomic<bool> open{true};
    const std::int64_t roundStart = platform::monotonicNanoseconds();
    update::RollingEnd whole;
    std::int64_t roundNanoseconds = 0;
    {
        Round round(options, open);
        next = platform::monotonicNanoseconds();
        for (int i = 0; !round.ended; ++i) {
            during.add(running.frame(true, i % 2 == 0));
            running.waitUntil(next += frameNanoseconds);
        }
        round.thread.join();
        whole = round.end;
        roundNanoseconds = round.endedAt - roundStart;
    }

    // Play pressed mid-round: every record made due again.
    {
        update::InstallState state(options.folder / update::installStateFileName);
        state.load();
        std::vector<update::InstallRecord> due(state.all().begin(), state.all().end());
        for (std::size_t i = 0; i < due.size(); ++i)
            due[i].lastRead = static_cast<std::int64_t>(i + 1);
        state.replace(std::move(due));
        state.save();
    }
    if (options.cold)
        dropFromCache(options);
    Window play;
    std::int64_t clickedAt = 0, clickFrame = 0, gaveWay = 0;
    bool midRound = false;
    update::RollingEnd stopped;
    {
        // The window's own flag, which Play clears, is what the verification asks.
        Round round(options, play.window.open);
        play.window.native().post({platform::WindowEvent::Type::MouseMove, 700, 530});
        const std::int64_t clickAfter = platform::monotonicNanoseconds() + roundNanoseconds / 3;
        next = platform::monotonicNanoseconds();
        while (platform::monotonicNanoseconds() < clickAfter && !round.ended) {
            play.frame();
            play.waitUntil(next += frameNanoseconds);
        }
        midRound = !round.ended;
        play.window.native().post({platform::WindowEvent::Type::LeftButtonDown});
        play.window.native().post({platform::WindowEvent::Type::LeftButtonUp});
        clickedAt = platform::monotonicNanoseconds();
        clickFrame = play.frame();
        round.thread.join();
        gaveWay = round.endedAt - clickedAt;
        stopped = round.end;
    }
    fs::current_path(here);

    const double seconds = static_cast<double>(roundNanoseconds) / 1e9;
    const double rate = static_cast<double>(whole.bytes) / std::max(seconds, 1e-9);
    const double filesRate = static_cast<double>(whole.reread) / std::max(seconds, 1e-9);
    const double measuredSeconds = std::max(measuredGameBytes / rate, measuredGameFiles / filesRate);
    std::printf("game: %zu files, %zu MiB%s\n", options.files, options.mib, options.cold ? ", cold" : ", warm");
    std::printf("round: %zu files, %.1f MiB in %.2f s at background priority: %.0f MiB/s, %.0f files/s\n", whole.reread,
                static_cast<double>(whole.bytes) / (1 << 20), seconds, rate / (1 << 20), filesRate);
    std::printf("a game of 10.74 GiB in 30,014 files: %.1f s of open window (%.6f of the %g-day bound)\n",
                measuredSeconds, measuredSeconds / (boundDays * 86400), boundDays);
    std::printf("frames alone:        median %.3f ms, p99 %.3f ms, max %.3f ms (%zu frames)\n", alone.at(0.5),
                alone.at(0.99), alone.at(1.0), alone.milliseconds.size());
    std::printf("frames during round: median %.3f ms, p99 %.3f ms, max %.3f ms (%zu frames; budget %.1f ms)\n",
                during.at(0.5), during.at(0.99), during.at(1.0), during.milliseconds.size(),
                static_cast<double>(frameNanoseconds) / 1e6);
    std::printf(
        "Play %s: the frame that saw the click took %.3f ms; the starter was started %.3f ms after the "
        "click%s; the verification gave way %.3f ms after it (%s, %zu files read)\n",
        midRound ? "mid-round" : "after the round (it ended first)", static_cast<double>(clickFrame) / 1e6,
        play.startedAt ? static_cast<double>(play.startedAt - clickedAt) / 1e6 : -1.0,
        play.startedAt ? "" : " (NOT STARTED)", static_cast<double>(gaveWay) / 1e6,
        stopped.why == update::RollingEnd::Why::GaveWay ? "gave way" : "had ended", stopped.reread);
    return 0;
}
