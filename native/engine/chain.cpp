// The processing chain and synchronous processing.
#include "engine/chain.hpp"

#include <cmath>
#include <cstring>

#include "engine/engine.hpp"
#include "prim/denormal.hpp"

static const float OFF_LEVEL = 0.0001f;
static const float LIMIT_KNEE = 0.9f;
static const float ON_TAU_S = 0.012f;

// The on/off follower's per-sample step (12 ms).
static float on_coef(Engine *g) {
    return rate_k(g->chain.chain_k, g->sr, [](float *k, float sr) { k[0] = tau_coef(ON_TAU_S, sr); }).k[0];
}

// Silences every memory of past audio, lines and filter states alike: a filter state left
// holding the loop's last moment would feed the delay line again once it runs. The slots keep
// their places.
static void silence(Engine *g) {
    clear_tails(g);
    align_clear(g->slots.drive_dry);
    align_clear(g->slots.amp_dry);
    drive_recover(&g->drive);
    mod_recover(&g->mod);
    delay_recover(&g->delay);
    eq_recover(&g->eq);
}

// After a non-finite value: every state it may have reached.
static void recover(Engine *g) {
    silence(g);
    amp_recover(&g->amp);
    bump(g->meters.nan_resets);
}

void drive_slot(Engine *g, float *L, float *R, int n, int key) { drive_block(&g->drive, g->p, g->sr, L, R, n, key); }
void amp_slot(Engine *g, float *L, float *R, int n, int) { amp_block(&g->amp, g->p, g->sr, L, R, n); }
void mod_slot(Engine *g, float *L, float *R, int n, int key) { mod_block(&g->mod, g->p, g->sr, L, R, n, key); }
void delay_slot(Engine *g, float *L, float *R, int n, int key) { delay_block(&g->delay, g->p, g->sr, L, R, n, key); }
void reverb_slot(Engine *g, float *L, float *R, int n, int key) { reverb_block(&g->reverb, g->p, g->sr, L, R, n, key); }
void eq_slot(Engine *g, float *L, float *R, int n, int key) { eq_block(&g->eq, g->p, g->sr, L, R, n, key); }

// The amp's share follows the capture loaded, whatever amp_type: it is there while the stage is off.
static int amp_share(const Engine *g) { return g->amp.latency.load(std::memory_order_relaxed); }

int chain_latency(const Engine *g, const float *p) { return drive_latency(p, g->sr) + amp_share(g); }

static void run_slots(Engine *g, float *L, float *R, int n) {
    const float *p = g->p;
    float sr = (float)g->sr;
    Xfade *xf = g->slots.xf;
    g->chain.cleared = 0;

    gate_block(&g->gate, p, g->sr, g->work.DL, g->work.DR, L, R, n);
    align_set(g->slots.drive_dry, drive_latency(p, g->sr), g->sr);
    section(g, &xf[SLOT_DRIVE], drive_key(key_of(p[P_DRV_TYPE]), p[P_DRV_QUALITY]), 0.01f, drive_slot, nullptr, 0,
            &g->slots.drive_dry, L, R, n);

    align_set(g->slots.amp_dry, amp_share(g), g->sr);
    section(g, &xf[SLOT_AMP], key_of(p[P_AMP_TYPE]), AMP_FADE_S, amp_slot, nullptr, 0, &g->slots.amp_dry, L, R, n);

    cab_take(g);
    cab_retire(g, cab_block(&g->cab, cab_target(g, key_of(p[P_CAB_TYPE])), p, g->sr, L, R, n));

    chorus_write(&g->mod, L, R, n);
    section(g, &xf[SLOT_MOD], key_of(p[P_MOD_TYPE]), 0.025f, mod_slot, &g->mod.mod_prev, 0, nullptr, L, R, n);
    chorus_advance(&g->mod, n);

    const int dkey = delay_key(key_of(p[P_DLY_TYPE]), key_of(p[P_MODE]));
    float dspill = ld(g->delay.dcur) / sr + 0.3f;
    section(g, &xf[SLOT_DELAY], dkey, 0.03f, delay_slot, &g->delay.dly_prev, dspill, nullptr, L, R, n);

    // a NaN pre-delay reads as none, as the reverb itself takes it, so the tail still spills
    float rspill = clamp_nan_lo(p[P_REV_PRE], 0, PRE_MAX_S) + 0.4f;
    section(g, &xf[SLOT_REVERB], key_of(p[P_REV_TYPE]), 0.08f, reverb_slot, &g->reverb.rev_prev, rspill, nullptr, L,
            R, n);

    section(g, &xf[SLOT_EQ], key_of(p[P_EQ_TYPE]), 0.01f, eq_slot, nullptr, 0, nullptr, L, R, n);

    if (n > 0) {
        float chk = 0;
        for (int i = 0; i < n; i++) chk += L[i] + R[i];
        if (!std::isfinite(chk)) {
            recover(g);
            for (int i = 0; i < n; i++) L[i] = R[i] = 0;
        }
    }
}

