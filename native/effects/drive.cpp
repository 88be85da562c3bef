// The drive slot: asymmetric soft saturation (drive), hard clip with a soft edge (fuzz) and a
// bit-depth and sample-rate reducer (crush). Single precision throughout.
#include <cmath>

#include "core/engine.hpp"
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

// Drive and fuzz share the signal path: low cut, pre-gain, shaper, DC blocker, tone low-pass.
template <bool FUZZ>
static void shape(Eng *g, float *L, float *R, int n, float amt, float tone, float lvl) {
    float sr = (float)g->sr;
    float gain = 1.0f + (FUZZ ? 80.0f : 24.0f) * amt * amt;
    // Compensation keeps the loudness roughly level as the gain rises.
    float comp = FUZZ ? std::fmin(0.3f * gain, 1.0f) : std::tanh(0.3f * gain);
    float scale = OUT_TRIM / comp;
    float lpc = op_coef(700.0f * std::pow(24.0f, tone), sr); // 700 Hz .. 16.8 kHz
    float hpc = op_coef(FUZZ ? 150.0f : 30.0f, sr);
    float dcc = op_coef(8.0f, sr);
    // tanh of the bias from the same run-time function the shaper calls: a value folded at
    // compile time may differ by an ulp, and then silence would no longer give silence.
    volatile float bias_rt = DRIVE_BIAS;
    float bias = bias_rt;
    float tb = std::tanh(bias);

    float *buf[2] = {L, R};
    for (int c = 0; c < 2; c++) {
        float *x = buf[c];
        float lp = g->drv_lp[c], hp = g->drv_hp[c], dc = g->drv_dc[c][0];
        for (int i = 0; i < n; i++) {
            hp = hp + (x[i] - hp) * hpc;
            float v = (x[i] - hp) * gain;
            float y = FUZZ ? 0.85f * clampf(v, -1.0f, 1.0f) + 0.15f * std::tanh(0.5f * v)
                           : std::tanh(v + bias) - tb;
            dc = dc + (y - dc) * dcc;
            y = y - dc;
            lp = lp + (y - lp) * lpc;
            x[i] = scale * lp * lvl;
        }
        g->drv_lp[c] = lp;
        g->drv_hp[c] = hp;
        g->drv_dc[c][0] = dc;
    }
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
