// The cabinet stage.
#include "effects/cab.hpp"

#include <cmath>
#include <cstring>

#include "orv.h"

// Uses the convolver's loudness gain only when a convolver exists and the norm switch is above
// 0.5.
static float gain_of(const Conv *c, const float *p) { return c && p[P_CAB_NORM] > 0.5f ? c->norm : 1.0f; }

// Converts the level to a gain after clamping it to ±24 dB.
static float level_of(const float *p) {
    return std::pow(10.0f, clamp_nan_lo(p[P_CAB_LEVEL], -24.0f, 24.0f) / 20.0f);
}

static float mix_of(const float *p) { return clamp_nan_lo(p[P_CAB_MIX], 0.0f, 1.0f); }

void cab_recover(CabState *cs) {
    if (cs->cur) conv_reset(cs->cur);
    if (cs->old) conv_reset(cs->old);
    cs->lo.z1[0] = cs->lo.z1[1] = cs->lo.z2[0] = cs->lo.z2[1] = 0;
    cs->hi.z1[0] = cs->hi.z1[1] = cs->hi.z2[0] = cs->hi.z2[1] = 0;
}

// Switches to target at once, with no fade, and pre-warms nothing: every state is cleared. The
// former cur is returned and the former old goes through also, each only if it differs from
// target, for the caller to dispose of.
Conv *cab_snap(CabState *cs, Conv *target, const float *p, Conv **also) {
    Conv *a = cs->cur != target ? cs->cur : nullptr;
    Conv *b = cs->old != target ? cs->old : nullptr;
    cs->cur = target;
    cs->old = nullptr;
    cs->fade = 1;
    cs->g_s = gain_of(target, p);
    cs->mix_s = mix_of(p);
    cs->level_s = level_of(p);
    cab_recover(cs);
    *also = b;
    return a;
}

// Designs a cut when its corner moved; a corner at or past its off point (or NaN) leaves the
// filter out.
static bool cut_on(Biquad *b, int hp, float fc, float sr) {
    // The low cut runs above CAB_LOCUT_OFF and the high cut below CAB_HICUT_OFF; NaN fails both
    // tests. A filter switched off has its state cleared, so it starts from zero when switched
    // back on.
    const bool on = hp ? fc > CAB_LOCUT_OFF : fc < CAB_HICUT_OFF;
    if (on && bq_fc(fc, sr) != b->fc) bq_set(b, hp, fc, sr);
    if (!on) b->z1[0] = b->z1[1] = b->z2[0] = b->z2[1] = 0;
    return on;
}

Conv *cab_block(CabState *cs, Conv *target, const float *p, int srate, float *L, float *R, int n) {
    Conv *dropped = nullptr;
    const float sr = (float)srate;
    // A new target is taken only when no fade runs or nothing plays. Any old still waiting is
    // returned, and the fade starts at 0 unless both sides are null.
    if ((cs->fade >= 1 || (!cs->cur && !cs->old)) && target != cs->cur) {
        dropped = cs->old;
        cs->old = cs->cur;
        cs->g_old = cs->g_s;
        cs->cur = target;
        cs->g_s = gain_of(target, p);
        if (target) conv_reset(target);
        cs->fade = cs->old || cs->cur ? 0.0f : 1.0f;
    }
    if (!cs->cur && !cs->old) {
        // idle: nothing runs, and the smoothers wait at their targets
        cs->mix_s = mix_of(p);
        cs->level_s = level_of(p);
        return dropped;
    }
    if (n <= 0) return dropped;

    if (cs->cur) conv_run(cs->cur, L, R, cs->wl, cs->wr, n);
    if (cs->old) conv_run(cs->old, L, R, cs->ol, cs->orr, n);

    // per-block ramps: loudness of cur, level, mix
    const float fn = (float)n;
    const float g0 = cs->g_s, g1 = gain_of(cs->cur, p);
    const float v0 = cs->level_s, v1 = level_of(p);
    const float m0 = cs->mix_s, m1 = mix_of(p);
    cs->g_s = g1, cs->level_s = v1, cs->mix_s = m1;
    // The fade advances by this much per frame. Both loops below start from the same fade value,
    // so each frame sees the same crossfade weight a.
    const float step = 1.0f / (CAB_FADE_S * sr);
    float f = cs->fade;
    const bool cur_pass = !cs->cur, old_pass = !cs->old;
    float *__restrict wl = cs->wl, *__restrict wr = cs->wr;
    for (int i = 0; i < n; i++) {
        const float r = (float)(i + 1) / fn;
        // raised cosine: equal gain, so the sum never rises above either side
        const float a = f < 1 ? 0.5f - 0.5f * std::cos(3.14159265f * f) : 1.0f;
        // Cur's loudness gain ramps across the block, while old keeps the gain it had at the swap.
        // At f = 0.5, a = 0.5.
        const float gc = (g0 + (g1 - g0) * r) * a, go = cs->g_old * (1 - a);
        const float lv = v0 + (v1 - v0) * r;
        float xl = 0, xr = 0;
        if (!cur_pass) xl += gc * wl[i], xr += gc * wr[i];
        if (!old_pass) xl += go * cs->ol[i], xr += go * cs->orr[i];
        wl[i] = xl * lv;
        wr[i] = xr * lv;
        if (f < 1) f = f + step < 1 ? f + step : 1;
    }

    // The cuts act only on the wet sum, never on the dry path.
    const bool lo_on = cut_on(&cs->lo, 1, p[P_CAB_LOCUT], sr);
    const bool hi_on = cut_on(&cs->hi, 0, p[P_CAB_HICUT], sr);
    for (int i = 0; i < n; i++) {
        if (lo_on) wl[i] = bq_run(&cs->lo, 0, wl[i]), wr[i] = bq_run(&cs->lo, 1, wr[i]);
        if (hi_on) wl[i] = bq_run(&cs->hi, 0, wl[i]), wr[i] = bq_run(&cs->hi, 1, wr[i]);
    }

    // a null side passes the signal unchanged; a convolver's side is dry and wet by the mix
    f = cs->fade;
    for (int i = 0; i < n; i++) {
        const float a = f < 1 ? 0.5f - 0.5f * std::cos(3.14159265f * f) : 1.0f;
        const float pass = (cur_pass ? a : 0.0f) + (old_pass ? 1 - a : 0.0f);
        const float m = m0 + (m1 - m0) * (float)(i + 1) / fn;
        // The dry share is pass + (1 − pass)(1 − m). With no null side and m = 0.5, dry is 0.5.
        // With cur null, old a convolver, a = 0.25 and m = 1, dry is 0.25, rising to 1 as the fade
        // ends.
        const float dry = pass + (1 - pass) * (1 - m);
        L[i] = dry * L[i] + m * wl[i];
        R[i] = dry * R[i] + m * wr[i];
        if (f < 1) f = f + step < 1 ? f + step : 1;
    }
    cs->fade = f;
    // A block returns at most one convolver. If this block has already dropped one, old stays in
    // place and goes on a later block.
    if (f >= 1 && cs->old) {
        if (!dropped) {
            dropped = cs->old;
            cs->old = nullptr;
        }
    }
    // Once both sides are null, the filters and any state are cleared.
    if (f >= 1 && !cs->old && !cs->cur) {
        cab_recover(cs);
    }
    return dropped;
}
