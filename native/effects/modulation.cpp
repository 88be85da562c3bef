// Modulation: chorus, phaser, tremolo, auto-pan and vibrato around one sine LFO. Its cosine
// twin, a quarter cycle ahead, drives the right channel where a type wants two sweeps.
#include <cmath>

#include "core/engine.hpp"
#include "effects/effects.hpp"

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

// A parameter clamped to [lo, hi]; NaN reads as lo so that it cannot poison the smoothers or
// the phase, which nothing else ever resets.
float param(float v, float lo, float hi) { return v >= lo ? (v > hi ? hi : v) : lo; }

// The ring read d samples behind position w, Catmull-Rom between neighbours.
float tap(const float *ring, unsigned w, float d) {
    d = d >= READ_MIN ? (d > READ_MAX ? READ_MAX : d) : READ_MIN; // NaN reads the newest
    float rp = (float)w - d;
    int i0 = (int)rp; // truncates; step down to the floor for negative positions
    if ((float)i0 > rp) i0--;
    float f = rp - (float)i0;
    unsigned k = (unsigned)i0; // modular, so the mask wraps negative positions too
    return herm(ring[(k - 1) & MASK], ring[k & MASK], ring[(k + 1) & MASK], ring[(k + 2) & MASK], f);
}

// What a type sees of frame i: its ring position, the smoothed depth and the LFO pair.
struct Frame {
    int i;
    unsigned w;
    float depth, s, c;
};

// The frame loop every type shares: smoothers, LFO, dry/wet mix. wet(frame, l, r) turns the
// input pair l, r into the wet pair in place.
template <class Wet> void sweep(Eng *g, float *L, float *R, int n, Wet wet) {
    const float *p = g->p;
    float sr = (float)g->sr;
    double step = (double)(param(p[P_MOD_RATE], RATE_MIN_HZ, RATE_MAX_HZ) / sr);
    float depth_t = param(p[P_MOD_DEPTH], 0, 1);
    float mix_t = param(p[P_MOD_MIX], 0, 1);
    float ramp = 1.0f - std::exp(-1.0f / (SMOOTH_S * sr));

    float mix = g->mod_mix_s, depth = g->mod_depth_s;
    double ph = g->mod_ph;
    unsigned w = g->cw;
    for (int i = 0; i < n; i++) {
        mix = mix + (mix_t - mix) * ramp;
        depth = depth + (depth_t - depth) * ramp;
        ph += step;
        if (ph >= 1) ph -= 1;
        float s, c;
        sincosf((float)(ph * TWO_PI), &s, &c);
        float xl = L[i], xr = R[i], yl = xl, yr = xr;
        wet(Frame{i, w, depth, s, c}, yl, yr);
        L[i] = xl + (yl - xl) * mix;
        R[i] = xr + (yr - xr) * mix;
        w = (w + 1) & MASK;
    }
    g->mod_ph = ph;
    g->mod_mix_s = mix;
    g->mod_depth_s = depth;
}

void delay_sweep(Eng *g, float *L, float *R, int n, float base_s, float sweep_s) {
    const float *cl = g->cl, *cr = g->cr;
    float sr = (float)g->sr;
    sweep(g, L, R, n, [=](const Frame &f, float &l, float &r) {
        l = tap(cl, f.w, (base_s + f.depth * sweep_s * 0.5f * (1 + f.s)) * sr);
        r = tap(cr, f.w, (base_s + f.depth * sweep_s * 0.5f * (1 + f.c)) * sr);
    });
}

// Six first-order all-pass stages (a + z^-1) / (1 + a z^-1) per channel, the cascade's last
// output fed back into its input; the notches appear where the dry/wet mix cancels.
void phaser(Eng *g, float *L, float *R, int n) {
    float sr = (float)g->sr;
    float top = PH_TOP * sr;
    float x[2][PH_STAGES], y[2][PH_STAGES], fb[2], a[2];
    for (int k = 0; k < 2; k++) {
        for (int st = 0; st < PH_STAGES; st++) {
            x[k][st] = g->ph_x[k][st];
            y[k][st] = g->ph_y[k][st];
        }
        fb[k] = g->ph_fb[k];
        a[k] = g->ph_a[k];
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
    sweep(g, L, R, n, [&](const Frame &f, float &l, float &r) {
        if (f.i % PH_GRID == 0) {
            a[0] = coef(f.depth, f.s);
            a[1] = coef(f.depth, f.c);
        }
        l = chain(0, l);
        r = chain(1, r);
    });
    for (int k = 0; k < 2; k++) {
        for (int st = 0; st < PH_STAGES; st++) {
            g->ph_x[k][st] = x[k][st];
            g->ph_y[k][st] = y[k][st];
        }
        g->ph_fb[k] = fb[k];
        g->ph_a[k] = a[k];
    }
}

} // namespace

void mod_block(Eng *g, float *L, float *R, int n, int key) {
    if (key == MOD_OFF) {
        g->mod_prev = 0;
        return;
    }
    if (key != g->mod_prev) { // a newly started type: the phaser starts from silence
        for (int k = 0; k < 2; k++) {
            for (int st = 0; st < PH_STAGES; st++) g->ph_x[k][st] = g->ph_y[k][st] = 0;
            g->ph_fb[k] = 0;
        }
        g->mod_prev = key;
    }
    if (n <= 0) return;

    switch (key) {
    case MOD_CHORUS:
        delay_sweep(g, L, R, n, CHORUS_BASE_S, CHORUS_SWEEP_S);
        break;
    case MOD_VIBRATO:
        delay_sweep(g, L, R, n, VIBRATO_BASE_S, VIBRATO_SWEEP_S);
        break;
    case MOD_PHASER:
        phaser(g, L, R, n);
        break;
    case MOD_TREMOLO:
        sweep(g, L, R, n, [](const Frame &f, float &l, float &r) {
            float gn = 1 - f.depth * 0.5f * (1 - f.s);
            l *= gn;
            r *= gn;
        });
        break;
    default: // auto-pan, also for every unknown type; the two gains always sum to 2 - depth
        sweep(g, L, R, n, [](const Frame &f, float &l, float &r) {
            l *= 1 - f.depth * 0.5f * (1 + f.s);
            r *= 1 - f.depth * 0.5f * (1 - f.s);
        });
        break;
    }
}
