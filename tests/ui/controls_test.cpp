// The window's controls, layout and status figures: pure decisions.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "ui/controls.h"
#include "ui/renderer.h"
#include "ui/window.h"

using Action = ui::ControlsState::Action;

// ---------------------------------------------------------------- controls

TEST(Controls, HitRectanglesAreInclusiveAndDoNotOverlap) {
    struct Case {
        int x, y;
        // For link and news, -1 means that none is under the mouse.
        int link;
        int news;
        bool play;
        bool close;
    };
    // Most points come in pairs, the last pixel inside an edge and the first one outside. Link 0
    // spans x 407 to 480 and y 29 to 64, so 406, 481, 28 and 65 miss it. The cards leave gaps
    // between them: card 0 ends at x 623, 624 hits nothing, and card 1 begins at 629.
    const Case cases[] = {
        {407, 29, 0, -1, false, false},    {480, 64, 0, -1, false, false},   {406, 29, -1, -1, false, false},
        {481, 64, -1, -1, false, false},   {481, 40, -1, -1, false, false},  {517, 40, -1, -1, false, false},
        {518, 29, 1, -1, false, false},    {623, 64, 1, -1, false, false},   {663, 29, 2, -1, false, false},
        {721, 64, 2, -1, false, false},    {760, 29, 3, -1, false, false},   {829, 64, 3, -1, false, false},
        {1006, 29, 4, -1, false, false},   {1040, 64, 4, -1, false, false},  {1041, 40, -1, -1, false, false},
        {1045, 29, 5, -1, false, false},   {1074, 64, 5, -1, false, false},  {1075, 40, -1, -1, false, false},
        {407, 28, -1, -1, false, false},   {407, 65, -1, -1, false, false},  {419, 176, -1, 0, false, false},
        {623, 440, -1, 0, false, false},   {624, 300, -1, -1, false, false}, {629, 176, -1, 1, false, false},
        {833, 440, -1, 1, false, false},   {839, 176, -1, 2, false, false},  {1043, 440, -1, 2, false, false},
        {1044, 300, -1, -1, false, false}, {700, 441, -1, -1, false, false}, {642, 518, -1, -1, true, false},
        {818, 555, -1, -1, true, false},   {641, 530, -1, -1, false, false}, {819, 530, -1, -1, false, false},
        {700, 517, -1, -1, false, false},  {700, 556, -1, -1, false, false}, {1171, 29, -1, -1, false, true},
        {1195, 64, -1, -1, false, true},   {1170, 40, -1, -1, false, false}, {1196, 40, -1, -1, false, false},
        {0, 0, -1, -1, false, false},
    };
    for (const auto& c : cases) {
        ui::ControlsInput in;
        in.mouseX = c.x;
        in.mouseY = c.y;
        // With everything ready, each control is active and the position alone decides.
        in.launcherReady = in.newsReady = in.gameReady = true;
        // Found without its namespace through the type of its argument, which is in ui.
        ui::ControlsState s = evaluateControls(in);
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        EXPECT_EQ(s.hoveredLink, c.link);
        EXPECT_EQ(s.hoveredNews, c.news);
        EXPECT_EQ(s.playHovered, c.play);
        EXPECT_EQ(s.closeHovered, c.close);
        // The hand shows exactly when some control is hovered, so it can never disagree with the
        // fields above.
        EXPECT_EQ(s.handCursor, c.link >= 0 || c.news >= 0 || c.play || c.close);
        EXPECT_EQ(s.action, Action::None);  // no click, no action
    }
}

TEST(Controls, OnlyActiveControlsReactAndOnlyAClickActs) {
    // One input is carried through the whole test with the click held down. Each flag is switched
    // on only after its control was seen not to react, so that flag alone makes the difference.
    ui::ControlsInput in;
    in.clicked = true;
    in.mouseX = 450, in.mouseY = 40;                    // website
    EXPECT_FALSE(ui::evaluateControls(in).handCursor);  // before the launcher is current
    in.launcherReady = true;
    ui::ControlsState link = evaluateControls(in);
    EXPECT_EQ(link.action, Action::OpenLink);
    EXPECT_EQ(link.index, 0);

    in.mouseX = 700, in.mouseY = 530;                   // Play
    EXPECT_FALSE(ui::evaluateControls(in).handCursor);  // grey: no control at all
    in.gameReady = true;
    EXPECT_EQ(ui::evaluateControls(in).action, Action::Play);

    // The point lies in card 0 only (x 419 to 623, y 176 to 440).
    in.mouseX = 500, in.mouseY = 300;  // card 0
    in.newsReady = true;
    // The other two slots stay linked, which shows that a card answers to its own slot and not to
    // whether there is news at all.
    in.newsLinked = {false, true, true};  // an empty slot is no control
    EXPECT_FALSE(ui::evaluateControls(in).handCursor);
    in.newsLinked = {true, true, true};
    ui::ControlsState card = evaluateControls(in);
    EXPECT_EQ(card.action, Action::OpenNews);
    EXPECT_EQ(card.index, 0);

    in.mouseX = 1180, in.mouseY = 45;
    EXPECT_EQ(ui::evaluateControls(in).action, Action::Close);  // in every phase
}

