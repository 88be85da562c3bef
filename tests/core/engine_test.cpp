// Engine creation, parameters, clearing, and the reverb's line sizing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "prim/alloc.hpp"
#include "live/live.hpp"
#include "test_helpers.hpp"
#include "effects/reverb_lines.hpp"

TEST(Create, BlockLimitAndRates) {
    struct Case { int sr, block, want_block; bool ok; } cases[] = {
        {48000, 4096, 1024, true}, {48000, 256, 256, true}, {44100, 1, 1, true},
        {8000, 64, 64, true},      {192000, 512, 512, true}, {48000, 0, 0, true},
        {0, 256, 0, false},        {-48000, 256, 0, false},  {768001, 256, 0, false},
    };
    for (auto c : cases) {
        EngPtr g(eng_create(c.sr, c.block));
        ASSERT_EQ(g != nullptr, c.ok) << c.sr;
        if (g) {
            EXPECT_EQ(g->sr, c.sr);
            EXPECT_EQ(g->block, c.want_block);
            // the work buffers' alignment is part of the record's type
            EXPECT_EQ(reinterpret_cast<uintptr_t>(g.get()) % alignof(Eng), 0u);
        }
    }
    eng_destroy(nullptr); // a no-op
}

TEST(Create, DefaultsAndInitialState) {
    // A fresh engine starts from the table's defaults; as a musician reads them: on, trails,
    // unity gains, a digital stereo delay of 0.375 s and nothing else.
    EngPtr g(eng_create(48000, 256));
    ASSERT_TRUE(g);
    for (int i = 0; i < P_ALL_COUNT; i++) EXPECT_EQ(g->p[i], orv_param_info(i)->def) << orv_param_info(i)->symbol;
    EXPECT_EQ(g->p[P_ON], 1.0f);
    EXPECT_EQ(g->p[P_TRAILS], 1.0f);
    EXPECT_EQ(g->p[P_INGAIN] * g->p[P_OUTGAIN] * g->p[P_DRV_LEVEL], 1.0f);
    EXPECT_EQ(g->p[P_TIME], 0.375f);
    EXPECT_EQ(g->p[P_MODE] + g->p[P_DRV_TYPE] + g->p[P_MOD_TYPE] + g->p[P_REV_TYPE] + g->p[P_EQ_TYPE] + g->p[P_CAB_TYPE], 0.0f);
    EXPECT_EQ(g->p[P_MODDEPTH], 0.0f);
    EXPECT_EQ(g->p[P_DLY_TYPE], 1.0f);
    EXPECT_EQ(g->eq.eq_set_v[0], -999.0f);
    EXPECT_EQ(ld(g->delay.dcur), -1.0f);
    EXPECT_EQ(g->chain.on_s, 1.0f);
    EXPECT_EQ(g->delay.wet_s, 0.6f);
    EXPECT_EQ(g->delay.lp.fc, -1.0f);
    EXPECT_EQ(g->reverb.rv.type, -1);
    EXPECT_EQ(ld(g->ring.target), 512);
    EXPECT_EQ(ld(g->io.pend_rate), 48000);
    for (const Xfade &x : g->slots.xf) EXPECT_EQ(x.cur, 0);
    EXPECT_EQ(orv_version(), 10);
}

TEST(Create, EveryFailedAllocationReturnsNullAndLeaksNothing) {
    // Fail each allocation in turn until creation no longer needs to fail; the leak
    // checker of the sanitizer build proves nothing stays behind.
    int fails = 0;
    for (int k = 0; k < 64; k++) {
        zalloc_fail_countdown = k;
        Eng *g = eng_create(48000, 256);
        bool hit = zalloc_fail_countdown < 0; // the countdown reached its failing call
        zalloc_fail_countdown = -1;
        if (!hit) {
            ASSERT_NE(g, nullptr);
            eng_destroy(g);
            break;
        }
        EXPECT_EQ(g, nullptr) << "allocation " << k;
        fails++;
    }
    EXPECT_GE(fails, 20); // record, 5 rings, 13 reverb lines, 2 scope rings
}

