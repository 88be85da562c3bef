// The chain with its effect slots off, so every output sample has a closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"

namespace {

struct Chain : ::testing::Test {
    std::unique_ptr<Eng, void (*)(Eng *)> g{eng_create(48000, 256), eng_destroy};
    float p[P_COUNT];

    void SetUp() override {
        std::memcpy(p, PARAM_DEFAULTS, sizeof p);
        p[P_DLY_TYPE] = 0; // every slot off: the slots pass their input unchanged
        set();
    }
    void set() { eng_set_params(g.get(), p); }
    // Interleaved stereo in, interleaved stereo out.
    std::vector<float> process(std::vector<float> io) {
        eng_process(g.get(), io.data(), io.data(), (int)io.size() / 2);
        return io;
    }
    std::vector<float> constant(int frames, float l, float r) {
        std::vector<float> v(2 * frames);
        for (int i = 0; i < frames; i++) v[2 * i] = l, v[2 * i + 1] = r;
        return v;
    }
    float status(int slot) {
        float s[STATUS_COUNT];
        eng_status(g.get(), s, STATUS_COUNT);
        return s[slot];
    }
};

TEST_F(Chain, Routing) {
    struct Case { float route, l, r, want_l, want_r; } cases[] = {
        {ROUTE_STEREO, 0.5f, -0.25f, 0.5f, -0.25f}, {ROUTE_L, 0.5f, -0.25f, 0.5f, 0.5f},
        {ROUTE_R, 0.5f, -0.25f, -0.25f, -0.25f},    {ROUTE_SUM, 0.5f, -0.5f, 0.0f, 0.0f},
        {ROUTE_SUM, 0.5f, 0.25f, 0.375f, 0.375f},   {7, 0.5f, -0.25f, 0.5f, -0.25f},
        {NAN, 0.5f, -0.25f, 0.5f, -0.25f},          {-1e30f, 0.5f, -0.25f, 0.5f, -0.25f},
    };
    for (auto c : cases) {
        p[P_ROUTE] = c.route;
        set();
        auto y = process(constant(16, c.l, c.r));
        EXPECT_EQ(y[30], c.want_l) << c.route;
        EXPECT_EQ(y[31], c.want_r) << c.route;
    }
}

TEST_F(Chain, GainRampsReachNewValueOnLastFrame) {
    process(constant(4, 0.5f, 0.5f));
    p[P_INGAIN] = 0;
    set();
    auto y = process(constant(4, 0.5f, 0.5f));
    const float want[4] = {0.75f, 0.5f, 0.25f, 0.0f};
    for (int i = 0; i < 4; i++) EXPECT_EQ(y[2 * i], 0.5f * want[i]) << i;
    p[P_INGAIN] = 1;
    p[P_OUTGAIN] = 0.5f;
    set();
    y = process(constant(4, 0.5f, 0.5f)); // input back up and output down, both in one block
    EXPECT_EQ(y[6], 0.25f);
}

TEST_F(Chain, SoftLimiterFigures) {
    struct Case { float in; double want; double tol; } cases[] = {
        {0.5f, 0.5, 0},
        {1.0f, 0.9 + 0.1 * std::tanh(1.0), 1e-6}, // about 0.97616
        {10.0f, 1.0, 0},
        {-10.0f, -1.0, 0},
    };
    for (auto c : cases) {
        auto y = process(constant(8, c.in, c.in));
        EXPECT_NEAR(y[14], c.want, c.tol) << c.in;
    }
    // nothing leaves above 1, however hot the gains
    p[P_INGAIN] = 50;
    p[P_OUTGAIN] = 50;
    set();
    for (int b = 0; b < 4; b++)
        for (float v : process(constant(256, 0.9f, -3.0f))) ASSERT_LE(std::fabs(v), 1.0f);
}

TEST_F(Chain, SwitchingOffWithoutTrailsFadesToDryAndClearsOnce) {
    p[P_TRAILS] = 0;
    p[P_ON] = 0;
    set();
    std::vector<float> y = process(constant(256, 0.5f, 0.5f));
    // slots are off: processed (x on) weighted by on, plus dry weighted by 1 - on
    for (int i = 0; i < 256; i++) {
        float on = g->work.ON[i];
        ASSERT_NEAR(y[2 * i], 0.5f * (on * on + 1 - on), 1e-6) << i;
    }
    // on_s is the one-pole's closed form, e^(-t/12 ms); single precision settles ~2e-5 short
    for (int i = 0; i < 256; i++) ASSERT_NEAR(g->work.ON[i], std::exp(-(i + 1) / (0.012 * 48000)), 3e-5) << i;
    // fully off after 0.012 s x ln 1e4 = 0.1105 s = 5305 frames: the first block boundary past it
    int frames = 256;
    while (!g->chain.cleared && frames < 48000) process(constant(256, 0.5f, 0.5f)), frames += 256;
    EXPECT_EQ(frames, 5376);
    EXPECT_LT(g->chain.on_s, 0.0001f);
    // memories are cleared on entry only; a later write survives the following blocks
    g->delay.dl[5] = 0.25f;
    unsigned cw = g->mod.cw;
    process(constant(256, 0.5f, 0.5f));
    EXPECT_EQ(g->delay.dl[5], 0.25f);
    EXPECT_EQ(g->mod.cw, cw); // no slot runs, the chorus ring stands still
}

TEST_F(Chain, TrailsKeepSlotsRunningWhileOff) {
    p[P_ON] = 0;
    set();
    for (int b = 0; b < 40; b++) process(constant(256, 0.5f, 0.5f));
    EXPECT_LT(g->chain.on_s, 0.0001f);
    EXPECT_EQ(g->chain.cleared, 0);
    EXPECT_EQ(g->mod.cw, (40u * 256u) % CHORUS_LEN);
    // turning trails off while off enters the fully-off state at the next block
    g->delay.dl[9] = 0.5f;
    g->delay.written = DELAY_LEN; // planted by hand: the lines count as full
    p[P_TRAILS] = 0;
    set();
    process(constant(256, 0.5f, 0.5f));
    EXPECT_EQ(g->chain.cleared, 1);
    EXPECT_EQ(g->delay.dl[9], 0.0f);
}

TEST_F(Chain, ChorusRingHoldsDriveOutputWhenModulationOff) {
    g->mod.cw = 4000; // wraps within the block
    std::vector<float> in(2 * 256);
    for (int i = 0; i < 256; i++) in[2 * i] = 0.001f * i, in[2 * i + 1] = -0.001f * i;
    process(in);
    for (int i = 0; i < 256; i++) {
        unsigned k = (4000u + i) & (CHORUS_LEN - 1);
        ASSERT_EQ(g->mod.cl[k], in[2 * i]) << i;
        ASSERT_EQ(g->mod.cr[k], in[2 * i + 1]) << i;
    }
    EXPECT_EQ(g->mod.cw, (4000u + 256u) & (CHORUS_LEN - 1));
}

TEST_F(Chain, NonFiniteOutputIsCaughtCountedAndSilenced) {
    // Finite samples whose block sum overflows count as non-finite too.
    for (unsigned i = 0; i < DELAY_LEN; i += 1000) g->delay.dl[i] = 0.5f;
    g->delay.written = DELAY_LEN; // planted by hand: the lines count as full
    g->mod.ph_x[1][3] = g->delay.tone_z[0] = g->drive.drv_lp[1] = g->drive.drv_dc[0][0] = 0.5f;
    g->eq.eq[1].b0 = g->eq.eq[2].z1[1] = 0.5f;
    g->eq.eq_set_v[0] = 3;
    st(g->delay.dcur, 1000.0f);
    g->drive.drv_hold[0] = 0.5f;
    g->mod.mod_mix_s = 0.5f;
    g->slots.xf[SLOT_DELAY].cur = 4;
    g->slots.xf[SLOT_DELAY].f = 1;
    g->slots.xf[SLOT_DELAY].gin = 1;
    auto y = process(constant(64, 3e38f, 3e38f));
    for (float v : y) ASSERT_EQ(v, 0.0f); // fully on: the wet part is silence, the dry weight 0
    EXPECT_EQ(status(STATUS_NAN_RESETS), 1.0f);
    for (unsigned i = 0; i < DELAY_LEN; i += 1000) ASSERT_EQ(g->delay.dl[i], 0.0f);
    EXPECT_EQ(g->mod.ph_x[1][3] + g->delay.tone_z[0] + g->drive.drv_lp[1] + g->drive.drv_dc[0][0], 0.0f);
    EXPECT_EQ(g->eq.eq[1].b0 + g->eq.eq[2].z1[1], 0.0f);
    EXPECT_EQ(g->eq.eq_set_v[0], -999.0f);
    EXPECT_EQ(ld(g->delay.dcur), -1.0f);
    // left alone: the crusher hold, smoothed gains and the slot states
    EXPECT_EQ(g->drive.drv_hold[0], 0.5f);
    EXPECT_EQ(g->mod.mod_mix_s, 0.5f);
    EXPECT_EQ(g->slots.xf[SLOT_DELAY].cur, 4);
    // the next block is ordinary again
    y = process(constant(64, 0.25f, 0.25f));
    EXPECT_EQ(y[0], 0.25f);
    EXPECT_EQ(status(STATUS_NAN_RESETS), 1.0f);
}

TEST_F(Chain, NaNInputReachesOutputThroughDryPathButNotTheMeters) {
    auto in = constant(32, 0.5f, 0.5f);
    in[10] = NAN;
    auto y = process(in);
    EXPECT_TRUE(std::isnan(y[10])); // NaN x zero dry weight
    EXPECT_EQ(y[0], 0.0f);          // the rest of the block is the recovery's silence
    EXPECT_EQ(status(STATUS_NAN_RESETS), 1.0f);
    EXPECT_EQ(status(STATUS_IN_PEAK_L), 0.5f);
    y = process(constant(32, 0.5f, 0.5f));
    EXPECT_EQ(y[0], 0.5f);
}

TEST_F(Chain, MetersTakeBlockPeakAndDecayPerBlock) {
    process(constant(64, 0.8f, -0.4f));
    EXPECT_EQ(status(STATUS_IN_PEAK_L), 0.8f);
    EXPECT_EQ(status(STATUS_IN_PEAK_R), 0.4f);
    EXPECT_EQ(status(STATUS_OUT_PEAK_L), 0.8f);
    process(constant(64, 0.1f, 0.1f));
    EXPECT_FLOAT_EQ(status(STATUS_IN_PEAK_L), 0.72f);
    // an empty block counts and decays too
    eng_process(g.get(), nullptr, nullptr, 0);
    EXPECT_FLOAT_EQ(status(STATUS_IN_PEAK_L), 0.648f);
    EXPECT_EQ(status(STATUS_BLOCKS), 3.0f);
    st(g->meters.in_pk[1], NAN);
    eng_process(g.get(), nullptr, nullptr, 0);
    EXPECT_EQ(status(STATUS_IN_PEAK_R), 0.0f);
}

TEST_F(Chain, InfiniteSampleDoesNotPinTheMeter) {
    auto in = constant(16, 0.5f, 0.5f);
    in[4] = INFINITY;
    process(in);
    EXPECT_EQ(status(STATUS_IN_PEAK_L), INFINITY); // that block's peak
    process(constant(16, 0.1f, 0.1f));
    EXPECT_EQ(status(STATUS_IN_PEAK_L), 0.1f); // decays like any other peak instead of staying infinite
}

TEST_F(Chain, NaNPreDelayStillLetsTheReverbTailSpill) {
    p[P_REV_TYPE] = REV_PLATE;
    p[P_REV_MIX] = 0.5f;
    p[P_REV_DECAY] = 0.8f;
    p[P_REV_PRE] = NAN;
    set();
    for (int b = 0; b < 40; b++) process(constant(256, 0.3f, 0.3f));
    p[P_REV_TYPE] = REV_OFF;
    set();
    for (int b = 0; b < 20; b++) process(constant(256, 0.0f, 0.0f));
    EXPECT_EQ(status(STATUS_REVERB_SPILL), 1.0f); // spilling, as with no pre-delay
}

TEST_F(Chain, FrameCountLimits) {
    // more than 1024 frames: only the first 1024 are read and written
    std::vector<float> in = constant(1500, 0.5f, 0.5f), out(2 * 1500, 7.0f);
    eng_process(g.get(), in.data(), out.data(), 1500);
    EXPECT_EQ(out[2 * 1023 + 1], 0.5f);
    EXPECT_EQ(out[2 * 1024], 7.0f);
    EXPECT_EQ(ld(g->meters.sc_w), 1024u);
    // a negative count processes nothing and leaves the scope position alone
    eng_process(g.get(), in.data(), out.data(), -5);
    EXPECT_EQ(ld(g->meters.sc_w), 1024u);
    EXPECT_EQ(out[2 * 1024], 7.0f);
}

TEST_F(Chain, OutputDoesNotDependOnBlockSize) {
    // with constant gains the chain is frame-by-frame, so any split gives the same samples
    p[P_ON] = 0; // mid-fade to dry with trails: exercises the on/off smoother across blocks
    set();
    std::vector<float> in(2 * 3000);
    for (int i = 0; i < 3000; i++) in[2 * i] = std::sin(0.01f * i), in[2 * i + 1] = std::cos(0.013f * i);
    std::vector<float> ref;
    for (int bs : {1024, 1, 7, 64, 256}) {
        Chain::SetUp();
        std::unique_ptr<Eng, void (*)(Eng *)> e{eng_create(48000, 256), eng_destroy};
        eng_set_params(e.get(), p);
        std::vector<float> out(in.size());
        for (int s = 0; s < 3000; s += bs) {
            int n = std::min(bs, 3000 - s);
            eng_process(e.get(), in.data() + 2 * s, out.data() + 2 * s, n);
        }
        if (ref.empty()) ref = out;
        else
            for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], ref[i]) << bs << " " << i;
    }
}

} // namespace
