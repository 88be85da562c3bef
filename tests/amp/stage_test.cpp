// The amp stage in the engine: loads, swaps while playing, resets, switching off.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "amp/model.hpp"
#include "orv.h"
#include "test_helpers.hpp"

namespace {

constexpr int SR = 48000, BLOCK = 64;

// A WaveNet of one array (C channels, K = 3, dilations 1, 2, 4, Tanh) with seeded weights.
std::string wavenet(unsigned seed, int C = 3, const char *extra = "") {
    const int L = 3, K = 3;
    const int n = C + L * (C * C * K + C + C + C * C + C) + C + 1 + 1;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.6f, 0.6f);
    std::string w;
    for (int i = 0; i < n; i++) w += (i ? "," : "") + std::to_string(i == n - 1 ? 0.5f : u(rng));
    return std::string(R"({"version": "0.5.4", "architecture": "WaveNet", "sample_rate": 48000, )") + extra +
           R"("config": {"layers": [{"input_size": 1, "condition_size": 1, "head_size": 1, "channels": )" +
           std::to_string(C) + R"(, "kernel_size": 3, "dilations": [1, 2, 4], "activation": "Tanh",
           "gated": false, "head_bias": true}], "head_scale": 0.5}, "weights": [)" + w + "]}";
}

std::string container(const std::string &small, const std::string &big) {
    return R"({"version": "0.7.0", "architecture": "SlimmableContainer", "weights": [], "config": {"submodels": [
        {"max_value": 0.5, "model": )" + small + R"(}, {"max_value": 1.0, "model": )" + big + "}]}}";
}

int load(Eng *g, const std::string &text, std::string *err = nullptr) {
    char e[256];
    int r = eng_load_amp(g, text.data(), text.size(), e, sizeof e);
    if (err) *err = e;
    return r;
}

std::vector<float> params(float type = AMP_CAPTURE) {
    std::vector<float> p(P_ALL_COUNT);
    for (int i = 0; i < P_ALL_COUNT; i++) p[i] = orv_param_info(i)->def;
    p[P_DLY_TYPE] = DLY_OFF;
    p[P_AMP_TYPE] = type;
    return p;
}

// A plucked 196 Hz note with harmonics, 0.3 peak, in block-sized pieces.
std::vector<float> note(int n) {
    std::vector<float> x(n);
    for (int i = 0; i < n; i++) {
        double t = (double)i / SR, v = 0;
        for (int k = 1; k <= 5; k++) v += std::sin(2 * M_PI * 196 * k * t) / k;
        x[i] = (float)(0.3 / 1.5 * v * std::exp(-t / 1.5));
    }
    return x;
}

// Plays mono x through the engine (both channels) from block `from` on; returns the left output.
// `at` runs before each block with the block's index.
template <class F> std::vector<float> play(Eng *g, const std::vector<float> &x, F at) {
    std::vector<float> y(x.size()), io(2 * BLOCK);
    for (size_t o = 0, b = 0; o < x.size(); o += BLOCK, b++) {
        at((int)b);
        for (int i = 0; i < BLOCK; i++) io[2 * i] = io[2 * i + 1] = x[o + i];
        eng_process(g, io.data(), io.data(), BLOCK);
        for (int i = 0; i < BLOCK; i++) {
            EXPECT_EQ(io[2 * i], io[2 * i + 1]);
            y[o + i] = io[2 * i];
        }
    }
    return y;
}
std::vector<float> play(Eng *g, const std::vector<float> &x) {
    return play(g, x, [](int) {});
}

float max_step(const std::vector<float> &y, size_t from, size_t to) {
    float m = 0;
    for (size_t i = from + 1; i < to; i++) m = std::max(m, std::fabs(y[i] - y[i - 1]));
    return m;
}