TEST(Params, CopiedWholeAndUsedByTheNextBlock) {
    EngPtr g(eng_create(48000, 256));
    float p[P_COUNT];
    std::memcpy(p, g->p, sizeof p);
    p[P_DLY_TYPE] = 0;
    p[P_OUTGAIN] = 0.5f;
    p[P_INGAIN] = 2.0f;
    eng_set_params(g.get(), p);
    float io[2 * 4] = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    eng_process(g.get(), io, io, 4);
    EXPECT_EQ(std::memcmp(g->p, p, sizeof p), 0);
    // both ramps end the block on their new values: 0.1 * 2 * 0.5
    EXPECT_FLOAT_EQ(io[6], 0.1f);
    EXPECT_EQ(g->chain.in_s, 2.0f);
    EXPECT_EQ(g->chain.out_s, 0.5f);
    eng_set_params(g.get(), nullptr); // ignored
    eng_process(g.get(), io, io, 4);
    EXPECT_EQ(g->p[P_INGAIN], 2.0f);
}

// A block of no frames: the vectors posted so far take effect.
static void settle(Eng *g) {
    float none[2] = {};
    eng_process(g, none, none, 0);
}

TEST(Params, SetByCountCopiesTheFirstNAndKeepsTheRest) {
    // n is held to 0 .. P_ALL_COUNT: a vector longer than the table, a negative count and 0
    // copy what they name and not a float more. The sentinel past the table must stay unread.
    struct Case {
        int n, copied;
    } cases[] = {{0, 0}, {-5, 0}, {1, 1}, {P_COUNT, P_COUNT}, {P_COUNT + 1, P_COUNT + 1},
                 {P_ALL_COUNT, P_ALL_COUNT}, {P_ALL_COUNT + 100, P_ALL_COUNT}};
    for (const Case &c : cases) {
        EngPtr g(eng_create(48000, 256));
        float before[P_ALL_COUNT], p[P_ALL_COUNT + 1];
        std::memcpy(before, g->p, sizeof before);
        for (int i = 0; i <= P_ALL_COUNT; i++) p[i] = 1000.0f + (float)i;
        eng_set_params_n(g.get(), p, c.n);
        settle(g.get());
        for (int i = 0; i < P_ALL_COUNT; i++)
            EXPECT_EQ(g->p[i], i < c.copied ? p[i] : before[i]) << "n " << c.n << " slot " << i;
        eng_set_params_n(g.get(), nullptr, P_ALL_COUNT); // ignored
        settle(g.get());
        EXPECT_EQ(g->p[0], c.copied ? 1000.0f : before[0]);
    }
    // the 37-slot call leaves the slots beyond them alone
    EngPtr g(eng_create(48000, 256));
    float p[P_ALL_COUNT];
    std::memcpy(p, g->p, sizeof p);
    p[P_GATE_THRESH] = -40;
    eng_set_params_n(g.get(), p, P_ALL_COUNT);
    p[P_GATE_THRESH] = -60;
    eng_set_params(g.get(), p);
    settle(g.get());
    EXPECT_EQ(g->p[P_GATE_THRESH], -40.0f);
}

