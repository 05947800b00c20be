// When the window presents a frame, as a rule of the time it is given.
#include <gtest/gtest.h>

#include "ui/frame_pacing.h"

namespace {

// The pacer is given its times in nanoseconds.
constexpr std::int64_t ms = 1'000'000;

}  // namespace

TEST(FramePacing, FiguresWaitTheirIntervalAnythingElseShowsAtOnceAndIdleShowsNothing) {
    struct Case {
        const char* what;
        ui::FrameChange change;
        std::int64_t at;  // after the last frame presented, at 0
        bool presents;
    };
    // 49 and 50 ms stand on either side of the interval, which counts as over at exactly 50 ms.
    const Case cases[] = {
        {"figures at once", ui::FrameChange::Figures, 0, false},
        {"figures at 10 ms", ui::FrameChange::Figures, 10 * ms, false},
        {"figures at 49 ms", ui::FrameChange::Figures, 49 * ms, false},
        {"figures at 50 ms", ui::FrameChange::Figures, 50 * ms, true},
        {"figures at 120 ms", ui::FrameChange::Figures, 120 * ms, true},
        {"hover at 10 ms", ui::FrameChange::Other, 10 * ms, true},
        {"hover at once", ui::FrameChange::Other, 0, true},
        {"idle at 10 ms", ui::FrameChange::None, 10 * ms, false},
        {"idle at 120 ms", ui::FrameChange::None, 120 * ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui::FramePacer pacer;
        // Each case needs this frame at 0 to measure from: a new pacer shows its first frame at
        // once, so figures at 0 or 10 ms would otherwise be let through.
        ASSERT_TRUE(pacer.admit(ui::FrameChange::Other, 0));
        EXPECT_EQ(pacer.admit(c.change, c.at), c.presents);
    }
}

TEST(FramePacing, TheIntervalCountsFromTheLastFramePresentedWhateverShowedIt) {
    struct Step {
        ui::FrameChange change;
        std::int64_t at;
        bool presents;
    };
    // The steps share one pacer, so each depends on those before it. The frame at 1040 starts the
    // interval again: 1060 is refused although 60 ms have passed since 1000, 1089 is 49 ms after
    // it and refused, 1090 is shown. Refused steps do not move the start, or 1090 would come only
    // 1 ms after 1089. The frame at 1090 starts it once more, so 1139 is again 1 ms too early.
    const Step steps[] = {
        {ui::FrameChange::Figures, 1000 * ms, true},  // the first frame waits for nothing
        {ui::FrameChange::Figures, 1030 * ms, false},
        {ui::FrameChange::Other, 1040 * ms, true},     // shows the figures held back too
        {ui::FrameChange::Figures, 1060 * ms, false},  // 20 ms after that frame
        {ui::FrameChange::None, 1080 * ms, false},
        {ui::FrameChange::Figures, 1089 * ms, false},
        {ui::FrameChange::Figures, 1090 * ms, true},
        {ui::FrameChange::Figures, 1139 * ms, false},
    };
    ui::FramePacer pacer;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        EXPECT_EQ(pacer.admit(step.change, step.at), step.presents);
    }
}
