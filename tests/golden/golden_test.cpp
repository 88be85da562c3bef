// Reference renders: the demo riff through every effect type, delay voicing and routing,
// reverb type, the equaliser, the on/off switch with and without trails, and type changes
// mid-render, compared with renders recorded from the plain per-sample implementation.
// Where no closed-form property pins a whole chain down, these keep its sound from drifting
// while its inner loops are reorganised for speed.
//
// Each render stores 40 windows of 512 frames spread evenly over its length (crossfades,
// echoes and tails included) as raw little-endian float32, interleaved left/right, in
// data/<case>.f32. Set ORV_GOLDEN_WRITE=1 to record them anew, then review the change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"
#include "demo_riff.hpp"

namespace {

// Tolerance, absolute, on output samples whose peak is about 1 (the soft limiter's range):
// 1e-5, -100 dBFS, far below anything audible, while a changed formula, coefficient, index or
// order of updates moves samples by orders of magnitude more. The fast paths repeat the plain
// loops' arithmetic operation for operation and their vectorised sin, cos and tanh give the C
// library's bits (vmath_test), so on the machine that recorded these renders the difference is
// 0. The margin does not admit reordered arithmetic either: a single one-ulp change in front of
// the equaliser's low shelf or the delay's low cut (float biquads with poles near z = 1) comes
// out as a different round-off pattern, measured at 1e-5 to 4e-5 on these renders.
const float TOL = 1e-5f;

const int WIN = 512, WINS = 40;

struct Set {
    int slot;
    float v;
};
struct Event {
    float at_s; // applied from the first block starting at or after this time
    int slot;
    float v;
};
struct Case {
    const char *name;
    int sr, block;
    float len_s;
    std::vector<Set> base;
    std::vector<Event> events;
};

// Everything off but what a case switches on: the defaults run a digital delay.
std::vector<Set> quiet() { return {{P_DLY_TYPE, 0}}; }

std::vector<Set> operator+(std::vector<Set> a, const std::vector<Set> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Set> DRIVE = {{P_DRV_TYPE, DRV_DRIVE}, {P_DRV_AMT, 0.6f}, {P_DRV_TONE, 0.5f}, {P_DRV_LEVEL, 0.9f}};
const std::vector<Set> MOD = {{P_MOD_RATE, 1.3f}, {P_MOD_DEPTH, 0.7f}, {P_MOD_MIX, 0.6f}};
const std::vector<Set> DELAY = {{P_TIME, 0.25f}, {P_FB, 0.5f},   {P_MIX, 0.5f},      {P_WIDTH, 0.8f},
                                {P_HICUT, 6000}, {P_LOCUT, 120}, {P_MODDEPTH, 0.4f}, {P_MODRATE, 0.8f}};
const std::vector<Set> REVERB = {
    {P_REV_DECAY, 0.7f}, {P_REV_PRE, 0.03f}, {P_REV_DAMP, 0.4f}, {P_REV_MOD, 0.5f}, {P_REV_MIX, 0.4f}};
const std::vector<Set> EQ = {{P_EQ_TYPE, 1},   {P_EQ_LOW, 4},  {P_EQ_LOWF, 120}, {P_EQ_MID, -5},
                             {P_EQ_MIDF, 700}, {P_EQ_Q, 1.5f}, {P_EQ_HIGH, 3},   {P_EQ_HIGHF, 4500}};
// The benchmark's chain: all five slots active.
const std::vector<Set> FULL =
    std::vector<Set>{{P_DRV_TYPE, DRV_DRIVE}, {P_DRV_AMT, 0.5f},   {P_DRV_TONE, 0.5f},      {P_MOD_TYPE, MOD_CHORUS},
                     {P_MOD_RATE, 0.8f},      {P_MOD_DEPTH, 0.6f}, {P_MOD_MIX, 0.5f},       {P_DLY_TYPE, DLY_TAPE},
                     {P_MODDEPTH, 0.3f},      {P_MODRATE, 0.7f},   {P_REV_TYPE, REV_PLATE}, {P_REV_DECAY, 0.6f},
                     {P_REV_DAMP, 0.3f},      {P_REV_MOD, 0.3f},   {P_REV_MIX, 0.3f}} +
    EQ;

std::vector<Case> cases() {
    std::vector<Case> c;
    auto add = [&](const char *name, float len_s, std::vector<Set> base, std::vector<Event> ev = {}, int block = 128,
                   int sr = 48000) {
        c.push_back({name, sr, block, len_s, base, ev});
    };

    add("drive", 3, quiet() + DRIVE);
    add("fuzz", 3, quiet() + DRIVE + std::vector<Set>{{P_DRV_TYPE, DRV_FUZZ}, {P_DRV_AMT, 0.7f}, {P_DRV_TONE, 0.3f}});
    add("crush", 3, quiet() + DRIVE + std::vector<Set>{{P_DRV_TYPE, DRV_CRUSH}, {P_DRV_AMT, 0.5f}, {P_DRV_TONE, 0.4f}});

    const char *mods[] = {"chorus", "phaser", "tremolo", "pan", "vibrato"};
    for (int t = 1; t <= 5; t++) add(mods[t - 1], 3, quiet() + MOD + std::vector<Set>{{P_MOD_TYPE, (float)t}});

    const char *dly[3][3] = {{"digital_stereo", "digital_pingpong", "digital_mono"},
                             {"tape_stereo", "tape_pingpong", "tape_mono"},
                             {"analog_stereo", "analog_pingpong", "analog_mono"}};
    for (int t = 1; t <= 3; t++)
        for (int m = 0; m < 3; m++)
            add(dly[t - 1][m], 4, DELAY + std::vector<Set>{{P_DLY_TYPE, (float)t}, {P_MODE, (float)m}});
    // echoes shorter than a block, filters off: feedback within the block
    add("delay_short_unfiltered", 3,
        DELAY + std::vector<Set>{{P_TIME, 0.002f}, {P_FB, 0.7f}, {P_HICUT, 20000}, {P_LOCUT, 20}, {P_DLY_TYPE, 2}});
    add("delay_time_glide", 4, DELAY + std::vector<Set>{{P_DLY_TYPE, 1}}, {{1.5f, P_TIME, 0.1f}, {2.5f, P_TIME, 0.4f}});

    for (int t = 1; t <= 3; t++) add(orv_param_info(P_REV_TYPE)->values[t], 4, quiet() + REVERB + std::vector<Set>{{P_REV_TYPE, (float)t}});
    add("reverb_pre_glide", 4, quiet() + REVERB + std::vector<Set>{{P_REV_TYPE, REV_PLATE}},
        {{1.0f, P_REV_PRE, 0.2f}, {2.0f, P_REV_MIX, 0.8f}});

    add("eq", 3, quiet() + EQ);
    add("eq_mid_skipped", 3, quiet() + EQ + std::vector<Set>{{P_EQ_MID, 0}});

    // input routing in front of a ping-pong delay, so that the two sides stay told apart
    const char *routes[] = {"route_left", "route_right", "route_sum"};
    for (int r = 1; r <= 3; r++)
        add(routes[r - 1], 3, DELAY + std::vector<Set>{{P_ROUTE, (float)r}, {P_MODE, MODE_PINGPONG}});

    add("off_trails", 6, FULL, {{1.5f, P_ON, 0}, {4.0f, P_ON, 1}});
    add("off_no_trails", 6, FULL + std::vector<Set>{{P_TRAILS, 0}}, {{1.5f, P_ON, 0}, {4.0f, P_ON, 1}});

    add("switch_drive", 4, quiet() + DRIVE,
        {{1.0f, P_DRV_TYPE, DRV_FUZZ}, {2.0f, P_DRV_TYPE, DRV_CRUSH}, {3.0f, P_DRV_TYPE, DRV_OFF}});
    add("switch_mod", 4, quiet() + MOD + std::vector<Set>{{P_MOD_TYPE, MOD_CHORUS}},
        {{1.0f, P_MOD_TYPE, MOD_PHASER}, {2.0f, P_MOD_TYPE, MOD_VIBRATO}, {3.0f, P_MOD_TYPE, MOD_OFF}});
    add("switch_delay", 5, DELAY + std::vector<Set>{{P_DLY_TYPE, 1}},
        {{1.0f, P_DLY_TYPE, 2}, {2.0f, P_MODE, MODE_PINGPONG}, {3.0f, P_DLY_TYPE, 3}});
    add("spill_delay", 8, DELAY + std::vector<Set>{{P_DLY_TYPE, 2}}, {{1.5f, P_DLY_TYPE, 0}});
    add("spill_reverb", 8, quiet() + REVERB + std::vector<Set>{{P_REV_TYPE, REV_HALL}}, {{1.5f, P_REV_TYPE, 0}});
    add("switch_reverb", 5, quiet() + REVERB + std::vector<Set>{{P_REV_TYPE, REV_PLATE}},
        {{1.0f, P_REV_TYPE, REV_HALL}, {2.5f, P_REV_TYPE, REV_ROOM}});
    add("switch_eq", 3, quiet() + EQ, {{1.0f, P_EQ_TYPE, 0}, {2.0f, P_EQ_TYPE, 1}, {2.5f, P_EQ_HIGH, -6}});

    const std::vector<Set> hot = {{P_INGAIN, 1.5f}, {P_OUTGAIN, 1.3f}}; // into the soft limiter
    add("full_128", 5, FULL + hot);
    add("full_32", 5, FULL + hot, {}, 32);
    add("full_7", 3, FULL, {}, 7);
    add("full_1024", 5, FULL + hot, {}, 1024);
    add("full_44k", 4, FULL, {}, 256, 44100);
    add("full_96k", 3, FULL, {}, 64, 96000);
    return c;
}

// The riff, made stereo: the right channel a little later and quieter, so that routing and
// the stereo effects see two different channels.
std::vector<float> input(int sr, size_t frames) {
    std::vector<float> riff = demo_riff(sr);
    std::vector<float> x(2 * frames, 0.0f);
    const size_t lag = (size_t)sr / 145, have = riff.size() / 2;
    for (size_t i = 0; i < frames && i < have; i++) {
        x[2 * i] = riff[2 * i];
        if (i + lag < frames) x[2 * (i + lag) + 1] = 0.8f * riff[2 * i];
    }
    return x;
}

// The stored windows of one render.
std::vector<float> render(const Case &k) {
    const size_t frames = (size_t)(k.len_s * (float)k.sr);
    std::vector<float> in = input(k.sr, frames), out(2 * frames);
    std::unique_ptr<Eng, void (*)(Eng *)> g(eng_create(k.sr, k.block), eng_destroy);
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    for (const Set &s : k.base) p[s.slot] = s.v;
    eng_set_params(g.get(), p);
    size_t next = 0;
    for (size_t at = 0; at < frames; at += (size_t)k.block) {
        bool changed = false;
        for (; next < k.events.size() && (double)k.events[next].at_s * k.sr <= (double)at; next++) {
            p[k.events[next].slot] = k.events[next].v;
            changed = true;
        }
        if (changed) eng_set_params(g.get(), p);
        int n = (int)std::min<size_t>((size_t)k.block, frames - at);
        eng_process(g.get(), in.data() + 2 * at, out.data() + 2 * at, n);
    }
    std::vector<float> kept;
    kept.reserve(2 * WIN * WINS);
    for (int w = 0; w < WINS; w++) {
        size_t start = (size_t)w * (frames - WIN) / (WINS - 1);
        kept.insert(kept.end(), out.begin() + 2 * start, out.begin() + 2 * (start + WIN));
    }
    return kept;
}

std::string path_of(const Case &k) { return std::string(ORV_GOLDEN_DIR) + "/" + k.name + ".f32"; }

class Golden : public testing::TestWithParam<Case> {};

TEST_P(Golden, MatchesRecordedRender) {
    const Case &k = GetParam();
    std::vector<float> got = render(k);
    const std::string path = path_of(k);
    const char *write = std::getenv("ORV_GOLDEN_WRITE");
    if (write && *write && std::strcmp(write, "0") != 0) {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        ASSERT_EQ(std::fwrite(got.data(), sizeof(float), got.size(), f), got.size());
        std::fclose(f);
        return;
    }
    std::vector<float> want(got.size());
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path << " missing; record it with ORV_GOLDEN_WRITE=1";
    size_t read = std::fread(want.data(), sizeof(float), want.size(), f);
    bool longer = std::fgetc(f) != EOF;
    std::fclose(f);
    ASSERT_EQ(read, want.size()) << path << " is shorter than the render";
    ASSERT_FALSE(longer) << path << " is longer than the render";

    float worst = 0, peak = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); i++) {
        float e = std::fabs(got[i] - want[i]);
        if (!(e <= worst)) worst = e, at = i; // a NaN is the worst of all
        peak = std::fmax(peak, std::fabs(want[i]));
    }
    if (std::getenv("ORV_GOLDEN_VERBOSE")) std::printf("%-24s largest difference %.3g\n", k.name, (double)worst);
    EXPECT_GT(peak, 0.01f) << "the recorded render is silent: it would catch nothing";
    EXPECT_LE(worst, TOL) << "largest difference at window " << at / (2 * WIN) << ", frame " << (at / 2) % WIN
                          << (at % 2 ? " right" : " left") << ": got " << got[at] << ", recorded " << want[at];
}

INSTANTIATE_TEST_SUITE_P(Renders, Golden, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
