// Starting and stopping live I/O on the virtual card, and capture decoding end to end.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <cmath>

#include "live/live.hpp"
#include "live_fixture.hpp"

using namespace live_test;

namespace {

// Counts every entry, "." and ".." included, or returns -1 if the directory cannot be opened.
// Callers only compare counts, so the two extra entries cancel out.
int count_entries(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

TEST(Start, RunsBothStreamsAndRefusesASecondStart) {
    // A null stats function means the virtual card plugin did not load; dlerror gives the loader's
    // reason.
    ASSERT_NE(card().stats_fn, nullptr) << "virtual card plugin not loadable: " << dlerror();
    Live e;
    std::string play = vdev(bus_for("out"), "ELASTIC=1"), cap = vdev(bus_for("in"), "SRC=sine,ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing() && e.capturing() && e.status(STATUS_PRIMING) == 0; }, 3));
    EXPECT_STREQ(eng_device(e.g), play.c_str());
    EXPECT_STREQ(eng_cap_device(e.g), cap.c_str());
    EXPECT_STREQ(eng_error(e.g), "");
    EXPECT_STREQ(eng_cap_error(e.g), "");
    EXPECT_EQ(eng_cap_format(e.g), 2);
    EXPECT_EQ(e.status(STATUS_CAP_RATE), 48000);
    EXPECT_EQ(e.status(STATUS_CAP_CHANNELS), 2);
    // The target is the capture period, the margin for a 256-frame buffer and the block.
    EXPECT_EQ(e.status(STATUS_RING_TARGET), e.status(STATUS_CAP_PERIOD) + 64 + 128);
    // Starting again while running returns 0 and must leave the running streams alone, as the
    // block count check below shows.
    EXPECT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 0) << "second start while running";
    float b0 = e.status(STATUS_BLOCKS);
    sleep_s(0.2);
    EXPECT_GT(e.status(STATUS_BLOCKS), b0 + 20) << "the playback thread paces itself on the card";
}

// Whether a thread gets SCHED_FIFO depends on the machine. The test only requires the status slot
// to be 1 exactly when the thread runs FIFO at its expected priority, and the policy to be
// SCHED_OTHER otherwise.
TEST(Start, ThreadsRunAtThePriorityTheyReport) {
    Live e;
    std::string play = vdev(bus_for("out"), "ELASTIC=1"), cap = vdev(bus_for("in"), "SRC=silence,ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing() && e.capturing(); }, 3));
    struct {
        pthread_t t;
        int slot, prio;
    } threads[] = {{e.g->io.pth, STATUS_RT_PLAY, PLAY_PRIO}, {e.g->io.cth, STATUS_RT_CAP, CAP_PRIO}};
    for (auto &th : threads) {
        int policy = -1;
        sched_param sp{};
        ASSERT_EQ(pthread_getschedparam(th.t, &policy, &sp), 0);
        bool rt = policy == SCHED_FIFO && sp.sched_priority == th.prio;
        EXPECT_EQ(e.status(th.slot), rt ? 1.0f : 0.0f) << "policy " << policy << " priority " << sp.sched_priority;
        if (!rt) {
            EXPECT_EQ(policy, SCHED_OTHER);
        }
    }
}

// With no capture list, playback still runs blocks, but the ring is never written and priming
// never ends.
TEST(Start, WithoutCaptureTheRingIsNeverWritten) {
    Live e;
    std::string play = vdev(bus_for("out"), "ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, play.c_str(), nullptr, 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing(); }, 3));
    float b0 = e.status(STATUS_BLOCKS);
    sleep_s(0.3);
    EXPECT_GT(e.status(STATUS_BLOCKS), b0);
    EXPECT_EQ(e.status(STATUS_RING_WRITTEN), 0);
    EXPECT_EQ(e.status(STATUS_PRIMING), 1);
    EXPECT_EQ(e.status(STATUS_CAP_OPEN), 0);
}

TEST(Start, EmptyPlaybackListOpensNothingButStillHandsCaptureSwitchesOver) {
    Live e;
    // An empty playback list opens no device, yet the start still succeeds, so the thread exists
    // to take the capture switch.
    ASSERT_EQ(eng_start(e.g, "", nullptr, 256), 1);
    sleep_s(0.1);
    // A name longer than the 95 characters the engine keeps of it.
    std::string cap = vdev(bus_for("in") + std::string(80, 'x'), "SRC=silence,ELASTIC=1");
    eng_set_capture(e.g, cap.c_str());
    EXPECT_TRUE(wait_for([&] { return e.capturing(); }, 2)) << "switch not acknowledged without a device";
    EXPECT_EQ(e.status(STATUS_PLAY_OPEN), 0);
    EXPECT_STREQ(eng_error(e.g), "");
    EXPECT_EQ(std::string(eng_cap_device(e.g)), cap.substr(0, 95));
}

TEST(Start, RepeatedStartAndDestroyLeavesNoThreadsOrHandles) {
    // One round first, so ALSA's configuration and the plugin are loaded and cached.
    auto round = [](const std::string &out, const std::string &in) {
        Live e;
        ASSERT_EQ(eng_start(e.g, out.c_str(), in.c_str(), 128), 1);
        ASSERT_TRUE(wait_for([&] { return e.playing() && e.capturing(); }, 3));
        EXPECT_LT(e.stop(), 1.5);
    };
    std::string out = vdev(bus_for("out"), "ELASTIC=1"), in = vdev(bus_for("in"), "SRC=sine,ELASTIC=1");
    round(out, in);
    // The baseline is taken after one round, so one-time loads are not counted; five more rounds
    // must then leave the thread and descriptor counts where they were.
    int tasks = count_entries("/proc/self/task"), fds = count_entries("/proc/self/fd");
    for (int i = 0; i < 5; i++) round(out, in);
    // Under an emulator a joined thread can stay listed for a moment (the emulator releases
    // the joiner before its own thread ends); a leaked one stays for good.
    wait_for([&] { return count_entries("/proc/self/task") == tasks; }, 1);
    EXPECT_EQ(count_entries("/proc/self/task"), tasks);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

// Capture in each format from the card's counter, compared sample for sample in the ring.
struct FormatCase {
    const char *name;
    int fmt, width;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class Decoding : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Decoding, RingHoldsExactlyTheCountedSamples) {
    const FormatCase c = GetParam();
    Live e;
    eng_set_cap_format(e.g, c.fmt, 48000);
    std::string play = vdev(bus_for("out"), "ELASTIC=1");
    std::string cap = vdev(bus_for("in"), std::string("SRC=counter,ELASTIC=1,FORMAT=") + c.name);
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.status(STATUS_RING_WRITTEN) > 6000; }, 3)) << eng_cap_error(e.g);
    EXPECT_EQ(eng_cap_format(e.g), c.fmt);
    uint64_t w = e.g->ring.wpos.load(std::memory_order_acquire);
    const float *rb = e.g->ring.rb;
    // The scale is 2^(1-width), so a full-scale integer maps into [-1, 1): 2^-15 for 16-bit
    // samples, 2^-23 for 24-bit ones.
    const float scale = std::ldexp(1.0f, 1 - c.width);
    uint32_t prev_k = 0;
    for (uint64_t f = w - 4096; f < w; f++) {
        // The mask wraps the frame number into the ring, which works only because RING_FRAMES is a
        // power of two.
        size_t at = 2 * (f & (RING_FRAMES - 1));
        float l = rb[at], r = rb[at + 1];
        // The right channel carries the frame number in its top 16 bits.
        uint32_t k = (uint32_t)(int32_t)std::lrint(r * 32768.0f) & 0xFFFF;
        ASSERT_EQ(r, (float)(int16_t)k * 0x1p-15f) << "frame " << f;
        ASSERT_EQ(l, (float)vcard_counter(k, c.width, 0) * scale) << "frame " << f << " k " << k;
        // The first frame has no predecessor to compare with, and the mask lets 65535 be followed
        // by 0.
        if (f > w - 4096) {
            ASSERT_EQ(k, (prev_k + 1) & 0xFFFF) << "a frame lost or repeated";
        }
        prev_k = k;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Decoding,
                         ::testing::Values(FormatCase{"S16_LE", 2, 16}, FormatCase{"S24_LE", 6, 24},
                                           FormatCase{"S32_LE", 10, 32}, FormatCase{"S24_3LE", 32, 24}),
                         [](const ::testing::TestParamInfo<FormatCase> &p) { return std::string(p.param.name); });

TEST(Capture, MonoDeviceFeedsBothChannelsAndMeters) {
    Live e;
    std::string play = vdev(bus_for("out"), "ELASTIC=1");
    std::string cap = vdev(bus_for("in"), "SRC=sine,AMP=0.5,FREQ=440,CHANNELS=1,ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.status(STATUS_RING_WRITTEN) > 6000; }, 3)) << eng_cap_error(e.g);
    EXPECT_EQ(e.status(STATUS_CAP_CHANNELS), 1);
    uint64_t w = e.g->ring.wpos.load(std::memory_order_acquire);
    for (uint64_t f = w - 2048; f < w; f++) {
        size_t at = 2 * (f & (RING_FRAMES - 1));
        ASSERT_EQ(e.g->ring.rb[at], e.g->ring.rb[at + 1]);
    }
    float lv[3];
    // The first reading is thrown away; the test treats the second as covering the 0.1 s between
    // the two calls.
    eng_cap_level(e.g, lv);
    sleep_s(0.1);
    eng_cap_level(e.g, lv);
    // A 440 Hz sine at 0.5 peaks within a 16-bit step of 0.5 over 100 ms.
    EXPECT_NEAR(lv[0], 0.5f, 1e-3f);
    EXPECT_EQ(lv[0], lv[1]);
    // 2 × 48000 × 0.05 = 4800 counted samples, at least 50 ms of mono frames counted on both
    // channels.
    EXPECT_GT(lv[2], 2 * 48000 * 0.05f);
    EXPECT_EQ(std::fmod(lv[2], 2.0f), 0.0f) << "each mono sample counts on both channels";
}

TEST(Capture, SilenceMetersZero) {
    Live e;
    std::string play = vdev(bus_for("out"), "ELASTIC=1");
    std::string cap = vdev(bus_for("in"), "SRC=silence,ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    // 4800 frames is 0.1 s at 48 kHz; with silence, every meter and the raw peak must be exactly
    // zero, not just small.
    ASSERT_TRUE(wait_for([&] { return e.status(STATUS_CAP_FRAMES) > 4800; }, 3));
    float lv[3];
    eng_cap_level(e.g, lv);
    EXPECT_EQ(lv[0], 0.0f);
    EXPECT_EQ(lv[1], 0.0f);
    EXPECT_EQ(lv[2], 0.0f);
    EXPECT_EQ(e.status(STATUS_CAP_RAW_PEAK), 0.0f);
}

} // namespace
