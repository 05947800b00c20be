// When the window presents a frame, as a rule of the time it is given.
#include <gtest/gtest.h>

#include "ui/frame_pacing.h"

namespace {

constexpr std::int64_t ms = 1'000'000;

}  // namespace

TEST(FramePacing, FiguresWaitTheirIntervalAnythingElseShowsAtOnceAndIdleShowsNothing) {
    struct Case {
        const char* what;
        FrameChange change;
        std::int64_t at;  // after the last frame presented, at 0
        bool presents;
    };
    const Case cases[] = {
        {"figures at once", FrameChange::Figures, 0, false},
        {"figures at 10 ms", FrameChange::Figures, 10 * ms, false},
        {"figures at 49 ms", FrameChange::Figures, 49 * ms, false},
        {"figures at 50 ms", FrameChange::Figures, 50 * ms, true},
        {"figures at 120 ms", FrameChange::Figures, 120 * ms, true},
        {"hover at 10 ms", FrameChange::Other, 10 * ms, true},
        {"hover at once", FrameChange::Other, 0, true},
        {"idle at 10 ms", FrameChange::None, 10 * ms, false},
        {"idle at 120 ms", FrameChange::None, 120 * ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FramePacer pacer;
        ASSERT_TRUE(pacer.admit(FrameChange::Other, 0));
        EXPECT_EQ(pacer.admit(c.change, c.at), c.presents);
    }
}

TEST(FramePacing, TheIntervalCountsFromTheLastFramePresentedWhateverShowedIt) {
    struct Step {
        FrameChange change;
        std::int64_t at;
        bool presents;
    };
    const Step steps[] = {
        {FrameChange::Figures, 1000 * ms, true},  // the first frame waits for nothing
        {FrameChange::Figures, 1030 * ms, false},
        {FrameChange::Other, 1040 * ms, true},    // shows the figures held back too
        {FrameChange::Figures, 1060 * ms, false},  // 20 ms after that frame
        {FrameChange::None, 1080 * ms, false},
        {FrameChange::Figures, 1089 * ms, false},
        {FrameChange::Figures, 1090 * ms, true},
        {FrameChange::Figures, 1139 * ms, false},
    };
    FramePacer pacer;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        EXPECT_EQ(pacer.admit(step.change, step.at), step.presents);
    }
}
