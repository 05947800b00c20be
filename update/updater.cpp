#include "update/updater.h"

#include <exception>

#include "platform/file.h"
#include "platform/log.h"
#include "update/game/game_update.h"
#include "update/self_update.h"
#include "update/status_text.h"

namespace update {

Updater::Updater(Links links_) : links(std::move(links_)) {
    removeOldLauncher(links.settings.executable);
    thread = std::thread([this] { run(); });
}

Updater::~Updater() {
    report.silence();  // whatever the worker still does, the destruction lines end the log
    if (links.logger)
        links.logger->log("Destroying Updater...");
    if (thread.joinable())
        thread.join();
}

void Updater::waitForWorker() {
    if (thread.joinable())
        thread.join();
}

void Updater::run() {
    // A kill while the launcher or the state file was being written leaves a
    // temporary beside it that nothing else would ever remove. Swept here,
    // off the window's thread, before the state is read.
    platform::removeTemporariesOf(links.settings.executable);
    platform::removeTemporariesOf(links.settings.releaseState);
    platform::removeTemporariesOf(links.settings.installState);
    StageContext stage(links.downloader, links.settings, report, links.windowOpen);
    // Nothing thrown on the worker may end the process: the window stays, and
    // says that the update stopped.
    try {
        checkLauncherUpdate(stage);
        if (!stage.open())
            return;
        if (stage.release.refused()) {
            // Nothing the server offers is trusted; what is installed still plays.
            playInstalledGame(stage);
            return;
        }
        if (links.newsStage)
            links.newsStage(stage);
        if (!stage.open())
            return;
        updateGame(stage);
        if (stage.release.refused())
            playInstalledGame(stage);
    } catch (...) {
        try {
            report.setStatusText(statusText::unexpectedFailure);
        } catch (...) {
        }
    }
}

}  // namespace update
