// The processing chain and synchronous processing.
#include "core/chain.hpp"

#include <cmath>

#include "core/denormal.hpp"
#include "core/engine.hpp"
#include "effects/effects.hpp"

static const float OFF_LEVEL = 0.0001f;
// The meter falls by this factor on each block unless a higher block peak arrives, so a held peak
// of 1.0 shows 0.9 and then 0.81 over two silent blocks.
static const float METER_DECAY = 0.9f;
static const float LIMIT_KNEE = 0.9f;

static float peak_of(float pk, float v) {
    float a = std::fabs(v);
    return a > pk ? a : pk; // NaN leaves the peak unchanged
}

// A NaN decayed value yields the block peak.
static void meter(std::atomic<float> &m, float block_pk) {
    float d = ld(m) * METER_DECAY;
    st(m, d > block_pk ? d : block_pk);
}

// Resets every state a non-finite value may have reached; the slots keep their places.
static void recover(Eng *g) {
    clear_tails(g);
    for (Biquad *b : {&g->lp, &g->hp}) b->z1[0] = b->z1[1] = b->z2[0] = b->z2[1] = 0;
    for (int c = 0; c < 2; c++) {
        for (int s = 0; s < 6; s++) g->ph_x[c][s] = g->ph_y[c][s] = 0;
        g->ph_fb[c] = 0;
        g->tone_z[c] = 0;
        g->drv_lp[c] = g->drv_hp[c] = 0;
        g->drv_dc[c][0] = 0;
    }
    for (Biquad &b : g->eq) b = Biquad{};
    g->eq_set_v[0] = -999;
    st(g->dcur, -1.0f);
    // Counts the recoveries so they can be read back from outside the audio path.
    st(g->nan_resets, ld(g->nan_resets) + 1);
}

// Runs five sections in a fixed order: drive, modulation, delay, reverb and EQ. Each has its own
// crossfade state xf[i] and a key taken from its type parameter. Resetting cleared here lets the
// next fully-off stretch clear the tails again.
static void run_slots(Eng *g, float *L, float *R, int n) {
    const float *p = g->p;
    float sr = (float)g->sr;
    g->cleared = 0;

    section(g, &g->xf[0], key_of(p[P_DRV_TYPE]), 0.01f, drive_block, nullptr, 0, L, R, n);

    // The dry block is written into the chorus history before the modulation section runs, and cw
    // advances only after that section. The mask needs CHORUS_LEN to be a power of two.
    unsigned cw = g->cw;
    for (int i = 0; i < n; i++) {
        unsigned k = (cw + (unsigned)i) & (CHORUS_LEN - 1);
        g->cl[k] = L[i];
        g->cr[k] = R[i];
    }
    section(g, &g->xf[1], key_of(p[P_MOD_TYPE]), 0.025f, mod_block, &g->mod_prev, 0, L, R, n);
    g->cw = (cw + (unsigned)n) & (CHORUS_LEN - 1);

    int dtype = key_of(p[P_DLY_TYPE]);
    // Type 0 gives key 0 whatever the mode; otherwise the key is mode + 4 × type, so type 2 with
    // mode 1 gives 9. The value is built in long long and clamped to int32 before the cast.
    long long dkey = dtype == 0 ? 0 : (long long)key_of(p[P_MODE]) + 4LL * dtype;
    dkey = dkey > INT32_MAX ? INT32_MAX : (dkey < INT32_MIN ? INT32_MIN : dkey);
    float dspill = ld(g->dcur) / sr + 0.3f;
    section(g, &g->xf[2], (int)dkey, 0.03f, delay_block, &g->dly_prev, dspill, L, R, n);

    // The reverb spill is the pre-delay clamped to 0–0.25 plus 0.4, so a pre-delay of 0.1 gives
    // 0.5.
    float rspill = clampf(p[P_REV_PRE], 0, 0.25f) + 0.4f;
    section(g, &g->xf[3], key_of(p[P_REV_TYPE]), 0.08f, reverb_block, &g->rev_prev, rspill, L, R, n);

    section(g, &g->xf[4], key_of(p[P_EQ_TYPE]), 0.01f, eq_block, nullptr, 0, L, R, n);

    if (n > 0) {
        float chk = 0;
        // Any NaN or infinity in the block carries into the sum, and a sum that overflows also
        // trips the check. The block is then silenced and every filter memory reset.
        for (int i = 0; i < n; i++) chk += L[i] + R[i];
        if (!std::isfinite(chk)) {
            recover(g);
            for (int i = 0; i < n; i++) L[i] = R[i] = 0;
        }
    }
}