TEST(Clear, SilencesTailsAndNothingElse) {
    EngPtr g(eng_create(48000, 256));
    for (unsigned i = 0; i < DELAY_LEN; i++) g->delay.dl[i] = g->delay.dr[i] = 0.5f;
    for (unsigned i = 0; i < CHORUS_LEN; i++) g->mod.cl[i] = g->mod.cr[i] = 0.25f;
    Line *lines[] = {&g->reverb.rv.pre, &g->reverb.rv.in[0], &g->reverb.rv.in[3], &g->reverb.rv.tank[0], &g->reverb.rv.tank[7]};
    for (Line *l : lines)
        for (unsigned i = 0; i <= l->mask; i++) l->buf[i] = 1;
    g->delay.written = DELAY_LEN; // as after a long run: every slot written
    g->mod.written = CHORUS_LEN;
    g->reverb.rv.written = ~0u;
    g->reverb.rv.lastR = g->reverb.rv.bw = 0.3f;
    st(g->delay.dcur, 1234.0f);
    g->mod.cw = 77;
    g->reverb.rv.precur = 12;
    g->reverb.rv.lph = 0.25;
    g->reverb.rv.w = 999;
    g->slots.xf[SLOT_DELAY].cur = 5;
    g->slots.xf[SLOT_DELAY].f = 0.5f;

    eng_clear(g.get());

    for (unsigned i = 0; i < DELAY_LEN; i++) ASSERT_EQ(g->delay.dl[i] + g->delay.dr[i], 0.0f);
    for (unsigned i = 0; i < CHORUS_LEN; i++) ASSERT_EQ(g->mod.cl[i] + g->mod.cr[i], 0.0f);
    for (Line *l : lines)
        for (unsigned i = 0; i <= l->mask; i++) ASSERT_EQ(l->buf[i], 0.0f);
    EXPECT_EQ(g->reverb.rv.lastR, 0.0f);
    EXPECT_EQ(g->reverb.rv.bw, 0.0f);
    EXPECT_EQ(ld(g->delay.dcur), 1234.0f);
    EXPECT_EQ(g->mod.cw, 77u);
    EXPECT_EQ(g->reverb.rv.precur, 12.0f);
    EXPECT_EQ(g->reverb.rv.lph, 0.25);
    EXPECT_EQ(g->reverb.rv.w, 999u);
    EXPECT_EQ(g->slots.xf[SLOT_DELAY].cur, 5);
    EXPECT_EQ(g->slots.xf[SLOT_DELAY].f, 0.5f);
}

TEST(KeyOf, TruncatesAndSaturates) {
    struct Case { float v; int want; } cases[] = {
        {2.9f, 2}, {-2.9f, -2}, {0.5f, 0}, {NAN, 0}, {INFINITY, INT_MAX}, {-INFINITY, INT_MIN},
        {3e9f, INT_MAX}, {-3e9f, INT_MIN}, {2147483520.0f, 2147483520},
    };
    for (auto c : cases) EXPECT_EQ(key_of(c.v), c.want) << c.v;
}

// Reverb memory at 48 kHz: the worked figures.
TEST(ReverbLines, SizesAndTapsAt48k) {
    Reverb r{};
    ASSERT_TRUE(rv_alloc(&r, 48000));
    const int in_len[4] = {229, 172, 611, 446};
    const unsigned in_cap[4] = {512, 256, 1024, 1024};
    const unsigned tank_cap[8] = {2048, 16384, 8192, 16384, 4096, 16384, 8192, 16384};
    const int tank_len[3][8] = {
        {596, 3950, 1596, 3299, 805, 3740, 2356, 2805},
        {1083, 7182, 2903, 5999, 1464, 6801, 4283, 5101},
        {1842, 12209, 4935, 10199, 2489, 11562, 7282, 8672},
    };
    EXPECT_EQ(r.pre.mask + 1, 16384u);
    EXPECT_EQ(r.type, -1);
    for (int i = 0; i < 8; i++) EXPECT_EQ(r.tank[i].mask + 1, tank_cap[i]) << i;
    for (int type = 1; type <= 3; type++) {
        rv_size(&r, type, 48000);
        EXPECT_EQ(r.type, type);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(r.in[i].len, in_len[i]);
            EXPECT_EQ(r.in[i].mask + 1, in_cap[i]);
        }
        for (int i = 0; i < 8; i++) EXPECT_EQ(r.tank[i].len, tank_len[type - 1][i]) << type << " " << i;
    }
    rv_size(&r, 2, 48000);
    const int taps[14] = {429, 4796, 3085, 3219, 3209, 301, 1719, 569, 5849, 1980, 4311, 3404, 540, 195};
    for (int j = 0; j < 14; j++) EXPECT_EQ(r.taps[j], taps[j]) << j;
    rv_free(&r);
}

TEST(ReverbLines, ReferenceRateGivesTableValuesAndOddTypesSizeLikePlate) {
    Reverb r{};
    ASSERT_TRUE(rv_alloc(&r, 29761));
    rv_size(&r, 2, 29761);
    for (int i = 0; i < 8; i++) EXPECT_EQ(r.tank[i].len, DAT_TANK[i]);
    for (int j = 0; j < 7; j++) {
        EXPECT_EQ(r.taps[j], TAP_L[j][1]);
        EXPECT_EQ(r.taps[7 + j], TAP_R[j][1]);
    }
    for (int type : {0, 4, -1, 99}) {
        rv_size(&r, type, 29761);
        EXPECT_EQ(r.size, 1.0f);
        EXPECT_EQ(r.tank[1].len, DAT_TANK[1]);
    }
    rv_free(&r);
}

