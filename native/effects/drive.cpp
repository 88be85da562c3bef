// The drive slot: asymmetric soft saturation (drive), hard clip with a soft edge (fuzz) and a
// bit-depth and sample-rate reducer (crush). Single precision throughout.
#include <cmath>
#include <cstring>

#include "core/engine.hpp"
#include "core/vmath.hpp"
#include "effects/effects.hpp"

static const float DRIVE_BIAS = 0.12f; // shifts the tanh operating point: even harmonics
static const float OUT_TRIM = 0.3f;    // output scale at full compensation

// Crusher: q steps per unit of amplitude (2^15 at amount 0, 8 at amount 1); each captured pair
// is held for hold + 1 frames (1 at tone 1, 32 at tone 0). The counter runs across blocks.
static void crush(Eng *g, float *L, float *R, int n, float amt, float tone, float lvl) {
    float q = std::exp2(15.0f - 12.0f * amt);
    float hf = (1.0f - tone) * (1.0f - tone) * 31.0f;
    // hf lies in [0, 31] for every clamped tone; a NaN tone holds nothing rather than
    // reaching an undefined float-to-int conversion.
    int hold = hf >= 0.0f && hf <= 31.0f ? (int)hf : 0;
    int cnt = g->drv_cnt;
    float h0 = g->drv_hold[0], h1 = g->drv_hold[1];
    for (int i = 0; i < n; i++) {
        if (cnt == 0) {
            // std::round halves away from zero and is defined for every float (no int conversion).
            h0 = std::round(L[i] * q) / q;
            h1 = std::round(R[i] * q) / q;
        }
        L[i] = h0 * lvl;
        R[i] = h1 * lvl;
        cnt = cnt >= hold ? 0 : cnt + 1;
    }
    g->drv_hold[0] = h0;
    g->drv_hold[1] = h1;
    g->drv_cnt = cnt;
}

// Frames per pass of the shaper: the three passes over a chunk stay in the first-level cache.
static const int CHUNK = 256;

// The per-block constants of drive (fuzz = false) or fuzz, recomputed only when amount, tone
// or rate change.
static const DriveK &shape_k(Eng *g, bool fuzz, float amt, float tone) {
    DriveK &k = g->drv_k;
    int type = fuzz ? DRV_FUZZ : DRV_DRIVE;
    if (k.sr == g->sr && k.type == type && std::memcmp(&k.amt, &amt, sizeof amt) == 0 &&
        std::memcmp(&k.tone, &tone, sizeof tone) == 0)
        return k;
    float sr = (float)g->sr;
    k.gain = 1.0f + (fuzz ? 80.0f : 24.0f) * amt * amt;
    // Compensation keeps the loudness roughly level as the gain rises.
    float comp = fuzz ? std::fmin(0.3f * k.gain, 1.0f) : std::tanh(0.3f * k.gain);
    k.scale = OUT_TRIM / comp;
    k.lpc = op_coef(700.0f * std::pow(24.0f, tone), sr); // 700 Hz .. 16.8 kHz
    k.hpc = op_coef(fuzz ? 150.0f : 30.0f, sr);
    k.dcc = op_coef(8.0f, sr);
    // tanh of the bias through the shaper's own evaluation, so that silence gives silence.
    k.tb = v_tanh1(DRIVE_BIAS);
    k.amt = amt, k.tone = tone, k.type = type, k.sr = g->sr;
    return k;
}

// Drive and fuzz share the signal path: low cut, pre-gain, shaper, DC blocker, tone low-pass.
// Three passes per chunk, both channels in each: the low cut's recursion into the shaper's
// arguments, the shaper's tanh over the whole chunk at once, then the DC blocker's and the
// low-pass's recursions. Per sample the arithmetic is that of the plain loop.
template <bool FUZZ>
static void shape(Eng *g, float *L, float *R, int n, float amt, float tone, float lvl) {
    const DriveK &k = shape_k(g, FUZZ, amt, tone);
    const float gain = k.gain, scale = k.scale, lpc = k.lpc, hpc = k.hpc, dcc = k.dcc, tb = k.tb;
    const float bias = DRIVE_BIAS;
    float hp0 = g->drv_hp[0], hp1 = g->drv_hp[1];
    float dc0 = g->drv_dc[0][0], dc1 = g->drv_dc[1][0];
    float lp0 = g->drv_lp[0], lp1 = g->drv_lp[1];
    alignas(32) float t[2 * CHUNK]; // tanh arguments, then values: left chunk, right chunk
    alignas(32) float v[2 * CHUNK]; // fuzz: the pre-gained signal
    for (int at = 0; at < n; at += CHUNK) {
        const int m = n - at < CHUNK ? n - at : CHUNK;
        float *l = L + at, *r = R + at, *tl = t, *tr = t + m, *vl = v, *vr = v + m;
        for (int i = 0; i < m; i++) {
            hp0 = hp0 + (l[i] - hp0) * hpc;
            hp1 = hp1 + (r[i] - hp1) * hpc;
            float a = (l[i] - hp0) * gain, b = (r[i] - hp1) * gain;
            if (FUZZ) {
                vl[i] = a, vr[i] = b;
                tl[i] = 0.5f * a, tr[i] = 0.5f * b;
            } else {
                tl[i] = a + bias, tr[i] = b + bias;
            }
        }
        v_tanh(t, t, 2 * m);
        for (int i = 0; i < m; i++) {
            float y0 = FUZZ ? 0.85f * clampf(vl[i], -1.0f, 1.0f) + 0.15f * tl[i] : tl[i] - tb;
            float y1 = FUZZ ? 0.85f * clampf(vr[i], -1.0f, 1.0f) + 0.15f * tr[i] : tr[i] - tb;
            dc0 = dc0 + (y0 - dc0) * dcc;
            dc1 = dc1 + (y1 - dc1) * dcc;
            y0 = y0 - dc0;
            y1 = y1 - dc1;
            lp0 = lp0 + (y0 - lp0) * lpc;
            lp1 = lp1 + (y1 - lp1) * lpc;
            l[i] = scale * lp0 * lvl;
            r[i] = scale * lp1 * lvl;
        }
    }
    g->drv_hp[0] = hp0, g->drv_hp[1] = hp1;
    g->drv_dc[0][0] = dc0, g->drv_dc[1][0] = dc1;
    g->drv_lp[0] = lp0, g->drv_lp[1] = lp1;
}

void drive_block(Eng *g, float *L, float *R, int n, int key) {
    if (key == DRV_OFF) return;
    const float *p = g->p;
    float amt = clampf(p[P_DRV_AMT], 0.0f, 1.0f);
    float tone = clampf(p[P_DRV_TONE], 0.0f, 1.0f);
    float lvl = p[P_DRV_LEVEL];
    if (key == DRV_CRUSH)
        crush(g, L, R, n, amt, tone, lvl);
    else if (key == DRV_FUZZ)
        shape<true>(g, L, R, n, amt, tone, lvl);
    else
        shape<false>(g, L, R, n, amt, tone, lvl); // DRV_DRIVE and every other value
}
