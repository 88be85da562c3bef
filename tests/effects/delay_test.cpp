// The delay, block by block and through the chain: echo positions, measured read delays,
// the line's soft clip, routings, filters in the loop, the dry/wet law and the slot's tails.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"
#include "test_helpers.hpp"
#include "engine/chain.hpp"

namespace {

using EngPtr = std::unique_ptr<Eng, void (*)(Eng *)>;
EngPtr make(int sr, int block = 128) { return EngPtr(eng_create(sr, block), eng_destroy); }

constexpr int KEY_DIGITAL = 4, KEY_DIGITAL_PP = 5, KEY_DIGITAL_MONO = 6;
constexpr int KEY_TAPE = 8, KEY_TAPE_MONO = 10, KEY_ANALOG = 12, KEY_ANALOG_PP = 13;
constexpr unsigned MASK = DELAY_LEN - 1;

// Both cuts off, no modulation, full width, no feedback: the echo is a pure delay.
void clean(Eng *g, float time_s) {
    g->p[P_TIME] = time_s;
    g->p[P_FB] = 0;
    g->p[P_HICUT] = 20000;
    g->p[P_LOCUT] = 0;
    g->p[P_MODDEPTH] = 0;
    g->p[P_WIDTH] = 1;
}

// Mix 1 with the smoothed gains already there: the output is the wet signal alone.
void wet_only(Eng *g) {
    g->p[P_MIX] = 1;
    g->delay.dry_s = 0;
    g->delay.wet_s = 1;
}

void run(Eng *g, int key, std::vector<float> &L, std::vector<float> &R, int block) {
    for (size_t i = 0; i < L.size(); i += (size_t)block) {
        int n = (int)std::min<size_t>((size_t)block, L.size() - i);
        delay_slot(g, L.data() + i, R.data() + i, n, key);
    }
}

double dft_mag(const std::vector<float> &x, size_t from, size_t len, double f, double sr) {
    std::complex<double> s = 0;
    for (size_t k = 0; k < len; k++) s += (double)x[from + k] * std::polar(1.0, -2 * M_PI * f * (double)k / sr);
    return std::abs(s);
}

// One-pole low-pass at fc: its coefficient and the steady lag it gives a ramp, (1 - tc) / tc.
double tone_lag(double fc, double sr) {
    double tc = 1 - std::exp(-2 * M_PI * fc / sr);
    return (1 - tc) / tc;
}

// ---------------------------------------------------------------- key decoding

TEST(DelayKey, TypeZeroLeavesAudioAndMarksStopped) {
    auto g = make(48000);
    for (int key : {0, 1, 2, 3, -1, -3}) {
        g->delay.dly_prev = 1;
        std::vector<float> L = noise(64, 0.5f, 1), R = noise(64, 0.5f, 2), L0 = L, R0 = R;
        delay_slot(g.get(), L.data(), R.data(), 64, key);
        EXPECT_EQ(L, L0) << key;
        EXPECT_EQ(R, R0) << key;
        EXPECT_EQ(g->delay.dly_prev, 0) << key;
    }
}

// ---------------------------------------------------------------- exact echoes

// A fresh digital stereo delay is a pure delay: each impulse comes back once, exactly D
// samples later, scaled by the wet gain, and every other wet sample is exactly zero.
// Keys past the meaningful range run as digital stereo: mode 3, type 5, a negative type.
TEST(DelayImpulse, EchoExactlyAtDelayWhateverTheBlockSize) {
    struct Case { float time_s; size_t d; int block; int key; } cases[] = {
        {0.375f, 18000, 1, KEY_DIGITAL},    {0.375f, 18000, 7, KEY_DIGITAL},
        {0.375f, 18000, 64, KEY_DIGITAL},   {0.375f, 18000, 256, KEY_DIGITAL},
        {0.375f, 18000, 1024, KEY_DIGITAL}, {1.0f / 128, 375, 7, KEY_DIGITAL},
        {0.0f, 8, 64, KEY_DIGITAL},         {1000.0f, 130472, 1024, KEY_DIGITAL},
        {1.0f / 128, 375, 64, 7},           {1.0f / 128, 375, 64, 20},
        {1.0f / 128, 375, 64, -4},
    };
    for (const Case &c : cases) {
        auto g = make(48000);
        clean(g.get(), c.time_s);
        const float a = 0.8f, b = -0.3f; // within the digital knee
        const size_t s = 5, s2 = 11;
        std::vector<float> L(c.d + 600, 0), R(c.d + 600, 0);
        L[s] = a;
        R[s2] = b;
        run(g.get(), c.key, L, R, c.block);
        // default mix 0.3: dry gain 1 and wet gain 0.6 from creation, so nothing is smoothing
        const float wet = 2 * 0.3f;
        for (size_t i = 0; i < L.size(); i++) {
            float wl = i == s ? a : (i == s + c.d ? a * wet : 0.0f);
            float wr = i == s2 ? b : (i == s2 + c.d ? b * wet : 0.0f);
            ASSERT_EQ(L[i], wl) << "left " << i << " block " << c.block << " key " << c.key;
            ASSERT_EQ(R[i], wr) << "right " << i << " block " << c.block << " key " << c.key;
        }
        EXPECT_EQ(ld(g->delay.dcur), (float)c.d);
    }
}

// ---------------------------------------------------------------- measured read delay

// A ramp x_i = x0 + c i survives the cubic read exactly (it reproduces straight lines), so
// each output sample tells the delay it was read at: i - (y - x0) / c. Within the knee, with
// no filters, a one-pole tone adds its steady ramp lag (1 - tc) / tc.
struct RampRun {
    std::vector<double> tl, tr;
};

RampRun ramp_delays(Eng *g, int key, int frames, float span, int block,
                    void (*between)(Eng *, int) = nullptr) {
    float x0 = -span, c = 2 * span / (float)frames;
    std::vector<float> L(frames), R(frames);
    for (int i = 0; i < frames; i++) L[i] = R[i] = x0 + c * (float)i;
    wet_only(g);
    for (int i = 0; i < frames; i += block) {
        if (between) between(g, i);
        delay_slot(g, L.data() + i, R.data() + i, std::min(block, frames - i), key);
    }
    RampRun r{std::vector<double>(frames), std::vector<double>(frames)};
    for (int i = 0; i < frames; i++) {
        r.tl[i] = i - ((double)L[i] - x0) / c;
        r.tr[i] = i - ((double)R[i] - x0) / c;
    }
    return r;
}

// Resolution: the ramp moves c = 4.4e-5 per sample and y is a float near 0.4 (ulp 3e-8,
// a few ulps of rounding in the interpolation), so a delay is known to about 0.005 samples.
TEST(DelayRead, VoicingsReadAtTheirDelayToneLagAndFlutter) {
    const double sr = 48000, D = 750;
    struct Case { int key; double lag; double flutter; } cases[] = {
        {KEY_DIGITAL, 0, 0},
        {KEY_ANALOG, tone_lag(3200, sr), 0},
        {KEY_TAPE, tone_lag(6500, sr), 0.00012 * sr}, // flutter 0 .. 2 x 5.76 samples at 5.7 Hz
    };
    for (const Case &c : cases) {
        auto g = make(48000);
        clean(g.get(), 1.0f / 64);
        RampRun r = ramp_delays(g.get(), c.key, 20000, 0.44f, 128);
        for (int i = 1000; i < 20000; i++) {
            double fl = c.flutter * (std::sin(2 * M_PI * 5.7 * (i + 1) / sr) + 1);
            // the tone lags the read by 0.75 samples while the flutter moves up to 0.0043
            // samples per sample, so the lagged flutter differs by up to 0.0032
            double tol = c.flutter > 0 ? 0.02 : 0.01;
            ASSERT_NEAR(r.tl[i], D + c.lag + fl, tol) << "key " << c.key << " at " << i;
            ASSERT_NEAR(r.tr[i], D + c.lag + fl, tol) << "key " << c.key << " at " << i;
        }
    }
}

// Depth 1 is 3 ms; the channels are read in quadrature (sine left, cosine right), each
// offset between 0 and the depth; mono reads both channels on the sine.
TEST(DelayRead, ModulationInQuadratureExceptMono) {
    const double sr = 48000, D = 750, rate = 2, depth = 0.003 * sr;
    for (int key : {KEY_DIGITAL, KEY_DIGITAL_MONO}) {
        auto g = make(48000);
        clean(g.get(), 1.0f / 64);
        g->p[P_MODDEPTH] = 1;
        g->p[P_MODRATE] = (float)rate;
        g->delay.mdepth = (float)depth; // already settled
        RampRun r = ramp_delays(g.get(), key, 20000, 0.78f, 128);
        for (int i = 1000; i < 20000; i++) {
            double th = 2 * M_PI * rate * (i + 1) / sr;
            double wl = D + (std::sin(th) + 1) * 0.5 * depth;
            double wr = key == KEY_DIGITAL_MONO ? wl : D + (std::cos(th) + 1) * 0.5 * depth;
            ASSERT_NEAR(r.tl[i], wl, 0.01) << "key " << key << " at " << i;
            ASSERT_NEAR(r.tr[i], wr, 0.01) << "key " << key << " at " << i;
        }
    }
}

// A new target is approached as target + (start - target) e^(-k / (0.07 sr)) after k samples.
// Tolerance: the float pole 1 - e^(-1/3360) carries ~1e-4 relative error, 0.04 samples
// over this run, plus the accumulated rounding of a value near 750 (ulp 6e-5).
TEST(DelayRead, TimeGlidesWithSeventyMillisecondConstant) {
    const double sr = 48000;
    auto g = make(48000);
    clean(g.get(), 1.0f / 64); // 750
    const int change = 2048;
    RampRun r = ramp_delays(g.get(), KEY_DIGITAL, 14000, 0.78f, 128, [](Eng *e, int i) {
        if (i == change) e->p[P_TIME] = 1.0f / 128; // 375
    });
    for (int i = 1000; i < 14000; i++) {
        double want = i < change ? 750 : 375 + 375 * std::exp(-(i - change + 1) / (0.07 * sr));
        ASSERT_NEAR(r.tl[i], want, 0.06) << i;
    }
    EXPECT_NEAR(ld(g->delay.dcur), 375 + 375 * std::exp(-(14000 - change) / (0.07 * sr)), 0.06);
}

// ---------------------------------------------------------------- the line's soft clip

// With silent lines (or one planted sample read at t = 0), the line stores xl + fb yl
// exactly within the knee, and the soft-clip curve above it.
TEST(DelayLine, StoresExactlyWithinTheKneeAndBendsAbove) {
    auto bent = [](double x, double k) {
        double ax = std::fabs(x);
        return ax <= k ? x : std::copysign(k + (1 - k) * std::tanh((ax - k) / (1 - k)), x);
    };
    struct Case { int key; float x; float planted; float fb; double knee; } cases[] = {
        {KEY_DIGITAL, 0.8f, 0, 0, 0.8},      {KEY_DIGITAL, -0.8f, 0, 0, 0.8},
        {KEY_DIGITAL, 0.3f, 0.5f, 1.0f, 0.8}, {KEY_DIGITAL, 0.2f, -0.75f, 0.8f, 0.8},
        {KEY_DIGITAL, 0.9f, 0, 0, 0.8},      {KEY_DIGITAL, 0.5f, 0.5f, 1.0f, 0.8},
        {KEY_DIGITAL, -40.0f, 0, 0, 0.8},    {KEY_TAPE, 0.45f, 0, 0, 0.45},
        {KEY_TAPE, -0.45f, 0, 0, 0.45},      {KEY_TAPE, 0.46f, 0, 0, 0.45},
        {KEY_ANALOG, 0.45f, 0, 0, 0.45},     {KEY_ANALOG, -0.6f, 0, 0, 0.45},
        {KEY_ANALOG, 5.0f, 0, 0, 0.45},
    };
    for (const Case &c : cases) {
        auto g = make(48000);
        clean(g.get(), 1.0f / 128); // 375
        g->p[P_FB] = c.fb;
        float L = 0, R = 0;
        delay_slot(g.get(), &L, &R, 0, c.key); // start: lines cleared, time at 375
        unsigned dw = g->delay.dw;
        g->delay.dl[(dw - 375) & MASK] = c.planted;
        L = c.x;
        R = -c.x;
        delay_slot(g.get(), &L, &R, 1, c.key);
        double wl = (double)c.x + (double)c.fb * c.planted;
        if (std::fabs(wl) <= c.knee) {
            EXPECT_EQ(g->delay.dl[dw], c.x + c.fb * c.planted) << c.key << " " << c.x;
        } else {
            // 2e-7: one float rounding of a value below 1
            EXPECT_NEAR(g->delay.dl[dw], bent(wl, c.knee), 2e-7) << c.key << " " << c.x;
            EXPECT_LE(std::fabs(g->delay.dl[dw]), 1.0f);
        }
        // nothing planted on the right: its line takes -x alone
        if (std::fabs(c.x) <= c.knee) {
            EXPECT_EQ(g->delay.dr[dw], -c.x) << c.key << " " << c.x;
        } else {
            EXPECT_NEAR(g->delay.dr[dw], bent(-c.x, c.knee), 2e-7) << c.key << " " << c.x;
        }
    }
}

// ---------------------------------------------------------------- routings and width

// Ping-pong: both inputs enter the left line at half level; the first echo is left only and
// every further echo crosses sides, losing fb each time.
TEST(DelayRouting, PingPongAlternatesStartingLeft) {
    auto g = make(48000);
    clean(g.get(), 1.0f / 128); // 375
    wet_only(g.get());
    g->p[P_FB] = 0.5f;
    const size_t D = 375, s = 3, s2 = 100;
    const float a = 0.6f, b = 0.4f;
    std::vector<float> L(5 * D, 0), R(5 * D, 0);
    L[s] = a;
    R[s2] = b; // enters the left line too
    run(g.get(), KEY_DIGITAL_PP, L, R, 64);
    std::vector<float> wl(L.size(), 0), wr(L.size(), 0);
    for (auto [t, amp] : {std::pair{s, a}, std::pair{s2, b}}) {
        wl[t + D] = 0.5f * amp;
        wr[t + 2 * D] = 0.5f * amp * 0.5f;
        wl[t + 3 * D] = 0.5f * amp * 0.25f;
        wr[t + 4 * D] = 0.5f * amp * 0.125f;
    }
    // 1e-7: a handful of float roundings on values below 0.3
    for (size_t i = 0; i < L.size(); i++) {
        ASSERT_NEAR(L[i], wl[i], 1e-7) << i;
        ASSERT_NEAR(R[i], wr[i], 1e-7) << i;
    }
}

// Mono: both sides carry the same echo whatever the width, modulation included.
TEST(DelayRouting, MonoEchoesIdenticalOnBothSides) {
    for (int key : {KEY_DIGITAL_MONO, KEY_TAPE_MONO}) {
        for (float width : {1.0f, 0.3f}) {
            auto g = make(48000);
            clean(g.get(), 0.01f);
            wet_only(g.get());
            g->p[P_FB] = 0.6f;
            g->p[P_WIDTH] = width;
            g->p[P_MODDEPTH] = 0.5f;
            g->p[P_MODRATE] = 3;
            std::vector<float> L = noise(4000, 0.5f, 3), R = noise(4000, 0.5f, 4);
            run(g.get(), key, L, R, 128);
            double energy = 0;
            for (size_t i = 0; i < L.size(); i++) {
                ASSERT_EQ(L[i], R[i]) << i;
                energy += (double)L[i] * L[i];
            }
            EXPECT_GT(energy, 1.0) << "no echo at all";
        }
    }
}

// Width 0 puts only the mid of the echoes on both sides in every mode, while the dry
// signal keeps its own image.
TEST(DelayRouting, WidthZeroMakesEchoesMonoKeepsDryStereo) {
    for (int key : {KEY_DIGITAL, KEY_DIGITAL_PP, KEY_TAPE, KEY_ANALOG_PP}) {
        auto g = make(48000);
        clean(g.get(), 0.01f);
        g->p[P_FB] = 0.5f;
        g->p[P_WIDTH] = 0;
        g->p[P_MIX] = 0.5f;
        g->delay.dry_s = g->delay.wet_s = 1; // mix 0.5: both gains 1
        std::vector<float> xl = noise(3000, 0.4f, 5), xr = noise(3000, 0.4f, 6), L = xl, R = xr;
        run(g.get(), key, L, R, 128);
        double echo = 0;
        for (size_t i = 0; i < L.size(); i++) {
            // (mid + x) - x: two roundings of values below 1.5
            ASSERT_NEAR(L[i] - xl[i], R[i] - xr[i], 4e-7) << key << " at " << i;
            echo += std::fabs(L[i] - xl[i]);
        }
        EXPECT_GT(echo, 10.0) << key;
    }
}

// ---------------------------------------------------------------- filters in the loop

// The echo of an impulse is the filter's impulse response. Cookbook Butterworth sections
// give exactly 1/sqrt 2 at the corner, 1 in the pass band and 0 in the stop band; each
// repeat goes through the filter again, so the second echo has the square.
// Tolerance 1e-3: the 750-sample window truncates tails that decay below 1e-12.
TEST(DelayFilter, EchoHasTheCutResponseOncePerRepeat) {
    const double sr = 48000, r2 = std::sqrt(0.5);
    struct Case { float hicut, locut, fb; double f; int repeat; double gain; } cases[] = {
        {2000, 0, 0, 0, 1, 1},         {2000, 0, 0, 2000, 1, r2},
        {2000, 0, 0.5, 2000, 2, 0.5}, {20000, 500, 0, 0, 1, 0},
        {20000, 500, 0, 500, 1, r2},   {20000, 500, 0, 24000, 1, 1},
        {20000, 500, 0.5, 500, 2, 0.5},
    };
    for (const Case &c : cases) {
        auto g = make(48000);
        clean(g.get(), 1.0f / 64); // 750
        wet_only(g.get());
        g->p[P_HICUT] = c.hicut;
        g->p[P_LOCUT] = c.locut;
        g->p[P_FB] = c.fb;
        std::vector<float> L(3 * 750, 0), R(3 * 750, 0);
        L[0] = 0.5f;
        run(g.get(), KEY_DIGITAL, L, R, 256);
        double got = dft_mag(L, 750 * (size_t)c.repeat, 750, c.f, sr) / 0.5;
        double fbk = c.repeat == 2 ? c.fb : 1;
        EXPECT_NEAR(got, c.gain * fbk, 1e-3) << c.hicut << " " << c.locut << " at " << c.f;
    }
}

TEST(DelayFilter, OnOffThresholdsAndHalfHertzRule) {
    auto g = make(48000);
    clean(g.get(), 0.01f);
    float L = 0, R = 0;
    struct Case { float hc, lc; int lp_on, hp_on; } cases[] = {
        {18999, 21.5f, 1, 1}, {19000, 21, 0, 0}, {25000, 0, 0, 0}, {100, 200, 1, 1}};
    for (const Case &c : cases) {
        g->p[P_HICUT] = c.hc;
        g->p[P_LOCUT] = c.lc;
        delay_slot(g.get(), &L, &R, 0, KEY_DIGITAL);
        EXPECT_EQ(g->delay.lp.on, c.lp_on) << c.hc;
        EXPECT_EQ(g->delay.hp.on, c.hp_on) << c.lc;
    }
    g->p[P_HICUT] = 8000;
    delay_slot(g.get(), &L, &R, 1, KEY_DIGITAL);
    Biquad before = g->delay.lp;
    g->p[P_HICUT] = 8000.5f; // within 0.5 Hz: coefficients kept
    delay_slot(g.get(), &L, &R, 1, KEY_DIGITAL);
    EXPECT_EQ(g->delay.lp.fc, 8000.0f);
    EXPECT_EQ(g->delay.lp.b0, before.b0);
    g->p[P_HICUT] = 8000.75f;
    delay_slot(g.get(), &L, &R, 1, KEY_DIGITAL);
    EXPECT_EQ(g->delay.lp.fc, 8000.75f);
    EXPECT_NE(g->delay.lp.b0, before.b0);
}

TEST(DelayFilter, CutOffBeyondTheDesignLimitIsDesignedOnce) {
    // At 32 kHz the design limits a cut-off to 0.45 x 32000 = 14400 Hz. A request above it
    // (and below the 19 kHz switch-off) is designed once; a coefficient planted afterwards
    // survives the next blocks only if no block designs anew. The sound is that of the limit.
    const float sr = 32000, limit = 0.45f * sr;
    struct Case { const char *name; float hicut, locut, at_hicut, at_locut; Biquad DelayState::*filter; } cases[] = {
        {"high cut", 16000, 0, limit, 0, &DelayState::lp}, {"low cut", 20000, 15000, 20000, limit, &DelayState::hp}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto render = [&](float hicut, float locut, bool plant) {
            auto g = make((int)sr);
            clean(g.get(), 0.01f);
            g->p[P_FB] = 0.5f;
            g->p[P_HICUT] = hicut;
            g->p[P_LOCUT] = locut;
            std::vector<float> L = noise(4096, 0.5f, 3), R = noise(4096, 0.5f, 4);
            delay_slot(g.get(), L.data(), R.data(), 64, KEY_DIGITAL);
            EXPECT_EQ((g->delay.*c.filter).fc, limit);
            if (plant) (g->delay.*c.filter).b0 = 12345;
            for (int i = 64; i < 4096; i += 64) delay_slot(g.get(), L.data() + i, R.data() + i, 64, KEY_DIGITAL);
            if (plant) {
                EXPECT_EQ((g->delay.*c.filter).b0, 12345) << "designed again";
            }
            return L;
        };
        render(c.hicut, c.locut, true);
        std::vector<float> beyond = render(c.hicut, c.locut, false);
        std::vector<float> at = render(c.at_hicut, c.at_locut, false);
        EXPECT_TRUE(beyond == at) << "sounds unlike the limit";
    }
}

// ---------------------------------------------------------------- dry/wet law

TEST(DelayMix, DryWetLawAfterSmoothing) {
    struct Case { float mix; float dry, wet; } cases[] = {
        {0, 1, 0}, {0.25f, 1, 0.5f}, {0.5f, 1, 1}, {0.75f, 0.5f, 1}, {1, 0, 1}, {-2, 1, 0}, {3, 0, 1}};
    for (const Case &c : cases) {
        auto g = make(48000);
        clean(g.get(), 0.01f);
        g->p[P_MIX] = c.mix;
        std::vector<float> L(24000, 0), R(24000, 0); // 0.5 s: e^-41 of the start is left
        run(g.get(), KEY_DIGITAL, L, R, 1024);
        // A float follower with step factor 1.7e-3 stalls once its step rounds away: within
        // ulp / (2 x 1.7e-3) = 1.7e-5 of a target in [0.5, 1].
        EXPECT_NEAR(g->delay.dry_s, c.dry, 2e-5) << c.mix;
        EXPECT_NEAR(g->delay.wet_s, c.wet, 2e-5) << c.mix;
    }
}

// After one time constant (0.012 s = 576 samples) a follower has covered 1 - 1/e of the way.
// Tolerance 1e-4: the float pole 1 - e^(-1/576) is off by ~3e-5 relative.
TEST(DelayMix, GainsSmoothOverTwelveMilliseconds) {
    auto g = make(48000);
    clean(g.get(), 0.01f);
    g->p[P_MIX] = 1; // from dry 1, wet 0.6 at creation towards dry 0, wet 1
    std::vector<float> L(576, 0), R(576, 0);
    run(g.get(), KEY_DIGITAL, L, R, 64);
    EXPECT_NEAR(g->delay.dry_s, std::exp(-1.0), 1e-4);
    EXPECT_NEAR(g->delay.wet_s, 1 - 0.4 * std::exp(-1.0), 1e-4);
}

// ---------------------------------------------------------------- set-up and lifecycle

// No frames still runs the set-up: fresh lines, time at the target, filters designed,
// running type recorded; the audio buffers and the write index are left alone.
TEST(DelaySetup, NoFramesRunsTheSetupOnly) {
    for (int n : {0, -5}) {
        auto g = make(48000);
        clean(g.get(), 0.25f);
        g->p[P_HICUT] = 5000;
        for (unsigned i = 0; i < DELAY_LEN; i++) g->delay.dl[i] = g->delay.dr[i] = 0.25f;
        g->delay.written = DELAY_LEN; // planted by hand: the lines count as full
        g->delay.dw = 77;
        float L = 9, R = 9;
        delay_slot(g.get(), &L, &R, n, KEY_ANALOG);
        EXPECT_EQ(L, 9.0f);
        EXPECT_EQ(R, 9.0f);
        EXPECT_EQ(g->delay.dw, 77u);
        EXPECT_EQ(g->delay.dly_prev, DLY_ANALOG);
        EXPECT_EQ(ld(g->delay.dcur), 12000.0f);
        EXPECT_EQ(g->delay.lp.fc, 5000.0f);
        for (unsigned i = 0; i < DELAY_LEN; i++) ASSERT_EQ(g->delay.dl[i] + g->delay.dr[i], 0.0f) << i;
    }
}

// A running delay keeps its lines and glides; only a fresh start clears and jumps.
TEST(DelaySetup, RunningKeepsLinesFreshStartClears) {
    auto g = make(48000);
    clean(g.get(), 0.25f);
    float L = 0.5f, R = 0.5f;
    delay_slot(g.get(), &L, &R, 1, KEY_DIGITAL);
    unsigned w = (g->delay.dw - 1) & MASK;
    g->p[P_TIME] = 0.5f;
    delay_slot(g.get(), &L, &R, 0, KEY_DIGITAL);
    EXPECT_EQ(g->delay.dl[w], 0.5f);
    EXPECT_EQ(ld(g->delay.dcur), 12000.0f);
    g->delay.dly_prev = 0; // as the slot leaves it after a tail ends
    delay_slot(g.get(), &L, &R, 0, KEY_DIGITAL);
    EXPECT_EQ(g->delay.dl[w], 0.0f);
    EXPECT_EQ(ld(g->delay.dcur), 24000.0f);
}

// At the longest time with the deepest modulation and flutter at their peaks, the read
// follows the full offsets (no clipping) and reads only stored history (reading past the
// oldest sample would land on the newest ramp values, thousands of samples off). The
// longest time stays 130472 samples wherever that fits.
// Tolerance 0.05 samples: positions near 131000 are floats with an ulp of 0.008 and the
// ramp (slope 6.6e-6 per sample, values below 0.45) resolves about 0.005 samples per ulp.
TEST(DelaySetup, LongestSettingsReadOnlyStoredHistoryAtEveryRate) {
    for (int sr : {8000, 44100, 176400, 184000, 192000, 768000}) {
        for (double peak : {0.25, 0.0}) { // the left offset at its peak, then the right
            const int frames = (int)DELAY_LEN + 2048, window = 1024;
            const double fsr = sr, lstep = 0.05 / fsr, fstep = 5.7 / fsr;
            const double depth = (double)(0.003f * (float)sr), F = 0.00012 * fsr;
            auto wrap = [](double ph) { return ph - std::floor(ph); };
            auto g = make(sr, 1024);
            clean(g.get(), 1000);
            g->p[P_MODDEPTH] = 1;
            g->p[P_MODRATE] = 0; // limited to 0.05 Hz
            g->delay.mdepth = (float)depth;
            // both oscillators reach their peak in the middle of the measured window
            const int mid = frames - window / 2;
            g->delay.mph = wrap(peak - mid * lstep);
            g->delay.flut = wrap(0.25 - mid * fstep);
            double mph0 = g->delay.mph, flut0 = g->delay.flut;
            RampRun r = ramp_delays(g.get(), KEY_TAPE, frames, 0.44f, 1024);
            double dcur = ld(g->delay.dcur), lag = tone_lag(6500, fsr);
            for (int i = frames - window; i < frames; i++) {
                double th = 2 * M_PI * (mph0 + (i + 1) * lstep);
                double fl = F * (std::sin(2 * M_PI * (flut0 + (i + 1) * fstep)) + 1);
                double wl = dcur + (std::sin(th) + 1) * 0.5 * depth + fl + lag;
                double wr = dcur + (std::cos(th) + 1) * 0.5 * depth + fl + lag;
                ASSERT_NEAR(r.tl[i], wl, 0.05) << sr << " left at " << i;
                ASSERT_NEAR(r.tr[i], wr, 0.05) << sr << " right at " << i;
            }
            if (sr <= 176400) {
                EXPECT_EQ(dcur, 130472.0) << sr;
            } else {
                EXPECT_GT(dcur, 0.98 * 130472) << sr;
            }
        }
    }
}

// A corrupted time (non-finite, negative, beyond the line) restarts at the target rather
// than reading out of range; the output stays finite.
TEST(DelaySetup, CorruptedTimeRestartsAtTarget) {
    for (float bad : {NAN, INFINITY, -INFINITY, 1e30f, 3e5f, -5.0f}) {
        auto g = make(48000);
        clean(g.get(), 0.01f); // 480
        g->p[P_MODDEPTH] = 1;
        std::vector<float> L = noise(512, 0.5f, 7), R = noise(512, 0.5f, 8);
        run(g.get(), KEY_TAPE, L, R, 256);
        st(g->delay.dcur, bad);
        run(g.get(), KEY_TAPE, L, R, 256);
        for (size_t i = 0; i < L.size(); i++) ASSERT_TRUE(std::isfinite(L[i] + R[i])) << bad;
        EXPECT_EQ(ld(g->delay.dcur), 480.0f) << bad;
    }
}

// A NaN in a slot that feeds smoothed state lands on its lower limit, so no follower or
// phase is left NaN once the parameter is good again.
TEST(DelaySetup, NaNParametersLeaveNoLastingState) {
    auto g = make(48000);
    clean(g.get(), 0.01f);
    for (int s : {P_TIME, P_MIX, P_MODDEPTH, P_MODRATE}) g->p[s] = NAN;
    std::vector<float> L = noise(512, 0.5f, 9), R = noise(512, 0.5f, 10);
    run(g.get(), KEY_TAPE, L, R, 128);
    EXPECT_EQ(ld(g->delay.dcur), 8.0f);
    for (double v : {g->delay.mph, g->delay.flut, (double)g->delay.mdepth, (double)g->delay.dry_s, (double)g->delay.wet_s})
        EXPECT_TRUE(std::isfinite(v));
    for (size_t i = 0; i < L.size(); i++) ASSERT_TRUE(std::isfinite(L[i] + R[i]));
}

// ---------------------------------------------------------------- through the chain

struct DelayChain : ::testing::Test {
    EngPtr g = make(48000);
    float p[P_COUNT];
    void SetUp() override { std::memcpy(p, PARAM_DEFAULTS, sizeof p); }
    void set() { eng_set_params(g.get(), p); }
    // one block of planar input through eng_process; returns interleaved output
    std::vector<float> block(const float *l, const float *r, int n) {
        std::vector<float> io(2 * n);
        for (int i = 0; i < n; i++) io[2 * i] = l ? l[i] : 0, io[2 * i + 1] = r ? r[i] : 0;
        eng_process(g.get(), io.data(), io.data(), n);
        return io;
    }
    float status(int slot) {
        float s[STATUS_COUNT];
        eng_status(g.get(), s, STATUS_COUNT);
        return s[slot];
    }
};

// The default engine runs the digital delay from its first block: the impulse's echo
// leaves 18000 samples later through the 8000 Hz high cut and 80 Hz low cut, whose
// cascade starts with b0_lp * b0_hp (cookbook Butterworth, computed here in double).
TEST_F(DelayChain, DefaultEngineEchoesFromTheFirstBlock) {
    auto b0 = [](double fc, bool hp) {
        double w = 2 * M_PI * fc / 48000, al = std::sin(w) / std::sqrt(2.0);
        return (hp ? 1 + std::cos(w) : 1 - std::cos(w)) * 0.5 / (1 + al);
    };
    std::vector<float> out;
    for (int b = 0; b < 150; b++) {
        float l[128] = {0};
        if (b == 0) l[0] = 0.5f;
        auto o = block(l, nullptr, 128);
        out.insert(out.end(), o.begin(), o.end());
        if (b == 0) {
            EXPECT_EQ(g->slots.xf[SLOT_DELAY].cur, KEY_DIGITAL);
            EXPECT_FLOAT_EQ(status(STATUS_DELAY_TIME), 0.375f);
        }
    }
    EXPECT_EQ(out[0], 0.5f); // dry, while the slot fades in
    for (size_t i = 1; i < 18000; i++) {
        ASSERT_EQ(out[2 * i], 0.0f) << i;
        ASSERT_EQ(out[2 * i + 1], 0.0f) << i;
    }
    double want = 0.5 * 0.6 * b0(8000, false) * b0(80, true);
    EXPECT_NEAR(out[2 * 18000], want, 1e-6 * want);
    EXPECT_EQ(out[2 * 18000 + 1], 0.0f);
    EXPECT_GT(std::fabs(out[2 * 18001]), 0.01f);
}

// Switched off while echoes sound, the slot spills; it goes idle once the tail has been
// quiet (block peak below 0.00003) for the delay time plus 0.3 s, counted in whole blocks:
// ceil(0.675 s / (128 / 48000 s)) = 254 blocks after the last loud one.
TEST_F(DelayChain, SpillsAndEndsAfterTheQuietTime) {
    std::vector<float> burst = noise(38 * 128, 0.3f, 11);
    int last_loud = -1, end = -1;
    const int off_at = 100;
    for (int b = 0; b < 3500 && end < 0; b++) {
        if (b == off_at) {
            p[P_DLY_TYPE] = 0;
            set();
        }
        const float *l = b < 38 ? burst.data() + b * 128 : nullptr;
        auto o = block(l, l, 128);
        if (b < off_at) continue;
        EXPECT_EQ(g->delay.dly_prev == 0, g->slots.xf[SLOT_DELAY].cur == 0) << b;
        if (g->slots.xf[SLOT_DELAY].cur == 0) {
            end = b;
            break;
        }
        ASSERT_EQ(status(STATUS_DELAY_SPILL), 1.0f) << b;
        float pk = 0;
        for (float v : o) pk = std::max(pk, std::fabs(v));
        if (pk >= 0.00003f) last_loud = b;
    }
    ASSERT_GT(end, 0) << "the tail never ended";
    EXPECT_GT(last_loud, off_at + 300) << "the echoes should ring for seconds";
    EXPECT_EQ(end - last_loud, 254);
    EXPECT_EQ(status(STATUS_DELAY_SPILL), 0.0f);
    EXPECT_EQ(g->delay.dly_prev, 0);
}

// Re-selecting the type while it spills cancels the spill without a fresh start: the
// echoes carry on sample for sample as if the delay had never been switched.
TEST_F(DelayChain, ReselectWhileSpillingKeepsTheEchoes) {
    auto reference = make(48000);
    std::vector<float> a, b;
    for (int k = 0; k < 180; k++) {
        float l[128] = {0};
        if (k == 20) l[0] = 0.5f;
        if (k == 30 || k == 60) {
            p[P_DLY_TYPE] = k == 30 ? 0 : 1;
            set();
        }
        auto o = block(l, l, 128);
        a.insert(a.end(), o.begin(), o.end());
        std::vector<float> io(256);
        for (int i = 0; i < 128; i++) io[2 * i] = io[2 * i + 1] = l[i];
        eng_process(reference.get(), io.data(), io.data(), 128);
        b.insert(b.end(), io.begin(), io.end());
        ASSERT_EQ(g->delay.dly_prev, DLY_DIGITAL) << k;
        if (k >= 31 && k < 60) {
            ASSERT_EQ(status(STATUS_DELAY_SPILL), 1.0f) << k;
        }
        if (k >= 60) {
            ASSERT_EQ(status(STATUS_DELAY_SPILL), 0.0f) << k;
        }
    }
    size_t echo = 2 * (20 * 128 + 18000);
    EXPECT_GT(std::fabs(a[echo]), 0.01f);
    for (size_t i = 2 * 61 * 128; i < a.size(); i++) ASSERT_EQ(a[i], b[i]) << i / 2;
}

// A feedback-1 loop without filters never goes quiet: switched off, it spills for just
// over 20 s and is then faded out over 1 s. 8000 Hz and 1024-frame blocks keep 22 s short.
TEST_F(DelayChain, EndlessTailIsFadedAfterTwentySeconds) {
    g = make(8000, 1024);
    p[P_FB] = 1;
    p[P_HICUT] = 20000;
    p[P_LOCUT] = 0;
    set();
    // 2048 frames of burst leave gaps of 952 between echoes: every block holds some echo
    std::vector<float> burst = noise(2048, 0.5f, 12);
    const int off_at = 2;
    const double blk = 1024.0 / 8000;
    double end_s = -1;
    for (int b = 0; b < 190; b++) {
        if (b == off_at) {
            p[P_DLY_TYPE] = 0;
            set();
        }
        auto o = block(b < off_at ? burst.data() + 1024 * b : nullptr, nullptr, 1024);
        double t = (b - off_at + 1) * blk; // seconds since the switch, at block end
        float pk = 0;
        for (float v : o) pk = std::max(pk, std::fabs(v));
        if (b >= off_at && t < 19.9) {
            ASSERT_EQ(status(STATUS_DELAY_SPILL), 1.0f) << t;
            if (t > 1) {
                ASSERT_GT(pk, 0.05f) << "the tail died early at " << t;
            }
        }
        if (end_s < 0 && b > off_at && g->slots.xf[SLOT_DELAY].cur == 0) end_s = t;
        if (end_s > 0 && t > end_s) {
            ASSERT_EQ(pk, 0.0f) << t;
        }
    }
    EXPECT_GT(end_s, 21.0); // 20 s of spill, then the 1 s fade
    EXPECT_LT(end_s, 21.3);
    EXPECT_EQ(g->delay.dly_prev, 0);
    EXPECT_EQ(status(STATUS_DELAY_SPILL), 0.0f);
}

} // namespace
