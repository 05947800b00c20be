// The window's picture and controls, headless: real frames with scripted
// input, a fixed clock and recorded actions.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "base/text.h"
#include "platform/resource.h"
#include "support/temp_dir.h"
#include "ui/controls.h"
#include "ui/frame_pacing.h"
#include "ui/main_loop.h"
#include "ui/renderer.h"
#include "ui/transfer_rate.h"
#include "ui/layout.h"
#include "ui/window.h"
#include "update/updater.h"

using platform::WindowEvent;
using Action = ui::ControlsState::Action;

// ---------------------------------------------------------------- frames

namespace {

// Fixture for the frame tests: a headless window, a renderer whose clock reads `now`, and actions
// that only record what was asked of them. A test sets `status` and `now`, sends events through
// pass(), then looks at the window, the renderer or the recordings. Time stands still unless a
// test moves `now`. The window is declared before the renderer, so it is destroyed after it.
struct FrameTest : testing::Test {
    std::unique_ptr<ui::Window> window;
    update::StatusSnapshot status;  // what the worker would have published
    std::unique_ptr<ui::Renderer> renderer;
    std::int64_t now = 0;
    std::vector<std::wstring> opened;
    std::vector<std::pair<std::string, std::wstring>> started;
    std::string startFails;  // why a start fails; empty: it starts

    void SetUp() override {
        window = std::make_unique<ui::Window>(L"KestrelonLauncherTest", L"Kestrelon Launcher Test", nullptr,
                                              platform::WindowKind::Headless);
        ui::UiActions actions{
            [this](const std::wstring& url) { opened.push_back(url); },
            [this](const std::filesystem::path& program, const std::wstring& args) {
                started.emplace_back(program.generic_string(), args);
                return startFails;
            },
            L"--server eu \"x y\"",
            {"https://w.test/", "https://w.test/register.php", "https://w.test/", "https://w.test/topup",
             "https://discord.example/k", "https://facebook.example/k"},
        };
        renderer = std::make_unique<ui::Renderer>(*window, actions, [this] { return now; });
    }

    // Posts all the events first and then runs a single pass of the loop, so they arrive together
    // in one pump. A test that needs the window to react between two events must put them in
    // separate calls.
    void pass(std::initializer_list<WindowEvent> events = {}) {
        for (const auto& e : events)
            window->native().post(e);
        ui::runLoopPass(*window, *renderer, status);
    }
    static WindowEvent move(int x, int y) { return {WindowEvent::Type::MouseMove, x, y}; }
    static WindowEvent down() { return {WindowEvent::Type::LeftButtonDown}; }
    static WindowEvent up() { return {WindowEvent::Type::LeftButtonUp}; }

    // One pixel of the renderer's frame, which is stored row by row, Window::width pixels to a
    // row. x and y must lie inside the window.
    std::uint32_t pixel(int x, int y) const {
        return renderer->frame().pixels()[static_cast<std::size_t>(y) * ui::Window::width + x];
    }
};

}  // namespace

TEST_F(FrameTest, AClickIsActedOnByExactlyOneFrame) {
    status.launcherReady = true;
    pass({move(450, 40)});
    pass({down(), up(), down(), up()});  // two releases in one pump: one click
    // Two passes without input: a click that stayed set would open the page again here.
    pass();
    pass();
    EXPECT_EQ(opened, std::vector<std::wstring>{L"https://w.test/"});
    pass({down(), up()});
    EXPECT_EQ(opened.size(), 2u);  // a later click opens it again
}

TEST_F(FrameTest, TheCursorLagsOnePassAndDecidesBetweenClickAndDrag) {
    status.launcherReady = true;
    pass({move(450, 40)});
    EXPECT_EQ(window->cursor, ui::Cursor::Hand);          // chosen by this frame...
    EXPECT_EQ(window->shownCursor(), ui::Cursor::Arrow);  // ...shown from the next pass
    pass();
    EXPECT_EQ(window->shownCursor(), ui::Cursor::Hand);

    // A press on a hovered link never drags, even when released elsewhere.
    pass({down(), move(300, 300)});
    EXPECT_FALSE(window->dragging);
    pass({up()});
    EXPECT_EQ(opened.size(), 0u);  // released at (300, 300): no control there

    // A press on the grey Play button drags the window with the pointer.
    pass({move(700, 530)});
    // This pass brings up the cursor chosen over the grey button, so the press below finds the
    // arrow shown and drags.
    pass();
    EXPECT_EQ(window->shownCursor(), ui::Cursor::Arrow);
    platform::Point before = window->native().position();
    pass({down()});
    EXPECT_TRUE(window->dragging);
    pass({move(710, 535)});
    platform::Point after = window->native().position();
    EXPECT_EQ(after.x - before.x, 10);
    EXPECT_EQ(after.y - before.y, 5);
    pass({up()});
    EXPECT_FALSE(window->dragging);
    EXPECT_TRUE(started.empty());
}

