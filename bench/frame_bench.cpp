// Cost of one composed frame at the window's size (1339 x 612), with every
// layer shown, and of a frame in which nothing changed. The renderer is driven
// from a plain status snapshot: no worker, no network.
#include <benchmark/benchmark.h>

#include "ui/main_loop.h"
#include "ui/renderer.h"
#include "ui/window.h"
#include "update/updater.h"

namespace {

struct Scene {
    Window window{L"KestrelonLauncherBench", L"Kestrelon Launcher Bench", nullptr, platform::WindowKind::Headless};
    Renderer renderer{window, UiActions{}};
    StatusSnapshot status{true, true, true, L"Downloading harbor.dat...", 0.0f, 0.0f};
};

void composedFrame(benchmark::State& state) {
    Scene scene;
    for (auto _ : state) {
        // A new progress value each frame: everything is composed again.
        scene.status.progress += 0.01f;
        scene.status.fileProgress = scene.status.progress;
        runLoopPass(scene.window, scene.renderer, scene.status);
    }
    state.counters["composed"] = static_cast<double>(scene.renderer.framesComposed());
}
BENCHMARK(composedFrame)->Unit(benchmark::kMicrosecond);

void unchangedFrame(benchmark::State& state) {
    Scene scene;
    for (auto _ : state)
        runLoopPass(scene.window, scene.renderer, scene.status);
    state.counters["composed"] = static_cast<double>(scene.renderer.framesComposed());
}
BENCHMARK(unchangedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
