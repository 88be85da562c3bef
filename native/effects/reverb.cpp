// The reverb block: a figure-eight tank after Dattorro's 1997 plate, fed through a smoothed
// pre-delay, a band limit and four diffusers, read by fourteen signed taps into stereo.
#include "effects/reverb.hpp"

#include <cmath>
#include <numbers>

#include "core/engine.hpp"
#include "effects/effects.hpp"

const float REV_DEC_PTS[5] = {0.3f, 0.6f, 0.85f, 0.95f, 1.0f};
const float REV_COMP_DB[4][5] = {
    {0, 0, 0, 0, 0},
    {-2.9f, -5.8f, -10.6f, -13.6f, -14.4f}, // room
    {-0.1f, -0.4f, -2.1f, -3.8f, -5.4f},    // plate
    {-3.9f, -6.2f, -8.5f, -10.0f, -10.9f},  // hall
};

static const float REF_RATE = 29761.0f; // rate the line lengths are given at, Hz
static const float BW_COEF = 0.6f;      // input band-limit one-pole
static const float DIFF_G[4] = {0.75f, 0.75f, 0.625f, 0.625f};
static const float MOD_AP_G = -0.7f;
static const float TANK_AP_G = 0.5f;
static const double LFO_HZ = 0.9;
static const float MOD_MAX = 24.0f;   // excursion at full modulation, samples at REF_RATE
static const float CLIP_KNEE = 0.9f;  // tank outputs: bounds every recirculation
static const float TAP_GAIN = 0.6f;
static const float PRE_GLIDE = 0.0005f; // per sample: a 2000-sample time constant
static const float PRE_MAX_S = 0.25f;
static const float MIX_TAU_S = 0.012f;  // dry/wet smoothing

// clampf, except that NaN takes the lower bound: a NaN parameter must not poison the
// smoothed gains or reach an index.
static float limit(float v, float lo, float hi) { return v >= lo ? (v <= hi ? v : hi) : lo; }

float rev_gain(int type, float d) {
    const float *c = REV_COMP_DB[(unsigned)type < 4 ? type : 0];
    float db;
    if (d <= REV_DEC_PTS[0]) {
        db = c[0];
    } else {
        int j = 0;
        if (d > REV_DEC_PTS[1]) {
            j = 1;
            if (d > REV_DEC_PTS[2]) {
                j = 2;
                if (d > REV_DEC_PTS[3]) j = 3;
            }
        }
        float t = limit((d - REV_DEC_PTS[j]) / (REV_DEC_PTS[j + 1] - REV_DEC_PTS[j]), 0, 1);
        db = c[j] + (c[j + 1] - c[j]) * t;
    }
    return std::pow(10.0f, db / 20.0f);
}

