// Modulation: delays read from the chorus ring against the Catmull-Rom kernel and the LFO in
// closed form, the phaser against its analytic transfer function, tremolo and pan gains, rate
// clamps, block-size (in)dependence, the read limit at high rates, and type switches in the slot.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "live/live.hpp"
#include "test_helpers.hpp"
#include "engine/chain.hpp"
#include "orv.h"

namespace {

const double PI = 3.141592653589793;
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

// An engine with only the modulation in use. settled = true starts depth and mix at their
// targets instead of fading them in from 0, so that closed forms hold from the first frame.
EngPtr make(int sr, int type, float rate, float depth, float mix, bool settled) {
    EngPtr g(eng_create(sr, 256));
    g->p[P_DLY_TYPE] = 0;
    g->p[P_MOD_TYPE] = (float)type;
    g->p[P_MOD_RATE] = rate;
    g->p[P_MOD_DEPTH] = depth;
    g->p[P_MOD_MIX] = mix;
    if (settled) {
        g->mod.mod_depth_s = depth;
        g->mod.mod_mix_s = mix;
    }
    return g;
}

struct Stereo {
    std::vector<float> l, r;
};

Stereo noise(int n, unsigned seed, float amp = 0.25f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amp, amp);
    Stereo s{std::vector<float>(n), std::vector<float>(n)};
    for (int i = 0; i < n; i++) s.l[i] = u(rng), s.r[i] = u(rng);
    return s;
}

// Runs a signal through mod_block in blocks of bs frames, writing the chorus ring before each
// block and advancing its position after, as the chain does.
Stereo run(Eng *g, Stereo x, int key, int bs) {
    int n = (int)x.l.size();
    for (int o = 0; o < n; o += bs) {
        int m = std::min(bs, n - o);
        for (int i = 0; i < m; i++) {
            unsigned k = (g->mod.cw + (unsigned)i) & (CHORUS_LEN - 1);
            g->mod.cl[k] = x.l[o + i];
            g->mod.cr[k] = x.r[o + i];
        }
        mod_slot(g, x.l.data() + o, x.r.data() + o, m, key);
        g->mod.cw = (g->mod.cw + (unsigned)m) & (CHORUS_LEN - 1);
    }
    return x;
}

// Catmull-Rom interpolation kernel: the weight of a sample u samples from the read point.
double cr_kernel(double u) {
    u = std::fabs(u);
    if (u <= 1) return 1.5 * u * u * u - 2.5 * u * u + 1;
    if (u < 2) return -0.5 * u * u * u + 2.5 * u * u - 4 * u + 2;
    return 0;
}

// Case tables print as their names.
template <class T>
    requires requires(T t) { t.name; }
std::ostream &operator<<(std::ostream &o, const T &c) { return o << c.name; }

// LFO angle at frame j (counting from creation): the first frame already sits one step in.
double lfo_angle(int j, double rate, int sr) { return 2 * PI * (j + 1) * rate / sr; }

// ---- delays read from the chorus ring ----

struct FixedDelay {
    const char *name;
    int key, sr;
    double delay; // samples
    bool exact;   // the delay is a whole number of samples in single precision too
};

class ModDelay : public ::testing::TestWithParam<FixedDelay> {};