TEST(Controls, RepairReactsWithinItsPlateOnlyWhileOffered) {
    struct Case {
        int x, y;
        bool inside;
    };
    // The plate spans x 948 to 1044 and y 524 to 550, edges included; the points that miss lie one
    // pixel outside, except the last, which is on Play's right edge.
    const Case cases[] = {
        {948, 524, true},   {1044, 550, true}, {996, 537, true},  {947, 537, false},
        {1045, 537, false}, {996, 523, false}, {996, 551, false}, {818, 537, false},  // Play's edge is no Repair
    };
    for (const Case& c : cases) {
        for (bool offered : {false, true}) {
            SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ") offered " << offered);
            ui::ControlsInput in;
            in.mouseX = c.x;
            in.mouseY = c.y;
            in.clicked = true;
            in.launcherReady = in.newsReady = in.gameReady = true;
            in.repairOffered = offered;
            ui::ControlsState s = evaluateControls(in);
            const bool reacts = c.inside && offered;
            EXPECT_EQ(s.repairHovered, reacts);
            // Compared with Repair rather than with None, because the click at (818, 537) lands on
            // Play and does act.
            EXPECT_EQ(s.action == Action::Repair, reacts);
            // The cursor is checked only inside the plate: on Play's edge the hand shows whether
            // or not a repair is offered.
            if (c.inside) {
                EXPECT_EQ(s.handCursor, offered);  // greyed, it is no control, as Play
            }
        }
    }
}

TEST(Layout, CardRectanglesFollowThePanelPicture) {
    // 203 by 263 is the size of the panel picture. The title takes its full width, and the
    // description is inset by 15 on both sides: 419 + 15 = 434, and 203 - 30 = 173.
    ui::layout::CardLayout first = ui::layout::cardLayout(0, 203, 263);
    EXPECT_EQ(first.panel.x, 419);
    EXPECT_EQ(first.picture.x, 426);
    EXPECT_EQ(first.picture.y, 184);
    // Exact comparison of floats works here because the expected values are whole numbers, halves
    // or quarters, which a float holds exactly.
    auto same = [](platform::RectF a, platform::RectF b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    EXPECT_TRUE(same(first.title, {419, 303, 203, 25}));
    EXPECT_TRUE(same(first.description, {434, 333, 173, 80}));
    EXPECT_TRUE(same(first.date, {424, 414, 91, 20}));
    EXPECT_TRUE(same(first.type, {525, 417, 91, 20}));
    ui::layout::CardLayout third = ui::layout::cardLayout(2, 203, 263);
    // The type field keeps its offset within each card: 525 - 419 = 106 for the first, and 839 +
    // 106 = 945 for the third.
    EXPECT_TRUE(same(third.type, {945, 417, 91, 20}));
    // The status rectangle is one and a half times as wide as the width given: 321.5 * 1.5 =
    // 482.25.
    EXPECT_TRUE(same(ui::layout::statusRect(321.5f), {410, 395, 482.25f, 100}));
    EXPECT_TRUE(same(ui::layout::percentRect(321.5f), {729.5f, 395, 321.5f, 100}));
}

TEST(StatusBlock, FillWidthsAndPercentTexts) {
    struct Case {
        float progress;
        int width;
        const wchar_t* text;
    };
    // The width is the share of 641 pixels, rounded down and kept within 0 to 641: 0.15% is 0.96
    // pixels and gives 0, 0.16% is 1.03 and gives 1, 50% is 320.5 and gives 320. The text is not
    // limited in this way, so 250% and -5% are shown as they are.
    const Case cases[] = {
        {0.0f, 0, L"0.00%"},       {0.15f, 0, L"0.15%"},      {0.16f, 1, L"0.16%"},  {50.0f, 320, L"50.00%"},
        {100.0f, 641, L"100.00%"}, {250.0f, 641, L"250.00%"}, {-5.0f, 0, L"-5.00%"}, {33.333336f, 213, L"33.33%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::Renderer::fillWidth(c.progress, 641), c.width) << c.progress;
        EXPECT_EQ(ui::Renderer::percentText(c.progress), c.text);
    }
    // NaN needs its own check: it compares false with every bound, and converting it to int is
    // undefined.
    EXPECT_EQ(ui::Renderer::fillWidth(std::nanf(""), 641), 0);
}

TEST(CommandLine, ArgumentsFollowTheProgramName) {
    // Only the program name loses its quotes; those around later arguments are kept as typed.
    EXPECT_EQ(base::argumentsOf(L"\"C:\\Games\\Launcher.exe\" -a \"b c\""), L"-a \"b c\"");
    EXPECT_EQ(base::argumentsOf(L"\"C:\\Games\\Launcher.exe\""), L"");
    // A name without quotes ends at the first space, and the whole run of spaces after it is
    // dropped.
    EXPECT_EQ(base::argumentsOf(L"launcher   x"), L"x");
    EXPECT_EQ(base::argumentsOf(L""), L"");
}

TEST(WindowPlacement, PutsTheAnchorAtTheScreenCentre) {
    struct Case {
        int width, height, left, top;
    };
    // The results are half of what the screen has beyond 1460 by 566, rounded toward zero: (1920 -
    // 1460) / 2 = 230 and (1080 - 566) / 2 = 257. A narrower screen gives a negative left edge,
    // which is not raised to 0. For 1365 the half is -47.5 and gives -47; halving the width first,
    // to 682, and then taking off 730 would give -48.
    const Case cases[] = {{1920, 1080, 230, 257}, {1366, 768, -47, 101}, {1365, 768, -47, 101}, {1460, 566, 0, 0}};
    for (const auto& c : cases) {
        platform::Point p = ui::Window::placement({c.width, c.height});
        EXPECT_EQ(p.x, c.left) << c.width;
        EXPECT_EQ(p.y, c.top) << c.height;
    }
}
