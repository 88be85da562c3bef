// Drive slot: shaper curves and crusher steps in closed form, silence, level, keys, block sizes,
// a double-precision model of the whole path, and the slot's fade-in through the chain.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "live/live.hpp"
#include "test_helpers.hpp"
#include "engine/chain.hpp"
#include "orv.h"

namespace {

EngPtr make(int sr, int type, float amt, float tone, float lvl) {
    EngPtr g(eng_create(sr, 128));
    g->p[P_DLY_TYPE] = 0;
    g->p[P_DRV_TYPE] = (float)type;
    g->p[P_DRV_AMT] = amt;
    g->p[P_DRV_TONE] = tone;
    g->p[P_DRV_LEVEL] = lvl;
    return g;
}

// A plucked-string-like test signal: decaying harmonics, a new note every quarter second.
void guitar(std::vector<float> &l, std::vector<float> &r, int n, int sr, float amp = 0.6f) {
    static const double notes[4] = {82.41, 110.0, 146.83, 196.0};
    l.resize(n);
    r.resize(n);
    int per = sr / 4;
    for (int i = 0; i < n; i++) {
        int note = (i / per) % 4;
        double t = (double)(i % per) / sr;
        double f0 = notes[note], env = amp * std::exp(-t / 0.3), sl = 0, sr_ = 0;
        for (int k = 1; k <= 8; k++) {
            double w = 2 * M_PI * k * f0 * t;
            sl += std::sin(w + 0.3 * k) / k;
            sr_ += std::sin(1.5 * w + 0.7 * k) / k; // a fifth above on the right
        }
        l[i] = (float)(env * sl * 0.5);
        r[i] = (float)(env * sr_ * 0.5);
    }
}

// Runs drive_block over a whole signal in blocks of bs frames, in place.
void run(Eng *g, std::vector<float> &l, std::vector<float> &r, int key, int bs) {
    int n = (int)l.size();
    for (int o = 0; o < n; o += bs) {
        int m = std::min(bs, n - o);
        drive_slot(g, l.data() + o, r.data() + o, m, key);
    }
}

// The drive's own state, for exact before/after comparisons.
struct DriveSnap {
    float lp[2], hp[2], dc[2][2], hold[2];
    int cnt;
};
DriveSnap state_of(const Eng *g) {
    DriveSnap s;
    std::memcpy(s.lp, g->drive.drv_lp, sizeof s.lp);
    std::memcpy(s.hp, g->drive.drv_hp, sizeof s.hp);
    std::memcpy(s.dc, g->drive.drv_dc, sizeof s.dc);
    std::memcpy(s.hold, g->drive.drv_hold, sizeof s.hold);
    s.cnt = g->drive.drv_cnt;
    return s;
}
bool same(const DriveSnap &a, const DriveSnap &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool bits_equal(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

double opc(double fc, double sr) { return 1 - std::exp(-2 * M_PI * fc / sr); }

// The drive and fuzz path in double precision, straight from the formulas.
struct RefDrive {
    bool fuzz;
    double gain, scale, lvl, lpc, hpc, dcc;
    double lp = 0, hp = 0, dc = 0;
    RefDrive(bool fuzz_, double amt, double tone, double lvl_, double sr)
        : fuzz(fuzz_), gain(1 + (fuzz_ ? 80 : 24) * amt * amt),
          scale(0.3 / (fuzz_ ? std::min(0.3 * gain, 1.0) : std::tanh(0.3 * gain))), lvl(lvl_),
          lpc(opc(700 * std::pow(24.0, tone), sr)), hpc(opc(fuzz_ ? 150 : 30, sr)), dcc(opc(8, sr)) {}
    double step(double x) {
        hp += (x - hp) * hpc;
        double v = (x - hp) * gain;
        double y = fuzz ? 0.85 * std::clamp(v, -1.0, 1.0) + 0.15 * std::tanh(0.5 * v)
                        : std::tanh(v + 0.12) - std::tanh(0.12);
        dc += (y - dc) * dcc;
        y -= dc;
        lp += (y - lp) * lpc;
        return scale * lp * lvl;
    }
};

} // namespace

TEST(Drive, KeyOffLeavesBuffersAndStateUntouched) {
    auto g = make(48000, 0, 0.7f, 0.3f, 1.5f);
    std::vector<float> l, r;
    guitar(l, r, 512, 48000);
    run(g.get(), l, r, 1, 256); // give the state non-zero values first
    std::vector<float> l0 = l, r0 = r;
    DriveSnap s0 = state_of(g.get());
    drive_slot(g.get(), l.data(), r.data(), (int)l.size(), DRV_OFF);
    EXPECT_TRUE(bits_equal(l, l0));
    EXPECT_TRUE(bits_equal(r, r0));
    EXPECT_TRUE(same(state_of(g.get()), s0));
}

TEST(Drive, EmptyBlockChangesNothing) {
    for (int key : {DRV_DRIVE, DRV_FUZZ, DRV_CRUSH}) {
        auto g = make(48000, key, 0.7f, 0.3f, 1.5f);
        std::vector<float> l, r;
        guitar(l, r, 300, 48000);
        run(g.get(), l, r, DRV_DRIVE, 64);
        run(g.get(), l, r, DRV_CRUSH, 64); // a hold in progress
        DriveSnap s0 = state_of(g.get());
        float a = 0.25f, b = -0.25f;
        drive_slot(g.get(), &a, &b, 0, key);
        EXPECT_EQ(a, 0.25f);
        EXPECT_EQ(b, -0.25f);
        EXPECT_TRUE(same(state_of(g.get()), s0)) << "key " << key;
    }
}

// The bias must not leak: tanh(0 + 0.12) - tanh(0.12) has to be exactly 0 at run time.
TEST(Drive, SilenceGivesExactSilence) {
    for (int sr : {44100, 48000, 96000})
        for (int key : {1, 2, 3, 9})
            for (float amt : {0.0f, 0.37f, 1.0f})
                for (float tone : {0.0f, 0.61f, 1.0f}) {
                    auto g = make(sr, key, amt, tone, 1.0f);
                    std::vector<float> l(2000, 0.0f), r(2000, 0.0f);
                    run(g.get(), l, r, key, 128);
                    for (size_t i = 0; i < l.size(); i++) {
                        ASSERT_EQ(l[i], 0.0f) << "sr " << sr << " key " << key << " amt " << amt << " i " << i;
                        ASSERT_EQ(r[i], 0.0f);
                    }
                    EXPECT_EQ(g->drive.drv_dc[0][0], 0.0f);
                    EXPECT_EQ(g->drive.drv_lp[1], 0.0f);
                }
}

// First frame of a step from rest: the low cut, DC blocker and tone filter are each one known
// multiply, so the shaper's output (and the level compensation: 0.3 / tanh(0.3) ~ 1.03 for drive
// and exactly 1 for fuzz at amount 0) can be checked against the closed form. Tolerance: a few
// single-precision roundings (2e-6 relative), plus 1e-8 absolute near zero, where
// tanh(v + 0.12) - tanh(0.12) cancels.
TEST(Drive, ShaperCurvesMatchClosedForm) {
    const double sr = 48000;
    for (int key : {DRV_DRIVE, DRV_FUZZ})
        for (float amt : {0.0f, 0.3f, 0.8f, 1.0f})
            for (float tone : {0.0f, 1.0f})
                for (float x : {-50.0f, -1.0f, -0.3f, -0.02f, 0.001f, 0.05f, 0.4f, 0.9f, 3.0f, 1e4f}) {
                    auto g = make((int)sr, key, amt, tone, 1.0f);
                    float l = x, r = -x;
                    drive_slot(g.get(), &l, &r, 1, key);
                    bool fuzz = key == DRV_FUZZ;
                    double gain = 1 + (fuzz ? 80.0 : 24.0) * (double)amt * amt;
                    double comp = fuzz ? std::min(0.3 * gain, 1.0) : std::tanh(0.3 * gain);
                    double hpc = opc(fuzz ? 150 : 30, sr), dcc = opc(8, sr);
                    double lpc = opc(700 * std::pow(24.0, (double)tone), sr);
                    for (double in : {(double)x, -(double)x}) {
                        double v = in * (1 - hpc) * gain;
                        double y = fuzz ? 0.85 * std::clamp(v, -1.0, 1.0) + 0.15 * std::tanh(0.5 * v)
                                        : std::tanh(v + 0.12) - std::tanh(0.12);
                        double want = 0.3 / comp * y * (1 - dcc) * lpc;
                        double got = in == x ? l : r;
                        EXPECT_NEAR(got, want, 2e-6 * std::fabs(want) + 1e-8)
                            << "key " << key << " amt " << amt << " tone " << tone << " x " << in;
                    }
                }
}

// Driven hard the shaper tends to 0.85 + 0.15 = +-1 for fuzz and to +-1 - tanh(0.12) for
// drive: the positive peak is the smaller one.
TEST(Drive, HardDrivenPeaksAreAsymmetricForDriveOnly) {
    const double sr = 48000, tb = std::tanh(0.12);
    for (int key : {DRV_DRIVE, DRV_FUZZ}) {
        auto g = make((int)sr, key, 1.0f, 1.0f, 1.0f);
        float l = 1e6f, r = -1e6f;
        drive_slot(g.get(), &l, &r, 1, key);
        double post = 0.3 / (key == DRV_FUZZ ? 1.0 : std::tanh(0.3 * 25)) * (1 - opc(8, sr)) * opc(16800, sr);
        double yp = key == DRV_FUZZ ? 1.0 : 1 - tb, yn = key == DRV_FUZZ ? -1.0 : -1 - tb;
        EXPECT_NEAR(l / post, yp, 1e-6) << key; // single-precision coefficients: ~1e-7
        EXPECT_NEAR(r / post, yn, 1e-6) << key;
    }
}

// The whole drive and fuzz path against a double-precision model, over a table of settings.
// Tolerance: single-precision rounding in the one-pole recursions, which the DC blocker's slow
// pole (about 1000 samples at 48 kHz) accumulates; the largest difference seen is under 1e-5.
TEST(Drive, PathMatchesDoublePrecisionModel) {
    for (int sr : {44100, 48000, 96000}) {
        std::vector<float> l0, r0;
        guitar(l0, r0, sr / 3, sr);
        for (int key : {DRV_DRIVE, DRV_FUZZ})
            for (float amt : {0.0f, 0.3f, 1.0f})
                for (float tone : {0.0f, 0.5f, 1.0f})
                    for (float lvl : {1.0f, 0.4f}) {
                        auto g = make(sr, key, amt, tone, lvl);
                        std::vector<float> l = l0, r = r0;
                        run(g.get(), l, r, key, 256);
                        RefDrive rl(key == DRV_FUZZ, amt, tone, lvl, sr), rr = rl;
                        double worst = 0;
                        for (size_t i = 0; i < l.size(); i++) {
                            double el = rl.step(l0[i]), er = rr.step(r0[i]);
                            worst = std::max({worst, std::fabs(l[i] - el), std::fabs(r[i] - er)});
                        }
                        EXPECT_LT(worst, 5e-5) << "sr " << sr << " key " << key << " amt " << amt << " tone "
                                               << tone << " lvl " << lvl;
                    }
    }
}

TEST(Drive, CrusherStepsAtAmountOne) {
    // q = 8: every output is a multiple of 0.125; halves round away from zero; no limit.
    struct Case {
        float in, out;
    } cases[] = {{0.0625f, 0.125f}, {-0.0625f, -0.125f}, {0.06f, 0.0f}, {-0.06f, -0.0f}, {0.19f, 0.25f},
                 {0.1875f, 0.25f},  {-0.1875f, -0.25f}, {1.0f, 1.0f},   {3.0f, 3.0f},    {-0.3f, -0.25f}};
    for (const Case &c : cases) {
        auto g = make(48000, DRV_CRUSH, 1.0f, 1.0f, 1.0f);
        float l = c.in, r = -c.in;
        drive_slot(g.get(), &l, &r, 1, DRV_CRUSH);
        EXPECT_EQ(l, c.out) << c.in;
        EXPECT_EQ(r, -c.out) << c.in;
    }
}

TEST(Drive, CrusherQuantisesToPowerOfTwoSteps) {
    // amount 0, 0.25, ... 1 give 2^15, 2^12, 2^9, 2^6, 2^3 steps per unit: scaling is exact,
    // so the output is exactly round(x * q) / q.
    std::vector<float> l0, r0;
    guitar(l0, r0, 4096, 48000, 1.5f);
    for (int e = 0; e <= 4; e++) {
        float amt = 0.25f * (float)e;
        double q = std::ldexp(1.0, 15 - 3 * e);
        auto g = make(48000, DRV_CRUSH, amt, 1.0f, 1.0f);
        std::vector<float> l = l0, r = r0;
        run(g.get(), l, r, DRV_CRUSH, 256);
        for (size_t i = 0; i < l.size(); i++) {
            ASSERT_EQ(l[i], (float)(std::round(l0[i] * q) / q)) << "amt " << amt << " i " << i;
            ASSERT_EQ(r[i], (float)(std::round(r0[i] * q) / q));
        }
    }
}

TEST(Drive, CrusherHoldLengthFollowsToneAcrossBlockSizes) {
    // hold + 1 frames per captured pair: tone 0 -> 32, 0.5 -> 8 (7.75 truncated), 0.75 -> 2, 1 -> 1.
    struct Case {
        float tone;
        int run;
    } cases[] = {{0.0f, 32}, {0.5f, 8}, {0.75f, 2}, {1.0f, 1}};
    const int n = 3000;
    for (const Case &c : cases) {
        std::vector<float> l0(n), r0(n);
        for (int i = 0; i < n; i++) {
            l0[i] = (float)(i + 1) / 4096.0f; // distinct, exactly representable at q = 2^15
            r0[i] = -l0[i];
        }
        std::vector<float> first;
        for (int bs : {1, 7, 64, 256, 1024}) {
            auto g = make(48000, DRV_CRUSH, 0.0f, c.tone, 1.0f);
            std::vector<float> l = l0, r = r0;
            run(g.get(), l, r, DRV_CRUSH, bs);
            for (int i = 0; i < n; i++) {
                int src = i / c.run * c.run;
                ASSERT_EQ(l[i], l0[src]) << "tone " << c.tone << " block " << bs << " i " << i;
                ASSERT_EQ(r[i], r0[src]);
            }
            if (first.empty()) first = l;
            EXPECT_TRUE(bits_equal(l, first)) << "block size " << bs;
        }
    }
}

TEST(Drive, CrusherHoldCarriesIntoNextBlock) {
    auto g = make(48000, DRV_CRUSH, 0.0f, 0.0f, 1.0f);
    std::vector<float> a(30, 0.5f), b(30, 0.5f);
    drive_slot(g.get(), a.data(), b.data(), 30, DRV_CRUSH);
    EXPECT_EQ(g->drive.drv_cnt, 30);
    std::vector<float> c(4, 0.25f), d(4, 0.25f);
    drive_slot(g.get(), c.data(), d.data(), 4, DRV_CRUSH);
    // frames 30, 31 of the hold still give 0.5; frame 32 captures anew
    EXPECT_EQ(c[0], 0.5f);
    EXPECT_EQ(c[1], 0.5f);
    EXPECT_EQ(c[2], 0.25f);
    EXPECT_EQ(c[3], 0.25f);
    EXPECT_EQ(g->drive.drv_cnt, 2);
}

TEST(Drive, CrusherDefinedForHugeAndNonFiniteInput) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    for (float amt : {0.0f, 1.0f}) {
        auto g = make(48000, DRV_CRUSH, amt, 1.0f, 1.0f);
        float in[] = {1e30f, -1e30f, big, -big, inf, -inf, nan, 2147483648.0f, -9.9e18f};
        for (float x : in) {
            float l = x, r = x;
            drive_slot(g.get(), &l, &r, 1, DRV_CRUSH);
            if (std::isnan(x)) {
                EXPECT_TRUE(std::isnan(l));
            } else if (std::isinf(x) || std::fabs(x) == big) {
                EXPECT_TRUE(std::isinf(l)) << x; // x * q overflows to infinity for every q >= 8
                EXPECT_EQ(std::signbit(l), std::signbit(x));
            } else {
                EXPECT_EQ(l, x) << x; // already a multiple of every step
            }
            EXPECT_EQ(std::memcmp(&l, &r, sizeof l), 0);
        }
    }
}

TEST(Drive, CrusherNanToneHoldsNothing) {
    // A NaN tone passes the clamp; the hold length falls back to 0 rather than an undefined
    // conversion, so every frame is captured.
    auto g = make(48000, DRV_CRUSH, 0.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f);
    float l[3] = {0.25f, 0.5f, 0.75f}, r[3] = {0, 0, 0};
    drive_slot(g.get(), l, r, 3, DRV_CRUSH);
    EXPECT_EQ(l[0], 0.25f);
    EXPECT_EQ(l[1], 0.5f);
    EXPECT_EQ(l[2], 0.75f);
}

TEST(Drive, LevelIsAppliedLastAndUnclamped) {
    std::vector<float> l0, r0;
    guitar(l0, r0, 4000, 48000);
    for (int key : {DRV_DRIVE, DRV_FUZZ, DRV_CRUSH}) {
        std::vector<float> ref_l = l0, ref_r = r0;
        run(make(48000, key, 0.6f, 0.4f, 1.0f).get(), ref_l, ref_r, key, 128);
        for (float lvl : {0.0f, 2.0f, -1.0f, 0.5f}) {
            std::vector<float> l = l0, r = r0;
            run(make(48000, key, 0.6f, 0.4f, lvl).get(), l, r, key, 128);
            for (size_t i = 0; i < l.size(); i++) {
                ASSERT_EQ(l[i], ref_l[i] * lvl) << "key " << key << " lvl " << lvl << " i " << i;
                ASSERT_EQ(r[i], ref_r[i] * lvl);
            }
        }
    }
}

TEST(Drive, AmountAndToneAreClamped) {
    std::vector<float> l0, r0;
    guitar(l0, r0, 2000, 48000);
    for (int key : {DRV_DRIVE, DRV_FUZZ, DRV_CRUSH}) {
        std::vector<float> a = l0, b = r0, c = l0, d = r0;
        run(make(48000, key, 1.0f, 0.0f, 1.0f).get(), a, b, key, 128);
        run(make(48000, key, 7.0f, -3.0f, 1.0f).get(), c, d, key, 128);
        EXPECT_TRUE(bits_equal(a, c)) << key;
        EXPECT_TRUE(bits_equal(b, d)) << key;
    }
}

TEST(Drive, UnknownTypesProcessAsDrive) {
    std::vector<float> l0, r0;
    guitar(l0, r0, 3000, 48000);
    std::vector<float> ref_l = l0, ref_r = r0;
    run(make(48000, DRV_DRIVE, 0.5f, 0.5f, 1.0f).get(), ref_l, ref_r, DRV_DRIVE, 128);
    for (int key : {4, 7, -1, INT_MAX, INT_MIN}) {
        std::vector<float> l = l0, r = r0;
        run(make(48000, key, 0.5f, 0.5f, 1.0f).get(), l, r, key, 128);
        EXPECT_TRUE(bits_equal(l, ref_l)) << key;
        EXPECT_TRUE(bits_equal(r, ref_r)) << key;
    }
}

TEST(Drive, OutputDoesNotDependOnBlockSize) {
    std::vector<float> l0, r0;
    guitar(l0, r0, 5000, 48000);
    for (int key : {DRV_DRIVE, DRV_FUZZ, DRV_CRUSH}) {
        std::vector<float> ref_l, ref_r;
        for (int bs : {1, 7, 64, 256, 1024}) {
            std::vector<float> l = l0, r = r0;
            run(make(48000, key, 0.45f, 0.3f, 1.0f).get(), l, r, key, bs);
            if (ref_l.empty()) {
                ref_l = l;
                ref_r = r;
            }
            EXPECT_TRUE(bits_equal(l, ref_l)) << "key " << key << " block " << bs;
            EXPECT_TRUE(bits_equal(r, ref_r)) << "key " << key << " block " << bs;
        }
    }
}

TEST(Drive, ChannelsAreIndependent) {
    std::vector<float> l0, r0;
    guitar(l0, r0, 3000, 48000);
    for (int key : {DRV_DRIVE, DRV_FUZZ}) {
        std::vector<float> l = l0, r = r0;
        run(make(48000, key, 0.8f, 0.2f, 1.0f).get(), l, r, key, 128);
        std::vector<float> lm = l0, silent(l0.size(), 0.0f);
        run(make(48000, key, 0.8f, 0.2f, 1.0f).get(), lm, silent, key, 128);
        EXPECT_TRUE(bits_equal(l, lm)) << key;
        for (float s : silent) ASSERT_EQ(s, 0.0f);
    }
}

TEST(Drive, TypesKeepEachOthersState) {
    // The crusher leaves the shared filter states alone; drive and fuzz leave the hold alone.
    auto g = make(48000, DRV_DRIVE, 0.5f, 0.5f, 1.0f);
    std::vector<float> l, r;
    guitar(l, r, 700, 48000);
    run(g.get(), l, r, DRV_DRIVE, 128);
    run(g.get(), l, r, DRV_CRUSH, 100);
    DriveSnap s0 = state_of(g.get());
    guitar(l, r, 300, 48000);
    run(g.get(), l, r, DRV_CRUSH, 128);
    DriveSnap s1 = state_of(g.get());
    EXPECT_EQ(std::memcmp(s0.lp, s1.lp, sizeof s0.lp), 0);
    EXPECT_EQ(std::memcmp(s0.hp, s1.hp, sizeof s0.hp), 0);
    EXPECT_EQ(std::memcmp(s0.dc, s1.dc, sizeof s0.dc), 0);
    run(g.get(), l, r, DRV_FUZZ, 128);
    DriveSnap s2 = state_of(g.get());
    EXPECT_EQ(std::memcmp(s1.hold, s2.hold, sizeof s1.hold), 0);
    EXPECT_EQ(s1.cnt, s2.cnt);
    EXPECT_EQ(g->drive.drv_dc[0][1], 0.0f); // never used
    EXPECT_EQ(g->drive.drv_dc[1][1], 0.0f);
}

// Through the chain: the drive slot fades in over 0.01 s (480 frames at 48 kHz), following the
// smoothstep of its position, and from the first settled block on the output is the drive's.
TEST(DriveChain, SlotFadesInOverTenMilliseconds) {
    const int sr = 48000, bs = 128, blocks = 8, n = bs * blocks;
    auto g = make(sr, DRV_DRIVE, 0.6f, 0.5f, 1.0f);
    auto ref = make(sr, DRV_DRIVE, 0.6f, 0.5f, 1.0f);
    std::vector<float> l, r;
    guitar(l, r, n, sr, 0.8f);
    std::vector<float> wl = l, wr = r;
    run(ref.get(), wl, wr, DRV_DRIVE, bs); // the drive alone
    std::vector<float> in(2 * bs), out(2 * n);
    for (int b = 0; b < blocks; b++) {
        for (int i = 0; i < bs; i++) {
            in[2 * i] = l[b * bs + i];
            in[2 * i + 1] = r[b * bs + i];
        }
        eng_process(g.get(), in.data(), out.data() + 2 * b * bs, bs);
    }
    auto smooth = [](double x) { return x * x * (3 - 2 * x); };
    // dry and drive are both below the limiter's knee, so the output is the crossfade itself
    for (int i = 0; i < n; i++) ASSERT_LT(std::max(std::fabs(l[i]), std::fabs(wl[i])), 0.9f);
    EXPECT_NEAR(out[0], l[0], 1e-4 * std::fabs(wl[0] - l[0]) + 1e-7);
    int checked = 0;
    double prev_k = 0;
    for (int i = 0; i < 480; i++) {
        double dw = (double)wl[i] - l[i];
        if (std::fabs(dw) < 0.02) continue;
        double k = (out[2 * i] - l[i]) / dw;
        // the slot's position is a single-precision sum of 1/480 steps (error ~3e-5 by frame 480)
        EXPECT_NEAR(k, smooth((i + 1) / 480.0), 1e-4) << "frame " << i;
        EXPECT_GE(k, prev_k - 1e-4) << "frame " << i;
        prev_k = k;
        checked++;
    }
    EXPECT_GT(checked, 100);
    EXPECT_NE(out[2 * 200], wl[200]); // mid-fade: not yet the effect
    for (int i = 4 * bs; i < n; i++) {
        ASSERT_EQ(out[2 * i], wl[i]) << "frame " << i;
        ASSERT_EQ(out[2 * i + 1], wr[i]) << "frame " << i;
    }
    EXPECT_EQ(g->slots.xf[SLOT_DRIVE].cur, DRV_DRIVE);
    EXPECT_EQ(g->slots.xf[SLOT_DRIVE].f, 1.0f);
}

TEST(DriveChain, SilenceThroughDriveAndEqualiserStaysSilent) {
    for (int key : {DRV_DRIVE, DRV_FUZZ, DRV_CRUSH}) {
        auto g = make(48000, key, 0.9f, 0.2f, 1.0f);
        g->p[P_EQ_TYPE] = 1;
        g->p[P_EQ_LOW] = 6;
        g->p[P_EQ_LOWF] = 120;
        g->p[P_EQ_MID] = -4;
        g->p[P_EQ_MIDF] = 900;
        g->p[P_EQ_Q] = 1.2f;
        g->p[P_EQ_HIGH] = 3;
        g->p[P_EQ_HIGHF] = 5000;
        std::vector<float> in(2 * 256, 0.0f), out(2 * 256, 1.0f);
        for (int b = 0; b < 40; b++) {
            eng_process(g.get(), in.data(), out.data(), 256);
            for (float s : out) ASSERT_EQ(s, 0.0f) << "key " << key << " block " << b;
        }
    }
}
