// The noise gate. The detector opens at the threshold and closes 6 dB below it only after the
// key has stayed there for the hold time, so the ripple of a low note near the threshold does
// not make it chatter. The gain opens in 0.8 ms and closes over the release time,
// both along a smoothstep, and is exactly 0 closed.
#include "effects/gate.hpp"

#include <cmath>

#include "orv.h"
#include "prim/dsp.hpp"
#include "prim/relaxed.hpp"

// Opening fade: fast enough to be open 1 ms after an attack, slow enough that on a plucked
// string's steep first rise the gain adds no step beyond the string's own.
static const float ATTACK_S = 0.0008f;
static const float HYST = 0.5f;         // closing level against the opening one: -6 dB
static const float ENV_TAU_S = 0.005f;  // the key follower's fall, under a period of a low E
static const float RELEASE_MIN_S = 0.002f, RELEASE_MAX_S = 2.0f, HOLD_MAX_S = 0.5f;

void gate_init(GateState *gt) {
    gt->pos = 1;
    gt->open = 1;
    st(gt->gain, 1.0f);
}

static ORV_INLINE float smoothstep(float x) { return x * x * (3.0f - 2.0f * x); }

void gate_block(GateState *gt, const float *p, int srate, const float *kl, const float *kr, float *L, float *R, int n) {
    const float thr = p[P_GATE_THRESH];
    const bool on = thr > GATE_OFF_DB;
    if (!on && gt->pos >= 1) return;
    const float sr = (float)srate;
    const float open_lvl = on ? std::pow(10.0f, thr * 0.05f) : 0.0f, close_lvl = open_lvl * HYST;
    const float up = 1.0f / (ATTACK_S * sr);
    const float down = 1.0f / (clamp_nan_lo(p[P_GATE_RELEASE], RELEASE_MIN_S, RELEASE_MAX_S) * sr);
    const int hold = (int)(clamp_nan_lo(p[P_GATE_HOLD], 0, HOLD_MAX_S) * sr);
    const float fall = std::exp(-1.0f / (ENV_TAU_S * sr));
    float env = gt->env, pos = gt->pos;
    int open = gt->open, left = gt->hold_left;
    for (int i = 0; i < n; i++) {
        float a = std::fmax(std::fabs(kl[i]), std::fabs(kr[i])), e = env * fall;
        env = a > e ? a : e; // a NaN key leaves the follower falling
        if (!on || env > open_lvl) {
            open = 1;
            left = hold;
        } else if (env >= close_lvl) {
            if (open) left = hold;
        } else if (open) {
            if (left > 0) left--;
            else open = 0;
        }
        pos = clampf(pos + (open ? up : -down), 0.0f, 1.0f);
        float g = smoothstep(pos);
        L[i] *= g;
        R[i] *= g;
    }
    if (!(env < 1e30f)) env = 0; // an infinite key would hold the gate open for good
    gt->env = env, gt->pos = pos, gt->open = open, gt->hold_left = left;
    st(gt->gain, smoothstep(pos));
}
