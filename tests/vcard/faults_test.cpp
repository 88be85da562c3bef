// Device faults on the virtual card: each one shows in its counter and its text, and live I/O
// recovers from it; a device that stops moving, or an open that hangs, cannot hold up the stop.
#include <cmath>

#include "live/live.hpp"
#include "live_fixture.hpp"

using namespace live_test;

namespace {

struct Fault {
    const char *name;
    int stream;       // 0 playback, 1 capture: the device that fails
    const char *args; // the failing device's card arguments
    const char *text; // the text it leaves, after the device name if it starts with ':'/' '
    int slot;         // the counter it raises, or -1
    bool reopens;     // the device is closed and opened again
};

void PrintTo(const Fault &c, std::ostream *os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<Fault> {};

std::string text_of(Eng *g, int stream) { return stream ? eng_cap_error(g) : eng_error(g); }

TEST_P(Faults, CountedReportedAndRecovered) {
    const Fault f = GetParam();
    Live e(48000, 128);
    std::string out = bus_for("out"), in = bus_for("in");
    std::string play = vdev(out, std::string("ELASTIC=1") + (f.stream == 0 ? std::string(",") + f.args : ""));
    std::string cap = vdev(in, std::string("SRC=sine,ELASTIC=1") + (f.stream == 1 ? std::string(",") + f.args : ""));
    const std::string dev = f.stream ? cap : play;
    std::string want = f.text;
    if (want[0] == ':' || want[0] == ' ') want = dev + want;
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    bool other_texts = false;
    bool seen = wait_for(
        [&] {
            std::string t = text_of(e.g, f.stream);
            other_texts = other_texts || !(t.empty() || t == want);
            return t == want;
        },
        4);
    if (want.empty()) { // recoverable: never a text, and the device stays open
        EXPECT_TRUE(wait_for([&] { return e.status(f.slot) >= 2; }, 4)) << f.name;
        EXPECT_FALSE(other_texts) << text_of(e.g, f.stream);
        EXPECT_EQ(card().stats(f.stream ? in : out).opens[f.stream], 1) << f.name;
        EXPECT_EQ(card().stats(f.stream ? in : out).injected[f.stream], (int)e.status(f.slot)) << f.name;
    } else {
        EXPECT_TRUE(seen) << f.name << ": last text \"" << text_of(e.g, f.stream) << "\", wanted \"" << want << "\"";
        if (f.slot >= 0) {
            EXPECT_GE(e.status(f.slot), 1) << f.name;
        }
    }
    if (f.reopens) {
        EXPECT_TRUE(wait_for([&] { return card().stats(f.stream ? in : out).opens[f.stream] >= 2; }, 4)) << f.name;
        EXPECT_TRUE(wait_for([&] { return text_of(e.g, f.stream).empty(); }, 2)) << f.name << " still failing";
    }
    // Whatever failed, the other stream carried on.
    // (a loaded or sanitized run may take a while to get the other stream going)
    float blocks = e.status(STATUS_BLOCKS), frames = e.status(STATUS_CAP_FRAMES);
    if (f.stream == 1) {
        EXPECT_TRUE(wait_for([&] { return e.status(STATUS_BLOCKS) > blocks; }, 3)) << f.name;
    } else {
        EXPECT_TRUE(wait_for([&] { return e.status(STATUS_CAP_FRAMES) > frames; }, 3)) << f.name;
    }
    EXPECT_LT(e.stop(), 1.5);
}

INSTANTIATE_TEST_SUITE_P(
    Card, Faults,
    ::testing::Values(
        Fault{"playback xrun every 20 periods", 0, "XRUN=20", "", STATUS_UNDERRUNS, false},
        Fault{"capture xrun every 20 periods", 1, "XRUN=20", "", STATUS_CAP_XRUNS, false},
        // Playback reopens at once after a failed write: a slow reopen keeps the text in view.
        Fault{"playback I/O error", 0, "IOERR=30,REOPEN=400", "write failed: Input/output error", STATUS_UNDERRUNS,
              true},
        Fault{"capture I/O error", 1, "IOERR=30", "read failed: Input/output error", STATUS_CAP_XRUNS, true},
        Fault{"playback prepare fails after an xrun", 0, "XRUN=20,PREPFAIL=1,REOPEN=400", "write failed: Broken pipe",
              STATUS_UNDERRUNS, true},
        Fault{"capture prepare fails after an xrun", 1, "XRUN=20,PREPFAIL=1", "read failed: Broken pipe",
              STATUS_CAP_XRUNS, true},
        Fault{"playback disconnect", 0, "DISCONNECT=200,REOPEN=400", "write failed: No such device", STATUS_UNDERRUNS,
              true},
        Fault{"capture disconnect", 1, "DISCONNECT=200", "read failed: No such device", STATUS_CAP_XRUNS, true},
        Fault{"playback refuses the engine rate", 0, "RATE=44100", " set_params: Invalid argument", -1, false},
        Fault{"capture refuses the engine rate", 1, "RATE=44100", " fmt 2 1ch 48000 Hz: Invalid argument", -1, false}),
    [](const ::testing::TestParamInfo<Fault> &p) {
        std::string n = p.param.name;
        for (char &c : n)
            if (!isalnum((unsigned char)c)) c = '_';
        return n;
    });

TEST(Open, UnknownPlaybackDeviceIsSkippedForTheNext) {
    Live e;
    std::string out = bus_for("out");
    std::string list = "orv_no_such_pcm\n\n" + vdev(out, "ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, list.c_str(), nullptr, 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing(); }, 3));
    EXPECT_STREQ(eng_device(e.g), vdev(out, "ELASTIC=1").c_str());
    EXPECT_STREQ(eng_error(e.g), "") << "emptied by the open that succeeded";
}

TEST(Open, UnknownDevicesAloneLeaveTheirText) {
    Live e;
    ASSERT_EQ(eng_start(e.g, "orv_no_such_pcm", "orv_no_such_capture", 256), 1);
    ASSERT_TRUE(wait_for([&] { return std::string(eng_error(e.g)) != "" && std::string(eng_cap_error(e.g)) != ""; }, 3));
    EXPECT_STREQ(eng_error(e.g), "orv_no_such_pcm: No such file or directory");
    EXPECT_STREQ(eng_cap_error(e.g), "orv_no_such_capture: No such file or directory");
    EXPECT_EQ(e.status(STATUS_PLAY_OPEN), 0);
    EXPECT_LT(e.stop(), 1.5) << "a stop never waits out the pause between attempts";
}

TEST(Stall, PlaybackStallOverfillsTheRingThenRecovers) {
    Live e;
    std::string out = bus_for("out");
    std::string play = vdev(out, "ELASTIC=1,STALL=300,STALLLEN=400"), cap = vdev(bus_for("in"), "SRC=sine,ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    // 400 ms of input (19200 frames) arrive while nothing is read: the reader skips ahead.
    EXPECT_TRUE(wait_for([&] { return e.status(STATUS_RING_OVER) >= 1; }, 3));
    float blocks = e.status(STATUS_BLOCKS);
    sleep_s(0.2);
    EXPECT_GT(e.status(STATUS_BLOCKS), blocks + 20) << "playing again after the stall";
    EXPECT_EQ(e.status(STATUS_UNDERRUNS), 0);
    EXPECT_STREQ(eng_error(e.g), "");
}

TEST(Stall, CaptureStallEmptiesTheRingThenRecovers) {
    Live e;
    std::string play = vdev(bus_for("out"), "ELASTIC=1"), cap = vdev(bus_for("in"), "SRC=sine,ELASTIC=1,STALL=300,STALLLEN=300");
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.status(STATUS_CAP_FRAMES) > 48000 * 0.2; }, 3));
    float under = e.status(STATUS_RING_UNDER);
    EXPECT_TRUE(wait_for([&] { return e.status(STATUS_RING_UNDER) > under; }, 2));
    EXPECT_TRUE(wait_for([&] { return e.status(STATUS_PRIMING) == 0 && e.status(STATUS_CAP_FRAMES) > 48000 * 0.8; }, 3))
        << "reading again after the stall";
    EXPECT_EQ(e.status(STATUS_CAP_XRUNS), 0);
    EXPECT_STREQ(eng_cap_error(e.g), "");
}

class StoppedDevice : public ::testing::TestWithParam<int> {};

TEST_P(StoppedDevice, DoesNotHoldUpTheStop) {
    const int stream = GetParam();
    Live e;
    std::string play = vdev(bus_for("out"), stream == 0 ? "ELASTIC=1,STALL=100" : "ELASTIC=1");
    std::string cap = vdev(bus_for("in"), stream == 1 ? "SRC=sine,ELASTIC=1,STALL=100" : "SRC=sine,ELASTIC=1");
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing() && e.capturing(); }, 3));
    sleep_s(0.4); // the device has stopped for good, its thread is blocked on it
    float moving = stream == 0 ? e.status(STATUS_BLOCKS) : e.status(STATUS_CAP_READS);
    sleep_s(0.1);
    EXPECT_EQ(stream == 0 ? e.status(STATUS_BLOCKS) : e.status(STATUS_CAP_READS), moving) << "the device still moves";
    EXPECT_LT(e.stop(), 1.5);
}

