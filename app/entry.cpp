#include "app/entry.h"

#include <memory>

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
constexpr int passIntervalMilliseconds = static_cast<int>(ui::FramePacer::figuresIntervalNanoseconds / 1'000'000);

void runMainLoop(ui::Window& window, ui::Renderer& renderer, update::Updater& updater) {
    update::StatusSnapshot status;
    while (window.open) {
        updater.readStatus(status);
        runLoopPass(window, renderer, status);
        window.waitForInput(passIntervalMilliseconds);
    }
}

}  // namespace

int launcherMain(const std::wstring& commandLine) {
    if (isToolMode(commandLine))
        return createLauncherUpdate();

    // Our own window does not exist yet, so a window found is another launcher.
    platform::terminateInstance(ui::Window::className, ui::Window::title);
    migrateLayout();

    // The five components, created in this order and destroyed in the exact
    // reverse: each is given those before it.
    auto logger = std::make_unique<Logger>(L"Log.txt");
    auto window = std::make_unique<ui::Window>(ui::Window::className, ui::Window::title, logger.get());
    auto downloader =
        std::make_unique<net::Downloader>(platform::resource(caBundleResource), net::TransferTimeouts{}, logger.get());
    // Repair reaches the worker, made after the renderer, through this
    // pointer; a click before it exists asks for nothing.
    std::unique_ptr<update::Updater> updater;
    ui::UiActions actions = ui::UiActions::builtIn(commandLine);
    actions.launcherArguments = gameArguments(commandLine);
    actions.repair = [&updater] {
        if (updater)
            updater->requestRepair();
    };
    auto renderer = std::make_unique<ui::Renderer>(*window, std::move(actions), ui::Renderer::Clock{}, logger.get());
    // A self-update restarts the new launcher as we were started.
    update::UpdateSettings settings = update::UpdateSettings::builtIn();
    settings.launcherArguments = base::argumentsOf(commandLine);
    // The stages reach the worker's state through the context they are
    // given, so they never depend on `updater` being assigned yet.
    updater = std::make_unique<update::Updater>(update::Updater::Links{
        window->open,
        *downloader,
        [news = renderer.get()](update::StageContext& stage) { news->loadNews(stage); },
        std::move(settings),
        logger.get(),
        [woken = window.get()] { woken->wake(); },
        asksRepair(commandLine),
    });

    runMainLoop(*window, *renderer, *updater);

    updater.reset();
    renderer.reset();
    downloader.reset();
    window.reset();
    logger.reset();
    return 0;
}