// The same click is made before and after gameReady, with the pointer left where it is, so the
// flag alone decides whether Play acts. A successful start also closes the window, which is how
// the launcher ends.
TEST_F(FrameTest, PlayStartsTheStarterWithOurArgumentsAndEndsTheLauncher) {
    pass({move(700, 530)});
    pass({down(), up()});
    EXPECT_TRUE(started.empty());  // grey
    EXPECT_TRUE(window->open);
    status.gameReady = true;
    // A pass between the flag and the press, so the button is already live under the resting
    // pointer when the press arrives.
    pass();
    pass({down(), up()});
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first, "DataNew/VelLauncher.exe");
    EXPECT_EQ(started[0].second, L"--server eu \"x y\"");
    EXPECT_FALSE(window->open);
}

// A non-empty string from the start action means failure. The window must then stay open, the
// reason goes to the log, and the status line shows the failure in place of the text the worker
// published.
TEST_F(FrameTest, AGameThatCannotStartIsLoggedAndShownAndTheLauncherStays) {
    TempDir logs;
    Logger logger(base::wideFromPath(logs / "Log.txt"));
    ui::UiActions actions{
        {}, [](const std::filesystem::path&, const std::wstring&) { return std::string("No such file"); }, L"", {}};
    renderer = std::make_unique<ui::Renderer>(
        *window, actions, [this] { return now; }, &logger);
    status.gameReady = true;
    status.text = L"Could not check for launcher updates.";
    pass({move(700, 530)});
    pass({down(), up()});
    EXPECT_TRUE(window->open);
    now += 1'000'000'000;  // past the pacer's wait for the figures
    pass();
    EXPECT_EQ(renderer->statusLine(), L"The game could not be started.");
    EXPECT_NE(readText(logs / "Log.txt").find("Play: DataNew"), std::string::npos);
    EXPECT_NE(readText(logs / "Log.txt").find("could not be started: No such file"), std::string::npos);
    renderer.reset();  // it logs its destruction: before the logger goes
}

// Clicks Repair at the same point before and after repairOffered is set, and compares one probe
// pixel of the frame with the same pixel of each picture to tell which look is drawn.
TEST_F(FrameTest, RepairShowsItsLookAndAsksTheWorkerOnlyWhileOffered) {
    int repairs = 0;
    ui::UiActions actions;
    actions.repair = [&] { ++repairs; };
    renderer = std::make_unique<ui::Renderer>(*window, actions, [this] { return now; });
    const int px = 58, py = 12;  // inside the plate, above the word
    auto repairPixel = [&] { return pixel(ui::layout::repairPosition.x + px, ui::layout::repairPosition.y + py); };
    auto look = [&](ui::Renderer::Art art) {
        const platform::Image& image = renderer->art(art);
        return image.pixels()[py * image.width() + px];
    };
    // The probe proves something only if the looks differ there; were two alike, the comparisons
    // below would pass whichever was drawn.
    ASSERT_NE(look(ui::Renderer::RepairDisabled), look(ui::Renderer::RepairNormal));
    ASSERT_NE(look(ui::Renderer::RepairNormal), look(ui::Renderer::RepairHover));

    pass({move(996, 537)});
    pass({down(), up()});
    EXPECT_EQ(repairPixel(), look(ui::Renderer::RepairDisabled));
    EXPECT_EQ(repairs, 0);  // the worker is busy: no control

    status.repairOffered = true;
    pass({move(300, 300)});
    EXPECT_EQ(repairPixel(), look(ui::Renderer::RepairNormal));
    pass({move(996, 537)});
    EXPECT_EQ(repairPixel(), look(ui::Renderer::RepairHover));
    EXPECT_EQ(window->native().lastPresented().width < ui::Window::width, true);  // its picture alone
    pass({down(), up()});
    pass();
    EXPECT_EQ(repairs, 1);
    EXPECT_TRUE(window->open);  // Repair keeps the window
}

