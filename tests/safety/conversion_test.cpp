// Every float the host can send reaches an int or an index through a defined conversion: type
// slots truncate toward zero, NaN is off and values beyond int saturate; read positions are
// clamped before they index memory. The sanitizer build checks the conversions themselves
// (float-cast-overflow) and the reads (address); these tests pin the results.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"

namespace {

struct Set {
    int slot;
    float v;
};
using Params = std::vector<Set>;

const float INF = INFINITY;
const int FRAMES = 6144, BLOCK = 256;

// A decaying noise burst, different on each side, then a quiet tone: enough to excite every
// effect and to let delays and the reverb answer within the window.
std::vector<float> stimulus() {
    std::vector<float> x(2 * FRAMES);
    unsigned s = 12345;
    for (int i = 0; i < FRAMES; i++) {
        s = s * 1664525u + 1013904223u;
        float noise = (float)(s >> 8) / 8388608.0f - 1.0f;
        float env = i < 512 ? 0.8f * (1.0f - (float)i / 512.0f) : 0.0f;
        x[2 * i] = env * noise + 0.1f * std::sin(0.031f * (float)i);
        x[2 * i + 1] = -0.5f * env * noise + 0.1f * std::sin(0.017f * (float)i);
    }
    return x;
}

struct Rendered {
    std::vector<float> out;
    int nan_resets;
};

Rendered render(int sr, const Params &base, const Params &set) {
    Eng *g = eng_create(sr, BLOCK);
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    for (Set s : base) p[s.slot] = s.v;
    for (Set s : set) p[s.slot] = s.v;
    eng_set_params(g, p);
    Rendered r{stimulus(), 0};
    for (int i = 0; i < FRAMES; i += BLOCK) eng_process(g, &r.out[2 * i], &r.out[2 * i], BLOCK);
    r.nan_resets = ld(g->meters.nan_resets);
    eng_destroy(g);
    return r;
}

const Params DRIVE = {{P_DRV_AMT, 0.6f}, {P_DRV_TONE, 0.5f}};
const Params MOD = {{P_MOD_RATE, 3}, {P_MOD_DEPTH, 1}, {P_MOD_MIX, 0.5f}};
const Params DELAY = {{P_TIME, 0.005f}, {P_FB, 0.5f}, {P_MIX, 0.5f}, {P_MODDEPTH, 0.5f}, {P_MODRATE, 5}};
const Params REVERB = {{P_REV_DECAY, 0.6f}, {P_REV_MIX, 0.5f}, {P_REV_MOD, 0.5f}, {P_REV_PRE, 0.002f}};
const Params EQ = {{P_EQ_LOW, 6}, {P_EQ_LOWF, 200}, {P_EQ_MID, -4}, {P_EQ_MIDF, 1000},
                   {P_EQ_Q, 1}, {P_EQ_HIGH, 3}, {P_EQ_HIGHF, 5000}};

Params with(Params a, const Params &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each odd value must sound exactly like the plain value it stands for.
struct Case {
    const char *what;
    Params base, odd, plain;
};

const Case CASES[] = {
    // type slots: truncation toward zero, NaN off, saturation; unknown drive types drive
    {"drive NaN is off", DRIVE, {{P_DRV_TYPE, NAN}}, {{P_DRV_TYPE, 0}}},
    {"drive -0.9 truncates to off", DRIVE, {{P_DRV_TYPE, -0.9f}}, {{P_DRV_TYPE, 0}}},
    {"drive 2.9 truncates to fuzz", DRIVE, {{P_DRV_TYPE, 2.9f}}, {{P_DRV_TYPE, 2}}},
    {"drive +inf saturates to an unknown type", DRIVE, {{P_DRV_TYPE, INF}}, {{P_DRV_TYPE, 1}}},
    {"drive -inf saturates to an unknown type", DRIVE, {{P_DRV_TYPE, -INF}}, {{P_DRV_TYPE, 1}}},
    {"drive 3e9 saturates", DRIVE, {{P_DRV_TYPE, 3e9f}}, {{P_DRV_TYPE, 1}}},
    {"modulation NaN is off", MOD, {{P_MOD_TYPE, NAN}}, {{P_MOD_TYPE, 0}}},
    {"modulation 5.5 truncates to vibrato", MOD, {{P_MOD_TYPE, 5.5f}}, {{P_MOD_TYPE, 5}}},
    {"modulation +inf is auto-pan", MOD, {{P_MOD_TYPE, INF}}, {{P_MOD_TYPE, 4}}},
    {"modulation -1e20 is auto-pan", MOD, {{P_MOD_TYPE, -1e20f}}, {{P_MOD_TYPE, 4}}},
    {"delay type NaN is off", DELAY, {{P_DLY_TYPE, NAN}}, {{P_DLY_TYPE, 0}}},
    {"delay type -0.5 truncates to off", DELAY, {{P_DLY_TYPE, -0.5f}}, {{P_DLY_TYPE, 0}}},
    {"delay type 2.7 truncates to tape", DELAY, {{P_DLY_TYPE, 2.7f}}, {{P_DLY_TYPE, 2}}},
    {"delay type +inf saturates to digital stereo", DELAY, {{P_DLY_TYPE, INF}}, {{P_DLY_TYPE, 1}}},
    {"delay type -inf saturates to digital stereo", DELAY, {{P_DLY_TYPE, -INF}}, {{P_DLY_TYPE, 1}}},
    {"delay mode NaN is stereo", DELAY, {{P_MODE, NAN}}, {{P_MODE, 0}}},
    {"delay mode 1.5 truncates to ping-pong", DELAY, {{P_MODE, 1.5f}}, {{P_MODE, 1}}},
    {"delay mode +inf saturates the key", DELAY, {{P_MODE, INF}}, {{P_MODE, 0}}},
    {"delay mode -inf saturates", DELAY, {{P_MODE, -INF}}, {{P_MODE, 0}}},
    {"reverb NaN is off", REVERB, {{P_REV_TYPE, NAN}}, {{P_REV_TYPE, 0}}},
    {"reverb 2.5 truncates to plate", REVERB, {{P_REV_TYPE, 2.5f}}, {{P_REV_TYPE, 2}}},
    {"reverb +inf is an unknown type", REVERB, {{P_REV_TYPE, INF}}, {{P_REV_TYPE, 4}}},
    {"reverb -inf is an unknown type", REVERB, {{P_REV_TYPE, -INF}}, {{P_REV_TYPE, 4}}},
    {"equaliser NaN is off", EQ, {{P_EQ_TYPE, NAN}}, {{P_EQ_TYPE, 0}}},
    {"equaliser 0.99 truncates to off", EQ, {{P_EQ_TYPE, 0.99f}}, {{P_EQ_TYPE, 0}}},
    {"equaliser -inf is on", EQ, {{P_EQ_TYPE, -INF}}, {{P_EQ_TYPE, 1}}},
    {"route NaN is stereo", {}, {{P_ROUTE, NAN}}, {{P_ROUTE, 0}}},
    {"route 1.9 truncates to left", {}, {{P_ROUTE, 1.9f}}, {{P_ROUTE, 1}}},
    {"route 3.99 truncates to sum", {}, {{P_ROUTE, 3.99f}}, {{P_ROUTE, 3}}},
    {"route +inf is stereo", {}, {{P_ROUTE, INF}}, {{P_ROUTE, 0}}},
    {"route -inf is stereo", {}, {{P_ROUTE, -INF}}, {{P_ROUTE, 0}}},
    // read positions and their inputs: clamped, NaN to the lower bound
    {"delay time NaN is the shortest", DELAY, {{P_TIME, NAN}}, {{P_TIME, 0}}},
    {"delay time -inf is the shortest", DELAY, {{P_TIME, -INF}}, {{P_TIME, 0}}},
    {"delay time +inf is the longest", DELAY, {{P_TIME, INF}}, {{P_TIME, 1000}}},
    {"delay time 1e30 is the longest", DELAY, {{P_TIME, 1e30f}}, {{P_TIME, 1000}}},
    {"delay modulation depth NaN", DELAY, {{P_MODDEPTH, NAN}}, {{P_MODDEPTH, 0}}},
    {"delay modulation depth +inf", DELAY, {{P_MODDEPTH, INF}}, {{P_MODDEPTH, 1}}},
    {"delay modulation rate NaN", DELAY, {{P_MODRATE, NAN}}, {{P_MODRATE, 0.05f}}},
    {"delay modulation rate +inf", DELAY, {{P_MODRATE, INF}}, {{P_MODRATE, 10}}},
    {"chorus depth NaN", with(MOD, {{P_MOD_TYPE, 1}}), {{P_MOD_DEPTH, NAN}}, {{P_MOD_DEPTH, 0}}},
    {"chorus depth +inf", with(MOD, {{P_MOD_TYPE, 1}}), {{P_MOD_DEPTH, INF}}, {{P_MOD_DEPTH, 1}}},
    {"chorus rate NaN", with(MOD, {{P_MOD_TYPE, 1}}), {{P_MOD_RATE, NAN}}, {{P_MOD_RATE, 0.02f}}},
    {"chorus rate +inf", with(MOD, {{P_MOD_TYPE, 1}}), {{P_MOD_RATE, INF}}, {{P_MOD_RATE, 20}}},
    {"vibrato depth -inf", with(MOD, {{P_MOD_TYPE, 5}}), {{P_MOD_DEPTH, -INF}}, {{P_MOD_DEPTH, 0}}},
    {"vibrato depth 1e30", with(MOD, {{P_MOD_TYPE, 5}}), {{P_MOD_DEPTH, 1e30f}}, {{P_MOD_DEPTH, 1}}},
    {"crusher hold NaN holds nothing", with(DRIVE, {{P_DRV_TYPE, 3}}), {{P_DRV_TONE, NAN}}, {{P_DRV_TONE, 1}}},
    {"crusher hold +inf", with(DRIVE, {{P_DRV_TYPE, 3}}), {{P_DRV_TONE, INF}}, {{P_DRV_TONE, 1}}},
    {"crusher hold -inf is the longest", with(DRIVE, {{P_DRV_TYPE, 3}}), {{P_DRV_TONE, -INF}}, {{P_DRV_TONE, 0}}},
    {"pre-delay NaN", with(REVERB, {{P_REV_TYPE, 2}}), {{P_REV_PRE, NAN}}, {{P_REV_PRE, 0}}},
    {"pre-delay +inf", with(REVERB, {{P_REV_TYPE, 2}}), {{P_REV_PRE, INF}}, {{P_REV_PRE, 0.25f}}},
    {"pre-delay -inf", with(REVERB, {{P_REV_TYPE, 2}}), {{P_REV_PRE, -INF}}, {{P_REV_PRE, 0}}},
    {"reverb modulation NaN", with(REVERB, {{P_REV_TYPE, 3}}), {{P_REV_MOD, NAN}}, {{P_REV_MOD, 0}}},
    {"reverb modulation +inf", with(REVERB, {{P_REV_TYPE, 3}}), {{P_REV_MOD, INF}}, {{P_REV_MOD, 1}}},
};

TEST(Conversions, DelayModeNeverChangesTheDelayType) {
    // The mode occupies the slot key's low two bits: whatever its value, each type keeps its
    // voicing and a mode outside the named routings runs as stereo.
    const float modes[] = {-1, 3, 4, 7, NAN, 1e9f};
    for (float t : {1.0f, 2.0f, 3.0f}) {
        Params base = with(DELAY, {{P_DLY_TYPE, t}});
        Rendered stereo = render(48000, base, {{P_MODE, 0}});
        for (float m : modes) {
            SCOPED_TRACE(::testing::Message() << "type " << t << " mode " << m);
            EXPECT_TRUE(render(48000, base, {{P_MODE, m}}).out == stereo.out) << "plays another type or routing";
        }
    }
}

TEST(Conversions, OddValuesSoundExactlyLikeThePlainValueTheyStandFor) {
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.what);
        Rendered odd = render(48000, c.base, c.odd), plain = render(48000, c.base, c.plain);
        EXPECT_EQ(odd.nan_resets, 0);
        EXPECT_EQ(plain.nan_resets, 0);
        ASSERT_EQ(odd.out.size(), plain.out.size());
        size_t diff = 0;
        while (diff < odd.out.size() && std::memcmp(&odd.out[diff], &plain.out[diff], sizeof(float)) == 0) diff++;
        EXPECT_EQ(diff, odd.out.size()) << "first difference at sample " << diff;
    }
}