void fx_block(Eng *g, float *L, float *R, int n) {
    // A negative count is treated as an empty block; with n at 0 no loop runs, so the division by
    // fn never happens.
    if (n < 0) n = 0;
    const float *p = g->p;
    float sr = (float)g->sr;
    float fn = (float)n;

    // input: routing, gain ramp, meter, scope
    int route = key_of(p[P_ROUTE]);
    float gi0 = g->in_s, gi1 = p[P_INGAIN];
    g->in_s = gi1;
    float pk0 = 0, pk1 = 0;
    for (int i = 0; i < n; i++) {
        float l = L[i], r = R[i];
        if (route == ROUTE_L) r = l;
        else if (route == ROUTE_R) l = r;
        else if (route == ROUTE_SUM) l = r = (l + r) * 0.5f;
        // The gain ramps linearly and reaches the target on the last sample: from 1 to 2 over n=4
        // it gives 1.25, 1.5, 1.75, 2.0.
        float gi = (float)(i + 1) * (gi1 - gi0) / fn + gi0;
        L[i] = gi * l;
        R[i] = gi * r;
        pk0 = peak_of(pk0, L[i]);
        pk1 = peak_of(pk1, R[i]);
    }
    meter(g->in_pk[0], pk0);
    meter(g->in_pk[1], pk1);
    // Input and output scopes share one write index, which advances only at the end, so both rings
    // stay aligned frame for frame.
    unsigned w = g->sc_w;
    for (int i = 0; i < n; i++) {
        unsigned k = (w + (unsigned)i) & (SCOPE_FRAMES - 1);
        g->sc_in[2 * k] = L[i];
        g->sc_in[2 * k + 1] = R[i];
    }

    // on/off smoothing; DL/DR keep the dry signal
    float on_t = p[P_ON] > 0.5f ? 1.0f : 0.0f;
    // One-pole smoothing with a 12 ms time constant; at 48000 Hz this gives a ≈ 0.00174.
    float a = 1.0f - std::exp(-1.0f / (sr * 0.012f));
    float on_s = g->on_s;
    for (int i = 0; i < n; i++) {
        on_s = on_s + (on_t - on_s) * a;
        g->ON[i] = on_s;
        g->DL[i] = L[i];
        g->DR[i] = R[i];
        L[i] *= on_s;
        R[i] *= on_s;
    }
    g->on_s = on_s;

    // effect slots, or the fully-off state (memories cleared once on entry)
    bool trails = p[P_TRAILS] > 0.5f;
    // The full-off path needs three things: trails off, the smoothed gain below OFF_LEVEL and the
    // switch off. The cleared flag makes clear_tails run only once per off stretch.
    if (!trails && on_s < OFF_LEVEL && on_t < 0.5f) {
        if (!g->cleared) {
            clear_tails(g);
            g->cleared = 1;
        }
        for (int i = 0; i < n; i++) L[i] = R[i] = 0;
    } else {
        run_slots(g, L, R, n);
    }

    // output: blend with dry, gain ramp, soft limiter, meter, scope
    float og0 = g->out_s, og1 = p[P_OUTGAIN];
    g->out_s = og1;
    float opk0 = 0, opk1 = 0;
    for (int i = 0; i < n; i++) {
        float on = g->ON[i];
        // With trails on, the wet path keeps full weight while the dry path fades back in, so at
        // on=0 the output is the full dry signal plus the still-ringing tails.
        float wg = trails ? 1.0f : on;
        float og = (float)(i + 1) * (og1 - og0) / fn + og0;
        L[i] = softclip((L[i] * wg + g->DL[i] * (1 - on)) * og, LIMIT_KNEE);
        R[i] = softclip((R[i] * wg + g->DR[i] * (1 - on)) * og, LIMIT_KNEE);
        opk0 = peak_of(opk0, L[i]);
        opk1 = peak_of(opk1, R[i]);
    }
    meter(g->out_pk[0], opk0);
    meter(g->out_pk[1], opk1);
    for (int i = 0; i < n; i++) {
        unsigned k = (w + (unsigned)i) & (SCOPE_FRAMES - 1);
        g->sc_out[2 * k] = L[i];
        g->sc_out[2 * k + 1] = R[i];
    }
    g->sc_w = w + (unsigned)n;
}

extern "C" ORV_API void eng_process(Eng *g, const float *in, float *out, int n) {
    // n is clamped to 0–MAX_BLOCK, and frames past MAX_BLOCK are neither read nor written. The
    // lock is held for the whole block, the same lock eng_reset takes.
    if (n > MAX_BLOCK) n = MAX_BLOCK;
    if (n < 0) n = 0;
    DenormalGuard ftz;
    std::lock_guard<std::mutex> hold(g->lock);
    for (int i = 0; i < n; i++) {
        g->L[i] = in[2 * i];
        g->R[i] = in[2 * i + 1];
    }
    fx_block(g, g->L, g->R, n);
    for (int i = 0; i < n; i++) {
        out[2 * i] = g->L[i];
        out[2 * i + 1] = g->R[i];
    }
    st(g->blocks, ld(g->blocks) + 1);
}