INSTANTIATE_TEST_SUITE_P(Streams, StoppedDevice, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::string(p.param ? "capture" : "playback");
                         });

TEST(Stop, AnOpenThatHangsIsLeftDetachedAndItsEngineKept) {
    Live e;
    std::string out = bus_for("out");
    std::string play = vdev(out, "ELASTIC=1,IOERR=10,REOPEN=2500");
    ASSERT_EQ(eng_start(e.g, play.c_str(), nullptr, 256), 1);
    // After the I/O error the reopen hangs for 2.5 s inside the device's open.
    ASSERT_TRUE(wait_for([&] { return std::string(eng_error(e.g)) == "write failed: Input/output error"; }, 3));
    // The text is set before the device is closed and opened again: on a slow build the stop
    // could otherwise land before the thread is inside the hung open.
    sleep_s(0.3);
    auto t0 = Clock::now();
    EXPECT_FALSE(live_stop(e.g)) << "the thread cannot have been joined";
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.5);
    // The engine must outlive its thread: it is kept, never freed.
    e.g = nullptr;
    EXPECT_TRUE(wait_for([&] { return card().stats(out).opens[0] == 2; }, 4)) << "the hung open never returned";
    sleep_s(0.1); // the thread sees the stop, closes its device and ends
}

TEST(Strict, XrunsOfARealTimeClockAreEachRecovered) {
    // Without elastic clocks a held-up thread meets a real xrun; none may stay unrecovered.
    Live e(48000, 128);
    std::string out = bus_for("out"), in = bus_for("in");
    std::string play = vdev(out), cap = vdev(in, "SRC=sine");
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing() && e.capturing(); }, 3));
    sleep_s(2);
    VcardStats so = card().stats(out), si = card().stats(in);
    EXPECT_TRUE(e.playing() && e.capturing());
    EXPECT_STREQ(eng_error(e.g), "");
    EXPECT_STREQ(eng_cap_error(e.g), "");
    EXPECT_EQ(so.opens[0], 1);
    EXPECT_EQ(si.opens[1], 1);
    // Every failed write or read met an xrun of the card, and every xrun was recovered (the
    // last one may still be on its way to the engine).
    EXPECT_LE(e.status(STATUS_UNDERRUNS), so.xruns[0]);
    EXPECT_GE(e.status(STATUS_UNDERRUNS), so.xruns[0] - 1);
    EXPECT_LE(e.status(STATUS_CAP_XRUNS), si.xruns[1]);
    EXPECT_GE(e.status(STATUS_CAP_XRUNS), si.xruns[1] - 1);
    std::printf("[ strict   ] 2 s on a strict card: %d playback and %d capture xruns\n", so.xruns[0], si.xruns[1]);
}

} // namespace
