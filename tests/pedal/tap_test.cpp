// Tap tempo with injected times.
#include <gtest/gtest.h>

#include <vector>

#include "orv.h"
#include "tap.hpp"

namespace {

// Each row feeds its taps in order to a fresh Tap and names the beat period, in seconds, expected
// from the last tap_hit call.
struct Case {
    const char *name;
    std::vector<double> taps; // seconds
    double beat;              // after the last tap; 0 = no tempo yet
};

TEST(TapTempo, BeatFromTaps) {
    const Case cases[] = {
        {"one tap is no tempo", {10.0}, 0},
        {"two taps", {10.0, 10.5}, 0.5},
        {"mean of the intervals", {0.0, 0.4, 1.0}, 0.5},
        {"up to the last four intervals", {0.0, 1.0, 1.5, 2.0, 2.5, 3.0}, 0.5},
        {"four intervals, not three", {0.0, 0.4, 0.8, 1.2, 1.8}, 0.45},
        {"a gap over 2 s starts again", {0.0, 0.5, 3.0}, 0},
        {"and counts from the new first tap", {0.0, 0.5, 3.0, 3.3}, 0.3},
        {"exactly 2 s is still one count", {0.0, 2.0}, 2.0},
        {"time going back starts again", {5.0, 4.0, 4.25}, 0.25},
        {"a repeated time starts again", {5.0, 5.0, 5.6}, 0.6},
    };
    for (const auto &c : cases) {
        Tap tap;
        // -1 matches no expected beat, so a row can pass only through a value that tap_hit
        // returned.
        double beat = -1;
        for (double t : c.taps)
            beat = tap_hit(tap, t);
        EXPECT_NEAR(beat, c.beat, 1e-12) << c.name;
    }
}

// The time is the beat scaled by the division's share of a quarter: 0.5 × 0.75 = 0.375 and 0.5 ×
// 0.5 = 0.25. Results outside P_TIME's range are expected at its min or max.
TEST(TapTempo, TimeFromBeatAndDivision) {
    const OrvParamInfo *time = orv_param_info(P_TIME);
    struct D { double beat; int division; double want; } cases[] = {
        {0.5, TAP_QUARTER, 0.5},
        {0.5, TAP_DOTTED_EIGHTH, 0.375},
        {0.5, TAP_EIGHTH, 0.25},
        {100.0, TAP_QUARTER, time->max},       // clamped to the delay's range
        {1e-6, TAP_EIGHTH, time->min},
        {0.5, 7, 0.5},                          // an unknown division counts as quarter
    };
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(tap_time(c.beat, c.division), static_cast<float>(c.want)) << c.beat << " " << c.division;
}

// Every division's name must parse back to the same index. An unknown name parses as -1, and the
// count itself has no name.
TEST(TapTempo, DivisionNames) {
    for (int d = 0; d < TAP_DIVISION_COUNT; d++)
        EXPECT_EQ(tap_division_parse(tap_division_name(d)), d);
    EXPECT_EQ(tap_division_parse("sixteenth"), -1);
    EXPECT_EQ(tap_division_name(TAP_DIVISION_COUNT), nullptr);
}

} // namespace
