// Live I/O against stand-ins for libasound.so.2, one per test process (CTest puts the
// stand-in's folder first on LD_LIBRARY_PATH): a library that does not load, one without
// snd_pcm_start, and one whose devices fail with chosen codes and log every call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"
#include "live/alsa.hpp"

namespace {

struct StandinCall {
    char op;
    char name[64];
    int stream, format, channels;
    unsigned rate, latency;
    long frames;
};

// The stand-in as loaded by the engine, or null if a real ALSA library is in use.
void *standin() { return dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD); }

std::vector<StandinCall> calls() {
    auto copy = (int (*)(StandinCall *, int))dlsym(standin(), "standin_copy");
    std::vector<StandinCall> v(4096);
    v.resize((size_t)copy(v.data(), (int)v.size()));
    return v;
}

// An engine with the default parameters except P_DLY_TYPE set to 0;
// expect_no_live_io_but_processing relies on this setting to get output equal to input.
Eng *passthrough(int sr = 48000, int block = 256) {
    Eng *g = eng_create(sr, block);
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    p[P_DLY_TYPE] = 0;
    eng_set_params(g, p);
    return g;
}

// Polls every 5 ms until the deadline, then checks once more, so a condition that turns true right
// at the end still passes and a zero timeout still makes one check.
bool wait_for(const std::function<bool()> &ok, double s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ok();
}

// Both starts must return 0: the second shows that a failed load or binding is not retried on a
// later start.
void expect_no_live_io_but_processing(Eng *g) {
    EXPECT_EQ(eng_start(g, "default", nullptr, 256), 0);
    EXPECT_EQ(eng_start(g, "default", nullptr, 256), 0) << "a failed binding is final";
    EXPECT_EQ(ld(g->io.run), 0);
    EXPECT_EQ(A.open, nullptr) << "no function bound from an incomplete library";
    std::vector<float> in(512), out(512);
    // 256 interleaved stereo frames (512 floats), the same value on both channels, at a level of
    // 0.25.
    for (int i = 0; i < 256; i++) in[2 * i] = in[2 * i + 1] = 0.25f * std::sin(0.05f * i);
    eng_process(g, in.data(), out.data(), 256);
    EXPECT_EQ(out, in) << "the engine still processes without ALSA";
}

TEST(Standin_broken, LibraryThatDoesNotLoadLeavesLiveIoOff) {
    Eng *g = passthrough();
    expect_no_live_io_but_processing(g);
    EXPECT_EQ(standin(), nullptr) << "the broken stand-in cannot be loaded";
    eng_destroy(g);
}

// This library does load, so the handle is not null, yet binding still fails because snd_pcm_start
// is missing; the variant string proves the nostart build is the one found.
TEST(Standin_nostart, LibraryWithoutOneFunctionLeavesLiveIoOff) {
    Eng *g = passthrough();
    expect_no_live_io_but_processing(g);
    void *h = standin();
    ASSERT_NE(h, nullptr) << "the stand-in was not the library loaded";
    auto variant = (const char *(*)())dlsym(h, "standin_variant");
    ASSERT_NE(variant, nullptr);
    EXPECT_STREQ(variant(), "nostart");
    eng_destroy(g);
}

struct Standin_codes : ::testing::Test {
    Eng *g = passthrough();
    size_t seen = 0;
    void SetUp() override {
        // Every call of this process is logged; each test looks only at its own.
        if (standin()) seen = calls().size();
    }
    void TearDown() override { eng_destroy(g); }
    // Calls of one kind on one stream since `seen`; these tests use stream 0 for playback and 1
    // for capture.
    std::vector<StandinCall> mine(char op, int stream) {
        std::vector<StandinCall> v, all = calls();
        for (size_t i = seen; i < all.size(); i++)
            if (all[i].op == op && all[i].stream == stream) v.push_back(all[i]);
        return v;
    }
};

TEST_F(Standin_codes, PlaybackErrorsCarryDeviceAndCodeText) {
    // The newline separates two playback candidates, tried in order: "code:-16" fails to open and
    // "params:-22" opens but refuses its parameters. eng_start still returns 1 because the tries
    // run on the engine's thread later, hence the waits that follow.
    ASSERT_EQ(eng_start(g, "code:-16\nparams:-22", nullptr, 256), 1);
    ASSERT_NE(standin(), nullptr) << "the stand-in was not the library loaded";
    ASSERT_TRUE(wait_for([&] { return mine('p', 0).size() >= 1; }, 2));
    auto opens = mine('o', 0);
    ASSERT_GE(opens.size(), 2u);
    EXPECT_STREQ(opens[0].name, "code:-16");
    EXPECT_STREQ(opens[1].name, "params:-22");
    auto params = mine('p', 0);
    EXPECT_EQ(params[0].format, 2);
    EXPECT_EQ(params[0].channels, 2);
    EXPECT_EQ(params[0].rate, 48000u);
    // 256 / 48000 s is 5333.33 µs, stored as 5333.
    EXPECT_EQ(params[0].latency, 5333u); // 256 frames at 48 kHz, truncated
    ASSERT_TRUE(wait_for([&] { return std::string(eng_error(g)).find("set_params") != std::string::npos; }, 1));
    EXPECT_STREQ(eng_error(g), "params:-22 set_params: stand-in error -22");
    EXPECT_EQ(ld(g->io.play_open), 0);
}

