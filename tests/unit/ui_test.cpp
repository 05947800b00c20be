// The window's picture and controls, headless: real frames with scripted
// input, a fixed clock and recorded actions.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/components.h"
#include "app/logger.h"
#include "app/text.h"
#include "net/downloader.h"
#include "platform/os.h"
#include "support/temp_dir.h"
#include "ui/controls.h"
#include "ui/main_loop.h"
#include "ui/news.h"
#include "ui/renderer.h"
#include "ui/window.h"
#include "update/updater.h"

using platform::WindowEvent;
using Action = ControlsState::Action;

// ---------------------------------------------------------------- controls

TEST(Controls, HitRectanglesAreInclusiveAndDoNotOverlap) {
    // For link and news, -1 means that nothing of that kind is under the pointer.
    struct Case { int x, y; int link; int news; bool play; bool close; };
    // The points sit on the corners of each rectangle and one pixel outside. The first link covers
    // x 407 to 480 and y 29 to 64, so (407, 29) and (480, 64) hit, while 406, 481, 28 and 65 miss.
    const Case cases[] = {
        {407, 29, 0, -1, false, false}, {480, 64, 0, -1, false, false}, {406, 29, -1, -1, false, false},
        {481, 64, -1, -1, false, false}, {481, 40, -1, -1, false, false}, {517, 40, -1, -1, false, false},
        {518, 29, 1, -1, false, false}, {623, 64, 1, -1, false, false}, {663, 29, 2, -1, false, false},
        {721, 64, 2, -1, false, false}, {760, 29, 3, -1, false, false}, {829, 64, 3, -1, false, false},
        {1006, 29, 4, -1, false, false}, {1040, 64, 4, -1, false, false}, {1041, 40, -1, -1, false, false},
        {1045, 29, 5, -1, false, false}, {1074, 64, 5, -1, false, false}, {1075, 40, -1, -1, false, false},
        {407, 28, -1, -1, false, false}, {407, 65, -1, -1, false, false},
        {419, 176, -1, 0, false, false}, {623, 440, -1, 0, false, false}, {624, 300, -1, -1, false, false},
        {629, 176, -1, 1, false, false}, {833, 440, -1, 1, false, false}, {839, 176, -1, 2, false, false},
        {1043, 440, -1, 2, false, false}, {1044, 300, -1, -1, false, false}, {700, 441, -1, -1, false, false},
        {642, 518, -1, -1, true, false}, {818, 555, -1, -1, true, false}, {641, 530, -1, -1, false, false},
        {819, 530, -1, -1, false, false}, {700, 517, -1, -1, false, false}, {700, 556, -1, -1, false, false},
        {1171, 29, -1, -1, false, true}, {1195, 64, -1, -1, false, true}, {1170, 40, -1, -1, false, false},
        {1196, 40, -1, -1, false, false}, {0, 0, -1, -1, false, false},
    };
    for (const auto& c : cases) {
        ControlsInput in;
        in.mouseX = c.x;
        in.mouseY = c.y;
        // With all three flags set, position alone decides the result. newsLinked keeps its
        // default, which has to count as linked for the card rows to hold.
        in.launcherReady = in.newsReady = in.gameReady = true;
        ControlsState s = evaluateControls(in);
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        EXPECT_EQ(s.hoveredLink, c.link);
        EXPECT_EQ(s.hoveredNews, c.news);
        EXPECT_EQ(s.playHovered, c.play);
        EXPECT_EQ(s.closeHovered, c.close);
        EXPECT_EQ(s.handCursor, c.link >= 0 || c.news >= 0 || c.play || c.close);
        EXPECT_EQ(s.action, Action::None);  // no click, no action
    }
}