// The capture as the engine plays it from a reset: the model run alone, pre-warmed, the mono mix
// of equal channels being the channel itself and every gain 0 dB.
TEST(AmpStage, PlaysThePreWarmedModelFromTheFirstSample) {
    EngPtr g(eng_create(SR, BLOCK));
    const std::string text = wavenet(1);
    ASSERT_EQ(load(g.get(), text), 0);
    auto p = params();
    ASSERT_EQ(eng_reset(g.get(), p.data(), P_ALL_COUNT), 1);
    std::vector<float> x = note(4096);
    std::vector<float> y = play(g.get(), x);

    AmpModel m;
    std::string err;
    ASSERT_TRUE(amp_parse(text.data(), text.size(), m, err));
    std::vector<float> want(x.size());
    amp_run(m, x.data(), want.data(), (int)x.size());
    EXPECT_NE(want[0], 0.0f);
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(y[i], want[i]) << i;

    // a reset keeps the capture and starts it over, pre-warmed
    ASSERT_EQ(eng_reset(g.get(), p.data(), P_ALL_COUNT), 1);
    std::vector<float> again = play(g.get(), x);
    EXPECT_EQ(0, std::memcmp(again.data(), y.data(), sizeof(float) * y.size()));
}

// Loads, unloads and size changes while a note plays: no step in the output beyond the largest
// of the music's own before and after, plus what the 30 ms fade itself adds (at most its slope,
// 1.5 / 1440 per sample, times the largest difference between the two outputs: < 0.003 here).
TEST(AmpStage, SwitchesWhilePlayingWithoutClicks) {
    const std::string a = wavenet(1), b = wavenet(2, 4), box = container(wavenet(3), wavenet(4, 5));
    struct Case {
        const char *name;
        std::string first, second; // second empty: unload
        float size_from, size_to;
    } cases[] = {
        {"capture to capture", a, b, 1, 1},
        {"capture to none", a, "", 1, 1},
        {"container size", box, box, 1, 0.2f},
    };
    const std::vector<float> x = note(SR / 2);
    const int at = 100; // block of the switch
    for (const Case &c : cases) {
        EngPtr g(eng_create(SR, BLOCK));
        ASSERT_EQ(load(g.get(), c.first), 0);
        auto p = params();
        p[P_AMP_SIZE] = c.size_from;
        ASSERT_EQ(eng_reset(g.get(), p.data(), P_ALL_COUNT), 1);
        std::vector<float> y = play(g.get(), x, [&](int blk) {
            if (blk != at) return;
            if (c.size_from != c.size_to) {
                p[P_AMP_SIZE] = c.size_to;
                eng_set_params_n(g.get(), p.data(), P_ALL_COUNT);
            } else if (c.second.empty())
                eng_load_amp(g.get(), nullptr, 0, nullptr, 0);
            else
                ASSERT_EQ(load(g.get(), c.second), 0);
        });
        // the music's own steps: each side played alone from the same start
        EngPtr h(eng_create(SR, BLOCK));
        if (!c.second.empty()) load(h.get(), c.second);
        p[P_AMP_SIZE] = c.size_to;
        eng_reset(h.get(), p.data(), P_ALL_COUNT);
        std::vector<float> after = play(h.get(), x);
        const size_t s = (size_t)at * BLOCK, e = s + SR / 20;
        const float own = std::max(max_step(y, s - 2000, s), max_step(after, s, e));
        EXPECT_LE(max_step(y, s - 1, e), own + 0.003f) << c.name;
        // the fade is over 30 ms on: the new state alone
        for (size_t i = s + SR * 3 / 100 + BLOCK; i < e; i++) ASSERT_NEAR(y[i], after[i], 1e-6f) << c.name << " " << i;
    }
}