TEST_F(Standin_codes, OpenFailureTextAndNoFurtherTriesOnThatDevice) {
    // An empty playback list with a capture device that fails to open with -2.
    ASSERT_EQ(eng_start(g, "", "code:-2", 256), 1);
    ASSERT_TRUE(wait_for([&] { return std::string(eng_cap_error(g)) != ""; }, 2));
    EXPECT_STREQ(eng_cap_error(g), "code:-2: stand-in error -2");
    // The 200 ms pause gives a retry time to show up; the single open and the absence of any
    // parameter call show the device was dropped after its open failed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(mine('o', 1).size(), 1u) << "a device that does not open is abandoned";
    EXPECT_EQ(mine('p', 1).size(), 0u);
}

struct TryCase {
    const char *name;
    int fmt, rate;
    std::vector<std::array<int, 3>> tries; // format, channels, rate
    const char *last_err;
};

// Each format and rate pair is tried with 2 and then 1 channel, and pairs the fallbacks would
// repeat are left out. For example, 32 at 44100 gives 32 then 16-bit at 44100, then 16-bit at
// 48000, which makes six tries. Every capture try asks 6000 µs of latency, whatever the pair.
TEST_F(Standin_codes, CaptureWalksItsTryTableInOrder) {
    const TryCase cases[] = {
        {"wanted format and rate, then 16-bit, then the engine rate", 32, 44100,
         {{32, 2, 44100}, {32, 1, 44100}, {2, 2, 44100}, {2, 1, 44100}, {2, 2, 48000}, {2, 1, 48000}},
         "params:-22 fmt 2 1ch 48000 Hz: stand-in error -22"},
        {"16-bit at the engine rate is a single try", 2, 48000, {{2, 2, 48000}, {2, 1, 48000}},
         "params:-22 fmt 2 1ch 48000 Hz: stand-in error -22"},
        {"16-bit at another rate skips nothing else", 2, 96000,
         {{2, 2, 96000}, {2, 1, 96000}, {2, 2, 48000}, {2, 1, 48000}},
         "params:-22 fmt 2 1ch 48000 Hz: stand-in error -22"},
        {"24-bit at the engine rate", 6, 48000, {{6, 2, 48000}, {6, 1, 48000}, {2, 2, 48000}, {2, 1, 48000}},
         "params:-22 fmt 2 1ch 48000 Hz: stand-in error -22"},
    };
    for (const TryCase &c : cases) {
        Eng *e = passthrough();
        // Each case builds its own engine but shares the process log, so the start mark moves
        // forward each time.
        seen = calls().size();
        eng_set_cap_format(e, c.fmt, c.rate);
        ASSERT_EQ(eng_start(e, "", "params:-22", 256), 1);
        ASSERT_TRUE(wait_for([&] { return mine('p', 1).size() >= c.tries.size(); }, 2)) << c.name;
        auto p = mine('p', 1);
        for (size_t i = 0; i < c.tries.size(); i++) {
            EXPECT_EQ(p[i].format, c.tries[i][0]) << c.name << " try " << i;
            EXPECT_EQ(p[i].channels, c.tries[i][1]) << c.name << " try " << i;
            EXPECT_EQ((int)p[i].rate, c.tries[i][2]) << c.name << " try " << i;
            EXPECT_EQ(p[i].latency, 6000u);
        }
        // 100 ms is well inside the pause after a failed pass, so no second pass can have begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(mine('p', 1).size(), c.tries.size()) << c.name << ": one pass, then a pause of 1 s";
        EXPECT_EQ(mine('o', 1).size(), c.tries.size()) << c.name << ": every try opens afresh";
        EXPECT_STREQ(eng_cap_error(e), c.last_err) << c.name;
        eng_destroy(e);
    }
}

TEST_F(Standin_codes, ReadsArePeriodSizedUpTo512Frames) {
    const struct {
        const char *dev;
        int period;
    } cases[] = {{"period:1024", 128}, {"period:0", 128}, {"period:64", 64}, {"period:512", 512}};
    for (const auto &c : cases) {
        Eng *e = passthrough();
        seen = calls().size();
        ASSERT_EQ(eng_start(e, "", c.dev, 256), 1);
        // Waits for three reads so that more than one read size is checked.
        ASSERT_TRUE(wait_for([&] { return mine('r', 1).size() >= 3; }, 2)) << c.dev;
        for (const StandinCall &r : mine('r', 1)) EXPECT_EQ(r.frames, c.period) << c.dev;
        EXPECT_EQ(ld(e->io.cap_period), c.period);
        EXPECT_STREQ(eng_cap_error(e), "");
        eng_destroy(e);
    }
}

} // namespace
