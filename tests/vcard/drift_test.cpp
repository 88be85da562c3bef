// Clock drift between capture and playback on the elastic card: the ring's reader settles on
// the drift, and after settling the ring neither overflows nor runs dry unless the card
// reports that a stream was held up.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "live_fixture.hpp"

using namespace live_test;

namespace {

struct DriftCase {
    const char *name;
    double ppm;       // capture clock against playback
    double settle_s;  // left to the controller after the start and after any disturbance
    double window_s;  // measured, free of disturbances
    double budget_s;  // longest the test waits for such a window
    double tol_ppm;   // allowed distance of the window's mean from what the clocks imply
    bool steady;      // within the controller's reach: the fill holds still across the window,
                      // and every ring under- or overrun has a held-up stream behind it
};

void PrintTo(const DriftCase &c, std::ostream *os) { *os << c.name; }

struct Sample {
    double t, ppm, fill, blocks;
    int cap_late, play_late; // the card's late arrivals and holds so far, per stream
    int held;                // the card's holds so far, both streams
    int under, over;         // the ring reader's counters so far
};

Sample sample(const Live &e, const std::string &out, const std::string &in, Clock::time_point t0) {
    VcardStats so = card().stats(out), si = card().stats(in);
    return {std::chrono::duration<double>(Clock::now() - t0).count(),
            e.status(STATUS_RATIO_PPM),
            e.status(STATUS_RING_FILL),
            e.status(STATUS_BLOCKS),
            si.holds[1] + si.late[1],
            so.holds[0] + so.late[0],
            si.holds[1] + so.holds[0],
            (int)e.status(STATUS_RING_UNDER),
            (int)e.status(STATUS_RING_OVER)};
}

// The reader's resets skip input and kick its integrator: the drift it follows moves. A
// held clock loses nothing here, both streams share one clock domain and wait together.
bool disturbed(const Sample &a, const Sample &b) { return a.under != b.under || a.over != b.over; }

// Runs a capture clock `ppm` fast against playback and samples slot 9 every 10 ms until it
// finds a window free of the reader's resets that starts at least settle_s after the last.
// Large blocks and buffers keep the ring's fill well above what a thread held up for a few
// milliseconds can take away.
void run_drift(const DriftCase &c) {
    const int block = 512;
    Live e(48000, block);
    std::string out = bus_for("out"), in = bus_for("in"), clock = "CLOCK=" + bus_for("clock");
    std::string cap = vdev(in, "SRC=sine,ELASTIC=1," + clock + ",PPM=" + std::to_string(c.ppm));
    ASSERT_EQ(eng_start(e.g, vdev(out, "ELASTIC=1," + clock).c_str(), cap.c_str(), 2048), 1);
    // Sampled from the start: filling the device's buffer drains the ring at once, and that
    // first underrun counts like any other disturbance.
    const auto t0 = Clock::now();
    std::vector<Sample> s{sample(e, out, in, t0)};
    size_t quiet_from = 0; // first sample after the last disturbance
    long found = -1;
    while (s.back().t < c.budget_s && found < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s.push_back(sample(e, out, in, t0));
        const Sample &a = s[s.size() - 2], &b = s.back();
        // After settling the reader runs dry only when capture arrived late or playback, held
        // up, caught up in a burst; it overflows only when playback was held up. Either way
        // the card saw it in the same stretch, or shortly before.
        if (c.steady && b.under != a.under && b.t > c.settle_s) {
            bool seen = false;
            for (size_t k = s.size() - 1; k > 0 && s[k].t > b.t - 0.3 && !seen; k--)
                seen = s[k].cap_late != s[k - 1].cap_late || s[k].play_late != s[k - 1].play_late;
            EXPECT_TRUE(seen) << "ring ran dry at " << b.t << " s with both streams on time";
        }
        if (c.steady && b.over != a.over && b.t > c.settle_s) {
            bool seen = false;
            for (size_t k = s.size() - 1; k > 0 && s[k].t > b.t - 0.5 && !seen; k--) seen = s[k].play_late != s[k - 1].play_late;
            EXPECT_TRUE(seen) << "ring overflowed at " << b.t << " s with playback on time";
        }
        if (disturbed(a, b)) quiet_from = s.size() - 1;
        size_t start = quiet_from;
        while (start < s.size() && s[start].t < s[quiet_from].t + c.settle_s) start++;
        if (start < s.size() && b.t - s[start].t >= c.window_s) found = (long)start;
    }
    EXPECT_EQ(e.status(STATUS_UNDERRUNS), 0) << "an elastic card never xruns";
    const Sample &last = s.back();
    std::printf("[ drift    ] %s: %.0f s, capture late %d, playback late %d, clock held %d, ring under %d over %d\n",
                c.name, last.t, last.cap_late - s[0].cap_late, last.play_late - s[0].play_late, last.held - s[0].held,
                last.under - s[0].under, last.over - s[0].over);
    if (found < 0) GTEST_SKIP() << "no undisturbed " << c.window_s << " s within " << c.budget_s << " s: machine too busy";
    // The window's mean ratio, and the fill's trend across it (least squares): the fill at the
    // window's two ends alone moves by tens of frames with a thread held up just before either.
    double sum = 0, tm = 0, fm = 0;
    const size_t n = s.size() - (size_t)found;
    for (size_t k = (size_t)found; k < s.size(); k++) sum += s[k].ppm, tm += s[k].t, fm += s[k].fill;
    tm /= (double)n, fm /= (double)n;
    double stf = 0, stt = 0;
    for (size_t k = (size_t)found; k < s.size(); k++)
        stf += (s[k].t - tm) * (s[k].fill - fm), stt += (s[k].t - tm) * (s[k].t - tm);
    const Sample &w0 = s[(size_t)found], &w1 = s.back();
    const double mean = sum / (double)n, span = w1.t - w0.t;
    // The reader consumes what arrives less what stays in the ring: over the window its mean
    // ratio is the drift less the fill's change over the frames it produced.
    const double fill_change = stf / stt * span, pulled = (w1.blocks - w0.blocks) * block;
    const double expect = c.ppm - fill_change / pulled * 1e6;
    std::printf("[ drift    ] %s: slot 9 mean %.1f ppm over %.1f s from %.1f s; fill's trend moved %.1f frames, "
                "so %.1f ppm expected\n",
                c.name, mean, span, w0.t, fill_change, expect);
    EXPECT_NEAR(mean, expect, c.tol_ppm);
    // A reader that lagged the drift would match that expectation too, with the fill running
    // away; where the drift is within reach the fill must hold still. At the limit it may still
    // be coming back from a kick, and the mean may differ from the drift by that much.
    if (c.steady)
        EXPECT_NEAR(expect, c.ppm, c.tol_ppm) << "the fill ran away across the window";
    else
        EXPECT_NEAR(mean, c.ppm, c.tol_ppm + std::fabs(expect - c.ppm));
}

class Drift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(Drift, ReaderSettlesOnTheClockDrift) { run_drift(GetParam()); }

// Both streams share one clock domain: a clock held back because its thread was late holds
// the other too, so the drift between them stays as set. The controller's poles lie at
// -0.24 +- 0.32j per second (kp * sr = 0.48/s, ki * sr = 0.16/s^2 at 48 kHz): a disturbance
// decays with a 4.2 s time constant. Over a window the reader's mean ratio is the drift less
// the fill's change across the window over the frames it produced. After 8 s of settling a
// 200 ppm step leaves a few frames of fill error, under 10 ppm over 12 s. The fill's change is
// taken from its trend: a thread held up just before either end of the window moves the fill
// there by tens of frames (47 in one CI run, 82 ppm over 12 s), not the reader's doing. Measured
// with both cores busy, mean and expectation stayed within 30 ppm, the expectation within 30
// of the drift; a reader stuck at 0 ppm misses the second by 200. At +-10000 ppm the
// controller works at its integrator's limit (1 %) and gets there through the kicks of under-
// and overruns, so their causes are not checked, the fill may still be moving and 5 % is
// allowed.
//
// Under an emulator the threads are held up more often (capture late 20-200 times in 20 s,
// against 0-130 natively). Taken from the fill at the window's two ends, the expectation there
// missed the mean by up to 71 ppm; from the fill's trend it stayed within 20 over 9 runs under
// qemu, the expectation within 40 of the drift. A loaded CI machine holds threads up more often
// still, so the emulated build keeps a bound of 100 ppm: still far from a reader that does not
// correct, and from the integrator's limit.
#ifdef VCARD_EMULATED
constexpr double kTol200 = 100;
#else
constexpr double kTol200 = 50;
#endif
const DriftCase kCases[] = {
    {"plus_200_ppm", 200, 8, 12, 35, kTol200, true},
    {"plus_10000_ppm", 10000, 8, 4, 20, 500, false},
    {"minus_10000_ppm", -10000, 8, 4, 20, 500, false},
};

INSTANTIATE_TEST_SUITE_P(Elastic, Drift, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DriftCase> &p) { return std::string(p.param.name); });

// A full minute of measuring, for a closer look: ORV_LIVE_LONG=1.
TEST(DriftLong, PlusTwoHundredPpmForAMinute) {
    if (!std::getenv("ORV_LIVE_LONG")) GTEST_SKIP() << "set ORV_LIVE_LONG=1 to run";
    run_drift({"plus_200_ppm_minute", 200, 5, 60, 180, 50, true});
}

} // namespace