void fx_block(Engine *g, float *L, float *R, int n) {
    if (n < 0) n = 0;
    params_take(g);
    const float *p = g->p;
    float fn = (float)n;

    // input: routing, gain ramp, meter, scope
    int route = key_of(p[P_ROUTE]);
    float gi0 = g->chain.in_s, gi1 = p[P_INGAIN];
    g->chain.in_s = gi1;
    if (route == ROUTE_L) std::memcpy(R, L, (size_t)n * sizeof(float));
    else if (route == ROUTE_R) std::memcpy(L, R, (size_t)n * sizeof(float));
    else if (route == ROUTE_SUM)
        for (int i = 0; i < n; i++) L[i] = R[i] = (L[i] + R[i]) * 0.5f;
    for (int i = 0; i < n; i++) {
        float gi = (float)(i + 1) * (gi1 - gi0) / fn + gi0;
        L[i] = gi * L[i];
        R[i] = gi * R[i];
    }
    meters_in(&g->meters, L, R, n);

    // on/off smoothing; DL/DR keep the dry signal
    float on_t = p[P_ON] > 0.5f ? 1.0f : 0.0f;
    float on_s = g->chain.on_s;
    follow(on_s, on_t, on_coef(g), g->work.ON, n);
    g->chain.on_s = on_s;
    float *__restrict DLw = g->work.DL, *__restrict DRw = g->work.DR;
    const float *__restrict ONr = g->work.ON;
    for (int i = 0; i < n; i++) {
        DLw[i] = L[i];
        DRw[i] = R[i];
        L[i] *= ONr[i];
        R[i] *= ONr[i];
    }

    // effect slots, or the fully-off state (memories cleared once on entry)
    bool trails = p[P_TRAILS] > 0.5f;
    if (!trails && on_s < OFF_LEVEL && on_t < 0.5f) {
        if (!g->chain.cleared) {
            silence(g);
            g->chain.cleared = 1;
        }
        for (int i = 0; i < n; i++) L[i] = R[i] = 0;
    } else {
        run_slots(g, L, R, n);
    }
    drive_settle(&g->drive, g->slots.xf[SLOT_DRIVE].cur, drive_latency(p, g->sr));

    // the dry signal and its weights as late as the slots' output, so that bypass and trails
    // never move the sound in time
    const int latency = chain_latency(g, p);
    st(g->chain.latency, latency);
    align_set(g->chain.dry, latency, g->sr);
    const bool late = align_late(g->chain.dry);
    float *dry[3] = {g->work.DL, g->work.DR, g->work.ON};
    align_run(g->chain.dry, dry, n);
    // a non-finite input held in the line comes out later, after clean blocks (a fade away from
    // a latency, too, still reads the old tap): dropped there, like the slots' own recovery.
    // Read without latency it passes in its own block.
    float dchk = 0;
    for (int i = 0; late && i < n; i++) dchk += g->work.DL[i] + g->work.DR[i];
    if (!std::isfinite(dchk)) {
        align_clear(g->chain.dry);
        for (int i = 0; i < n; i++) g->work.DL[i] = g->work.DR[i] = 0;
    }

    // output: blend with dry, gain ramp, soft limiter, meter, scope
    float og0 = g->chain.out_s, og1 = p[P_OUTGAIN];
    g->chain.out_s = og1;
    const float *ON = g->work.ON, *DL = g->work.DL, *DR = g->work.DR;
    for (int i = 0; i < n; i++) {
        float on = ON[i];
        float wg = trails ? 1.0f : on;
        float og = (float)(i + 1) * (og1 - og0) / fn + og0;
        L[i] = (L[i] * wg + DL[i] * (1 - on)) * og;
        R[i] = (R[i] * wg + DR[i] * (1 - on)) * og;
    }
    // the limiter is the identity up to its knee, where nearly every sample stays
    if (any_over(L, R, n, LIMIT_KNEE))
        for (int i = 0; i < n; i++) {
            L[i] = softclip(L[i], LIMIT_KNEE);
            R[i] = softclip(R[i], LIMIT_KNEE);
        }
    meters_out(&g->meters, L, R, n);
}

void process_interleaved(Engine *g, const float *in, float *out, int n) {
    if (n > MAX_BLOCK) n = MAX_BLOCK;
    if (n < 0) n = 0;
    DenormalGuard ftz;
    std::lock_guard hold(g->lock);
    for (int i = 0; i < n; i++) {
        g->work.L[i] = in[2 * i];
        g->work.R[i] = in[2 * i + 1];
    }
    fx_block(g, g->work.L, g->work.R, n);
    for (int i = 0; i < n; i++) {
        out[2 * i] = g->work.L[i];
        out[2 * i + 1] = g->work.R[i];
    }
    bump(g->meters.blocks);
}

void process_planar(Engine *g, const float *l, const float *r, float *ol, float *orr, int n) {
    if (n > MAX_BLOCK) n = MAX_BLOCK;
    if (n < 0) n = 0;
    DenormalGuard ftz;
    std::lock_guard hold(g->lock);
    std::memcpy(g->work.L, l, (size_t)n * sizeof(float));
    std::memcpy(g->work.R, r, (size_t)n * sizeof(float));
    fx_block(g, g->work.L, g->work.R, n);
    std::memcpy(ol, g->work.L, (size_t)n * sizeof(float));
    std::memcpy(orr, g->work.R, (size_t)n * sizeof(float));
    bump(g->meters.blocks);
}
