// Modulation: chorus, phaser, tremolo, auto-pan and vibrato around one sine LFO. Its cosine
// twin, a quarter cycle ahead, drives the right channel where a type wants two sweeps.
#include "effects/modulation.hpp"

#include <cmath>

#include "orv.h"
#include "prim/vmath.hpp"

namespace {

const double TWO_PI = 6.283185307179586;
const float PI_F = 3.14159265f;
const float RATE_MIN_HZ = 0.02f, RATE_MAX_HZ = 20.0f;
const float SMOOTH_S = 0.02f; // depth and mix follow their targets with this time constant

// Delay sweeps: the read lies base .. base + depth * sweep seconds behind the input.
const float CHORUS_BASE_S = 0.007f, CHORUS_SWEEP_S = 0.006f;
const float VIBRATO_BASE_S = 0.004f, VIBRATO_SWEEP_S = 0.0035f;

// Bounds of the read delay in samples. The four-point read spans floor(w - d) - 1 ..
// floor(w - d) + 2, so its newest point is at most the frame just written once d >= 2, and its
// oldest lies less than d + 2 samples back. The chain has overwritten up to MAX_BLOCK samples
// of history for this block, so d <= CHORUS_LEN - MAX_BLOCK - 2 keeps every read on history.
// Neither bound acts from 500 Hz to 236 kHz; above that the longest chorus delays are cut short.
const float READ_MIN = 2.0f;
const float READ_MAX = (float)(CHORUS_LEN - MAX_BLOCK - 2);

const float PH_LOW_HZ = 180.0f; // corner at depth 0, or with the LFO at its trough
const float PH_OCTAVES = 4.6f;  // corner sweep at full depth
const float PH_TOP = 0.45f;     // highest corner, as a fraction of the sample rate
const float PH_FEEDBACK = 0.55f;
const int PH_STAGES = 6;
const int PH_GRID = 16; // frames between coefficient updates, counted from each block's start

const unsigned MASK = CHORUS_LEN - 1;

// The smoothers' per-sample step.
float mod_ramp(ModState *ms, int srate) {
    return rate_k(ms->mod_k, srate, [](float *k, float sr) { k[0] = tau_coef(SMOOTH_S, sr); }).k[0];
}

const int CHUNK = 256; // frames per pass; the per-frame arrays stay in the first-level cache

// What the frame loop hands a type for a chunk: the smoothed depth and mix per frame, the
// LFO's phase as an angle, and (unless the type asks for none) its sine and cosine.
struct Lfo {
    float depth[CHUNK], mix[CHUNK], th[CHUNK], s[CHUNK], c[CHUNK];
};

// The frame loop every type shares, a chunk at a time: smoothers and LFO into arrays first
// (sine and cosine of the whole chunk at once), then wet(lfo, off, m, L, R) turns the chunk's
// input into the wet signal in place, off being the chunk's first frame within the block;
// then the dry/wet mix. Per frame the arithmetic is the plain loop's.
static float depth_target(const float *p) { return clamp_nan_lo(p[P_MOD_DEPTH], 0, 1); }
static float mix_target(const float *p) { return clamp_nan_lo(p[P_MOD_MIX], 0, 1); }

template <bool SINCOS, class Wet>
void sweep(ModState *ms, const float *p, int srate, float *L, float *R, int n, Wet wet) {
    float sr = (float)srate;
    double step = (double)(clamp_nan_lo(p[P_MOD_RATE], RATE_MIN_HZ, RATE_MAX_HZ) / sr);
    float depth_t = depth_target(p);
    float mix_t = mix_target(p);
    float ramp = mod_ramp(ms, srate);

    float mix = ms->mod_mix_s, depth = ms->mod_depth_s;
    double ph = ms->mod_ph;
    alignas(32) Lfo f;
    alignas(32) float wl[CHUNK], wr[CHUNK];
    for (int at = 0; at < n; at += CHUNK) {
        const int m = n - at < CHUNK ? n - at : CHUNK;
        follow(mix, mix_t, ramp, f.mix, m);
        follow(depth, depth_t, ramp, f.depth, m);
        for (int i = 0; i < m; i++) {
            ph += step;
            if (ph >= 1) ph -= 1;
            f.th[i] = (float)(ph * TWO_PI);
        }
        if (SINCOS) v_sincos(f.th, f.s, f.c, m);
        float *l = L + at, *r = R + at;
        for (int i = 0; i < m; i++) wl[i] = l[i], wr[i] = r[i];
        wet(f, at, m, wl, wr);
        for (int i = 0; i < m; i++) {
            l[i] = l[i] + (wl[i] - l[i]) * f.mix[i];
            r[i] = r[i] + (wr[i] - r[i]) * f.mix[i];
        }
    }
    ms->mod_ph = ph;
    ms->mod_mix_s = mix;
    ms->mod_depth_s = depth;
}

void delay_sweep(ModState *ms, const float *p, int srate, float *L, float *R, int n, float base_s, float sweep_s) {
    const float *cl = ms->cl, *cr = ms->cr;
    float sr = (float)srate;
    unsigned w = ms->cw;
    sweep<true>(ms, p, srate, L, R, n, [&](const Lfo &f, int, int m, float *l, float *r) {
        alignas(32) float dl[CHUNK], dr[CHUNK];
        for (int i = 0; i < m; i++) {
            dl[i] = (base_s + f.depth[i] * sweep_s * 0.5f * (1 + f.s[i])) * sr;
            dr[i] = (base_s + f.depth[i] * sweep_s * 0.5f * (1 + f.c[i])) * sr;
        }
        ring_read(cl, MASK, w, dl, READ_MIN, READ_MAX, l, m);
        ring_read(cr, MASK, w, dr, READ_MIN, READ_MAX, r, m);
        w = (w + (unsigned)m) & MASK;
    });
}

// Six first-order all-pass stages (a + z^-1) / (1 + a z^-1) per channel, the cascade's last
// output fed back into its input; the notches appear where the dry/wet mix cancels.
void phaser(ModState *ms, const float *p, int srate, float *L, float *R, int n) {
    float sr = (float)srate;
    float top = PH_TOP * sr;
    float x[2][PH_STAGES], y[2][PH_STAGES], fb[2], a[2];
    for (int k = 0; k < 2; k++) {
        for (int st = 0; st < PH_STAGES; st++) {
            x[k][st] = ms->ph_x[k][st];
            y[k][st] = ms->ph_y[k][st];
        }
        fb[k] = ms->ph_fb[k];
        a[k] = ms->ph_a[k];
    }
    auto coef = [=](float depth, float lfo) {
        float fc = PH_LOW_HZ * std::exp2(depth * PH_OCTAVES * 0.5f * (1 + lfo));
        if (!(fc <= top)) fc = top; // also a non-finite corner
        float t = std::tan(PI_F * fc / sr);
        return (t - 1) / (t + 1);
    };
    auto chain = [&](int k, float in) {
        float ak = a[k], v = in + PH_FEEDBACK * fb[k];
        for (int st = 0; st < PH_STAGES; st++) {
            float out = ak * v + x[k][st] - ak * y[k][st];
            x[k][st] = v;
            y[k][st] = out;
            v = out;
        }
        fb[k] = v;
        return v;
    };
    // The LFO is needed only where the coefficients are updated: its sine and cosine there.
    sweep<false>(ms, p, srate, L, R, n, [&](const Lfo &f, int off, int m, float *l, float *r) {
        for (int i = 0; i < m; i++) {
            if ((off + i) % PH_GRID == 0) {
                float s, c;
                sincosf(f.th[i], &s, &c);
                a[0] = coef(f.depth[i], s);
                a[1] = coef(f.depth[i], c);
            }
            l[i] = chain(0, l[i]);
            r[i] = chain(1, r[i]);
        }
    });
    for (int k = 0; k < 2; k++) {
        for (int st = 0; st < PH_STAGES; st++) {
            ms->ph_x[k][st] = x[k][st];
            ms->ph_y[k][st] = y[k][st];
        }
        ms->ph_fb[k] = fb[k];
        ms->ph_a[k] = a[k];
    }
}

} // namespace