TEST(ReverbLines, AllocClearAndAllPassAlgebra) {
    Line l{};
    ASSERT_TRUE(line_alloc(&l, 16320));
    EXPECT_EQ(l.mask + 1, 16384u);
    line_free(&l);
    ASSERT_TRUE(line_alloc(&l, 0));
    EXPECT_EQ(l.mask + 1, 64u);
    // all-pass of length 3, gain g: impulse response -g, 0, 0, 1 - g^2, ...
    l.len = 3;
    float g = 0.5f, y[5];
    for (unsigned w = 0; w < 5; w++) y[w] = ap(&l, w, w == 0 ? 1.0f : 0.0f, g);
    EXPECT_EQ(y[0], -g);
    EXPECT_EQ(y[1], 0.0f);
    EXPECT_EQ(y[3], 1 - g * g);
    // ap_mod at an integral delay equals ap; halfway it interpolates linearly
    Line m{};
    ASSERT_TRUE(line_alloc(&m, 8));
    for (unsigned w = 0; w < 8; w++) line_wr(&m, w, (float)w);
    float half = ap_mod(&m, 8, 0, 0, 2.5f); // between delay 2 (6) and delay 3 (5)
    EXPECT_EQ(half, 5.5f);
    line_free(&l);
    line_free(&m);
}

TEST(ReverbLines, LongestReadsStayWithinHistoryAtEveryRate) {
    // Longest pre-delay read: 0.25 s + 1 sample, truncated, plus the interpolation partner.
    // Longest modulated read: hall length + 2 * 24 * k * 1.7 excursion, truncated, plus one.
    for (int sr : {8000, 22050, 44100, 48000, 52100, 75500, 88200, 96000, 100000, 176400, 192000, 384000}) {
        Reverb r{};
        ASSERT_TRUE(rv_alloc(&r, sr));
        rv_size(&r, 3, sr);
        double k = sr / 29761.0;
        long pre_read = (long)(0.25 * sr + 1) + 1;
        EXPECT_LE(pre_read, (long)r.pre.mask) << sr; // read after the write: capacity - 1 at most
        for (int i : {0, 4}) {
            long mod_read = (long)(r.tank[i].len + 2 * 24 * k * 1.7) + 1;
            EXPECT_LE(mod_read, (long)r.tank[i].mask + 1) << sr << " tank " << i; // read before write
        }
        for (int j = 0; j < 14; j++) {
            int line = j < 7 ? TAP_L[j][0] : TAP_R[j - 7][0];
            EXPECT_LT(r.taps[j], (int)r.tank[line].mask) << sr;
        }
        rv_free(&r);
    }
}

TEST(ReverbLines, ClearKeepsPositionsAndPhase) {
    Reverb r{};
    ASSERT_TRUE(rv_alloc(&r, 48000));
    rv_size(&r, 2, 48000);
    for (unsigned w = 0; w < 40000; w++) line_wr(&r.tank[w % 8], w, 1.0f);
    r.precur = 40;
    r.lph = 0.5;
    r.w = 12345;
    r.written = ~0u; // as after a long run: every slot written
    r.lp[1] = 0.2f;
    rv_clear(&r);
    for (const Line &l : r.tank)
        for (int d = 0; d <= (int)l.mask; d++) ASSERT_EQ(line_rd(&l, 0, d), 0.0f);
    EXPECT_EQ(r.lp[1], 0.0f);
    EXPECT_EQ(r.precur, 40.0f);
    EXPECT_EQ(r.lph, 0.5);
    EXPECT_EQ(r.w, 12345u);
    EXPECT_EQ(r.type, 2);
    rv_free(&r);
}

