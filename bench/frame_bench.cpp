// Cost of one frame at the window's size (1339 x 612), with every layer shown:
// composed whole (the link bar came or went), composed where a control changed
// (Play enabled or not), where the worker's figures changed (the status block),
// and unchanged; "presented px" is the mean part a composed frame handed on.
// The renderer is driven from a plain status snapshot: no worker, no network.
#include <algorithm>

#include <benchmark/benchmark.h>

#include "ui/frame_pacing.h"
#include "ui/main_loop.h"
#include "ui/renderer.h"
#include "ui/window.h"
#include "update/updater.h"

namespace {

struct Scene {
    // Advanced the figures' interval a pass, so that changed figures are
    // composed on every pass.
    std::int64_t now = 0;
    ui::Window window{L"KestrelonLauncherBench", L"Kestrelon Launcher Bench", nullptr, platform::WindowKind::Headless};
    ui::Renderer renderer{window, ui::UiActions{}, [this] { return now; }};
    update::StatusSnapshot status{true, true, true, true, L"Downloading harbor.dat...", 0.0f, 0.0f};
};

// Frames the figures' interval apart, each after `change` has altered the status.
template <typename Change> void frames(benchmark::State& state, Change change) {
    Scene scene;
    double presented = 0;
    for (auto _ : state) {
        change(scene.status);
        scene.now += ui::FramePacer::figuresIntervalNanoseconds;
        std::int64_t composed = scene.renderer.framesComposed();
        ui::runLoopPass(scene.window, scene.renderer, scene.status);
        if (scene.renderer.framesComposed() != composed) {
            platform::RectI part = scene.window.native().lastPresented();
            presented += static_cast<double>(part.width) * part.height;
        }
    }
    auto composed = static_cast<double>(scene.renderer.framesComposed());
    state.counters["composed"] = composed;
    state.counters["presented px"] = presented / std::max(composed, 1.0);
}

void wholeFrame(benchmark::State& state) {
    frames(state, [](update::StatusSnapshot& status) { status.launcherReady = !status.launcherReady; });
}
BENCHMARK(wholeFrame)->Unit(benchmark::kMicrosecond);

void controlFrame(benchmark::State& state) {
    frames(state, [](update::StatusSnapshot& status) { status.gameReady = !status.gameReady; });
}
BENCHMARK(controlFrame)->Unit(benchmark::kMicrosecond);

void figuresFrame(benchmark::State& state) {
    // New figures each frame, as while files download.
    frames(state, [](update::StatusSnapshot& status) {
        status.progress += 0.01f;
        status.fileProgress = status.progress;
    });
}
BENCHMARK(figuresFrame)->Unit(benchmark::kMicrosecond);

void unchangedFrame(benchmark::State& state) {
    frames(state, [](update::StatusSnapshot&) {});
}
BENCHMARK(unchangedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