// The status is left at its defaults, with the game not ready, and the close mark still has to
// work. It ends the launcher without starting anything.
TEST_F(FrameTest, CloseEndsTheLauncherInEveryPhase) {
    pass({move(1180, 45)});
    pass({down(), up()});
    EXPECT_FALSE(window->open);
    EXPECT_TRUE(started.empty());
}

// framesComposed() counts the frames really drawn, not the passes. The test takes the count after
// the first pass, expects idle passes to leave it alone and each visible change to raise it by
// one.
TEST_F(FrameTest, TheFrameShowsTheStateAndIsComposedOnlyWhenItChanges) {
    pass();
    std::int64_t composed = renderer->framesComposed();
    pass();
    pass();
    EXPECT_EQ(renderer->framesComposed(), composed);  // nothing changed: nothing composed

    // Grey Play, no link bar; the 26 rightmost columns stay transparent.
    const platform::Image& grey = renderer->art(ui::Renderer::PlayDisabled);
    const platform::Image& orange = renderer->art(ui::Renderer::PlayNormal);
    int px = 100, py = 35;  // inside the plate
    auto playPixel = [&] { return pixel(624 + px, 500 + py); };
    EXPECT_EQ(playPixel(), grey.pixels()[py * grey.width() + px]);
    // The background artwork is 1313 pixels wide and the window 26 more, so nothing is drawn from
    // column 1313 on. Every seventh row is looked at.
    for (int y = 0; y < ui::Window::height; y += 7)
        for (int x = 1313; x < ui::Window::width; ++x)
            ASSERT_EQ(pixel(x, y), 0u);

    status.gameReady = true;
    pass();
    EXPECT_EQ(renderer->framesComposed(), composed + 1);
    EXPECT_EQ(playPixel(), orange.pixels()[py * orange.width() + px]);

    now += ui::FramePacer::figuresIntervalNanoseconds;  // the worker's figures show at their pace
    status.text = L"Checking for game updates...";
    pass();
    EXPECT_EQ(renderer->framesComposed(), composed + 2);
}

TEST_F(FrameTest, TheWorkersFiguresShowAtTheirPaceEverythingElseAtOnce) {
    pass();
    std::int64_t composed = renderer->framesComposed();
    // A thousand figure changes within one interval: none composed yet...
    for (int i = 1; i <= 1000; ++i) {
        // A thousand of these steps add up to at most the interval less one millisecond, so the
        // figures are never due inside the loop. The millisecond added after it makes them due.
        now += (ui::FramePacer::figuresIntervalNanoseconds - 1'000'000) / 1000;
        status.progress = static_cast<float>(i) / 10.0f;
        status.text = i % 2 ? L"Downloading a.dat..." : L"Downloading b.dat...";
        pass();
    }
    EXPECT_EQ(renderer->framesComposed(), composed);
    // ...then the latest of them, once the interval has passed since the last frame.
    now += 1'000'000;
    pass();
    EXPECT_EQ(renderer->framesComposed(), composed + 1);
    EXPECT_EQ(window->native().lastPresented(), renderer->statusArea());
    pass();
    EXPECT_EQ(renderer->framesComposed(), composed + 1);
    // A flag or the pointer is shown by the very next frame.
    status.gameReady = true;
    // `now` has not moved since the last frame, so it cannot be the end of the pacer's wait that
    // lets this change through.
    pass();
    EXPECT_EQ(renderer->framesComposed(), composed + 2);
    pass({move(700, 530)});
    EXPECT_EQ(renderer->framesComposed(), composed + 3);
}