namespace {

// Settings that leave memory everywhere: drive, phaser, modulated tape delay, hall.
void busy(float *p) {
    for (int i = 0; i < P_COUNT; i++) p[i] = orv_param_info(i)->def;
    p[P_DRV_TYPE] = DRV_FUZZ, p[P_DRV_AMT] = 0.6f;
    p[P_MOD_TYPE] = MOD_PHASER, p[P_MOD_RATE] = 0.7f, p[P_MOD_DEPTH] = 0.8f, p[P_MOD_MIX] = 0.5f;
    p[P_DLY_TYPE] = DLY_TAPE, p[P_MODDEPTH] = 0.5f, p[P_FB] = 0.6f;
    p[P_REV_TYPE] = REV_HALL, p[P_REV_MOD] = 0.6f, p[P_REV_MIX] = 0.4f;
    p[P_EQ_TYPE] = 1, p[P_EQ_MID] = 6;
}

// n frames of x through g in blocks of `block`, appended to y.
void run(Eng *g, const std::vector<float> &x, int block, std::vector<float> *y) {
    const int n = (int)x.size() / 2;
    std::vector<float> out(2 * (size_t)MAX_BLOCK);
    for (int at = 0; at < n; at += block) {
        int m = std::min(block, n - at);
        eng_process(g, &x[2 * (size_t)at], out.data(), m);
        if (y) y->insert(y->end(), out.begin(), out.begin() + 2 * m);
    }
}

} // namespace

TEST(Reset, AnEngineWithAHistoryIsANewOne) {
    // A history in every owner (effects, slots mid-fade, ring, meters, counters); after the
    // reset the same parameters and input give the same samples and status as a new engine.
    EngPtr used(eng_create(48000, 256)), fresh(eng_create(48000, 256));
    float p[P_COUNT];
    busy(p);
    eng_set_params(used.get(), p);
    std::vector<float> x = noise(2 * 24000, 0.5f, 3), y;
    run(used.get(), x, 256, nullptr);
    eng_push_input(used.get(), x.data(), 3000);
    float pulled[2 * 256];
    eng_pull(used.get(), pulled, 256);
    p[P_REV_TYPE] = REV_PLATE; // leave the reverb slot mid-crossfade
    eng_set_params(used.get(), p);
    run(used.get(), std::vector<float>(x.begin(), x.begin() + 2 * 300), 100, nullptr);

    engine_reset(used.get());
    for (int i = 0; i < P_COUNT; i++) EXPECT_EQ(used->p[i], orv_param_info(i)->def);
    for (int which : {0, 1}) { // the scopes read silence, as a new engine's do
        std::vector<float> shown(2 * 7168, 1.0f);
        eng_scope(used.get(), which, shown.data(), 7168);
        EXPECT_EQ(*std::max_element(shown.begin(), shown.end()), 0.0f) << "scope " << which;
        EXPECT_EQ(*std::min_element(shown.begin(), shown.end()), 0.0f) << "scope " << which;
    }
    std::vector<float> a, b;
    for (Eng *g : {used.get(), fresh.get()}) {
        busy(p);
        eng_set_params(g, p);
        run(g, x, 173, g == used.get() ? &a : &b);
        eng_push_input(g, x.data(), 2000);
        for (int k = 0; k < 4; k++) {
            eng_pull(g, pulled, 256);
            run(g, std::vector<float>(pulled, pulled + 512), 256, g == used.get() ? &a : &b);
        }
    }
    EXPECT_TRUE(a == b);
    float sa[STATUS_COUNT], sb[STATUS_COUNT];
    eng_status(used.get(), sa, STATUS_COUNT);
    eng_status(fresh.get(), sb, STATUS_COUNT);
    for (int i = 0; i < STATUS_COUNT; i++)
        if (i != STATUS_LOAD) {
            EXPECT_EQ(sa[i], sb[i]) << "status slot " << i;
        }
}

