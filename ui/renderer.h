#pragma once
// Renderer: composes and presents one frame per main-loop pass, and counts
// frames for the once-a-second "FPS: {}" line. Main thread, except loadNews,
// which the worker runs.
#include <cstdint>
#include <functional>

class Updater;

class Renderer {
public:
    using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds

    explicit Renderer(Clock clock = {});
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    void drawFrame();
    void countFrame();

    // The launcher data and news stage (worker thread).
    void loadNews(Updater& updater);

private:
    Clock clock;
    std::int64_t lastFpsReport = 0;
    std::int32_t frameCount = 0;
};