// Depth 0 since creation: a fixed delay. The impulse must come out as the interpolation kernel
// centred 7 ms (chorus) or 4 ms (vibrato) later, on both channels. Tolerance: the read position is
// formed in single precision next to ring positions up to 4095, where one ulp is 2.4e-4 samples,
// and the kernel's slope is below 1.5.
TEST_P(ModDelay, ImpulseComesOutAfterTheBaseDelay) {
    FixedDelay c = GetParam();
    EngPtr g = make(c.sr, c.key, 1, 0, 1, true);
    const int n = 6000, at = 4500; // past the ring's first wrap
    Stereo x{std::vector<float>(n), std::vector<float>(n)};
    x.l[at] = 1;
    x.r[at] = -0.5f;
    Stereo y = run(g.get(), x, c.key, 64);
    double d = c.delay;
    for (int j = 0; j < n; j++) {
        double h = cr_kernel(j - d - at);
        ASSERT_NEAR(y.l[j], h, 5e-4) << "frame " << j;
        ASSERT_NEAR(y.r[j], -0.5 * h, 5e-4) << "frame " << j;
    }
    if (c.exact) {
        EXPECT_EQ(y.l[at + (int)d], 1.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ModDelay,
                         ::testing::Values(FixedDelay{"chorus48k", MOD_CHORUS, 48000, 336, true},
                                           FixedDelay{"vibrato48k", MOD_VIBRATO, 48000, 192, false},
                                           FixedDelay{"chorus44k", MOD_CHORUS, 44100, 308.7, false},
                                           FixedDelay{"vibrato44k", MOD_VIBRATO, 44100, 176.4, false}),
                         [](const auto &i) { return std::string(i.param.name); });

struct Sweep {
    const char *name;
    int key;
    double base_s, sweep_s;
};

class ModSweep : public ::testing::TestWithParam<Sweep> {};

// Full depth: a ramp input turns the read delay into the output (the interpolator reproduces
// straight lines), so the delay can be compared frame by frame with base + sweep * (1 + lfo) / 2,
// the sine on the left and the cosine on the right. Tolerance 0.01 samples: the output near 3.0
// carries one single-precision ulp (2.4e-7), i.e. 1e-3 samples at the ramp's 1/4096 per frame.
TEST_P(ModSweep, DelayFollowsTheLfo) {
    Sweep c = GetParam();
    const int sr = 48000, n = 12000;
    const double rate = 5;
    EngPtr g = make(sr, c.key, (float)rate, 1, 1, true);
    Stereo x{std::vector<float>(n), std::vector<float>(n)};
    for (int j = 0; j < n; j++) x.l[j] = x.r[j] = (float)j / 4096.0f;
    Stereo y = run(g.get(), x, c.key, 100);
    for (int j = 1000; j < n; j++) {
        double ph = lfo_angle(j, rate, sr);
        double dl = (c.base_s + c.sweep_s * 0.5 * (1 + std::sin(ph))) * sr;
        double dr = (c.base_s + c.sweep_s * 0.5 * (1 + std::cos(ph))) * sr;
        ASSERT_NEAR(j - 4096.0 * y.l[j], dl, 0.01) << "frame " << j;
        ASSERT_NEAR(j - 4096.0 * y.r[j], dr, 0.01) << "frame " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ModSweep,
                         ::testing::Values(Sweep{"chorus", MOD_CHORUS, 0.007, 0.006},
                                           Sweep{"vibrato", MOD_VIBRATO, 0.004, 0.0035}),
                         [](const auto &i) { return std::string(i.param.name); });

// Above 236 kHz the chorus sweep would reach past what the ring still holds once the chain has
// written a 1024-frame block. The read is held at 3070 samples, so the output is the input
// 3070 frames earlier (a whole-sample read), never a sample from the wrong lap. Tolerance 1e-6:
// the full mix forms x + (y - x), which may round y by an ulp.
TEST(ModReadLimit, HighRateChorusReadsStayOnHistory) {
    const int sr = 384000, n = 12 * MAX_BLOCK, lim = 3070;
    EngPtr g = make(sr, MOD_CHORUS, 0.02f, 1, 1, true);
    g->mod.mod_ph = 0.25; // left at its longest (13 ms = 4992 samples), right at 10 ms = 3840
    Stereo x = noise(n, 11);
    Stereo y = run(g.get(), x, MOD_CHORUS, MAX_BLOCK);
    for (int j = lim; j < n; j++) {
        ASSERT_NEAR(y.l[j], x.l[j - lim], 1e-6) << "frame " << j;
        ASSERT_NEAR(y.r[j], x.r[j - lim], 1e-6) << "frame " << j;
    }
}

// ---- gains, identities, the LFO ----

struct Gain {
    const char *name;
    int key;
    float depth;
    bool pan;
};

class ModGain : public ::testing::TestWithParam<Gain> {};

// Distinct constant inputs per channel expose the gains frame by frame; they must follow the
// closed forms in the LFO sine. Tolerance 1e-5: single-precision sine and products.
TEST_P(ModGain, GainsFollowTheLfoSine) {
    Gain c = GetParam();
    const int sr = 48000, n = 24000;
    const double rate = 3;
    EngPtr g = make(sr, c.key, (float)rate, c.depth, 1, true);
    Stereo x{std::vector<float>(n, 0.5f), std::vector<float>(n, -0.25f)};
    Stereo y = run(g.get(), x, c.key, 128);
    for (int j = 0; j < n; j++) {
        double s = std::sin(lfo_angle(j, rate, sr));
        double gl = c.pan ? 1 - c.depth * 0.5 * (1 + s) : 1 - c.depth * 0.5 * (1 - s);
        double gr = 1 - c.depth * 0.5 * (1 - s);
        ASSERT_NEAR(y.l[j], 0.5 * gl, 1e-5) << "frame " << j;
        ASSERT_NEAR(y.r[j], -0.25 * gr, 1e-5) << "frame " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ModGain,
                         ::testing::Values(Gain{"tremolo_full", MOD_TREMOLO, 1, false},
                                           Gain{"tremolo_partial", MOD_TREMOLO, 0.4f, false},
                                           Gain{"pan_full", MOD_PAN, 1, true},
                                           Gain{"pan_partial", MOD_PAN, 0.4f, true},
                                           Gain{"unknown_7_is_pan", 7, 1, true},
                                           Gain{"negative_is_pan", -3, 1, true},
                                           Gain{"int_max_is_pan", INT_MAX, 0.7f, true}),
                         [](const auto &i) { return std::string(i.param.name); });

struct Identity {
    const char *name;
    int key;
    float depth, mix;
    bool settled;
};

class ModIdentity : public ::testing::TestWithParam<Identity> {};

// Mix 0 since creation gives the input bit for bit whatever the type; so do tremolo and pan
// at depth 0 since creation (gains of exactly 1), even at full mix.
TEST_P(ModIdentity, OutputIsTheInputExactly) {
    Identity c = GetParam();
    EngPtr g = make(48000, c.key, 7, c.depth, c.mix, c.settled);
    Stereo x = noise(5000, 3, 0.8f);
    Stereo y = run(g.get(), x, c.key, 77);
    for (int j = 0; j < 5000; j++) {
        ASSERT_EQ(y.l[j], x.l[j]) << "frame " << j;
        ASSERT_EQ(y.r[j], x.r[j]) << "frame " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ModIdentity,
                         ::testing::Values(Identity{"chorus_mix0", MOD_CHORUS, 1, 0, false},
                                           Identity{"phaser_mix0", MOD_PHASER, 1, 0, false},
                                           Identity{"tremolo_mix0", MOD_TREMOLO, 1, 0, false},
                                           Identity{"pan_mix0", MOD_PAN, 1, 0, false},
                                           Identity{"vibrato_mix0", MOD_VIBRATO, 1, 0, false},
                                           Identity{"unknown_mix0", 12, 1, 0, false},
                                           Identity{"tremolo_depth0", MOD_TREMOLO, 0, 1, true},
                                           Identity{"pan_depth0", MOD_PAN, 0, 1, true}),
                         [](const auto &i) { return std::string(i.param.name); });

struct Rate {
    const char *name;
    float param;
    double hz;
};

class ModRate : public ::testing::TestWithParam<Rate> {};

// The phase after a known number of frames reveals the rate actually run.
TEST_P(ModRate, RateIsClampedToItsRange) {
    Rate c = GetParam();
    const int sr = 48000, n = 12345;
    EngPtr g = make(sr, MOD_TREMOLO, c.param, 0.5f, 0.5f, false);
    run(g.get(), noise(n, 5), MOD_TREMOLO, 256);
    double want = std::fmod(n * c.hz / sr, 1.0);
    double diff = std::remainder(g->mod.mod_ph - want, 1.0);
    EXPECT_NEAR(diff, 0, 1e-6); // the step is rounded to single precision: ~6e-8 relative
    EXPECT_GE(g->mod.mod_ph, 0);
    EXPECT_LT(g->mod.mod_ph, 1);
}

INSTANTIATE_TEST_SUITE_P(Rates, ModRate,
                         ::testing::Values(Rate{"zero", 0, 0.02}, Rate{"negative", -4, 0.02},
                                           Rate{"below_min", 0.01f, 0.02}, Rate{"one", 1, 1},
                                           Rate{"max", 20, 20}, Rate{"above_max", 500, 20},
                                           Rate{"infinite", INF, 20}, Rate{"nan_reads_slowest", NaN, 0.02}),
                         [](const auto &i) { return std::string(i.param.name); });

// A non-finite depth, mix or rate must not lodge in the smoothers or the phase: nothing else
// ever resets them, so one bad block would silence the effect for good.
TEST(ModParams, NonFiniteParametersLeaveFiniteState) {
    for (int key : {1, 2, 3, 4, 5}) {
        EngPtr g = make(48000, key, NaN, NaN, NaN, false);
        Stereo y = run(g.get(), noise(512, 9), key, 256);
        g->p[P_MOD_DEPTH] = INF;
        g->p[P_MOD_MIX] = -INF;
        y = run(g.get(), noise(512, 9), key, 256);
        g->p[P_MOD_RATE] = 2;
        g->p[P_MOD_DEPTH] = 0.5f;
        g->p[P_MOD_MIX] = 0.5f;
        y = run(g.get(), noise(512, 9), key, 256);
        EXPECT_TRUE(std::isfinite(g->mod.mod_ph) && std::isfinite(g->mod.mod_depth_s) && std::isfinite(g->mod.mod_mix_s))
            << "type " << key;
        for (int j = 0; j < 512; j++)
            ASSERT_TRUE(std::isfinite(y.l[j]) && std::isfinite(y.r[j])) << "type " << key;
    }
}

// Key 0 touches nothing but the previous-type mark; an empty block only does the type check.
TEST(ModBlock, KeyZeroAndEmptyBlocks) {
    EngPtr g = make(48000, MOD_PHASER, 2, 0.5f, 0.5f, true);
    run(g.get(), noise(300, 1), MOD_PHASER, 100);
    double ph = g->mod.mod_ph;
    float ph_y = g->mod.ph_y[0][5];
    ASSERT_NE(ph_y, 0);
    float L[4] = {1, 2, 3, 4}, R[4] = {5, 6, 7, 8};
    mod_slot(g.get(), L, R, 4, MOD_OFF);
    EXPECT_EQ(g->mod.mod_prev, 0);
    EXPECT_EQ(g->mod.mod_ph, ph);
    EXPECT_EQ(L[3], 4);
    EXPECT_EQ(R[0], 5);
    EXPECT_EQ(g->mod.ph_y[0][5], ph_y);

    mod_slot(g.get(), L, R, 0, MOD_PHASER); // a new type with no frames: memories start afresh
    EXPECT_EQ(g->mod.mod_prev, MOD_PHASER);
    EXPECT_EQ(g->mod.ph_y[0][5], 0);
    EXPECT_EQ(g->mod.mod_ph, ph);
    EXPECT_EQ(g->mod.mod_mix_s, 0.5f);
}

// ---- phaser ----

struct PhaserCase {
    const char *name;
    float depth;
    double ph0; // LFO phase at the window's centre; the LFO barely moves at 0.02 Hz
    int chan;   // channel checked: 0 left (sine), 1 right (cosine)
    double fc;  // expected corner of every stage, Hz
    int n;      // long enough for the response to die out
};

class ModPhaser : public ::testing::TestWithParam<PhaserCase> {};

// Impulse response of the wet path, its DFT compared with the analytic transfer function
// H = A^6 / (1 - 0.55 z^-1 A^6), A = (a + z^-1) / (1 + a z^-1), a = (tan(pi fc/sr) - 1) / (tan + 1).
// Tolerance 2e-4: single-precision coefficients and recursion leave 2e-5, the LFO's residual
// motion over a full-depth window 4e-5; a corner off by 0.1 % already moves H by 4e-3, a missing
// stage or a wrong feedback sign by far more.
TEST_P(ModPhaser, ResponseMatchesTheAllPassCascade) {
    PhaserCase c = GetParam();
    const int sr = 48000;
    EngPtr g = make(sr, MOD_PHASER, 0.02f, c.depth, 1, true);
    g->mod.mod_ph = std::fmod(c.ph0 + 1 - 0.5 * c.n * 0.02 / sr, 1.0);
    Stereo x{std::vector<float>(c.n), std::vector<float>(c.n)};
    x.l[0] = x.r[0] = 1;
    Stereo y = run(g.get(), x, MOD_PHASER, 256);
    const std::vector<float> &h = c.chan ? y.r : y.l;

    double t = std::tan(PI * c.fc / sr), a = (t - 1) / (t + 1);
    for (double f : {60.0, 180.0, 400.0, 886.0, 2000.0, 4365.0, 10000.0}) {
        double w = 2 * PI * f / sr;
        std::complex<double> z1 = std::polar(1.0, -w), meas = 0;
        for (int j = 0; j < c.n; j++) meas += (double)h[j] * std::polar(1.0, -w * j);
        std::complex<double> A6 = std::pow((a + z1) / (1.0 + a * z1), 6);
        std::complex<double> H = A6 / (1.0 - 0.55 * z1 * A6);
        EXPECT_LT(std::abs(meas - H), 2e-4) << f << " Hz: measured " << meas << ", analytic " << H;
    }
}

const double PH_TOP_HZ = 180 * std::exp2(4.6);

INSTANTIATE_TEST_SUITE_P(Corners, ModPhaser,
                         ::testing::Values(PhaserCase{"depth0_left_180Hz", 0, 0, 0, 180, 16384},
                                           PhaserCase{"depth0_right_180Hz", 0, 0, 1, 180, 16384},
                                           PhaserCase{"full_left_at_sine_peak", 1, 0.25, 0, PH_TOP_HZ, 2048},
                                           PhaserCase{"full_right_at_cosine_peak", 1, 0, 1, PH_TOP_HZ, 2048}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- block sizes ----

struct BlockCase {
    const char *name;
    int key, bs;
    bool same; // must match the 256-frame run bit for bit
};

class ModBlocks : public ::testing::TestWithParam<BlockCase> {};

// The LFO, the smoothers and the ring position run per frame, so block boundaries must not show.
// The phaser's coefficients are held on a 16-frame grid that restarts with every block: runs in
// blocks that are multiples of 16 agree, other block sizes move the update frames and must differ
// (a grid that ignored block starts, or per-frame updates, would make them agree).
TEST_P(ModBlocks, OutputDependsOnBlockSizeOnlyThroughThePhaserGrid) {
    BlockCase c = GetParam();
    Stereo x = noise(4096, 21);
    EngPtr ref = make(48000, c.key, 20, 0.9f, 0.8f, false);
    EngPtr g = make(48000, c.key, 20, 0.9f, 0.8f, false);
    Stereo want = run(ref.get(), x, c.key, 256);
    Stereo got = run(g.get(), x, c.key, c.bs);
    float dmax = 0;
    for (int j = 0; j < 4096; j++)
        dmax = std::max({dmax, std::fabs(got.l[j] - want.l[j]), std::fabs(got.r[j] - want.r[j])});
    if (c.same)
        EXPECT_EQ(dmax, 0);
    else
        EXPECT_GT(dmax, 1e-3); // a 16-frame hold at 20 Hz moves the corner by several per cent
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ModBlocks,
    ::testing::Values(BlockCase{"chorus_1", MOD_CHORUS, 1, true}, BlockCase{"chorus_7", MOD_CHORUS, 7, true},
                      BlockCase{"chorus_1024", MOD_CHORUS, 1024, true},
                      BlockCase{"vibrato_7", MOD_VIBRATO, 7, true},
                      BlockCase{"vibrato_64", MOD_VIBRATO, 64, true},
                      BlockCase{"tremolo_1", MOD_TREMOLO, 1, true},
                      BlockCase{"tremolo_7", MOD_TREMOLO, 7, true}, BlockCase{"pan_7", MOD_PAN, 7, true},
                      BlockCase{"pan_1024", MOD_PAN, 1024, true},
                      BlockCase{"phaser_16", MOD_PHASER, 16, true},
                      BlockCase{"phaser_64", MOD_PHASER, 64, true},
                      BlockCase{"phaser_1024", MOD_PHASER, 1024, true},
                      BlockCase{"phaser_1", MOD_PHASER, 1, false}, BlockCase{"phaser_7", MOD_PHASER, 7, false},
                      BlockCase{"phaser_100", MOD_PHASER, 100, false}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- through the chain and the slot ----

// Only the modulation slot runs; inputs stay below the limiter's knee, so the chain passes the
// slot's output unchanged.
struct ModSlot : ::testing::Test {
    static constexpr int BS = 64;

    static EngPtr engine(int type) {
        EngPtr g(eng_create(48000, BS));
        float p[P_COUNT];
        std::memcpy(p, g->p, sizeof p);
        p[P_DLY_TYPE] = 0;
        p[P_MOD_TYPE] = (float)type;
        p[P_MOD_RATE] = 1;
        p[P_MOD_DEPTH] = 0.5f;
        p[P_MOD_MIX] = 0.5f;
        eng_set_params(g.get(), p);
        return g;
    }
    static void set_type(Eng *g, int type) {
        float p[P_COUNT];
        std::memcpy(p, g->p, sizeof p);
        p[P_MOD_TYPE] = (float)type;
        eng_set_params(g, p);
    }
    // One block of noise (or silence) through eng_process; returns the last frame, left.
    static float block(Eng *g, unsigned seed, bool silent, float *in_last = nullptr) {
        float in[2 * BS] = {}, out[2 * BS];
        if (!silent) {
            Stereo x = noise(BS, seed);
            for (int i = 0; i < BS; i++) in[2 * i] = x.l[i], in[2 * i + 1] = x.r[i];
        }
        eng_process(g, in, out, BS);
        if (in_last) *in_last = in[2 * BS - 2];
        return out[2 * BS - 2];
    }
};

// Chorus to tremolo: the chorus fades out over 0.025 s (1200 frames, so the switch lands in the
// 19th block of 64), 0 is written to mod_prev at the switch, the tremolo then fades in over
// another 1200 frames. The LFO phase runs on through it all.
TEST_F(ModSlot, ChorusToTremoloFadesOutSwitchesAndFadesIn) {
    EngPtr g = engine(MOD_CHORUS);
    int blocks = 0;
    for (; blocks < 40; blocks++) block(g.get(), blocks, false);
    ASSERT_EQ(g->slots.xf[SLOT_MOD].cur, MOD_CHORUS);
    ASSERT_EQ(g->slots.xf[SLOT_MOD].f, 1.0f);
    EXPECT_EQ(g->mod.mod_prev, MOD_CHORUS);

    set_type(g.get(), MOD_TREMOLO);
    for (int b = 1; b <= 18; b++, blocks++) {
        block(g.get(), blocks, false);
        ASSERT_EQ(g->slots.xf[SLOT_MOD].cur, MOD_CHORUS) << "block " << b;
        ASSERT_EQ(g->mod.mod_prev, MOD_CHORUS) << "block " << b;
    }
    float in_last;
    float out_last = block(g.get(), blocks++, false, &in_last);
    EXPECT_EQ(g->slots.xf[SLOT_MOD].cur, MOD_TREMOLO);
    EXPECT_EQ(g->mod.mod_prev, 0);
    EXPECT_EQ(out_last, in_last); // fully faded to dry at the switch

    for (int b = 1; b <= 18; b++, blocks++) {
        block(g.get(), blocks, false);
        ASSERT_EQ(g->mod.mod_prev, MOD_TREMOLO) << "block " << b;
        ASSERT_LT(g->slots.xf[SLOT_MOD].f, 1.0f) << "block " << b;
    }
    block(g.get(), blocks++, false);
    EXPECT_EQ(g->slots.xf[SLOT_MOD].f, 1.0f);
    double want = std::fmod(blocks * BS * 1.0 / 48000, 1.0);
    EXPECT_NEAR(std::remainder(g->mod.mod_ph - want, 1.0), 0, 1e-6);
}

struct AwayCase {
    const char *name;
    int away_blocks; // blocks with another type selected before the phaser is selected again
    bool restarts;
};

class ModPhaserReturn : public ModSlot, public ::testing::WithParamInterface<AwayCase> {};

// Leaving the phaser and coming back: while the slot is still fading it out, it keeps running
// on full input and its memories carry on exactly as if it had never been left; once the switch
// has completed, the phaser starts again from cleared memories (silent input then keeps them
// exactly at zero, where memories kept from before would still ring). The LFO never stops.
TEST_P(ModPhaserReturn, MemoriesKeptOrCleared) {
    AwayCase c = GetParam();
    EngPtr g = engine(MOD_PHASER), ref = engine(MOD_PHASER);
    int blocks = 0;
    for (; blocks < 40; blocks++) {
        block(g.get(), blocks, false);
        block(ref.get(), blocks, false);
    }
    set_type(g.get(), MOD_TREMOLO);
    for (int b = 0; b < c.away_blocks; b++, blocks++) {
        block(g.get(), blocks, true);
        block(ref.get(), blocks, true);
    }
    set_type(g.get(), MOD_PHASER);
    if (c.restarts) {
        while (g->slots.xf[SLOT_MOD].cur != MOD_PHASER) {
            block(g.get(), blocks, true);
            block(ref.get(), blocks, true);
            blocks++;
            ASSERT_LT(blocks, 200);
        }
        EXPECT_EQ(g->mod.mod_prev, 0);
    }
    block(g.get(), blocks, true);
    block(ref.get(), blocks, true);
    EXPECT_EQ(g->mod.mod_prev, MOD_PHASER);
    EXPECT_EQ(g->mod.mod_ph, ref->mod.mod_ph);
    ASSERT_NE(ref->mod.ph_y[0][5], 0); // the reference still rings
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(g->mod.ph_fb[k], c.restarts ? 0.0f : ref->mod.ph_fb[k]);
        for (int st = 0; st < 6; st++) {
            EXPECT_EQ(g->mod.ph_x[k][st], c.restarts ? 0.0f : ref->mod.ph_x[k][st]);
            EXPECT_EQ(g->mod.ph_y[k][st], c.restarts ? 0.0f : ref->mod.ph_y[k][st]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Returns, ModPhaserReturn,
                         ::testing::Values(AwayCase{"back_while_fading_out", 5, false},
                                           AwayCase{"back_after_the_switch", 30, true}),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
