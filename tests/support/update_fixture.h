#pragma once
// An Updater run against the local HTTPS content server, in a scratch
// installation folder.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "base/text.h"
#include "net/downloader.h"
#include "support/content.h"
#include "support/temp_dir.h"
#include "update/updater.h"

struct UpdateFixture : testing::Test {
    static constexpr const char* version = "v-test";

    TempDir serverRoot;
    TempDir install;
    const TestPki& pki = TestPki::get();
    base::ByteBuffer bundle = pki.bundle();
    ContentServer server{serverRoot.path(), pki.server};
    // After the server: its kept-alive connections close before the server stops.
    net::Downloader downloader{bundle, net::TransferTimeouts{5, 2, 1}};
    ContentTree tree{serverRoot.path()};
    std::atomic<bool> open{true};
    std::wstring launcherArguments;  // what the launcher under test was started with
    // What the runs log, as the launcher's Log.txt would hold it.
    TempDir logs;
    Logger logger{base::wideFromPath(logs / "Log.txt")};
    std::string logText() const { return readText(logs / "Log.txt"); }

    void SetUp() override {
        tree.writeLauncherManifest(version, 1, server.url("kzpnew/launcher/Launcher_v-test"));
        writeText(install / "Launcher", "the running launcher");
    }

    update::UpdateSettings settings() const {
        std::string base = baseUrl.empty() ? server.url() : baseUrl;
        update::UpdateSettings settings{version, base + "kzpnew/launcher/", base + "kzpnew/game/", install / "Launcher",
                                        launcherArguments};
        settings.retry.firstPause = retryPause;
        settings.freeSpace = freeSpace;
        settings.transfersAtOnce = transfersAtOnce;
        if (contentThreadFrom)
            settings.contentThreadFrom = *contentThreadFrom;
        settings.root = root;
        settings.mirrors = mirrors;
        return settings;
    }
    // The root signed releases must chain to; none: unsigned, as built by default.
    content::TrustedRoot root;
    // Where the content tree is served from ("https://host:port/"); this
    // fixture's server when empty.
    std::string baseUrl;
    // Tried after it, in order; none unless a test asks.
    std::vector<update::MirrorBases> mirrors;
    // One at a time unless a test asks for more: several follow the order in
    // which files are fetched.
    std::size_t transfersAtOnce = 1;
    // When set, where a file's content moves to a thread of its own; the
    // shipped figure otherwise.
    std::optional<std::uint64_t> contentThreadFrom;
    // Short, so that files failing for a passing reason do not hold the tests up.
    std::chrono::milliseconds retryPause{5};
    // What the stages take for the free space of the installation's volume;
    // empty: the real figure.
    std::function<std::uint64_t(const std::filesystem::path&)> freeSpace;

    struct Outcome {
        std::wstring status;
        bool launcherReady = false;
        bool gameReady = false;
        float progress = 0;
        float fileProgress = 0;
    };

    static Outcome outcome(update::Updater& updater) {
        update::StatusSnapshot status = updater.status();
        return Outcome{status.text, status.launcherReady, status.gameReady, status.progress, status.fileProgress};
    }

    // Runs the stages to their end in the installation folder. duringRun is
    // called on this thread while the worker runs.
    Outcome run(std::function<void(update::StageContext&)> newsStage = {},
                std::function<void(update::Updater&)> duringRun = {}) {
        return runWith(downloader, std::move(newsStage), std::move(duringRun));
    }
    // As run, through another downloader.
    Outcome runWith(net::Downloader& transfers, std::function<void(update::StageContext&)> newsStage,
                    std::function<void(update::Updater&)> duringRun) {
        CurrentDir cwd(install.path());
        update::Updater updater(update::Updater::Links{open, transfers, std::move(newsStage), settings(), &logger});
        if (duringRun)
            duringRun(updater);
        updater.waitForWorker();
        return outcome(updater);
    }

    // Waits until the status line reads `text` (and `also` holds), then
    // closes the window.
    static std::function<void(update::Updater&)> closeWhenStatus(std::wstring text, std::atomic<bool>& open,
                                                                 std::function<bool(const Outcome&)> also = {}) {
        return [text, &open, also](update::Updater& updater) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (;;) {
                Outcome now = outcome(updater);
                if ((now.status == text && (!also || also(now))) || std::chrono::steady_clock::now() > deadline)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            open = false;
        };
    }

    std::string installed(const std::string& relative) const {
        return readText(install / "DataNew" / std::filesystem::path(std::u8string(relative.begin(), relative.end())));
    }
    bool exists(const std::string& relative) const {
        return std::filesystem::exists(install / "DataNew" /
                                       std::filesystem::path(std::u8string(relative.begin(), relative.end())));
    }
    std::vector<std::string> gameFileRequests() const {
        std::vector<std::string> found;
        for (const auto& r : server.requests())
            if (r.rfind("/kzpnew/game/data/", 0) == 0)
                found.push_back(r.substr(18));
        return found;
    }
};