// Takes one renderer through a chain of states, redrawing in part, and after each step compares
// its frame pixel by pixel with that of a new renderer that draws the same status whole. Anything
// a partial redraw forgets to erase or repaint shows up as a differing pixel.
TEST_F(FrameTest, FramesRedrawnOnlyWhereTheyChangedEqualWholeFrames) {
    status.launcherReady = true;
    pass();
    struct Step {
        const char* what;
        std::wstring text;
        float progress, fileProgress;
        bool downloading, gameReady, repairOffered;
        platform::Point pointer;
    };
    // The step after this text has a one-line text and a fileProgress of 3 instead of 99, so the
    // second line and a long stretch of bar have to vanish again.
    const std::wstring wrapping =
        L"Downloading a file whose name is long enough to wrap onto the status block's second line.dat...";
    const Step steps[] = {
        {"figures", wrapping, 37.5f, 99.0f, true, false, false, {0, 0}},
        {"figures again", L"Downloading b.dat...", 100.0f, 3.0f, true, false, false, {0, 0}},
        {"a link hovered", L"Downloading b.dat...", 100.0f, 3.0f, true, false, false, {450, 40}},
        {"another link, and figures", L"Downloading c.dat...", 50.0f, 50.0f, true, false, false, {1020, 45}},
        {"Play enabled", L"Downloading c.dat...", 50.0f, 50.0f, true, true, false, {1020, 45}},
        {"Play hovered", L"Downloading c.dat...", 50.0f, 50.0f, true, true, false, {700, 530}},
        {"Repair offered", L"Done!", 100.0f, 0.0f, false, true, true, {700, 530}},
        {"Repair hovered", L"Done!", 100.0f, 0.0f, false, true, true, {996, 537}},
        {"Repair greyed under the pointer",
         L"Checking for game updates...",
         0.0f,
         0.0f,
         false,
         false,
         false,
         {996, 537}},
        {"close hovered, figures", L"Checking for game updates...", 0.0f, 0.0f, false, true, false, {1180, 45}},
        {"nothing hovered", L"Checking for game updates...", 0.0f, 0.0f, false, true, false, {300, 300}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Makes the figures due in each step, so that every step composes exactly one frame.
        now += ui::FramePacer::figuresIntervalNanoseconds;
        status.text = step.text;
        status.progress = step.progress;
        status.fileProgress = step.fileProgress;
        status.downloadingGame = step.downloading;
        status.gameReady = step.gameReady;
        status.repairOffered = step.repairOffered;
        status.bytesLeft = 5'000'000;  // nothing received: the same speed line for any renderer
        std::int64_t composed = renderer->framesComposed();
        pass({move(step.pointer.x, step.pointer.y)});
        ASSERT_EQ(renderer->framesComposed(), composed + 1);
        // Read before `whole` draws, since that renderer is given the same window.
        platform::RectI part = window->native().lastPresented();
        EXPECT_LT(part.width * part.height, ui::Window::width * ui::Window::height);  // drawn in part

        ui::Renderer whole(*window, ui::UiActions{}, [this] { return now; });
        whole.drawFrame(status);  // its first frame: composed whole
        // Each renderer measures the speed for itself. Were the two lines to differ, so would the
        // pixels, for a reason this test is not about.
        ASSERT_EQ(whole.speedLine(), renderer->speedLine());
        const std::uint32_t* expected = whole.frame().pixels();
        const std::uint32_t* shown = renderer->frame().pixels();
        int differing = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(ui::Window::width) * ui::Window::height; ++i)
            differing += expected[i] != shown[i];
        EXPECT_EQ(differing, 0);
    }
}

