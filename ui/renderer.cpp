#include "ui/renderer.h"

#include "app/components.h"
#include "app/logger.h"
#include "platform/os.h"

Renderer::Renderer(Clock clock_) : clock(clock_ ? std::move(clock_) : Clock(platform::monotonicNanoseconds)) {
    lastFpsReport = clock();
    frameCount = 0;
}

Renderer::~Renderer() {
    if (theLogger)
        theLogger->log("Destroying Renderer...");
}

void Renderer::drawFrame() {
    countFrame();
}

void Renderer::countFrame() {
    std::int64_t now = clock();
    if (now - lastFpsReport >= 1'000'000'000) {
        if (theLogger)
            theLogger->log("FPS: {}", frameCount);
        lastFpsReport = now;
        frameCount = 0;
    }
    ++frameCount;
}

void Renderer::loadNews(Updater&) {}