// Every slot running at rates from one sample per second up to the highest accepted, with every
// effect parameter at one extreme at a time. Unity gains keep the dry path finite, so whatever
// the effects make of the values, the output is finite and within the limiter's bound.
TEST(Conversions, ExtremeValuesAtOddRatesStayDefinedAndBounded) {
    const float extremes[] = {NAN, INF, -INF, 1e30f, -1e30f, 3.4e38f, -1.5f};
    const int rates[] = {1, 7, 1000, 44100, 192000, 768000};
    const Params running = {{P_DRV_TYPE, 3}, {P_MOD_TYPE, 1}, {P_DLY_TYPE, 2}, {P_MODE, 1},
                            {P_REV_TYPE, 3}, {P_EQ_TYPE, 1}, {P_ROUTE, 3}};
    for (int sr : rates)
        for (float v : extremes)
            for (int pass = 0; pass < 2; pass++) {
                SCOPED_TRACE(testing::Message() << "sr " << sr << " value " << v << " pass " << pass);
                // pass 0: the effects run and read v everywhere; pass 1: v in the type slots too
                Params set;
                for (int s = 0; s < P_COUNT; s++)
                    if (s != P_INGAIN && s != P_OUTGAIN && s != P_ON && s != P_TRAILS) set.push_back({s, v});
                if (pass == 0) set = with(set, running);
                Rendered r = render(sr, {}, set);
                for (float y : r.out) {
                    ASSERT_TRUE(std::isfinite(y));
                    ASSERT_LE(std::fabs(y), 1.0f);
                }
            }
}