// After a first frame presented whole, each change must send the window just the box of what
// changed. The expected boxes are built from the pictures' sizes and the layout, so they follow
// when either is altered.
TEST_F(FrameTest, OnlyThePartThatChangedIsPresented) {
    status.launcherReady = true;
    status.gameReady = true;
    pass({move(300, 300)});
    ASSERT_EQ(window->native().lastPresented(), (platform::RectI{0, 0, ui::Window::width, ui::Window::height}));

    // The status block holds everything the figures draw, and little else.
    const platform::RectI block = renderer->statusArea();
    auto holds = [](platform::RectI r, platform::RectF f) {
        return static_cast<float>(r.x) <= f.x && static_cast<float>(r.y) <= f.y &&
               f.x + f.width <= static_cast<float>(r.x + r.width) &&
               f.y + f.height <= static_cast<float>(r.y + r.height);
    };
    EXPECT_TRUE(holds(block, ui::layout::speedRect));
    const platform::Image& track = renderer->art(ui::Renderer::ProgressTrack);
    for (ui::layout::Position at : {ui::layout::upperTrack, ui::layout::lowerTrack})
        EXPECT_TRUE(holds(block, {static_cast<float>(at.x), static_cast<float>(at.y), static_cast<float>(track.width()),
                                  static_cast<float>(track.height())}));
    // Without this upper limit, a block as large as the window would pass the checks above.
    EXPECT_LT(block.width * block.height, ui::Window::width * ui::Window::height / 8);

    auto box = [&](ui::Renderer::Art art, ui::layout::Position at) {
        return platform::RectI{at.x, at.y, renderer->art(art).width(), renderer->art(art).height()};
    };
    // The smallest box around both. For {0, 0, 10, 10} and {20, 5, 10, 10} it is {0, 0, 30, 15},
    // with the gap between them included.
    auto both = [](platform::RectI a, platform::RectI b) {
        int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
        return platform::RectI{x, y, std::max(a.x + a.width, b.x + b.width) - x,
                               std::max(a.y + a.height, b.y + b.height) - y};
    };
    const platform::RectI play = box(ui::Renderer::PlayHover, ui::layout::playPosition);
    const platform::RectI link0 = box(ui::Renderer::Link0, ui::layout::linkHighlightPositions[0]);
    const platform::RectI link4 = box(ui::Renderer::Link4, ui::layout::linkHighlightPositions[4]);
    const platform::RectI close = box(ui::Renderer::CloseHighlight, ui::layout::closeHighlightPosition);
    struct Case {
        const char* what;
        platform::Point pointer;
        float progress;
        platform::RectI presented;
    };
    // Order matters: each case starts from what the one before it left. Going from one link to
    // another changes two places, the old highlight to erase and the new one to draw, and they are
    // presented as one box. Progress stays at 10 until the last case, so the status block has no
    // part in the cases between.
    const Case cases[] = {
        {"figures alone", {300, 300}, 10.0f, block},
        {"onto Play", {700, 530}, 10.0f, play},
        {"off Play", {300, 300}, 10.0f, play},
        {"onto a link", {450, 40}, 10.0f, link0},
        {"from a link to another", {1020, 45}, 10.0f, both(link0, link4)},
        {"to the close mark", {1180, 45}, 10.0f, both(link4, close)},
        {"off it, with figures", {300, 300}, 20.0f, both(close, block)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        now += ui::FramePacer::figuresIntervalNanoseconds;
        status.progress = c.progress;
        pass({move(c.pointer.x, c.pointer.y)});
        EXPECT_EQ(window->native().lastPresented(), c.presented);
    }
}

// The second runs from the renderer's construction, here at `now` = 0. Both passes before the mark
// count, although the second has nothing new to draw. The pass at 1.0 s reports those two and is
// itself counted with the one at 1.5 s, so the report at 2.0 s says 2 again.
TEST_F(FrameTest, TheFirstFpsLineComesAfterExactlyOneSecond) {
    TempDir logs;
    Logger logger(base::wideFromPath(logs / "Log.txt"));
    renderer = std::make_unique<ui::Renderer>(
        *window, ui::UiActions{}, [this] { return now; }, &logger);
    now = 999'999'999;
    pass();
    pass();
    EXPECT_EQ(readText(logs / "Log.txt"), "");
    now = 1'000'000'000;
    pass();
    EXPECT_EQ(readText(logs / "Log.txt"), "FPS: 2\n");
    now = 1'500'000'000;
    pass();
    now = 2'000'000'000;
    pass();
    EXPECT_EQ(readText(logs / "Log.txt"), "FPS: 2\nFPS: 2\n");  // the reporting frame counts toward the next
    // The renderer belongs to the fixture and would otherwise outlive the local logger it writes
    // to.
    renderer.reset();
}

// Decodes each embedded picture and checks its size in pixels. Other tests build on these sizes,
// such as the 1313 columns of the background, so a picture replaced by one of another size is
// reported here by its number.
TEST(Artwork, EveryPictureHasItsSize) {
    struct Case {
        int resource;
        int width;
        int height;
    };
    const Case cases[] = {
        {102, 1313, 612}, {103, 212, 67}, {104, 212, 67}, {105, 54, 17},  {106, 85, 15},   {107, 39, 16},
        {108, 50, 14},    {109, 25, 19},  {110, 20, 20},  {111, 15, 15},  {112, 203, 263}, {113, 653, 21},
        {115, 643, 6},    {116, 641, 4},  {117, 212, 67}, {118, 116, 42}, {119, 116, 42},  {120, 116, 42},
    };
    for (const auto& c : cases) {
        platform::Image image = platform::Image::decodeWebP(platform::resource(c.resource));
        EXPECT_EQ(image.width(), c.width) << c.resource;
        EXPECT_EQ(image.height(), c.height) << c.resource;
    }
    EXPECT_FALSE(platform::resource(101).empty());  // the font
}

// A MB here is 1048576 bytes, and the time left is the remaining bytes divided by the rate.
TEST(TransferRateText, RateAndTimeLeft) {
    struct Case {
        double rate;
        std::int64_t left;
        std::wstring text;
    };
    // With a rate of 0 there is nothing to divide by, and no time is shown. In the second case
    // 13002342.4 / 1048576 is 12.4, and the time comes to a hair under 30 s, which must not be cut
    // to 29. 150 s is 2.5 min and shows as 3; 11220 s is 3 h 7 min.
    const Case cases[] = {
        {0.0, 1000, L"0.0 MB/s"},
        {13002342.4, 13002342 * 30LL, L"12.4 MB/s \u00B7 30 s left"},
        {1048576.0, 1048576LL * 150, L"1.0 MB/s \u00B7 3 min left"},
        {1048576.0, 1048576LL * 3 * 3600 + 1048576LL * 60 * 7, L"1.0 MB/s \u00B7 3 h 7 min left"},
        {2097152.0, 0, L"2.0 MB/s \u00B7 0 s left"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui::transferRateText(c.rate, c.left), c.text) << c.rate;
}

// add() takes a time in nanoseconds and the total received so far, not the bytes since the last
// call.
TEST(TransferRate, LooksBackThreeSeconds) {
    ui::TransferRate rate;
    constexpr std::int64_t second = 1'000'000'000;
    rate.add(0, 0);
    EXPECT_EQ(rate.bytesPerSecond(), 0.0);  // one reading: no rate yet
    for (int i = 1; i <= 10; ++i)
        rate.add(i * second / 10, i * 100'000);  // 1 MB/s for a second
    EXPECT_NEAR(rate.bytesPerSecond(), 1'000'000.0, 1.0);
    // The time runs on from 1 s to 6 s. Three seconds back from there is 3 s, well after the fast
    // part, so only the steps of 10'000 bytes per tenth of a second are left to measure.
    for (int i = 1; i <= 50; ++i)
        rate.add(second + i * second / 10, 1'000'000 + i * 10'000);  // then 100 kB/s for five seconds
    EXPECT_NEAR(rate.bytesPerSecond(), 100'000.0, 1.0);              // the fast second has left the window
    // The total falls from 1'500'000 to 0, which cannot happen within one pass, so the earlier
    // readings no longer count and a single one gives no rate.
    rate.add(7 * second, 0);                                         // a new pass counts from 0
    EXPECT_EQ(rate.bytesPerSecond(), 0.0);
}

// Compares the speed line's area as a block of pixels: something must appear there while game
// files download, and afterwards the area must be back to exactly its first state.
TEST_F(FrameTest, TheSpeedLineShowsOnlyWhileGameFilesDownload) {
    const platform::RectF line = ui::layout::speedRect;
    auto region = [&] {
        std::vector<std::uint32_t> pixels;
        for (int y = static_cast<int>(line.y); y < static_cast<int>(line.y + line.height); ++y)
            for (int x = static_cast<int>(line.x); x < static_cast<int>(line.x + line.width); ++x)
                pixels.push_back(pixel(x, y));
        return pixels;
    };
    pass();
    const std::vector<std::uint32_t> empty = region();

    status.downloadingGame = true;
    status.bytesLeft = 50 << 20;
    // 41 readings 50 ms apart, each a quarter of 1048576 bytes further: 20 a second make 5.0 MB/s.
    // bytesLeft stays at 50 MB, so the time left is 50 / 5 = 10 s.
    for (int i = 0; i <= 40; ++i) {
        now += 50'000'000;
        status.bytesReceived = i * (1 << 20) / 4;  // 5 MB/s
        pass();
    }
    EXPECT_NE(region(), empty);
    EXPECT_EQ(renderer->speedLine(), L"5.0 MB/s \u00B7 10 s left");

    status.downloadingGame = false;
    now += 50'000'000;
    pass();
    EXPECT_EQ(region(), empty);
}

// The loop waits long between passes; the worker's wake ends a wait under way
// or, sent before it, the next one. Were it lost, this test would wait out its
// minutes and fail.
TEST_F(FrameTest, AWakeFromAnotherThreadEndsTheWaitForInput) {
    using Clock = std::chrono::steady_clock;
    const auto minutes = std::chrono::minutes(3);
    window->wake();
    Clock::time_point start = Clock::now();
    window->waitForInput(static_cast<int>(std::chrono::milliseconds(minutes).count()));
    EXPECT_LT(Clock::now() - start, minutes);

    // The thread may call wake() before this one starts to wait or after. Either order has to end
    // the wait, so the test needs no timing between the two.
    std::thread worker([&] { window->wake(); });
    start = Clock::now();
    window->waitForInput(static_cast<int>(std::chrono::milliseconds(minutes).count()));
    worker.join();
    EXPECT_LT(Clock::now() - start, minutes);
}
