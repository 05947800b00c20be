#include "update/updater.h"

#include <algorithm>
#include <exception>

#include "base/config.h"
#include "base/files.h"
#include "base/logger.h"
#include "platform/os.h"
#include "platform/process.h"
#include "update/self_update.h"
#include "update/status_text.h"

namespace {

Updater& self(void* client) {
    return *static_cast<Updater*>(client);
}

}  // namespace

float Updater::divisor(std::int64_t total) {
    return static_cast<float>(std::max<std::int64_t>(total, 1));
}

Updater::Updater(Links links_) : links(std::move(links_)) {
    removeOldLauncher(links.settings.executable);
    thread = std::thread([this] { run(); });
}

Updater::~Updater() {
    if (links.logger)
        links.logger->log("Destroying Updater...");
    if (thread.joinable())
        thread.join();
}

void Updater::readStatus(StatusSnapshot& into) {
    into.launcherReady = launcherReady;
    into.newsReady = newsReady;
    into.gameReady = gameReady;
    std::lock_guard<std::mutex> lock(mutex);
    into.progress = progress;
    into.fileProgress = fileProgress;
    into.downloadingGame = downloadingGame;
    into.bytesReceived = gameBytesReceived;
    into.bytesLeft = gameBytesLeft;
    if (into.text != statusText)
        into.text = statusText;
}

void Updater::waitForWorker() {
    if (thread.joinable())
        thread.join();
}

void Updater::setStatus(std::wstring text) {
    std::lock_guard<std::mutex> lock(mutex);
    statusText = std::move(text);
    progress = 0.0f;
}

void Updater::setStatusText(std::wstring text) {
    std::lock_guard<std::mutex> lock(mutex);
    statusText = std::move(text);
}

int Updater::onTransferProgress(void* client, std::int64_t total, std::int64_t now, std::int64_t, std::int64_t) {
    Updater& updater = self(client);
    float value = static_cast<float>(now) / divisor(total) * 100.0f;
    {
        std::lock_guard<std::mutex> lock(updater.mutex);
        updater.progress = value;
    }
    return updater.open() ? 0 : 42;
}

int Updater::onGameFileProgress(void* client, std::int64_t total, std::int64_t now, std::int64_t, std::int64_t) {
    Updater& updater = self(client);
    float overall = static_cast<float>(updater.bytesDone + now) / divisor(updater.bytesTotal) * 100.0f;
    {
        std::lock_guard<std::mutex> lock(updater.mutex);
        updater.progress = overall;
    }
    {
        std::lock_guard<std::mutex> lock(updater.mutex);
        updater.fileProgress = static_cast<float>(now) / divisor(total) * 100.0f;
    }
    return updater.open() ? 0 : 42;
}

int Updater::onNewsProgress(void* client, std::int64_t total, std::int64_t now, std::int64_t, std::int64_t) {
    Updater& updater = self(client);
    float value = static_cast<float>(now) / divisor(total) * 25.0f +
                  static_cast<float>(updater.newsDownloadsDone) * 25.0f;
    {
        std::lock_guard<std::mutex> lock(updater.mutex);
        updater.progress = value;
    }
    return updater.open() ? 0 : 42;
}

void Updater::run() {
    // Nothing thrown on the worker may end the process: the window stays, and
    // says that the update stopped.
    try {
        checkLauncherUpdate();
        if (!open())
            return;
        if (links.newsStage)
            links.newsStage(*this);
        if (!open())
            return;
        updateGame();
    } catch (...) {
        try {
            setStatusText(statusText::unexpectedFailure);
        } catch (...) {
        }
    }
}
