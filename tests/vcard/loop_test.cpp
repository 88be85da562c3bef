// Capture -> chain -> playback on the virtual card, judged from what the card recorded: the
// output is the input delayed, it fades in after the ring primes, it fades across a capture
// switch, and a buffer change reopens playback with the new latency.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "live_fixture.hpp"

using namespace live_test;

namespace {

constexpr float LSB = 1.0f / 32767.0f; // one 16-bit output step

struct Latency {
    int clicks = 0;
    double median_ms = 0, min_ms = 0, max_ms = 0;
    float smallest_peak = 1;
};

// Pairs each click the card recorded from playback with the capture click before it.
Latency measure(const std::string &out_bus, const std::string &in_bus, uint64_t from) {
    std::vector<float> y;
    std::vector<int64_t> t;
    card().record(out_bus, from, y, t);
    std::vector<int64_t> caught(4096);
    long nc = card().clicks_fn(in_bus.c_str(), caught.data(), 4096);
    std::vector<double> ms;
    Latency r;
    for (size_t i = 1; i + 1 < y.size(); i++) {
        if (!(y[i] > 0.2f && y[i] >= y[i - 1] && y[i] > y[i + 1])) continue;
        int64_t tc = -1;
        for (long k = 0; k < nc; k++)
            if (caught[k] <= t[i]) tc = caught[k];
        if (tc < 0) continue;
        ms.push_back((double)(t[i] - tc) * 1e-6);
        r.smallest_peak = std::min(r.smallest_peak, y[i]);
    }
    if (ms.empty()) return r;
    std::sort(ms.begin(), ms.end());
    r.clicks = (int)ms.size();
    r.median_ms = ms[ms.size() / 2];
    r.min_ms = ms.front();
    r.max_ms = ms.back();
    return r;
}

class RoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(RoundTrip, OutputIsTheInputDelayed) {
    const int frames = GetParam();
    Live e(48000, 64);
    std::string out = bus_for("out"), in = bus_for("in");
    std::string play = vdev(out, "ELASTIC=1"), cap = vdev(in, "SRC=click,AMP=0.5,FREQ=10,ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), frames), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing() && e.capturing() && e.status(STATUS_PRIMING) == 0; }, 3));
    // A window of 1.5 s in which the ring neither ran dry nor over: an empty pull mutes the gate
    // and fades it back in, which would scale the clicks that fall in the fade. A busy machine
    // (sanitizers, parallel tests) may hold a thread up now and then, so a few windows are tried.
    // Each starts 100 ms after the count is read, so that the mute and fade of an upset counted
    // just before (35 ms, and the device's buffer) have played out by then.
    Latency r;
    bool calm = false;
    for (int attempt = 0; attempt < 4 && !calm; attempt++) {
        float before = e.upsets();
        sleep_s(0.1);
        uint64_t from = card().stats(out).recorded;
        sleep_s(1.5);
        r = measure(out, in, from);
        calm = e.upsets() == before;
    }
    // Ten clicks a second for 1.5 s; the card's clocks never hold here unless a thread was
    // kept off the core, so allow a few to be missed.
    EXPECT_GE(r.clicks, 10);
    EXPECT_GT(r.min_ms, 0.0);
    EXPECT_LT(r.max_ms, 100.0);
    // An impulse read between two frames spreads over its neighbours: at worst half-way,
    // where the interpolator leaves 9/16 of it.
    if (calm)
        EXPECT_GT(r.smallest_peak, 0.5f * 0.5f);
    else
        std::printf("[ latency  ] every window had an empty pull or an xrun: click heights not judged\n");
    std::printf("[ latency  ] buffer %4d frames (%d, block 64): median %.2f ms, range %.2f..%.2f ms, "
                "%d clicks, playback buffer %g, period %g, capture period %g, target %g\n",
                frames, frames, r.median_ms, r.min_ms, r.max_ms, r.clicks, e.status(STATUS_PLAY_BUFFER),
                e.status(STATUS_PLAY_PERIOD), e.status(STATUS_CAP_PERIOD), e.status(STATUS_RING_TARGET));
    RecordProperty("latency_ms", std::to_string(r.median_ms));
}

INSTANTIATE_TEST_SUITE_P(Buffers, RoundTrip, ::testing::Values(64, 128, 256, 512));

// Frames of the recording from `from` on, left channel.
std::vector<float> recorded(const std::string &bus, uint64_t from) {
    std::vector<float> y;
    std::vector<int64_t> t;
    card().record(bus, from, y, t);
    return y;
}

// Length of a linear ramp in y that starts at i and runs monotonically to `to`.
size_t ramp_len(const std::vector<float> &y, size_t i, float to, bool up) {
    size_t k = i;
    while (k + 1 < y.size() && (up ? y[k] < to - LSB : y[k] > to + LSB)) {
        if (up ? y[k + 1] < y[k] : y[k + 1] > y[k]) break;
        k++;
    }
    return k - i;
}

TEST(Gate, OutputFadesInAfterTheRingPrimes) {
    Live e(48000, 128);
    std::string out = bus_for("out");
    std::string play = vdev(out, "ELASTIC=1"), cap = vdev(bus_for("in"), "SRC=dc,AMP=0.5,ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    // The first pulls often run the freshly primed ring dry, and a busy or emulated machine may
    // hold a thread up later on: each such empty pull mutes and fades in again. What follows
    // reads the last of them, so the recording is taken once the output has gone 0.4 s without.
    float seen = e.upsets();
    auto calm_since = Clock::now();
    ASSERT_TRUE(wait_for(
        [&] {
            if (e.upsets() != seen) seen = e.upsets(), calm_since = Clock::now();
            return card().stats(out).recorded > 48000 / 2 && Clock::now() - calm_since > std::chrono::milliseconds(400);
        },
        5))
        << "the ring ran dry or over, or a stream xran, at least every 0.4 s";
    std::vector<float> y = recorded(out, 0);
    const float level = std::round(0.5f * 32767) / 32767;
    // The last stretch of silence (the near-silence pattern) before the output settles: the
    // reader's last empty pull, then 15 ms of good input held muted.
    size_t end = y.size();
    while (end > 0 && std::fabs(y[end - 1] - level) <= LSB) end--;
    size_t first = end;
    while (first > 0 && std::fabs(y[first - 1]) > LSB * 1.01f) first--;
    if (first == 0) {
        // Capture filled the ring before playback's first pull (a slow playback open): that
        // pull read, so there was nothing to hold and the ramp starts on the first frame.
        EXPECT_NEAR(y[0], level / 960, LSB) << "the output began without a ramp";
    } else {
        size_t quiet = first;
        while (quiet > 0 && std::fabs(y[quiet - 1]) <= LSB * 1.01f) quiet--;
        EXPECT_GE(first - quiet, 640u) << "the 15 ms mute after priming";
    }
    // Then a 20 ms ramp: 960 frames at 48 kHz, within a frame or two of float accumulation.
    size_t n = ramp_len(y, first, level, true);
    EXPECT_GE(n, 955u);
    EXPECT_LE(n, 962u);
    EXPECT_EQ(first + n, end);
    EXPECT_GT(y.size() - end, 48000u / 4) << "steady at the input's level since";
}

TEST(Gate, CaptureSwitchFadesOutMutesAndFadesIn) {
    // An empty pull or an xrun besides the switch's own mutes and fades the input too (a busy or
    // emulated machine may hold a thread up): such a run is tried anew, and if the last is upset
    // too, its steady part after the fade-in is only held to "no old input".
    const int attempts = 5;
    for (int attempt = 0; attempt < attempts; attempt++) {
        Live e(48000, 128);
        std::string out = bus_for("out");
        std::string play = vdev(out, "ELASTIC=1");
        std::string a = vdev(bus_for("a"), "SRC=dc,AMP=0.5,ELASTIC=1");
        std::string b = vdev(bus_for("b"), "SRC=dc,AMP=0.25,ELASTIC=1");
        ASSERT_EQ(eng_start(e.g, play.c_str(), a.c_str(), 256), 1);
        ASSERT_TRUE(wait_for([&] { return card().stats(out).recorded > 48000 / 4; }, 3));
        const float calm = e.upsets();
        sleep_s(0.1); // an upset counted just before has played out its mute and fade by now
        uint64_t from = card().stats(out).recorded;
        int opens = (int)e.status(STATUS_CAP_OPENS);
        eng_set_capture(e.g, b.c_str());
        ASSERT_TRUE(wait_for([&] { return e.status(STATUS_CAP_OPENS) == opens + 1; }, 2));
        EXPECT_STREQ(eng_cap_device(e.g), b.c_str());
        sleep_s(0.25);
        std::vector<float> y = recorded(out, from);
        const bool upset = e.upsets() != calm;
        if (upset && attempt < attempts - 1) continue;
        const float la = std::round(0.5f * 32767) / 32767, lb = std::round(0.25f * 32767) / 32767;
        size_t i = 0;
        while (i < y.size() && y[i] >= la - LSB) i++;
        ASSERT_LT(i, y.size());
        size_t down = ramp_len(y, i, 0, false);
        EXPECT_GE(down, 955u) << "fade-out before the switch";
        EXPECT_LE(down, 962u);
        size_t j = i + down;
        while (j < y.size() && std::fabs(y[j]) <= LSB * 1.01f) j++;
        EXPECT_GE(j - (i + down), 640u) << "muted while the new device primes, then 15 ms more";
        ASSERT_LT(j, y.size());
        size_t up = ramp_len(y, j, lb, true);
        EXPECT_GE(up, 955u) << "fade-in after the switch";
        EXPECT_LE(up, 962u);
        for (size_t k = i + down; k < j + up; k++)
            ASSERT_LE(y[k], lb + LSB) << "old input came back at frame " << k;
        for (size_t k = j + up; k < y.size(); k++) {
            if (upset)
                ASSERT_LE(y[k], lb + LSB) << "old input came back at frame " << k;
            else
                ASSERT_NEAR(y[k], lb, LSB) << "frame " << k;
        }
        return;
    }
}

TEST(Buffer, ChangeReopensPlaybackWithTheNewLatencyAndTarget) {
    Live e(48000, 128);
    std::string out = bus_for("out");
    std::string play = vdev(out, "ELASTIC=1"), cap = vdev(bus_for("in"), "SRC=sine,ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing() && e.capturing(); }, 3));
    EXPECT_EQ(e.status(STATUS_PLAY_BUFFER), 256);
    eng_set_buffer(e.g, 2048);
    ASSERT_TRUE(wait_for([&] { return card().stats(out).opens[0] == 2 && e.playing(); }, 2));
    EXPECT_EQ(e.status(STATUS_PLAY_BUFFER), 2048);
    EXPECT_EQ(card().stats(out).buffer[0], 2048u);
    EXPECT_EQ(e.status(STATUS_RING_TARGET), e.status(STATUS_CAP_PERIOD) + 512 + 128);
    EXPECT_TRUE(wait_for([&] { return e.status(STATUS_PRIMING) == 0; }, 2));
    eng_set_buffer(e.g, 2048); // the size in use: nothing to do
    sleep_s(0.3);
    EXPECT_EQ(card().stats(out).opens[0], 2);
    EXPECT_STREQ(eng_error(e.g), "");
}

} // namespace