// A capture prepared once plays, at every use, what loading its text plays: the same samples
// from a reset, and the same crossfade when it replaces another while a note sounds. The handle
// outlives each use (a copy plays), and a bad text gives no handle and the loader's message.
TEST(AmpStage, PreparedOncePlaysAsLoaded) {
    const std::string a = wavenet(1), b = wavenet(2, 4);
    EngPtr loaded(eng_create(SR, BLOCK)), used(eng_create(SR, BLOCK));
    char err[256];
    OrvAmp *pa = eng_amp_prepare(used.get(), a.data(), a.size(), err, sizeof err);
    OrvAmp *pb = eng_amp_prepare(used.get(), b.data(), b.size(), err, sizeof err);
    ASSERT_TRUE(pa && pb) << err;
    auto p = params();
    ASSERT_EQ(load(loaded.get(), a), 0);
    ASSERT_EQ(eng_amp_use(used.get(), pa), 0);
    for (Eng *g : {loaded.get(), used.get()}) ASSERT_EQ(eng_reset(g, p.data(), P_ALL_COUNT), 1);
    std::vector<float> x = note(48 * BLOCK);
    // b replaces a a third of the way in, a comes back at two thirds: each from the same handle
    auto swap_loaded = [&](int blk) {
        if (blk == 16) {
            ASSERT_EQ(load(loaded.get(), b), 0);
        }
        if (blk == 32) {
            ASSERT_EQ(load(loaded.get(), a), 0);
        }
    };
    auto swap_used = [&](int blk) {
        if (blk == 16) {
            ASSERT_EQ(eng_amp_use(used.get(), pb), 0);
        }
        if (blk == 32) {
            ASSERT_EQ(eng_amp_use(used.get(), pa), 0);
        }
    };
    std::vector<float> want = play(loaded.get(), x, swap_loaded), got = play(used.get(), x, swap_used);
    EXPECT_NE(want[16 * BLOCK + 100], want[15 * BLOCK]);
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(got[i], want[i]) << i;
    eng_amp_free(pa);
    eng_amp_free(pb);
    eng_amp_collect(used.get());

    const std::string bad = "{\"version\": \"0.5.4\"}";
    EXPECT_EQ(eng_amp_prepare(used.get(), bad.data(), bad.size(), err, sizeof err), nullptr);
    EXPECT_NE(std::string(err), "");
    EXPECT_EQ(eng_amp_use(used.get(), nullptr), -1);
    eng_amp_free(nullptr);
}

// A refused file leaves the playing capture exactly as it was.
TEST(AmpStage, FailedLoadChangesNothing) {
    const std::vector<float> x = note(SR / 10);
    auto p = params();
    EngPtr g(eng_create(SR, BLOCK)), h(eng_create(SR, BLOCK));
    for (Eng *e : {g.get(), h.get()}) {
        ASSERT_EQ(load(e, wavenet(1)), 0);
        eng_reset(e, p.data(), P_ALL_COUNT);
    }
    std::string err, newer = wavenet(1);
    newer.replace(newer.find("0.5.4"), 5, "9.9.9");
    std::vector<float> y = play(g.get(), x, [&](int b) {
        if (b == 20) {
            EXPECT_EQ(load(g.get(), newer, &err), -2);
        }
    });
    EXPECT_EQ(err, "version 9.9.9 is newer than this player reads");
    std::vector<float> want = play(h.get(), x);
    EXPECT_EQ(0, std::memcmp(y.data(), want.data(), sizeof(float) * y.size()));
    char tiny[8];
    EXPECT_EQ(eng_load_amp(g.get(), "{", 1, tiny, sizeof tiny), -2);
    EXPECT_EQ(std::strlen(tiny), 7u); // cut to the buffer, terminated
    EXPECT_EQ(eng_load_amp(nullptr, "{", 1, nullptr, 0), -1);
}

// amp_type off with a capture loaded sounds exactly as an engine that never had one.
TEST(AmpStage, OffIsTheEngineWithoutAnAmp) {
    const std::vector<float> x = note(SR / 10);
    auto p = params(AMP_OFF);
    p[P_DRV_TYPE] = DRV_DRIVE;
    EngPtr g(eng_create(SR, BLOCK)), h(eng_create(SR, BLOCK));
    ASSERT_EQ(load(g.get(), wavenet(1)), 0);
    eng_reset(g.get(), p.data(), P_ALL_COUNT);
    eng_reset(h.get(), p.data(), P_ALL_COUNT);
    std::vector<float> y = play(g.get(), x), want = play(h.get(), x);
    EXPECT_EQ(0, std::memcmp(y.data(), want.data(), sizeof(float) * y.size()));
}

// Loads from a host thread racing the audio thread (for the thread sanitizer): every block
// finite, every model freed by the end (for the address sanitizer).
TEST(AmpStage, LoadsRaceTheAudioThread) {
    EngPtr g(eng_create(SR, BLOCK));
    auto p = params();
    eng_reset(g.get(), p.data(), P_ALL_COUNT);
    std::atomic<bool> stop{false};
    std::thread host([&] {
        for (int i = 0; i < 40 && !stop; i++) {
            load(g.get(), wavenet((unsigned)i, 2 + i % 3));
            if (i % 7 == 3) eng_load_amp(g.get(), nullptr, 0, nullptr, 0);
            eng_amp_collect(g.get());
        }
    });
    const std::vector<float> x = note(SR);
    std::vector<float> y = play(g.get(), x);
    stop = true;
    host.join();
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
}

} // namespace