// Read positions come from smoothed state as well as from parameters. Were that state ever
// non-finite or absurd, each read must still land inside its memory.
TEST(Conversions, CorruptPositionStateStillReadsInsideTheLines) {
    const float bad[] = {NAN, INF, -INF, 1e30f, -1e30f};
    for (float v : bad) {
        SCOPED_TRACE(testing::Message() << "state " << v);
        Eng *g = eng_create(48000, BLOCK);
        float p[P_COUNT];
        std::memcpy(p, PARAM_DEFAULTS, sizeof p);
        for (Set s : with(with(DELAY, MOD), REVERB)) p[s.slot] = s.v;
        p[P_MOD_TYPE] = MOD_CHORUS;
        p[P_REV_TYPE] = REV_HALL;
        eng_set_params(g, p);
        std::vector<float> x = stimulus();
        eng_process(g, x.data(), x.data(), BLOCK); // every slot installed and running
        st(g->delay.dcur, v);     // delay time
        g->delay.mdepth = v;      // delay modulation depth
        g->mod.mod_depth_s = v; // chorus sweep depth
        g->reverb.rv.precur = v;   // pre-delay
        for (int i = BLOCK; i < FRAMES; i += BLOCK) eng_process(g, &x[2 * i], &x[2 * i], BLOCK);
        for (int i = 2 * BLOCK; i < 2 * FRAMES; i++) {
            ASSERT_TRUE(std::isfinite(x[i])) << i;
            ASSERT_LE(std::fabs(x[i]), 1.0f) << i;
        }
        eng_destroy(g);
    }
}

} // namespace
