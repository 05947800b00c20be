// Cost of one frame at the window's size (1339 x 612), with every layer shown:
// composed whole (a flag changed), composed where the worker's figures changed
// (the status block), and unchanged. The renderer is driven
// from a plain status snapshot: no worker, no network.
#include <benchmark/benchmark.h>

#include "ui/main_loop.h"
#include "ui/renderer.h"
#include "ui/window.h"
#include "update/updater.h"

namespace {

struct Scene {
    // Each pass is a display interval later than the last, so that a change
    // of figures is composed on every pass, as it would be at display rate.
    std::int64_t now = 0;
    Window window{L"KestrelonLauncherBench", L"Kestrelon Launcher Bench", nullptr, platform::WindowKind::Headless};
    Renderer renderer{window, UiActions{}, [this] { return now; }};
    StatusSnapshot status{true, true, true, L"Downloading harbor.dat...", 0.0f, 0.0f};
};

void wholeFrame(benchmark::State& state) {
    Scene scene;
    for (auto _ : state) {
        scene.status.gameReady = !scene.status.gameReady;
        scene.now += 17'000'000;
        runLoopPass(scene.window, scene.renderer, scene.status);
    }
    state.counters["composed"] = static_cast<double>(scene.renderer.framesComposed());
}
BENCHMARK(wholeFrame)->Unit(benchmark::kMicrosecond);

void figuresFrame(benchmark::State& state) {
    Scene scene;
    for (auto _ : state) {
        // New figures each frame, as while files download.
        scene.status.progress += 0.01f;
        scene.status.fileProgress = scene.status.progress;
        scene.now += 17'000'000;
        runLoopPass(scene.window, scene.renderer, scene.status);
    }
    state.counters["composed"] = static_cast<double>(scene.renderer.framesComposed());
}
BENCHMARK(figuresFrame)->Unit(benchmark::kMicrosecond);

void unchangedFrame(benchmark::State& state) {
    Scene scene;
    for (auto _ : state)
        runLoopPass(scene.window, scene.renderer, scene.status);
    state.counters["composed"] = static_cast<double>(scene.renderer.framesComposed());
}
BENCHMARK(unchangedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
