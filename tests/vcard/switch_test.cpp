// Capture switches and capture settings on the virtual card, judged from what playback played:
// a switch away from a device that stopped delivering, a switch with no capture thread to take
// it, a format set while running, an empty list, and a device at another rate than the engine.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "live/live.hpp"
#include "live_fixture.hpp"

using namespace live_test;

// Every pthread_create of the library's code goes through here (the test links with
// --wrap=pthread_create): a test may refuse the capture thread its creation.
std::atomic<bool> refuse_capture_thread{false};

extern "C" int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
extern "C" int __wrap_pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg) {
    if (fn == capturer && refuse_capture_thread.load()) return EAGAIN;
    return __real_pthread_create(t, a, fn, arg);
}

namespace {

constexpr float LSB = 1.0f / 32767.0f; // one 16-bit output step

float level_of(float amp) { return std::round(amp * 32767) / 32767; }

// Left channel of what the bus played from frame `from` on.
std::vector<float> played(const std::string &bus, uint64_t from) {
    std::vector<float> y;
    std::vector<int64_t> t;
    card().record(bus, from, y, t);
    return y;
}

// The output held `level` for 480 frames (10 ms at 48 kHz) somewhere in y.
bool holds_level(const std::vector<float> &y, size_t from, float level) {
    size_t run = 0;
    for (size_t i = from; i < y.size() && run < 480; i++) run = std::fabs(y[i] - level) <= LSB ? run + 1 : 0;
    return run >= 480;
}

// The output went silent and then held `level`.
bool silent_then_steady(const std::vector<float> &y, float level) {
    size_t i = 0;
    while (i < y.size() && std::fabs(y[i]) > 2 * LSB) i++;
    return holds_level(y, i, level);
}

// The host as the ring's producer: a constant `amp` on both channels, pushed at 48 kHz of the
// monotonic clock, the card's clock too.
struct Pusher {
    Eng *g;
    float amp;
    std::atomic<bool> stop{false};
    std::thread th;
    Pusher(Eng *e, float a) : g(e), amp(a), th([this] { run(); }) {}
    ~Pusher() {
        stop = true;
        th.join();
    }
    void run() {
        std::vector<float> x(2 * 1024, amp);
        const auto t0 = Clock::now();
        long sent = 0;
        while (!stop) {
            long due = (long)(std::chrono::duration<double>(Clock::now() - t0).count() * 48000);
            while (sent < due) {
                int n = (int)std::min<long>(due - sent, 1024);
                eng_push_input(g, x.data(), n);
                sent += n;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST(CaptureSwitch, AwayFromADeviceThatStoppedDelivering) {
    // The old device's clock stops for good: its read never returns by itself.
    Live e;
    std::string out = bus_for("out");
    std::string a = vdev(bus_for("a"), "SRC=dc,AMP=0.5,ELASTIC=1,STALL=200");
    std::string b = vdev(bus_for("b"), "SRC=dc,AMP=0.25,ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, vdev(out, "ELASTIC=1").c_str(), a.c_str(), 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.capturing() && e.status(STATUS_CAP_READS) > 0; }, 3));
    sleep_s(0.4);
    float reads = e.status(STATUS_CAP_READS);
    sleep_s(0.1);
    ASSERT_EQ(e.status(STATUS_CAP_READS), reads) << "the device still delivers";
    uint64_t from = card().stats(out).recorded;
    eng_set_capture(e.g, b.c_str());
    EXPECT_TRUE(wait_for([&] { return silent_then_steady(played(out, from), level_of(0.25f)); }, 1.0))
        << "the new device's signal did not arrive within a second";
    EXPECT_STREQ(eng_cap_device(e.g), b.c_str());
    EXPECT_EQ(e.status(STATUS_CAP_XRUNS), 0) << "the wake for the switch is no read error";
    EXPECT_STREQ(eng_cap_error(e.g), "");
    EXPECT_LT(e.stop(), 1.5);
}

// Nobody takes the switch over: the input fades out and comes back.
struct NoTaker {
    const char *name;
    bool refuse_thread; // else the thread runs, idle without a list
};

void PrintTo(const NoTaker &c, std::ostream *os) { *os << c.name; }

class SwitchWithoutCapture : public ::testing::TestWithParam<NoTaker> {};

TEST_P(SwitchWithoutCapture, InputFadesBackIn) {
    const NoTaker c = GetParam();
    Live e;
    std::string out = bus_for("out");
    refuse_capture_thread = c.refuse_thread;
    int started = eng_start(e.g, vdev(out, "ELASTIC=1").c_str(), nullptr, 256);
    refuse_capture_thread = false;
    ASSERT_EQ(started, 1);
    EXPECT_EQ(e.g->io.live_threads, c.refuse_thread ? 1 : 3);
    Pusher host(e.g, 0.5f);
    const float level = level_of(0.5f);
    // Only that the host's input is flowing; a loaded or emulated machine may take a while.
    // The start-up ramp need not reach exact silence: only the level is asked of the start.
    ASSERT_TRUE(wait_for([&] { return holds_level(played(out, 0), 0, level); }, 3));
    uint64_t from = card().stats(out).recorded;
    eng_set_capture(e.g, nullptr);
    EXPECT_TRUE(wait_for([&] { return silent_then_steady(played(out, from), level); }, 3.0))
        << "the input stayed muted after the switch";
}

INSTANTIATE_TEST_SUITE_P(Live, SwitchWithoutCapture,
                         ::testing::Values(NoTaker{"capture_thread_not_created", true},
                                           NoTaker{"no_capture_list", false}),
                         [](const ::testing::TestParamInfo<NoTaker> &p) { return std::string(p.param.name); });

TEST(CaptureSwitch, FormatSetWhileRunningWaitsForTheNextOpenAndAnEmptyListCloses) {
    Live e;
    std::string in = bus_for("in");
    std::string cap = vdev(in, "SRC=sine,ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, vdev(bus_for("out"), "ELASTIC=1").c_str(), cap.c_str(), 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.capturing(); }, 3));
    eng_set_cap_format(e.g, 32, 44100);
    sleep_s(0.3);
    EXPECT_EQ(eng_cap_format(e.g), 2) << "no open, no change";
    EXPECT_EQ(e.status(STATUS_CAP_RATE), 48000);
    EXPECT_EQ(card().stats(in).opens[1], 1);
    eng_set_capture(e.g, cap.c_str()); // the same list: closed and opened again
    ASSERT_TRUE(wait_for([&] { return card().stats(in).opens[1] == 2 && e.capturing(); }, 2));
    EXPECT_EQ(eng_cap_format(e.g), 32);
    EXPECT_EQ(e.status(STATUS_CAP_RATE), 44100);
    EXPECT_EQ(card().stats(in).format[1], 32); // S24_3LE
    EXPECT_EQ(card().stats(in).rate[1], 44100);
    eng_set_capture(e.g, "");
    EXPECT_TRUE(wait_for([&] { return !e.capturing(); }, 2));
    float frames = e.status(STATUS_CAP_FRAMES);
    sleep_s(0.2);
    EXPECT_EQ(e.status(STATUS_CAP_FRAMES), frames) << "still reading";
    EXPECT_EQ(eng_cap_format(e.g), 0);
    EXPECT_EQ(card().stats(in).opens[1], 2);
}

// Mean frequency of y from its upward zero crossings, linearly interpolated, in cycles per frame.
double cycles_per_frame(const std::vector<float> &y, size_t from, size_t to) {
    double first = -1, last = -1;
    long crossings = 0;
    for (size_t i = from + 1; i < to; i++) {
        if (!(y[i - 1] < 0 && y[i] >= 0)) continue;
        double at = (double)(i - 1) + (double)(-y[i - 1]) / (double)(y[i] - y[i - 1]);
        if (first < 0) first = at;
        last = at;
        crossings++;
    }
    return crossings > 1 ? (double)(crossings - 1) / (last - first) : 0;
}

// Every 2 ms of y (two cycles of 1 kHz at 48 kHz) reaches `peak`: no mute or fade in it.
bool sine_throughout(const std::vector<float> &y, float peak) {
    for (size_t at = 0; at + 96 <= y.size(); at += 96) {
        float pk = 0;
        for (size_t i = at; i < at + 96; i++) pk = std::fmax(pk, std::fabs(y[i]));
        if (pk < peak) return false;
    }
    return true;
}

TEST(CaptureRate, DeviceAtFortyFourOneFeedsTheEngineAtItsOwnRate) {
    // A 1 kHz sine captured at 44.1 kHz plays at 1 kHz from a 48 kHz engine: without the
    // conversion, or with its step the wrong way up, it would be 8.8 % off. The reader plays the
    // ring at its ratio, which after a start sits a few hundred ppm off 1 for seconds (it reads
    // the ring's fill at a phase of the capture's pushes); its mean over the window, from the
    // status sampled every 10 ms, is taken out.
    Live e(48000, 128);
    eng_set_cap_format(e.g, 2, 44100);
    std::string out = bus_for("out");
    std::string cap = vdev(bus_for("in"), "SRC=sine,AMP=0.5,FREQ=1000,RATE=44100,ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, vdev(out, "ELASTIC=1").c_str(), cap.c_str(), 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.capturing() && e.status(STATUS_PRIMING) == 0; }, 3));
    EXPECT_EQ(e.status(STATUS_CAP_RATE), 44100);
    sleep_s(0.3);
    // A window of a second in which the ring neither ran dry nor over, and the sine played
    // throughout (a busy machine may hold a thread up now and then, so a few windows are
    // tried). The sine's own check catches an upset counted just before the window whose
    // mute still reached into it: the silence goes out as a +-1 LSB keep-alive whose every
    // other frame crosses zero.
    double f = 0, ppm = 0;
    bool calm = false;
    for (int attempt = 0; attempt < 6 && !calm; attempt++) {
        float before = e.upsets();
        uint64_t from = card().stats(out).recorded;
        ppm = 0;
        for (int k = 0; k < 100; k++) {
            ppm += e.status(STATUS_RATIO_PPM) / 100;
            sleep_s(0.01);
        }
        std::vector<float> y = played(out, from);
        calm = e.upsets() == before && y.size() > 40000 && sine_throughout(y, 0.4f);
        if (calm) f = cycles_per_frame(y, 0, y.size()) * 48000;
    }
    ASSERT_TRUE(calm) << "no undisturbed second";
    double conv = f / (1 + ppm * 1e-6);
    EXPECT_NEAR(conv, 1000.0, 1.0) << "0.1 %; " << f << " Hz played at a mean ratio off by " << ppm << " ppm";
    std::printf("[ rate     ] 44.1 kHz capture, 1 kHz sine: %.3f Hz played at %.0f ppm, so %.3f Hz converted\n", f,
                ppm, conv);
}

} // namespace