TEST(Controls, OnlyActiveControlsReactAndOnlyAClickActs) {
    // One input is changed step by step through the test, so flags set earlier stay set. Moving a
    // block changes what the later ones prove.
    ControlsInput in;
    in.clicked = true;
    in.mouseX = 450, in.mouseY = 40;  // website
    EXPECT_FALSE(evaluateControls(in).handCursor);  // before the launcher is current
    in.launcherReady = true;
    ControlsState link = evaluateControls(in);
    EXPECT_EQ(link.action, Action::OpenLink);
    EXPECT_EQ(link.index, 0);

    in.mouseX = 700, in.mouseY = 530;  // Play
    // launcherReady is already true here, so only the missing gameReady keeps Play inactive.
    EXPECT_FALSE(evaluateControls(in).handCursor);  // grey: no control at all
    in.gameReady = true;
    EXPECT_EQ(evaluateControls(in).action, Action::Play);

    in.mouseX = 500, in.mouseY = 300;  // card 0
    in.newsReady = true;
    // newsReady alone is not enough: the slot under the pointer must also have a link. The other
    // two slots are linked, to show that they do not count for card 0.
    in.newsLinked = {false, true, true};  // an empty slot is no control
    EXPECT_FALSE(evaluateControls(in).handCursor);
    in.newsLinked = {true, true, true};
    ControlsState card = evaluateControls(in);
    EXPECT_EQ(card.action, Action::OpenNews);
    EXPECT_EQ(card.index, 0);

    in.mouseX = 1180, in.mouseY = 45;
    EXPECT_EQ(evaluateControls(in).action, Action::Close);  // in every phase
}

