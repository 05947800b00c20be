#include "update/game/flight_width.h"

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t ms = 1'000'000;

// A line that brings bytesPerSecond steadily for `seconds`, sampled every 10 ms.
update::FlightWidth afterSteadyLine(double bytesPerSecond, int seconds) {
    update::FlightWidth flight(4, 100, 1024);
    for (std::int64_t t = 0; t <= seconds * 1000; t += 10)
        flight.arrived(static_cast<std::int64_t>(bytesPerSecond / 100), t * ms);
    return flight;
}

TEST(FlightWidth, ManyFilesTravelOnlyWhereEachKeepsAShareWellAboveTheStallFloor) {
    struct Case {
        const char* line;
        double bytesPerSecond;
        bool multiplexing;
        std::size_t width;
    };
    const Case cases[] = {
        {"HTTP/1.1, however fast", 100e6, false, 4},
        {"HTTP/2 on a fast line", 100e6, true, 100},
        {"HTTP/2 at 1.3 MiB/s: 16 KiB/s each", 1.3 * 1024 * 1024, true, 83},
        {"HTTP/2 at 170 KiB/s", 170.0 * 1024, true, 10},
        // Fewer than four would not be faster than HTTP/1.1 ever is.
        {"HTTP/2 on a line of 20 KiB/s", 20.0 * 1024, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        update::FlightWidth flight = afterSteadyLine(c.bytesPerSecond, 3);
        EXPECT_EQ(flight.width(c.multiplexing, 3000 * ms), c.width);
    }
}

TEST(FlightWidth, WidensOnlyOnceTheLineIsSeenAndNarrowsWhenItSlows) {
    update::FlightWidth early(4, 100, 1024);
    EXPECT_EQ(early.width(true, 0), 4u);  // nothing seen yet
    early.arrived(10'000, 0);
    early.arrived(10'000'000, 10 * ms);
    EXPECT_EQ(early.width(true, 10 * ms), 4u);  // too short a span to tell
    update::FlightWidth flight(4, 100, 1024);
    flight.arrived(10'000, 0);
    flight.arrived(10'000, 40 * ms);
    EXPECT_EQ(flight.width(true, 40 * ms), 4u);  // too few bytes to tell
    flight.arrived(10'000'000, 60 * ms);
    EXPECT_EQ(flight.width(true, 60 * ms), 100u);
    // Then the line brings 32 KiB/s for longer than the rate remembers.
    for (std::int64_t t = 70; t <= 6000; t += 10)
        flight.arrived(32 * 1024 / 100, t * ms);
    EXPECT_EQ(flight.width(true, 6000 * ms), 4u);
    // A slow line is told from fewer bytes once the span is long.
    update::FlightWidth slow(4, 100, 1024);
    for (std::int64_t t = 0; t <= 1500; t += 10)
        slow.arrived(400 * 1024 / 100, t * ms);
    EXPECT_EQ(slow.width(true, 1500 * ms), 25u);
    // A line that stops altogether keeps the width it falls to, not more.
    EXPECT_EQ(flight.width(true, 60'000 * ms), 4u);
}

}  // namespace
