#include "app/entry.h"

#include "app/components.h"
#include "app/lifecycle.h"
#include "platform/log.h"
#include "base/text.h"
#include "net/downloader.h"
#include "platform/instance.h"
#include "platform/resource.h"
#include "app/create_update.h"
#include "ui/frame_pacing.h"
#include "ui/main_loop.h"
#include "ui/renderer.h"
#include "ui/window.h"
#include "update/updater.h"

namespace {

constexpr int caBundleResource = 114;

// Between passes the loop waits for input or the worker's wake, at most as
// long as the figures may wait: input and the worker's flags show at once,
// its texts and figures at the renderer's pace, and an idle launcher costs next
// to nothing (under Wine every wake is a round trip through its server).
constexpr int passIntervalMilliseconds = static_cast<int>(FramePacer::figuresIntervalNanoseconds / 1'000'000);

void runMainLoop() {
    StatusSnapshot status;
    while (theWindow->open) {
        theUpdater->readStatus(status);
        runLoopPass(*theWindow, *theRenderer, status);
        theWindow->waitForInput(passIntervalMilliseconds);
    }
}

}  // namespace

int launcherMain(const std::wstring& commandLine) {
    if (isToolMode(commandLine))
        return createLauncherUpdate();

    // Our own window does not exist yet, so a window found is another launcher.
    platform::terminateInstance(Window::className, Window::title);
    migrateLayout();

    theLogger = new Logger(L"Log.txt");
    theWindow = new Window(Window::className, Window::title, theLogger);
    theDownloader = new Downloader(platform::resource(caBundleResource), TransferTimeouts{}, theLogger);
    theRenderer = new Renderer(*theWindow, UiActions::builtIn(commandLine), {}, theLogger);
    // A self-update restarts the new launcher as we were started.
    UpdateSettings settings = UpdateSettings::builtIn();
    settings.launcherArguments = argumentsOf(commandLine);
    // The stages reach the worker's state through the context they are
    // given, so they never depend on theUpdater being assigned yet.
    theUpdater = new Updater(Updater::Links{
        theWindow->open,
        *theDownloader,
        [](StageContext& stage) { theRenderer->loadNews(stage); },
        std::move(settings),
        theLogger,
        [] { theWindow->wake(); },
    });

    runMainLoop();

    delete theUpdater;
    theUpdater = nullptr;
    delete theRenderer;
    theRenderer = nullptr;
    delete theDownloader;
    theDownloader = nullptr;
    delete theWindow;
    theWindow = nullptr;
    delete theLogger;
    theLogger = nullptr;
    return 0;
}