void reverb_block(Eng *g, float *L, float *R, int n, int key) {
    int type = key;
    if (type == 0) {
        g->rev_prev = 0;
        return;
    }
    if (n < 0) n = 0;
    Reverb *rv = &g->rv;
    if (g->rev_prev == 0 || type != rv->type) {
        rv_size(rv, type, g->sr);
        rv_clear(rv);
        rv->precur = -1;
    }
    g->rev_prev = type;

    const float *p = g->p;
    const float sr = (float)g->sr;
    const float d = limit(p[P_REV_DECAY], 0, 1);
    const float dg = d * 0.78f + 0.2f; // decay gain, applied twice per half
    const float cg = rev_gain(type, d);
    const float damp_k = 1.0f - (limit(p[P_REV_DAMP], 0, 1) * 0.8f + 0.05f);
    const float pre_t = limit(p[P_REV_PRE], 0, PRE_MAX_S) * sr + 1.0f; // samples, >= 1
    const float pre_hi = PRE_MAX_S * sr + 1.0f;
    const float exc = (sr / REF_RATE) * (limit(p[P_REV_MOD], 0, 1) * MOD_MAX) * rv->size;
    const float mix = limit(p[P_REV_MIX], 0, 1);
    const float dry_t = mix < 0.5f ? 1.0f : 2.0f * (1.0f - mix);
    const float wet_t = mix < 0.5f ? 2.0f * mix : 1.0f;
    const float ramp = 1.0f - std::exp(-1.0f / (MIX_TAU_S * sr));
    const double step = LFO_HZ / (double)g->sr;
    if (rv->precur < 0) rv->precur = pre_t; // a restart takes the new pre-delay at once

    Line *pre = &rv->pre, *in = rv->in, *tk = rv->tank;
    const float l0 = (float)tk[0].len, l4 = (float)tk[4].len;
    const Line *tap_l[7], *tap_r[7];
    int off_l[7], off_r[7];
    for (int k = 0; k < 7; k++) {
        tap_l[k] = &tk[TAP_L[k][0]];
        tap_r[k] = &tk[TAP_R[k][0]];
        off_l[k] = rv->taps[k];
        off_r[k] = rv->taps[7 + k];
    }

    unsigned w = rv->w;
    float bw = rv->bw, lp0 = rv->lp[0], lp1 = rv->lp[1];
    float lastL = rv->lastL, lastR = rv->lastR, precur = rv->precur;
    double lph = rv->lph;
    float rdry = g->rdry_s, rwet = g->rwet_s;

    for (int i = 0; i < n; i++) {
        const unsigned wi = w + (unsigned)i;
        precur += (pre_t - precur) * PRE_GLIDE;
        lph += step;
        if (lph >= 1.0) lph -= 1.0;
        const float th = (float)(2.0 * std::numbers::pi * lph);
        const float s = std::sin(th), c = std::cos(th);

        float x = (L[i] + R[i]) * 0.5f * cg;
        line_wr(pre, wi, x);
        // The delay is at least one sample, so this step's write is never read back;
        // the bounds keep the index defined whatever the smoothed value holds.
        const float pc = precur >= 1.0f ? (precur <= pre_hi ? precur : pre_hi) : 1.0f;
        const int pd = (int)pc;
        const float pf = pc - (float)pd;
        const float a = line_rd(pre, wi, pd), b = line_rd(pre, wi - 1, pd);
        x = a + (b - a) * pf;

        bw += (x - bw) * BW_COEF;
        x = bw;
        for (int k = 0; k < 4; k++) x = ap(&in[k], wi, x, DIFF_G[k]);

        // left half, fed by the right half's previous output
        float u = x + lastR * dg;
        u = ap_mod(&tk[0], wi, u, MOD_AP_G, l0 + exc * (s + 1.0f));
        const float d1 = line_rd(&tk[1], wi, tk[1].len);
        line_wr(&tk[1], wi, u);
        lp0 += (d1 - lp0) * damp_k;
        float v = ap(&tk[2], wi, lp0 * dg, TANK_AP_G);
        const float outl = line_rd(&tk[3], wi, tk[3].len);
        line_wr(&tk[3], wi, v);

        // right half, fed by the left half's output of this sample
        u = x + outl * dg;
        u = ap_mod(&tk[4], wi, u, MOD_AP_G, l4 + exc * (c + 1.0f));
        const float d2 = line_rd(&tk[5], wi, tk[5].len);
        line_wr(&tk[5], wi, u);
        lp1 += (d2 - lp1) * damp_k;
        v = ap(&tk[6], wi, lp1 * dg, TANK_AP_G);
        const float outr = line_rd(&tk[7], wi, tk[7].len);
        line_wr(&tk[7], wi, v);

        lastL = softclip(outl, CLIP_KNEE);
        lastR = softclip(outr, CLIP_KNEE);

        rdry += (dry_t - rdry) * ramp;
        rwet += (wet_t - rwet) * ramp;

        // taps read after every write of this step
        float yl = 0, yr = 0;
        for (int k = 0; k < 7; k++) {
            yl += TAP_SIGN[k] * line_rd(tap_l[k], wi + 1, off_l[k]);
            yr += TAP_SIGN[k] * line_rd(tap_r[k], wi + 1, off_r[k]);
        }
        const float wg = TAP_GAIN * rwet;
        L[i] = yl * wg + L[i] * rdry;
        R[i] = yr * wg + R[i] * rdry;
    }

    rv->w = w + (unsigned)n;
    rv->bw = bw;
    rv->lp[0] = lp0;
    rv->lp[1] = lp1;
    rv->lastL = lastL;
    rv->lastR = lastR;
    rv->precur = precur;
    rv->lph = lph;
    g->rdry_s = rdry;
    g->rwet_s = rwet;
}
