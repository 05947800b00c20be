// Cost of one composed frame at the window's size (1339 x 612), with every
// layer shown, and of a frame in which nothing changed.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "net/downloader.h"
#include "ui/main_loop.h"
#include "ui/renderer.h"
#include "ui/window.h"
#include "update/updater.h"

namespace {

struct Scene {
    std::atomic<bool> unused{true};
    Downloader downloader{std::span<const std::uint8_t>()};
    Window window{L"KestrelonLauncherBench", L"Kestrelon Launcher Bench"};
    std::unique_ptr<Updater> updater;
    Renderer renderer{window, UiActions{}};

    Scene() {
        updater = std::make_unique<Updater>(Updater::Links{
            window.open, downloader, {}, UpdateSettings{"v", "https://127.0.0.1:9/", "https://127.0.0.1:9/", "x"}});
        updater->waitForWorker();
        updater->launcherReady = true;
        updater->newsReady = true;
        updater->gameReady = true;
        updater->setStatus(L"Downloading maps\\harbor.dat...");
    }
};

void composedFrame(benchmark::State& state) {
    unsetenv("DISPLAY");
    Scene scene;
    float progress = 0;
    for (auto _ : state) {
        // A new progress value each frame: everything is composed again.
        progress += 0.01f;
        Updater::onTransferProgress(scene.updater.get(), 10000, static_cast<std::int64_t>(progress * 100), 0, 0);
        runLoopPass(scene.window, scene.renderer, *scene.updater);
    }
    state.counters["composed"] = static_cast<double>(scene.renderer.framesComposed());
}
BENCHMARK(composedFrame)->Unit(benchmark::kMicrosecond);

void unchangedFrame(benchmark::State& state) {
    unsetenv("DISPLAY");
    Scene scene;
    for (auto _ : state)
        runLoopPass(scene.window, scene.renderer, *scene.updater);
    state.counters["composed"] = static_cast<double>(scene.renderer.framesComposed());
}
BENCHMARK(unchangedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