void mod_recover(ModState *ms) {
    for (int k = 0; k < 2; k++) {
        for (int st = 0; st < PH_STAGES; st++) ms->ph_x[k][st] = ms->ph_y[k][st] = 0;
        ms->ph_fb[k] = 0;
    }
}

void mod_snap(ModState *ms, const float *p) {
    ms->mod_mix_s = mix_target(p);
    ms->mod_depth_s = depth_target(p);
}

void chorus_write(ModState *ms, const float *L, const float *R, int n) {
    ring_write(ms->cl, MASK, ms->cw, L, n);
    ring_write(ms->cr, MASK, ms->cw, R, n);
}

void chorus_advance(ModState *ms, int n) {
    ms->cw = (ms->cw + (unsigned)n) & MASK;
    ms->written = ring_filled(ms->written, n, CHORUS_LEN);
}

void chorus_clear(ModState *ms) {
    if (ms->cl) ring_zero(ms->cl, MASK, ms->cw, ms->written);
    if (ms->cr) ring_zero(ms->cr, MASK, ms->cw, ms->written);
    ms->written = 0;
}

void mod_block(ModState *ms, const float *p, int srate, float *L, float *R, int n, int key) {
    if (key == MOD_OFF) {
        ms->mod_prev = 0;
        return;
    }
    if (key != ms->mod_prev) { // a newly started type: the phaser starts from silence
        mod_recover(ms);
        ms->mod_prev = key;
    }
    if (n <= 0) return;

    switch (key) {
    case MOD_CHORUS:
        delay_sweep(ms, p, srate, L, R, n, CHORUS_BASE_S, CHORUS_SWEEP_S);
        break;
    case MOD_VIBRATO:
        delay_sweep(ms, p, srate, L, R, n, VIBRATO_BASE_S, VIBRATO_SWEEP_S);
        break;
    case MOD_PHASER:
        phaser(ms, p, srate, L, R, n);
        break;
    case MOD_TREMOLO:
        sweep<true>(ms, p, srate, L, R, n, [](const Lfo &f, int, int m, float *l, float *r) {
            for (int i = 0; i < m; i++) {
                float gn = 1 - f.depth[i] * 0.5f * (1 - f.s[i]);
                l[i] *= gn;
                r[i] *= gn;
            }
        });
        break;
    default: // auto-pan, also for every unknown type; the two gains always sum to 2 - depth
        sweep<true>(ms, p, srate, L, R, n, [](const Lfo &f, int, int m, float *l, float *r) {
            for (int i = 0; i < m; i++) {
                l[i] *= 1 - f.depth[i] * 0.5f * (1 + f.s[i]);
                r[i] *= 1 - f.depth[i] * 0.5f * (1 - f.s[i]);
            }
        });
        break;
    }
}