TEST(Layout, CardRectanglesFollowThePanelPicture) {
    // The panel size goes in as 203 by 263. Cards are 210 apart, so card 2 lies 420 to the right
    // of card 0, which is why its type box moves from x 525 to 945.
    layout::CardLayout first = layout::cardLayout(0, 203, 263);
    EXPECT_EQ(first.panel.x, 419);
    EXPECT_EQ(first.picture.x, 426);
    EXPECT_EQ(first.picture.y, 184);
    // Exact comparison works because whole numbers, halves and quarters of this size have exact
    // float values.
    auto same = [](platform::RectF a, platform::RectF b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    EXPECT_TRUE(same(first.title, {419, 303, 203, 25}));
    EXPECT_TRUE(same(first.description, {434, 333, 173, 80}));
    EXPECT_TRUE(same(first.date, {424, 414, 91, 20}));
    EXPECT_TRUE(same(first.type, {525, 417, 91, 20}));
    layout::CardLayout third = layout::cardLayout(2, 203, 263);
    EXPECT_TRUE(same(third.type, {945, 417, 91, 20}));
    // The status box is one and a half times the measured width: 321.5 * 1.5 = 482.25.
    EXPECT_TRUE(same(layout::statusRect(321.5f), {410, 395, 482.25f, 100}));
    // The percent box keeps the measured width, and for this one its right edge falls at 729.5 +
    // 321.5 = 1051.
    EXPECT_TRUE(same(layout::percentRect(321.5f), {729.5f, 395, 321.5f, 100}));
}

TEST(StatusBlock, FillWidthsAndPercentTexts) {
    struct Case { float progress; int width; const wchar_t* text; };
    // The width is cut down to whole pixels, not rounded: 0.15% of 641 is 0.96 and gives 0, 0.16%
    // is 1.03 and gives 1, and 50% is 320.5 and gives 320. Values outside 0 to 100 are clamped for
    // the bar, but the text still shows them as they are.
    const Case cases[] = {
        {0.0f, 0, L"0.00%"},     {0.15f, 0, L"0.15%"},     {0.16f, 1, L"0.16%"},   {50.0f, 320, L"50.00%"},
        {100.0f, 641, L"100.00%"}, {250.0f, 641, L"250.00%"}, {-5.0f, 0, L"-5.00%"}, {33.333336f, 213, L"33.33%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Renderer::fillWidth(c.progress, 641), c.width) << c.progress;
        EXPECT_EQ(Renderer::percentText(c.progress), c.text);
    }
    // Converting NaN to an integer is undefined in C++, and NaN fails every ordered comparison, so
    // a plain range clamp may let it through. It must come out as an empty bar.
    EXPECT_EQ(Renderer::fillWidth(std::nanf(""), 641), 0);
}

TEST(NewsLinks, OnlyWebAddressesAreOpened) {
    struct Case { const wchar_t* url; bool open; };
    // The scheme is matched without regard to case and needs both slashes, so "https:/" with one
    // slash is refused. Local paths, other schemes and the empty string are refused as well.
    const Case cases[] = {
        {L"https://www.kestrelon.test/news/1", true}, {L"HTTP://example.test/", true},
        {L"file:///etc/passwd", false},              {L"C:\\Windows\\System32\\calc.exe", false},
        {L"javascript:alert(1)", false},             {L"", false},
        {L"ms-settings:", false},                    {L"https:/missing-slash", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isWebAddress(c.url), c.open) << toUtf8(c.url);
}

TEST(CommandLine, ArgumentsFollowTheProgramName) {
    // Only the program name and the spaces after it are removed. Quotes in the rest stay, because
    // the remainder is passed on as one command line and not as split arguments.
    EXPECT_EQ(argumentsOf(L"\"C:\\Games\\Launcher.exe\" -a \"b c\""), L"-a \"b c\"");
    EXPECT_EQ(argumentsOf(L"\"C:\\Games\\Launcher.exe\""), L"");
    // An unquoted name ends at the first space, and the whole run of spaces after it is skipped.
    EXPECT_EQ(argumentsOf(L"launcher   x"), L"x");
    EXPECT_EQ(argumentsOf(L""), L"");
}

// ---------------------------------------------------------------- frames

namespace {

// Drives the real window, updater and renderer one loop pass at a time. Members are destroyed in
// reverse order, so the renderer goes before the updater and window, and the updater goes before
// the window and downloader it was given. Keep that order when adding members.
struct FrameTest : testing::Test {
    TempDir folder;
    std::atomic<bool> unusedOpen{true};
    Downloader downloader{std::span<const std::uint8_t>()};
    std::unique_ptr<Window> window;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<Renderer> renderer;
    // The renderer's clock in nanoseconds. It stands still until a test moves it.
    std::int64_t now = 0;
    std::vector<std::wstring> opened;
    std::vector<std::pair<std::string, std::wstring>> started;

    void SetUp() override {
        unsetenv("DISPLAY");  // headless
        window = std::make_unique<Window>(L"KestrelonLauncherTest", L"Kestrelon Launcher Test");
        // Nothing answers there: the stages end at once and set no flag.
        updater = std::make_unique<Updater>(Updater::Links{
            window->open, downloader, {},
            UpdateSettings{"v", "https://127.0.0.1:9/l/", "https://127.0.0.1:9/g/", folder / "Launcher"}});
        // The worker has to be finished before a test sets launcherReady or gameReady by hand, or
        // it could still be changing state while frames are compared.
        updater->waitForWorker();
        // Opening a link and starting a program are replaced by recorders, so tests can count the
        // calls. The six addresses are in the order of the link indexes 0 to 5.
        UiActions actions{
            [this](const std::wstring& url) { opened.push_back(url); },
            [this](const std::filesystem::path& program, const std::wstring& args) {
                // The generic form uses forward slashes, so the expected path is the same on each
                // platform.
                started.emplace_back(program.generic_string(), args);
            },
            L"--server eu \"x y\"",
            {"https://w.test/", "https://w.test/register.php", "https://w.test/", "https://w.test/topup",
             "https://discord.example/k", "https://facebook.example/k"},
        };
        // The lambda reads now through this, so a change made by a test reaches the next frame at
        // once.
        renderer = std::make_unique<Renderer>(*window, actions, [this] { return now; });
    }

    // Posts all the events before running a single pass, so events given in one call are handled
    // together. Use separate calls when a frame has to be drawn between them.
    void pass(std::initializer_list<WindowEvent> events = {}) {
        for (const auto& e : events)
            window->native().post(e);
        runLoopPass(*window, *renderer, *updater);
    }
    static WindowEvent move(int x, int y) { return {WindowEvent::Type::MouseMove, x, y}; }
    // Button events carry no position. The latest move decides where a press or release happens.
    static WindowEvent down() { return {WindowEvent::Type::LeftButtonDown}; }
    static WindowEvent up() { return {WindowEvent::Type::LeftButtonUp}; }

    std::uint32_t pixel(int x, int y) const {
        // Pixels are stored row by row, so the index is y * width + x. The cast widens y before
        // the multiplication.
        return renderer->frame().pixels()[static_cast<std::size_t>(y) * Window::width + x];
    }
};

}  // namespace

TEST_F(FrameTest, AClickIsActedOnByExactlyOneFrame) {
    updater->launcherReady = true;
    pass({move(450, 40)});
    pass({down(), up(), down(), up()});  // two releases in one pump: one click
    // Two passes without input would open the link again if the click outlived its frame.
    pass();
    pass();
    EXPECT_EQ(opened, std::vector<std::wstring>{L"https://w.test/"});
    pass({down(), up()});
    EXPECT_EQ(opened.size(), 2u);  // a later click opens it again
}

TEST_F(FrameTest, TheCursorLagsOnePassAndDecidesBetweenClickAndDrag) {
    updater->launcherReady = true;
    pass({move(450, 40)});
    EXPECT_EQ(window->cursor, Cursor::Hand);  // chosen by this frame...
    EXPECT_EQ(window->shownCursor(), Cursor::Arrow);  // ...shown from the next pass
    // An empty pass is enough: the cursor chosen by the last frame is applied without any new
    // mouse event.
    pass();
    EXPECT_EQ(window->shownCursor(), Cursor::Hand);

    // A press on a hovered link never drags, even when released elsewhere.
    pass({down(), move(300, 300)});
    EXPECT_FALSE(window->dragging);
    pass({up()});
    EXPECT_EQ(opened.size(), 0u);  // released at (300, 300): no control there

    // A press on the grey Play button drags the window with the pointer.
    pass({move(700, 530)});
    // The press is judged by the cursor on show, which lags one pass, so this pass lets it settle
    // for the new position.
    pass();
    EXPECT_EQ(window->shownCursor(), Cursor::Arrow);
    platform::Point before = window->native().position();
    pass({down()});
    EXPECT_TRUE(window->dragging);
    pass({move(710, 535)});
    platform::Point after = window->native().position();
    // The window moves by as much as the pointer did: 710 - 700 across and 535 - 530 down.
    EXPECT_EQ(after.x - before.x, 10);
    EXPECT_EQ(after.y - before.y, 5);
    pass({up()});
    EXPECT_FALSE(window->dragging);
    // The release happened over the grey button, and neither the press nor the drag may count as
    // Play.
    EXPECT_TRUE(started.empty());
}

TEST_F(FrameTest, PlayStartsTheStarterWithOurArgumentsAndEndsTheLauncher) {
    pass({move(700, 530)});
    pass({down(), up()});
    EXPECT_TRUE(started.empty());  // grey
    EXPECT_TRUE(window->open);
    updater->gameReady = true;
    // One frame has to see gameReady and choose the hand before the press arrives. A press made
    // under the arrow would drag the window instead.
    pass();
    pass({down(), up()});
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first, "DataNew/VelLauncher.exe");
    EXPECT_EQ(started[0].second, L"--server eu \"x y\"");
    // Starting the game also clears the open flag, which ends the launcher.
    EXPECT_FALSE(window->open);
}

TEST_F(FrameTest, CloseEndsTheLauncherInEveryPhase) {
    // No readiness flag is set in this test, so Close has to work before the updater has finished
    // anything.
    pass({move(1180, 45)});
    pass({down(), up()});
    EXPECT_FALSE(window->open);
    EXPECT_TRUE(started.empty());
}

TEST_F(FrameTest, TheFrameShowsTheStateAndIsComposedOnlyWhenItChanges) {
    pass();
    // The count is taken after a first pass and later checks are relative to it, so frames
    // composed during setup do not matter.
    std::int64_t composed = renderer->framesComposed();
    pass();
    pass();
    EXPECT_EQ(renderer->framesComposed(), composed);  // nothing changed: nothing composed

    // Grey Play, no link bar; the 26 rightmost columns stay transparent.
    const platform::Image& grey = renderer->art(Renderer::PlayDisabled);
    const platform::Image& orange = renderer->art(Renderer::PlayNormal);
    // A point in the picture's own coordinates. The picture is drawn at (624, 500), so this reads
    // frame pixel (724, 535).
    int px = 100, py = 35;  // inside the plate
    auto playPixel = [&] { return pixel(624 + px, 500 + py); };
    EXPECT_EQ(playPixel(), grey.pixels()[py * grey.width() + px]);
    // Every seventh row is enough to sample the strip. It begins at x 1313 because picture 102 is
    // 1313 pixels wide.
    for (int y = 0; y < Window::height; y += 7)
        for (int x = 1313; x < Window::width; ++x)
            ASSERT_EQ(pixel(x, y), 0u);

    updater->gameReady = true;
    pass();
    EXPECT_EQ(renderer->framesComposed(), composed + 1);
    // No mouse event was posted, so the normal picture is expected and not a hovered one.
    EXPECT_EQ(playPixel(), orange.pixels()[py * orange.width() + px]);

    // A new status text alone must also cause exactly one composition.
    updater->setStatus(L"Checking for game updates...");
    pass();
    EXPECT_EQ(renderer->framesComposed(), composed + 2);
}

TEST_F(FrameTest, TheFirstFpsLineComesAfterExactlyOneSecond) {
    TempDir logs;
    Logger logger(wideFromPath(logs / "Log.txt"));
    // theLogger is a global pointer to a local object, so it is cleared at the end, before the
    // logger goes away. The checks between are EXPECT and not ASSERT, so a failure cannot skip
    // that step.
    theLogger = &logger;
    // One nanosecond short of a second, so these two frames are counted but nothing is reported
    // yet.
    now = 999'999'999;
    pass();
    pass();
    EXPECT_EQ(readText(logs / "Log.txt"), "");
    // This pass reports the two earlier frames and then counts as the first of the next second.
    // With the pass at 1.5 seconds, that makes two again at 2 seconds.
    now = 1'000'000'000;
    pass();
    EXPECT_EQ(readText(logs / "Log.txt"), "FPS: 2\n");
    now = 1'500'000'000;
    pass();
    now = 2'000'000'000;
    pass();
    EXPECT_EQ(readText(logs / "Log.txt"), "FPS: 2\nFPS: 2\n");  // the reporting frame counts toward the next
    theLogger = nullptr;
}

TEST(Artwork, EveryPictureHasItsSize) {
    struct Case { int resource; int width; int height; };
    // Other tests rely on these sizes: the card layout is checked with the 203 by 263 of picture
    // 112, and the transparent strip starts where picture 102 ends. New artwork of another size
    // needs those numbers changed too.
    const Case cases[] = {
        {102, 1313, 612}, {103, 212, 67}, {104, 212, 67}, {105, 54, 17}, {106, 85, 15},
        {107, 39, 16},    {108, 50, 14},  {109, 25, 19},  {110, 20, 20}, {111, 15, 15},
        {112, 203, 263},  {113, 653, 21}, {115, 643, 6},  {116, 641, 4}, {117, 212, 67},
    };
    for (const auto& c : cases) {
        platform::Image image = platform::Image::decodeWebP(platform::resource(c.resource));
        EXPECT_EQ(image.width(), c.width) << c.resource;
        EXPECT_EQ(image.height(), c.height) << c.resource;
    }
    EXPECT_FALSE(platform::resource(101).empty());  // the font
}

TEST(WindowPlacement, PutsTheAnchorAtTheScreenCentre) {
    struct Case { int width, height, left, top; };
    // The anchor is (730, 283), half of 1460 by 566. Width 1365 fixes the rounding: (1365 - 1460)
    // / 2 is -47.5 and is cut toward zero to -47, whereas halving 1365 first would give 682 - 730
    // = -48. Negative positions are allowed on small screens.
    const Case cases[] = {{1920, 1080, 230, 257}, {1366, 768, -47, 101}, {1365, 768, -47, 101}, {1460, 566, 0, 0}};
    for (const auto& c : cases) {
        platform::Point p = Window::placement({c.width, c.height});
        EXPECT_EQ(p.x, c.left) << c.width;
        EXPECT_EQ(p.y, c.top) << c.height;
    }
}