namespace {

// Amplitude of frequency f in y[from, from + len), len a whole number of periods.
double level(const std::vector<float> &y, size_t from, size_t len, double f, int sr) {
    double re = 0, im = 0;
    for (size_t i = 0; i < len; i++) {
        re += y[from + i] * std::cos(2 * M_PI * f * (double)i / sr);
        im += y[from + i] * std::sin(2 * M_PI * f * (double)i / sr);
    }
    return 2 * std::hypot(re, im) / (double)len;
}

std::vector<float> tone(double f, double amp, int sr, int n) {
    std::vector<float> x(n);
    for (int i = 0; i < n; i++) x[i] = (float)(amp * std::sin(2 * M_PI * f * i / sr));
    return x;
}

// Harmonics of a 1 kHz tone through a 48 kHz capture, played at `sr`: fundamental to the 5th.
std::vector<double> harmonics(const std::string &text, int sr, int *latency) {
    EngPtr g(eng_create(sr, BLOCK));
    EXPECT_EQ(load(g.get(), text), 0);
    auto p = params();
    eng_reset(g.get(), p.data(), P_ALL_COUNT);
    const int n = sr / 2 / BLOCK * BLOCK;
    std::vector<float> y = play(g.get(), tone(1000, 0.5, sr, n));
    float s[STATUS_COUNT];
    eng_status(g.get(), s, STATUS_COUNT);
    *latency = (int)s[STATUS_AMP_LATENCY];
    std::vector<double> h;
    for (int k = 1; k <= 5; k++) h.push_back(level(y, (size_t)n - sr / 10, sr / 10, 1000.0 * k, sr));
    return h;
}

} // namespace

// A 48 kHz capture at 44.1 and 96 kHz: the tone's harmonics (down to -60 dB of the fundamental)
// within 0.5 dB of the 48 kHz run, the response of a linear capture within 0.5 dB of its own
// FIR's up to 15 kHz, at most 1 ms more latency, reported.
TEST(AmpStage, OtherRatesConvertAroundTheCapture) {
    const std::string shaper = wavenet(5, 4);
    int lat = -1;
    const std::vector<double> at48 = harmonics(shaper, 48000, &lat);
    EXPECT_EQ(lat, 0);
    // a gentle low-pass FIR, tap j on x[t - j]
    const double taps[4] = {0.4, 0.3, 0.2, 0.1};
    const std::string fir = R"({"version": "0.5.2", "architecture": "Linear", "sample_rate": 48000,
        "config": {"receptive_field": 4, "bias": false}, "weights": [0.4, 0.3, 0.2, 0.1]})";
    for (int sr : {44100, 96000}) {
        const std::vector<double> h = harmonics(shaper, sr, &lat);
        EXPECT_GT(lat, 0) << sr;
        std::printf("a 48 kHz capture at %d Hz: %d frames of latency\n", sr, lat);
        EXPECT_LE(lat, sr / 1000) << sr;
        for (int k = 0; k < 5; k++)
            if (at48[k] > at48[0] * 1e-3) {
                EXPECT_NEAR(20 * std::log10(h[k] / at48[k]), 0, 0.5) << sr << " harmonic " << k + 1;
            }
        for (double f : {100.0, 1000.0, 5000.0, 10000.0, 15000.0}) {
            EngPtr g(eng_create(sr, BLOCK));
            ASSERT_EQ(load(g.get(), fir), 0);
            auto p = params();
            eng_reset(g.get(), p.data(), P_ALL_COUNT);
            const int n = sr / 5 / BLOCK * BLOCK;
            std::vector<float> y = play(g.get(), tone(f, 0.25, sr, n));
            double re = 0, im = 0;
            for (int j = 0; j < 4; j++) {
                re += taps[j] * std::cos(2 * M_PI * f * j / 48000);
                im -= taps[j] * std::sin(2 * M_PI * f * j / 48000);
            }
            const double want = 0.25 * std::hypot(re, im);
            // 0.1 s of whole 10 Hz periods: every tone above has a whole number of cycles in it
            EXPECT_NEAR(20 * std::log10(level(y, (size_t)n - sr / 10, sr / 10, f, sr) / want), 0, 0.5) << sr << " " << f;
        }
    }
}
