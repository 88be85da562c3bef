// The parameter table: names tied to the header's enumerations, and ranges that are the
// engine's own: a value at a bound is heard, one past a bound the engine clamps is not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"
#include "test_helpers.hpp"

namespace {

const OrvParamInfo &info(int slot) { return *orv_param_info(slot); }

TEST(ParamTable, IndexedByParamIdAndNullOutside) {
    EXPECT_EQ(orv_param_count(), P_ALL_COUNT);
    EXPECT_EQ(orv_param_info(-1), nullptr);
    EXPECT_EQ(orv_param_info(P_ALL_COUNT), nullptr);
    // anchors across the table: a shifted entry moves one of them
    EXPECT_STREQ(info(P_ON).symbol, "on");
    EXPECT_STREQ(info(P_MODRATE).symbol, "modrate");
    EXPECT_STREQ(info(P_DRV_LEVEL).symbol, "drv_level");
    EXPECT_STREQ(info(P_MOD_RATE).symbol, "mod_rate");
    EXPECT_STREQ(info(P_REV_DECAY).symbol, "rev_decay");
    EXPECT_STREQ(info(P_EQ_HIGHF).symbol, "eq_highf");
    EXPECT_STREQ(info(P_DRV_QUALITY).symbol, "drv_quality");
    EXPECT_STREQ(info(P_GATE_HOLD).symbol, "gate_hold");
    EXPECT_STREQ(info(P_CAB_TYPE).symbol, "cab_type");
    EXPECT_STREQ(info(P_CAB_HICUT).symbol, "cab_hicut");
    std::set<std::string> seen;
    for (int i = 0; i < P_ALL_COUNT; i++) {
        const OrvParamInfo &e = info(i);
        EXPECT_TRUE(seen.insert(e.symbol).second) << e.symbol;
        for (const char *c = e.symbol; *c; c++) EXPECT_TRUE((*c >= 'a' && *c <= 'z') || *c == '_') << e.symbol;
        EXPECT_GT(std::strlen(e.label), 0u) << e.symbol;
        EXPECT_LT(e.min, e.max) << e.symbol;
        if (e.kind == PK_LOG) {
            EXPECT_GT(e.min, 0.0f) << e.symbol;
        }
        // every interface shows the default: it must be a value the engine hears as it is
        EXPECT_GE(e.def, e.min) << e.symbol;
        EXPECT_LE(e.def, e.max) << e.symbol;
    }
}

TEST(ParamTable, EnumeratorsNameTheHeadersValues) {
    struct Case {
        int slot, value;
        const char *name;
    } cases[] = {
        {P_ON, 1, "on"},           {P_TRAILS, 0, "off"},          {P_MODE, MODE_PINGPONG, "pingpong"},
        {P_MODE, MODE_MONO, "mono"}, {P_ROUTE, ROUTE_L, "l"},     {P_ROUTE, ROUTE_SUM, "sum"},
        {P_DRV_TYPE, DRV_FUZZ, "fuzz"}, {P_DRV_TYPE, DRV_CRUSH, "crush"}, {P_MOD_TYPE, MOD_PHASER, "phaser"},
        {P_MOD_TYPE, MOD_PAN, "pan"}, {P_MOD_TYPE, MOD_VIBRATO, "vibrato"}, {P_DLY_TYPE, DLY_TAPE, "tape"},
        {P_DLY_TYPE, DLY_ANALOG, "analog"}, {P_REV_TYPE, REV_ROOM, "room"}, {P_REV_TYPE, REV_HALL, "hall"},
        {P_EQ_TYPE, 1, "on"},      {P_CAB_TYPE, CAB_FILE, "file"}, {P_CAB_TYPE, CAB_OPEN_1X12, "open_1x12"},
        {P_CAB_TYPE, CAB_BASS_1X15, "bass_1x15"},
    };
    for (const Case &c : cases) {
        const OrvParamInfo &e = info(c.slot);
        ASSERT_LT(c.value, e.n_values) << e.symbol;
        EXPECT_STREQ(e.values[c.value], c.name) << e.symbol;
    }
    // a named slot's range is exactly its names; every other slot has none
    for (int i = 0; i < P_ALL_COUNT; i++) {
        const OrvParamInfo &e = info(i);
        bool named = e.kind == PK_SWITCH || e.kind == PK_ENUM;
        EXPECT_EQ(e.n_values > 0, named) << e.symbol;
        EXPECT_EQ(e.values != nullptr, named) << e.symbol;
        if (named) {
            EXPECT_EQ(e.min, 0.0f) << e.symbol;
            EXPECT_EQ(e.max, (float)(e.n_values - 1)) << e.symbol;
        }
    }
    EXPECT_EQ(info(P_MOD_TYPE).n_values, MOD_VIBRATO + 1);
    EXPECT_EQ(info(P_REV_TYPE).n_values, REV_HALL + 1);
    EXPECT_EQ(info(P_CAB_TYPE).n_values, CAB_TYPE_COUNT);
}

// Renders half a second of stereo noise at 48 kHz through a fresh engine with these settings.
struct Set {
    int slot;
    float v;
};
std::vector<float> render(const std::vector<Set> &sets, float seconds = 0.5f) {
    EngPtr g(eng_create(48000, 256));
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    for (const Set &s : sets) p[s.slot] = s.v;
    eng_set_params(g.get(), p);
    int frames = (int)(seconds * 48000);
    std::vector<float> x = noise(2 * (size_t)frames, 0.3f, 7);
    for (int i = 0; i < frames; i += 256) eng_process(g.get(), &x[2 * i], &x[2 * i], std::min(256, frames - i));
    return x;
}

// A setting where the slot is heard, and which of its bounds the engine clamps at.
struct Range {
    int slot;
    std::vector<Set> where;
    bool lo_clamped, hi_clamped;
};

const std::vector<Set> DELAY = {{P_TIME, 0.05f}, {P_FB, 0.5f}, {P_MIX, 0.5f}, {P_MODDEPTH, 0.5f}, {P_WIDTH, 0.5f}};
const std::vector<Set> DRIVE = {{P_DLY_TYPE, 0}, {P_DRV_TYPE, DRV_DRIVE}, {P_DRV_AMT, 0.5f}, {P_DRV_TONE, 0.5f}};
const std::vector<Set> MODUL = {{P_DLY_TYPE, 0}, {P_MOD_TYPE, MOD_CHORUS}, {P_MOD_RATE, 1}, {P_MOD_DEPTH, 0.5f},
                                {P_MOD_MIX, 0.5f}};
const std::vector<Set> REVERB = {{P_DLY_TYPE, 0}, {P_REV_TYPE, REV_PLATE}, {P_REV_DECAY, 0.5f}, {P_REV_MIX, 0.5f},
                                 {P_REV_DAMP, 0.5f}, {P_REV_MOD, 0.5f}, {P_REV_PRE, 0.01f}};
const std::vector<Set> EQ = {{P_DLY_TYPE, 0}, {P_EQ_TYPE, 1}, {P_EQ_LOW, 6}, {P_EQ_LOWF, 200}, {P_EQ_MID, 6},
                             {P_EQ_MIDF, 1000}, {P_EQ_Q, 1}, {P_EQ_HIGH, 6}, {P_EQ_HIGHF, 5000}};

std::vector<Set> with(std::vector<Set> s, int slot, float v) {
    s.push_back({slot, v});
    return s;
}

// One step inwards from a bound, and one beyond it: a tenth of the span, or a factor on a log scale.
float step(const OrvParamInfo &e, float bound, int dir) {
    if (e.kind == PK_LOG) return dir > 0 ? bound * 1.25f : bound / 1.25f;
    return bound + (float)dir * 0.1f * (e.max - e.min);
}

TEST(ParamTable, RangesAreTheEnginesOwn) {
    const Range ranges[] = {
        {P_TIME, with(DELAY, P_FB, 0.0f), false, false}, // the engine's own limits lie just outside
        {P_FB, DELAY, true, true},
        {P_MIX, DELAY, true, true},
        {P_WIDTH, DELAY, true, true},
        {P_HICUT, DELAY, true, true}, // off from the top up
        {P_LOCUT, DELAY, true, false}, // off from the bottom down
        {P_MODDEPTH, DELAY, true, true},
        {P_MODRATE, DELAY, true, true},
        {P_INGAIN, DELAY, false, false},
        {P_OUTGAIN, DELAY, false, false},
        {P_DRV_AMT, DRIVE, true, true},
        {P_DRV_TONE, DRIVE, true, true},
        {P_DRV_LEVEL, DRIVE, false, false},
        {P_MOD_RATE, MODUL, true, true},
        {P_MOD_DEPTH, MODUL, true, true},
        {P_MOD_MIX, MODUL, true, true},
        {P_REV_DECAY, REVERB, true, true},
        {P_REV_PRE, REVERB, true, true},
        {P_REV_DAMP, REVERB, true, true},
        {P_REV_MOD, REVERB, true, true},
        {P_REV_MIX, REVERB, true, true},
        {P_EQ_LOW, EQ, false, false},
        {P_EQ_LOWF, EQ, true, false},
        {P_EQ_MID, EQ, false, false},
        {P_EQ_MIDF, EQ, true, false},
        {P_EQ_Q, EQ, true, true},
        {P_EQ_HIGH, EQ, false, false},
        {P_EQ_HIGHF, EQ, true, false},
    };
    std::set<int> covered;
    for (const Range &r : ranges) {
        const OrvParamInfo &e = info(r.slot);
        covered.insert(r.slot);
        float secs = r.slot == P_TIME ? e.max + 0.2f : 0.5f;
        for (int side = 0; side < 2; side++) {
            float bound = side ? e.max : e.min;
            int in = side ? -1 : 1;
            std::vector<float> at = render(with(r.where, r.slot, bound), secs);
            EXPECT_NE(at, render(with(r.where, r.slot, step(e, bound, in)), secs))
                << e.symbol << (side ? " max" : " min") << " sounds like its neighbour";
            if (side ? r.hi_clamped : r.lo_clamped) {
                EXPECT_EQ(at, render(with(r.where, r.slot, step(e, bound, -in)), secs))
                    << e.symbol << ": a value beyond " << (side ? "max" : "min") << " changed the sound";
            }
        }
    }
    for (int i = 0; i < P_COUNT; i++)
        if (info(i).kind == PK_LINEAR || info(i).kind == PK_LOG) {
            EXPECT_TRUE(covered.count(i)) << info(i).symbol;
        }
}

} // namespace
