// Reverb block: arrival times and gains of the first echoes, pre-delay, compensation curve,
// dry/wet law, stereo decorrelation, decay time, restarts, rate limits and its slot in the chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "prim/denormal.hpp"
#include "engine/params.hpp"
#include "live/live.hpp"
#include "test_helpers.hpp"
#include "engine/chain.hpp"
#include "effects/reverb.hpp"

namespace {

using EngPtr = std::unique_ptr<Eng, decltype(&eng_destroy)>;

EngPtr make_eng(int sr) {
    EngPtr g(eng_create(sr, 128), &eng_destroy);
    if (!g) throw std::runtime_error("eng_create failed");
    return g;
}

struct RevParams {
    float type, decay, pre, damp, mod, mix;
};

void set_rev(Eng *g, const RevParams &r) {
    g->p[P_REV_TYPE] = r.type;
    g->p[P_REV_DECAY] = r.decay;
    g->p[P_REV_PRE] = r.pre;
    g->p[P_REV_DAMP] = r.damp;
    g->p[P_REV_MOD] = r.mod;
    g->p[P_REV_MIX] = r.mix;
}

// Runs the block directly over whole signals, in blocks of 128 frames.
void run(Eng *g, float *L, float *R, size_t n, int key) {
    DenormalGuard ftz;
    for (size_t i = 0; i < n; i += 128) {
        int m = (int)std::min<size_t>(128, n - i);
        reverb_slot(g, L + i, R + i, m, key);
    }
}

void run_silence(Eng *g, size_t n, int key) {
    std::vector<float> L(n, 0.0f), R(n, 0.0f);
    run(g, L.data(), R.data(), n, key);
}

float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

// ---------------------------------------------------------------------------------------------
// Compensation curve: the worked figure, the end points of every row and midpoints of segments.

struct GainCase {
    int type;
    float d, db;
};

TEST(ReverbGain, FollowsCompensationCurve) {
    const GainCase cases[] = {
        {REV_ROOM, 0.45f, -4.35f},  // worked figure: halfway between -2.9 and -5.8
        {REV_ROOM, 0.0f, -2.9f},    {REV_ROOM, 0.3f, -2.9f},   {REV_ROOM, 1.0f, -14.4f},
        {REV_PLATE, 0.3f, -0.1f},   {REV_PLATE, 1.0f, -5.4f},  {REV_PLATE, 0.9f, -2.95f},
        {REV_HALL, 0.3f, -3.9f},    {REV_HALL, 1.0f, -10.9f},  {REV_HALL, 0.725f, -7.35f},
        {REV_HALL, 0.975f, -10.45f},
        {REV_OFF, 0.7f, 0.0f},      {4, 0.7f, 0.0f},           {-1, 1.0f, 0.0f},
        {INT_MIN, 0.5f, 0.0f},      {INT_MAX, 0.5f, 0.0f},
    };
    for (const GainCase &c : cases) {
        // The segment interpolation rounds in single precision: a few ulps of the dB value.
        EXPECT_NEAR(rev_gain(c.type, c.d), db_to_gain(c.db), 2e-6f * db_to_gain(c.db))
            << "type " << c.type << " decay " << c.d;
    }
    EXPECT_NEAR(rev_gain(REV_ROOM, 0.45f), 0.606f, 0.0005f);
}

// ---------------------------------------------------------------------------------------------
// First echoes. The network is silent after a start; an impulse crosses the band limit (0.6),
// the four diffusers through their direct paths (-0.75, -0.75, -0.625, -0.625) and the
// modulated all-pass (+0.7), lands in the delay that the first tap of the other side reads
// (sign +1) and leaves with the tap gain 0.6 and the wet gain (1 at mix 0.5).

struct ArrivalCase {
    int type;
    float decay;
    float comp_db; // from the compensation table
    float pre_s;   // binary fractions: pre_s * 48000 is exact
    int left, right; // first wet sample after the impulse
};

TEST(ReverbImpulse, FirstEchoesArriveAtTapsWithClosedFormGain) {
    const ArrivalCase cases[] = {
        {REV_PLATE, 0.6f, -0.4f, 0.0f, 429, 569},
        {REV_PLATE, 0.6f, -0.4f, 0.0078125f, 429 + 375, 569 + 375},
        {REV_PLATE, 0.6f, -0.4f, 0.0625f, 429 + 3000, 569 + 3000},
        {REV_ROOM, 0.45f, -4.35f, 0.0f, 235, 313}, // trunc(266 k 0.55), trunc(353 k 0.55)
        {REV_HALL, 0.95f, -10.0f, 0.0f, 729, 967}, // trunc(266 k 1.7), trunc(353 k 1.7)
        {7, 0.9f, 0.0f, 0.0f, 429, 569},            // beyond the types: plate sizes, no compensation
        {-2, 0.9f, 0.0f, 0.0f, 429, 569},
    };
    const float amp = 0.1f;
    const float path = 0.6f * (0.75f * 0.75f * 0.625f * 0.625f) * 0.7f * 0.6f;
    for (const ArrivalCase &c : cases) {
        EngPtr g = make_eng(48000);
        set_rev(g.get(), {(float)c.type, c.decay, c.pre_s, 0.3f, 0.3f, 0.5f});
        run_silence(g.get(), 24000, c.type); // settles the wet gain (40 time constants)

        const size_t n = 4096;
        std::vector<float> L(n, 0.0f), R(n, 0.0f);
        L[0] = R[0] = amp;
        run(g.get(), L.data(), R.data(), n, c.type);

        const float want = amp * db_to_gain(c.comp_db) * path;
        SCOPED_TRACE(testing::Message() << "type " << c.type << " pre " << c.pre_s);
        for (int i = 1; i < c.left; i++) ASSERT_EQ(L[i], 0.0f) << "left " << i;
        for (int i = 1; i < c.right; i++) ASSERT_EQ(R[i], 0.0f) << "right " << i;
        // The wet gain's one-pole stalls where its step drops below half an ulp, about
        // 2^-25 / (1 - e^(-1/576)) = 1.7e-5 short of 1; the products round far less.
        EXPECT_NEAR(L[c.left], want, 2e-5f * want);
        EXPECT_NEAR(R[c.right], want, 2e-5f * want);
    }
}

// ---------------------------------------------------------------------------------------------
// Frequency response. Without modulation and below the soft-clip knee the network is linear and
// time-invariant, so its transfer function from a mono input to each wet output follows from the
// structure: delays z^-M, all-passes (z^-M - g) / (1 - g z^-M) whose lines hold x / (1 - g z^-M),
// one-poles a / (1 - (1 - a) z^-1), the left half fed by the right half's previous output and the
// right half by the left half's current one, and taps reading a line o - 1 samples behind its
// latest write. The DFT of the measured impulse response (decayed by far more than 200 dB by its
// end) must match it.

using cplx = std::complex<double>;

struct Plate48k { // line lengths and taps of the plate at 48 kHz
    static constexpr int in[4] = {229, 172, 611, 446};
    static constexpr int tank[8] = {1083, 7182, 2903, 5999, 1464, 6801, 4283, 5101};
    static constexpr int tap_l[7] = {429, 4796, 3085, 3219, 3209, 301, 1719};
    static constexpr int tap_r[7] = {569, 5849, 1980, 4311, 3404, 540, 195};
};

// Wet left and right responses at angular frequency w (radians per sample) for unit mono input.
std::pair<cplx, cplx> plate_response(double w, double dg, double damp_a, double cg, int pre) {
    const cplx z1 = std::exp(cplx(0, -w)); // z^-1
    auto del = [&](int m) { return std::exp(cplx(0, -w * m)); };
    auto ap = [&](int m, double g) { return (del(m) - g) / (1.0 - g * del(m)); };
    auto held = [&](int m, double g) { return 1.0 / (1.0 - g * del(m)); }; // line content / input
    const cplx lp = damp_a / (1.0 - (1.0 - damp_a) * z1);
    const int *t = Plate48k::tank;

    cplx x = cg * del(pre) * (0.6 / (1.0 - 0.4 * z1));
    const double dg_in[4] = {0.75, 0.75, 0.625, 0.625};
    for (int k = 0; k < 4; k++) x *= ap(Plate48k::in[k], dg_in[k]);

    // Each half from its input u: A = GL (x + dg z^-1 B), B = GR (x + dg A).
    const cplx GL = ap(t[0], -0.7) * del(t[1]) * lp * dg * ap(t[2], 0.5) * del(t[3]);
    const cplx GR = ap(t[4], -0.7) * del(t[5]) * lp * dg * ap(t[6], 0.5) * del(t[7]);
    const cplx A = GL * x * (1.0 + dg * z1 * GR) / (1.0 - dg * dg * z1 * GL * GR);
    const cplx B = GR * (x + dg * A);

    cplx line[8];
    line[1] = ap(t[0], -0.7) * (x + dg * z1 * B); // what each tapped line holds
    line[2] = line[1] * del(t[1]) * lp * dg * held(t[2], 0.5);
    line[3] = line[1] * del(t[1]) * lp * dg * ap(t[2], 0.5);
    line[5] = ap(t[4], -0.7) * (x + dg * A);
    line[6] = line[5] * del(t[5]) * lp * dg * held(t[6], 0.5);
    line[7] = line[5] * del(t[5]) * lp * dg * ap(t[6], 0.5);
    cplx yl = 0, yr = 0;
    for (int k = 0; k < 7; k++) {
        yl += (double)TAP_SIGN[k] * line[TAP_L[k][0]] * del(Plate48k::tap_l[k] - 1);
        yr += (double)TAP_SIGN[k] * line[TAP_R[k][0]] * del(Plate48k::tap_r[k] - 1);
    }
    return {0.6 * yl, 0.6 * yr};
}

TEST(ReverbImpulse, ResponseMatchesTransferFunction) {
    struct Case {
        float decay, damp, pre_s;
        int pre; // samples
    };
    const Case cases[] = {{0.0f, 0.0f, 0.0f, 1}, {0.2f, 0.5f, 0.0078125f, 376}, {0.3f, 1.0f, 0.0f, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "decay " << c.decay << " damp " << c.damp);
        EngPtr g = make_eng(48000);
        set_rev(g.get(), {REV_PLATE, c.decay, c.pre_s, c.damp, 0.0f, 1.0f});
        run_silence(g.get(), 48000, REV_PLATE); // the dry gain falls to exactly 0, the wet to 1
        const size_t n = 48000 * 6;
        std::vector<float> L(n, 0.0f), R(n, 0.0f);
        L[0] = R[0] = 0.1f;
        run(g.get(), L.data(), R.data(), n, REV_PLATE);

        const double dg = c.decay * 0.78 + 0.2, a = 1.0 - (c.damp * 0.8 + 0.05);
        const double cg = std::pow(10.0, REV_COMP_DB[REV_PLATE][0] / 20.0); // decay <= 0.3
        double worst = 0, scale = 0;
        for (int k = 0; k < 24; k++) {
            const double w = std::numbers::pi * (k + 0.37) / 24;
            cplx hl = 0, hr = 0, rot = 1;
            const cplx step = std::exp(cplx(0, -w));
            for (size_t i = 0; i < n; i++, rot *= step) {
                hl += (double)L[i] * rot;
                hr += (double)R[i] * rot;
            }
            const auto [el, er] = plate_response(w, dg, a, cg, c.pre);
            scale = std::max({scale, std::abs(el), std::abs(er)});
            worst = std::max({worst, std::abs(hl / 0.1 - el), std::abs(hr / 0.1 - er)});
        }
        // The wet gain's one-pole stalls 1.7e-5 short of 1; single-precision rounding in the tank
        // adds less. Measured about 1.7e-5 of the peak.
        EXPECT_LT(worst, 1e-4 * scale);
    }
}

// ---------------------------------------------------------------------------------------------
// Pre-delay: a half-sample delay is the mean of the neighbouring whole-sample responses, since the
// network is linear (levels far below the soft-clip knee) and time-invariant without modulation.

TEST(ReverbPreDelay, FractionalDelayInterpolatesLinearly) {
    const int sr = 32768; // 2^-15 s is exactly one sample
    auto response = [&](float pre_s) {
        EngPtr g = make_eng(sr);
        set_rev(g.get(), {REV_PLATE, 0.7f, pre_s, 0.3f, 0.0f, 1.0f});
        run_silence(g.get(), 16384, REV_PLATE);
        std::vector<float> L(16384, 0.0f), R(16384, 0.0f);
        L[0] = 0.1f;
        R[0] = -0.05f;
        run(g.get(), L.data(), R.data(), L.size(), REV_PLATE);
        L.insert(L.end(), R.begin(), R.end());
        return L;
    };
    std::vector<float> h1 = response(0.0f);                 // 1 sample
    std::vector<float> h2 = response(1.0f / 32768.0f);       // 2 samples
    std::vector<float> h15 = response(0.5f / 32768.0f);      // 1.5 samples
    float peak = 0, err = 0;
    for (size_t i = 1; i < h1.size(); i++) {
        if (i == 16384) continue; // the impulse sample of the right channel carries residual dry
        peak = std::max(peak, std::fabs(h15[i]));
        err = std::max(err, std::fabs(h15[i] - 0.5f * (h1[i] + h2[i])));
    }
    ASSERT_GT(peak, 1e-3f);
    // Float rounding through the recirculating tank: well under 1e-4 of the peak.
    EXPECT_LT(err, 1e-4f * peak);
}

TEST(ReverbPreDelay, GlidesWhileRunningJumpsOnRestart) {
    EngPtr g = make_eng(48000);
    set_rev(g.get(), {REV_HALL, 0.5f, 0.05f, 0.3f, 0.3f, 0.3f});
    run_silence(g.get(), 128, REV_HALL);
    EXPECT_EQ(g->reverb.rv.precur, 0.05f * 48000.0f + 1.0f); // a start takes its target at once

    g->p[P_REV_PRE] = 0.15f;
    run_silence(g.get(), 2000, REV_HALL);
    const float from = 0.05f * 48000.0f + 1.0f, to = 0.15f * 48000.0f + 1.0f;
    const float want = to + (from - to) * (float)std::pow(1.0 - 0.0005, 2000.0);
    EXPECT_NEAR(g->reverb.rv.precur, want, 1e-3f * want); // 2000 single-precision steps

    g->p[P_REV_PRE] = 1e9f; // far beyond the limit: 0.25 s
    g->reverb.rev_prev = 0;        // the slot restarts the effect
    run_silence(g.get(), 1, REV_HALL);
    EXPECT_EQ(g->reverb.rv.precur, 0.25f * 48000.0f + 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Dry/wet law: out = dry * in + wet * W, where W is the wet signal alone (mix 1) from the same
// input; after 0.25 s (20 time constants) the smoothed gains sit on their targets, up to where
// the single-precision one-pole stalls: 1.7e-5 relative (2^-25 over the step 1 - e^(-1/576)).

TEST(ReverbMix, DryWetLaw) {
    struct MixCase {
        float mix, dry, wet;
    };
    const MixCase cases[] = {
        {0.0f, 1, 0}, {0.25f, 1, 0.5f}, {0.5f, 1, 1}, {0.75f, 0.5f, 1}, {-3, 1, 0}, {9, 0, 1},
    };
    const size_t n = 24000;
    const std::vector<float> inL = noise(n, 0.2f, 1), inR = noise(n, 0.2f, 2);
    auto process = [&](float mix, std::vector<float> &L, std::vector<float> &R) {
        EngPtr g = make_eng(48000);
        set_rev(g.get(), {REV_ROOM, 0.6f, 0.01f, 0.3f, 0.5f, mix});
        L = inL;
        R = inR;
        run(g.get(), L.data(), R.data(), n, REV_ROOM);
    };
    std::vector<float> WL, WR;
    process(1.0f, WL, WR);
    for (const MixCase &c : cases) {
        std::vector<float> L, R;
        process(c.mix, L, R);
        for (size_t i = n / 2; i < n; i++) {
            const float tl = 2e-5f * (std::fabs(inL[i]) + std::fabs(WL[i])) + 1e-7f;
            const float tr = 2e-5f * (std::fabs(inR[i]) + std::fabs(WR[i])) + 1e-7f;
            ASSERT_NEAR(L[i], c.dry * inL[i] + c.wet * WL[i], tl) << "mix " << c.mix << " at " << i;
            ASSERT_NEAR(R[i], c.dry * inR[i] + c.wet * WR[i], tr) << "mix " << c.mix << " at " << i;
        }
        if (c.mix == 0) {
            // The wet gain starts at 0 and never moves: the input passes bit for bit.
            for (size_t i = 0; i < n; i++) ASSERT_EQ(L[i], inL[i]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Tank modulation: the left half's all-pass sweeps with the sine of the LFO, the right half's with
// the cosine, each between its length and its length plus twice the excursion. Early in the
// plate's impulse response the left output holds only the right half's first delay (read from
// 429 on; the first tap into the left half's delay comes at 3209) and the right output only the
// left half's first delay (569 to 3404), so each side shows one modulated all-pass alone. Where
// that all-pass's oscillator rests at -1 its delay is its plain length and the side matches the
// unmodulated response; the other oscillator passes through 0 there, a delay longer by the
// excursion, and the other side departs from it.

TEST(ReverbModulation, SineSweepsLeftHalfCosineRightHalf) {
    const int sr = 48000, l0 = 1083, l4 = 1464; // plate lengths of the two modulated all-passes
    const double step = 0.9 / sr;
    auto response = [&](float mod, double lph_at_impulse) {
        EngPtr g = make_eng(sr);
        set_rev(g.get(), {REV_PLATE, 0.6f, 0.0f, 0.3f, mod, 1.0f});
        run_silence(g.get(), 24000, REV_PLATE);
        g->reverb.rv.lph = lph_at_impulse;
        std::vector<float> L(4096, 0.0f), R(4096, 0.0f);
        L[0] = R[0] = 0.1f;
        run(g.get(), L.data(), R.data(), L.size(), REV_PLATE);
        return std::make_pair(L, R);
    };
    // Relative RMS difference over the 1000 samples after the all-pass's first recirculation.
    auto departure = [](const std::vector<float> &x, const std::vector<float> &ref, int from) {
        double e = 0, r = 0;
        for (int i = from; i < from + 1000; i++) {
            e += ((double)x[i] - ref[i]) * ((double)x[i] - ref[i]);
            r += (double)ref[i] * ref[i];
        }
        return std::sqrt(e / r);
    };
    const auto ref = response(0.0f, 0.0);
    const float mod = 0.05f; // excursion 48000 / 29761 * 1.2 = 1.9 samples
    const int left_from = 429 + l4, right_from = 569 + l0;

    // Cosine at -1 mid-window (phase 0.5): the right half's delay is its length.
    const auto cos_low = response(mod, 0.5 - (left_from + 500) * step);
    // Sine at -1 mid-window (phase 0.75): the left half's delay is its length.
    const auto sin_low = response(mod, 0.75 - (right_from + 500) * step);

    // Resting at -1 the delay moves by at most 1.9 * (1 - cos(2 pi 0.9 500 / 48000)) = 0.002
    // samples over the window; one excursion (1.9 samples) of a dense response differs by
    // the order of the signal itself.
    EXPECT_LT(departure(cos_low.first, ref.first, left_from), 0.01);
    EXPECT_GT(departure(cos_low.second, ref.second, right_from), 0.2);
    EXPECT_LT(departure(sin_low.second, ref.second, right_from), 0.01);
    EXPECT_GT(departure(sin_low.first, ref.first, left_from), 0.2);
}

// ---------------------------------------------------------------------------------------------
// Stereo: a mono input gives a wet pair read from different lines.

TEST(ReverbStereo, MonoInputGivesDecorrelatedPair) {
    EngPtr g = make_eng(48000);
    set_rev(g.get(), {REV_PLATE, 0.6f, 0.0f, 0.3f, 0.3f, 1.0f});
    const size_t n = 96000;
    std::vector<float> L = noise(n, 0.2f, 3), R = L;
    run(g.get(), L.data(), R.data(), n, REV_PLATE);
    double sll = 0, srr = 0, slr = 0;
    for (size_t i = n / 2; i < n; i++) {
        sll += (double)L[i] * L[i];
        srr += (double)R[i] * R[i];
        slr += (double)L[i] * R[i];
    }
    ASSERT_GT(sll, 0.0);
    ASSERT_GT(srr, 0.0);
    // Identical taps would give 1; the two sides read different delays.
    EXPECT_LT(std::fabs(slr / std::sqrt(sll * srr)), 0.3);
}

// ---------------------------------------------------------------------------------------------
// Decay time. Every trip round the figure eight passes the decay gain dg four times; a mode at
// frequency w loses -80 log10(dg) dB (plus up to 1.74 dB in the two damping one-poles at the
// least damping, 0.95 / 1.05 squared at Nyquist) per loop group delay. An all-pass of length M
// and gain g delays by M (1 - |g|) / (1 + |g|) to M (1 + |g|) / (1 - |g|), so every mode decays
// between two closed-form rates, and so does the energy, a positive sum of such modes.

// Seconds to fall 60 dB, from a fit of the log energy over three trips after the build-up.
double measure_t60(int type, float decay, double trip_s) {
    const int sr = 48000;
    EngPtr g = make_eng(sr);
    set_rev(g.get(), {(float)type, decay, 0.0f, 0.0f, 0.0f, 1.0f});
    run_silence(g.get(), 24000, type);
    const double start_s = 1.5 * trip_s, span_s = 3.0 * trip_s;
    const size_t n = (size_t)((start_s + span_s) * sr) + 1;
    std::vector<float> L(n, 0.0f), R(n, 0.0f);
    L[0] = R[0] = 0.1f;
    run(g.get(), L.data(), R.data(), n, type);

    const size_t win = (size_t)(trip_s / 8 * sr);
    std::vector<double> t, db;
    for (size_t a = (size_t)(start_s * sr); a + win <= n; a += win) {
        double e = 0;
        for (size_t i = a; i < a + win; i++) e += (double)L[i] * L[i] + (double)R[i] * R[i];
        t.push_back((a + win / 2.0) / sr);
        db.push_back(10 * std::log10(e + 1e-300));
    }
    double mt = 0, md = 0;
    for (size_t i = 0; i < t.size(); i++) mt += t[i], md += db[i];
    mt /= t.size();
    md /= t.size();
    double num = 0, den = 0;
    for (size_t i = 0; i < t.size(); i++) num += (t[i] - mt) * (db[i] - md), den += (t[i] - mt) * (t[i] - mt);
    return -60.0 / (num / den);
}

TEST(ReverbDecay, DecayTimeWithinLoopBoundsAndGrowsWithDecayAndSize) {
    // Tank lengths at 48 kHz: room, plate, hall.
    const int lens[3][8] = {{596, 3950, 1596, 3299, 805, 3740, 2356, 2805},
                            {1083, 7182, 2903, 5999, 1464, 6801, 4283, 5101},
                            {1842, 12209, 4935, 10199, 2489, 11562, 7282, 8672}};
    const int types[3] = {REV_ROOM, REV_PLATE, REV_HALL};
    const float decays[4] = {0.0f, 0.3f, 0.6f, 0.85f};
    auto lo_k = [](double g) { return (1 - g) / (1 + g); };
    auto hi_k = [](double g) { return (1 + g) / (1 - g); };
    double t60[3][4];
    for (int ti = 0; ti < 3; ti++) {
        const int *l = lens[ti];
        const double delays = l[1] + l[3] + l[5] + l[7], aps = l[2] + l[6], mods = l[0] + l[4];
        const double trip_lo = (delays + aps * lo_k(0.5) + mods * lo_k(0.7)) / 48000;
        const double trip_hi = (delays + aps * hi_k(0.5) + mods * hi_k(0.7)) / 48000;
        for (int di = 0; di < 4; di++) {
            SCOPED_TRACE(testing::Message() << "type " << types[ti] << " decay " << decays[di]);
            const double loss = -80.0 * std::log10(decays[di] * 0.78 + 0.2); // dB per trip
            t60[ti][di] = measure_t60(types[ti], decays[di], (delays + aps + mods) / 48000);
            EXPECT_GT(t60[ti][di], 60.0 * trip_lo / (loss + 1.74));
            EXPECT_LT(t60[ti][di], 60.0 * trip_hi / loss);
        }
    }
    for (int ti = 0; ti < 3; ti++)
        for (int di = 1; di < 4; di++) EXPECT_GT(t60[ti][di], t60[ti][di - 1]);
    for (int di = 0; di < 4; di++) {
        EXPECT_GT(t60[1][di], t60[0][di]);
        EXPECT_GT(t60[2][di], t60[1][di]);
    }
}

// ---------------------------------------------------------------------------------------------
// Lifecycle: off, restarts, type changes, bad parameters.

TEST(ReverbLifecycle, TypeZeroLeavesAudioAndStopsTheEffect) {
    EngPtr g = make_eng(48000);
    set_rev(g.get(), {REV_PLATE, 0.6f, 0.0f, 0.3f, 0.3f, 0.5f});
    run_silence(g.get(), 256, REV_PLATE);
    ASSERT_EQ(g->reverb.rev_prev, REV_PLATE);
    std::vector<float> L = noise(128, 0.5f, 4), R = noise(128, 0.5f, 5);
    const std::vector<float> L0 = L, R0 = R;
    reverb_slot(g.get(), L.data(), R.data(), 128, REV_OFF);
    EXPECT_EQ(L, L0);
    EXPECT_EQ(R, R0);
    EXPECT_EQ(g->reverb.rev_prev, 0);
}

TEST(ReverbLifecycle, RestartOrNewTypeResizesAndSilencesTheNetwork) {
    // Tank lengths at 48 kHz for room, plate and hall.
    const int lens[4][8] = {{},
                            {596, 3950, 1596, 3299, 805, 3740, 2356, 2805},
                            {1083, 7182, 2903, 5999, 1464, 6801, 4283, 5101},
                            {1842, 12209, 4935, 10199, 2489, 11562, 7282, 8672}};
    struct SwitchCase {
        int next;
        bool restart; // rev_prev cleared, as the slot does at a switch or the end of a tail
        bool silent;  // the tail must be gone
    };
    const SwitchCase cases[] = {
        {REV_PLATE, false, false}, // control: a running plate keeps its tail
        {REV_PLATE, true, true},
        {REV_HALL, false, true},
        {REV_ROOM, true, true},
    };
    for (const SwitchCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "to " << c.next << (c.restart ? " restarted" : ""));
        EngPtr g = make_eng(48000);
        set_rev(g.get(), {REV_PLATE, 0.8f, 0.0f, 0.3f, 0.3f, 0.5f});
        std::vector<float> L = noise(24000, 0.3f, 6), R = noise(24000, 0.3f, 7);
        run(g.get(), L.data(), R.data(), L.size(), REV_PLATE);
        const unsigned w = g->reverb.rv.w;
        const double lph = g->reverb.rv.lph;

        if (c.restart) g->reverb.rev_prev = 0;
        std::vector<float> zl(128, 0.0f), zr(128, 0.0f);
        reverb_slot(g.get(), zl.data(), zr.data(), 128, c.next);
        float pk = 0;
        for (int i = 0; i < 128; i++) pk = std::max({pk, std::fabs(zl[i]), std::fabs(zr[i])});
        if (c.silent) {
            EXPECT_EQ(pk, 0.0f);
        } else {
            EXPECT_GT(pk, 1e-3f);
        }

        EXPECT_EQ(g->reverb.rev_prev, c.next);
        EXPECT_EQ(g->reverb.rv.type, c.next);
        for (int i = 0; i < 8; i++) EXPECT_EQ(g->reverb.rv.tank[i].len, lens[c.next][i]) << "tank " << i;
        EXPECT_EQ(g->reverb.rv.w, w + 128); // the write counter and the LFO carry over
        EXPECT_NEAR(g->reverb.rv.lph, lph + 128 * 0.9 / 48000, 1e-12);
    }
}

TEST(ReverbLifecycle, NonFiniteParametersStayDefinedAndRecover) {
    EngPtr g = make_eng(48000);
    const float bad[] = {NAN, INFINITY, -INFINITY};
    for (float v : bad) {
        set_rev(g.get(), {REV_HALL, v, v, v, v, v});
        std::vector<float> L = noise(4800, 0.3f, 8), R = noise(4800, 0.3f, 9);
        run(g.get(), L.data(), R.data(), L.size(), REV_HALL);
        for (size_t i = 0; i < L.size(); i++) ASSERT_TRUE(std::isfinite(L[i]) && std::isfinite(R[i])) << v;
        EXPECT_GE(g->reverb.rv.precur, 1.0f);
        EXPECT_LE(g->reverb.rv.precur, 0.25f * 48000 + 1);
    }
    // Good parameters again: the smoothed gains were never poisoned.
    set_rev(g.get(), {REV_HALL, 0.5f, 0.0f, 0.3f, 0.3f, 0.0f});
    run_silence(g.get(), 24000, REV_HALL);
    EXPECT_NEAR(g->reverb.rdry_s, 1.0f, 2e-5f); // where the one-pole stalls below 1
    EXPECT_NEAR(g->reverb.rwet_s, 0.0f, 1e-6f);
}

// ---------------------------------------------------------------------------------------------
// Rate limits: at the longest pre-delay and full modulation in the hall, every read stays
// within the history its line holds. Worked out from the parameters, against the capacities
// the engine allocated; the rates include two where a fixed 144-sample margin fell short.

TEST(ReverbLines, LongestReadsFitEveryRate) {
    const int rates[] = {8000, 44100, 48000, 75600, 96000, 101000, 176400, 192000};
    for (int sr : rates) {
        SCOPED_TRACE(testing::Message() << sr << " Hz");
        EngPtr g = make_eng(sr);
        set_rev(g.get(), {REV_HALL, 1.0f, 0.25f, 0.3f, 1.0f, 0.5f});
        run_silence(g.get(), 128, REV_HALL);
        const Reverb &rv = g->reverb.rv;
        const float k = (float)sr / 29761.0f;

        // Pre-delay: written before it is read, so a read p + 1 back must be below capacity.
        const float pre = 0.25f * (float)sr + 1.0f;
        const long long pre_read = (long long)pre + 1;
        EXPECT_LT(pre_read, (long long)rv.pre.mask + 1);

        // Modulated all-passes: delay up to len + 2 * excursion, the interpolation one more.
        const float exc = k * 24.0f * 1.7f;
        const int mod_lines[2] = {0, 4};
        for (int t : mod_lines) {
            const int len = (int)((float)DAT_TANK[t] * k * 1.7f);
            EXPECT_EQ(rv.tank[t].len, len);
            const long long read = (long long)((float)len + 2.0f * exc) + 1;
            EXPECT_LT(read, (long long)rv.tank[t].mask + 1) << "tank " << t;
        }
        for (const Line &l : rv.in) EXPECT_LT(l.len, (long long)l.mask + 1);
        for (const Line &l : rv.tank) EXPECT_LT(l.len, (long long)l.mask + 1);
        for (int j = 0; j < 7; j++) {
            EXPECT_GE(rv.taps[j], 1);
            EXPECT_LT(rv.taps[j], (long long)rv.tank[TAP_L[j][0]].mask + 1);
            EXPECT_GE(rv.taps[7 + j], 1);
            EXPECT_LT(rv.taps[7 + j], (long long)rv.tank[TAP_R[j][0]].mask + 1);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Through the chain: the reverb slot spills after switch-off and crossfades between types.

struct ChainRig {
    EngPtr g = make_eng(48000);
    float p[P_COUNT];
    std::vector<float> io = std::vector<float>(256);

    ChainRig() {
        std::memcpy(p, PARAM_DEFAULTS, sizeof p);
        p[P_DLY_TYPE] = DLY_OFF;
    }
    void rev(const RevParams &r) {
        p[P_REV_TYPE] = r.type;
        p[P_REV_DECAY] = r.decay;
        p[P_REV_PRE] = r.pre;
        p[P_REV_DAMP] = r.damp;
        p[P_REV_MOD] = r.mod;
        p[P_REV_MIX] = r.mix;
        eng_set_params(g.get(), p);
    }
    // One 128-frame block of the given planar input; returns the output in io.
    void block(const float *L, const float *R) {
        for (int i = 0; i < 128; i++) {
            io[2 * i] = L ? L[i] : 0.0f;
            io[2 * i + 1] = R ? R[i] : 0.0f;
        }
        eng_process(g.get(), io.data(), io.data(), 128);
    }
    float out_peak() const {
        float pk = 0;
        for (float v : io) pk = std::max(pk, std::fabs(v));
        return pk;
    }
    float spill() {
        float s[STATUS_COUNT];
        eng_status(g.get(), s, STATUS_COUNT);
        return s[STATUS_REVERB_SPILL];
    }
};

TEST(ReverbChain, SpillsAfterSwitchOffThenIdlesAfterQuietTime) {
    ChainRig c;
    c.rev({REV_ROOM, 0.0f, 0.1f, 0.3f, 0.3f, 0.5f});
    std::vector<float> x = noise(128 * 200, 0.1f, 10);
    for (int b = 0; b < 200; b++) c.block(&x[128 * b], &x[128 * b]);
    ASSERT_EQ(c.spill(), 0.0f);

    c.rev({REV_OFF, 0.0f, 0.1f, 0.3f, 0.3f, 0.5f});
    // Spill time 0.4 s + 0.1 s pre-delay = 187.5 blocks of 128: the 188th quiet block ends it.
    const int fade_blocks = 30, quiet_blocks = 188;
    int last_loud = -1, idle_at = -1;
    for (int b = 0; b < 4000 && idle_at < 0; b++) {
        c.block(nullptr, nullptr); // silent input: the output is the tail alone
        if (c.spill() == 0.0f) {
            idle_at = b;
            break;
        }
        if (c.out_peak() >= 0.00003f) last_loud = b;
    }
    ASSERT_GE(idle_at, 0);
    ASSERT_GT(last_loud, fade_blocks); // the tail rang on past the input fade
    EXPECT_EQ(idle_at, last_loud + quiet_blocks);
    EXPECT_EQ(c.g->reverb.rev_prev, 0);
    EXPECT_EQ(c.g->slots.xf[SLOT_REVERB].cur, 0);

    // Back on: the network starts from silence.
    c.rev({REV_ROOM, 0.0f, 0.1f, 0.3f, 0.3f, 0.5f});
    c.block(nullptr, nullptr);
    EXPECT_EQ(c.out_peak(), 0.0f);
}

TEST(ReverbChain, TypeChangeFadesOutThenStartsFromSilence) {
    ChainRig c;
    c.rev({REV_PLATE, 0.7f, 0.0f, 0.3f, 0.3f, 0.5f});
    std::vector<float> x = noise(128 * 400, 0.1f, 11);
    int b = 0;
    for (; b < 200; b++) c.block(&x[128 * b], &x[128 * b]);

    c.rev({REV_HALL, 0.7f, 0.0f, 0.3f, 0.3f, 0.5f});
    // The plate fades out over 0.08 s (30 blocks, one more for rounding), still on full input.
    float first_wet = 0, last_wet = 0;
    int k = 0;
    for (; k < 40 && c.g->reverb.rev_prev != 0; k++, b++) {
        ASSERT_EQ(c.g->reverb.rv.type, REV_PLATE) << "block " << k;
        c.block(&x[128 * b], &x[128 * b]);
        float wet = 0;
        for (int i = 0; i < 128; i++) wet = std::max(wet, std::fabs(c.io[2 * i] - x[128 * b + i]));
        if (k == 0) first_wet = wet;
        last_wet = wet;
    }
    EXPECT_GE(k, 30);
    EXPECT_LE(k, 31);
    EXPECT_GT(first_wet, 1e-2f);
    EXPECT_LT(last_wet, 1e-3f * first_wet); // smoothstep weight near 0 at the end of the fade
    EXPECT_EQ(c.g->reverb.rev_prev, 0);            // switched: the hall starts afresh

    // The hall's first echoes need 729 (left) and 967 (right) samples: until then the output is the
    // input exactly, which it could not be if the plate's tail had survived the switch.
    for (int h = 0; h < 5; h++, b++) {
        c.block(&x[128 * b], &x[128 * b]);
        for (int i = 0; i < 128; i++) {
            int at = 128 * h + i;
            const float in = x[128 * b + i];
            if (at < 729) {
                ASSERT_EQ(c.io[2 * i], in) << at;
            } else if (at == 729) {
                EXPECT_NE(c.io[2 * i], in); // the hall's first echo
            }
            if (at < 967) {
                ASSERT_EQ(c.io[2 * i + 1], in) << at;
            } else if (at == 967) {
                EXPECT_NE(c.io[2 * i + 1], in);
            }
        }
    }
    EXPECT_EQ(c.g->reverb.rv.type, REV_HALL);
    EXPECT_EQ(c.g->reverb.rev_prev, REV_HALL);
}

} // namespace