TEST(Reset, HostResetStartsOnItsValues) {
    EngPtr g(eng_create(48000, 256));
    float p[P_COUNT];
    busy(p);
    std::vector<float> x = noise(2 * 4800, 0.5f, 9), y;
    run(g.get(), x, 256, nullptr);
    // bypassed from the first sample: the input itself (trails on, so every slot runs on silence)
    p[P_ON] = 0;
    p[P_DRV_TYPE] = DRV_DRIVE; // a fuzz's bias would ring through its DC blocker
    EXPECT_EQ(eng_reset(g.get(), p, P_COUNT), 1);
    run(g.get(), x, 256, &y);
    EXPECT_TRUE(y == x);
    // the slots after n keep their defaults; the rest start settled, without a fade
    float q[2] = {1, 0.2f}; // on, time
    EXPECT_EQ(eng_reset(g.get(), q, 2), 1);
    EXPECT_EQ(g->p[P_TIME], 0.2f);
    EXPECT_EQ(g->p[P_DLY_TYPE], orv_param_info(P_DLY_TYPE)->def);
    EXPECT_EQ(g->slots.xf[SLOT_DELAY].cur, delay_key(DLY_DIGITAL, MODE_STEREO));
    EXPECT_EQ(g->slots.xf[SLOT_DELAY].f, 1.0f);
    EXPECT_EQ(g->delay.wet_s, 0.6f); // mix 0.3
    EXPECT_EQ(eng_reset(g.get(), nullptr, 5), 1);
    EXPECT_EQ(g->p[P_TIME], orv_param_info(P_TIME)->def);
}

TEST(Bypass, TrailsOffForgetsTheLoop) {
    // Bypassed with trails off, then on again over silence: not a sample of the old loop. The
    // delay's filters and tone held the loop's last moment and fed the cleared line again.
    for (int type : {DLY_DIGITAL, DLY_TAPE, DLY_ANALOG}) {
        EngPtr g(eng_create(48000, 128));
        float p[P_COUNT];
        for (int i = 0; i < P_COUNT; i++) p[i] = orv_param_info(i)->def;
        p[P_TRAILS] = 0, p[P_DLY_TYPE] = (float)type, p[P_TIME] = 0.3f, p[P_FB] = 0.4f;
        p[P_HICUT] = 5000, p[P_LOCUT] = 200;
        p[P_DRV_TYPE] = DRV_DRIVE, p[P_MOD_TYPE] = MOD_PHASER, p[P_EQ_TYPE] = 1, p[P_EQ_LOW] = 6;
        eng_set_params(g.get(), p);
        run(g.get(), noise(2 * 48000, 0.5f, 4), 128, nullptr);
        p[P_ON] = 0;
        eng_set_params(g.get(), p);
        run(g.get(), std::vector<float>(2 * 12000), 128, nullptr);
        p[P_ON] = 1;
        eng_set_params(g.get(), p);
        std::vector<float> y;
        run(g.get(), std::vector<float>(2 * 48000), 128, &y);
        float peak = 0;
        for (float v : y) peak = std::max(peak, std::fabs(v));
        EXPECT_EQ(peak, 0.0f) << "delay type " << type;
    }
}

TEST(Clear, SilencesEverythingTheChainWrote) {
    // The clear zeroes only what was written since the memories were last silent: after runs
    // of every reverb type, lengths and block sizes (the lines wrapping or not), none is left.
    for (int frames : {700, 48000 * 3}) {
        EngPtr g(eng_create(48000, 256));
        float p[P_COUNT];
        busy(p);
        std::vector<float> x = noise(2 * (size_t)frames, 0.5f, 5);
        for (int type : {REV_ROOM, REV_PLATE, REV_HALL}) {
            p[P_REV_TYPE] = (float)type;
            p[P_DLY_TYPE] = (float)(type % 3 + 1);
            eng_set_params(g.get(), p);
            run(g.get(), x, 301, nullptr);
        }
        eng_clear(g.get());
        for (unsigned i = 0; i < DELAY_LEN; i++) ASSERT_EQ(g->delay.dl[i] == 0 && g->delay.dr[i] == 0, true) << i;
        for (unsigned i = 0; i < CHORUS_LEN; i++) ASSERT_EQ(g->mod.cl[i] == 0 && g->mod.cr[i] == 0, true) << i;
        const Reverb &rv = g->reverb.rv;
        std::vector<const Line *> lines = {&rv.pre};
        for (const Line &l : rv.in) lines.push_back(&l);
        for (const Line &l : rv.tank) lines.push_back(&l);
        for (const Line *l : lines)
            for (unsigned i = 0; i <= l->mask; i++) ASSERT_EQ(l->buf[i], 0.0f) << frames << " frames, slot " << i;
    }
}
