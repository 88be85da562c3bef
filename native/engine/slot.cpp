// The effect slot crossfader.
#include "engine/slot.hpp"

#include "engine/engine.hpp"

// Switches an effect slot between types without clicks: section fades the effect's input gain
// (gin) and its output mix (f), each through this cubic ease, which maps 0 to 0 and 1 to 1 with
// zero slope at both ends. A type change fades the output to dry, then takes the new type. A
// switch-off with spill_s > 0 fades only the input instead, so the tail rings on until it has
// stayed below QUIET_PEAK for spill_s seconds, or until 20 s pass and a 1 s output fade is forced.
static float smoothstep(float x) { return x * x * (3.0f - 2.0f * x); }

static const float QUIET_PEAK = 0.00003f;
static const float SPILL_LIMIT_S = 20.0f;

void section(Engine *g, Xfade *x, int key, float fade_s, SectionFn fn, int *prev, float spill_s, Align<2> *dry,
             float *L, float *R, int n) {
    if (x->cur == 0 && key == 0) {
        if (dry) align_run2(*dry, L, R, n);
        return;
    }
    int spill = ld(x->spill);
    if (x->gin <= 0 && !spill) x->gin = 1;
    if (key == x->cur && x->f >= 1 && x->gin >= 1) {
        st(x->spill, 0);
        if (dry) align_run2(*dry, L, R, n, false); // only its history, for the next crossfade
        fn(g, L, R, n, key);
        return;
    }
    if (x->cur == 0) {
        x->cur = key;
        x->f = 0;
        x->gin = 1;
        spill = 0;
        x->force = 0;
    }
    bool spilling = key == 0 && spill_s > 0 && !x->force;
    if (spilling && !spill) {
        spill = 1;
        x->quiet = 0;
        x->spill_t = 0;
    }
    if (key == x->cur) spill = 0;
    st(x->spill, spill);

    float fdir = (spilling || key == x->cur) ? 1.0f : -1.0f;
    float gdir = spilling ? -1.0f : 1.0f;
    float sr = (float)g->sr;
    // With fade_s 0.05 at 48 kHz, step is 1/2400, so a full fade takes 2400 frames.
    float step = 1.0f / (fade_s * sr);
    float fstep = x->force ? 1.0f / sr : step;

    float *XL = g->work.XL, *XR = g->work.XR, *XG = g->work.XG;
    float gin = x->gin;
    for (int i = 0; i < n; i++) {
        XL[i] = L[i];
        XR[i] = R[i];
        gin = clampf(gin + gdir * step, 0, 1);
        XG[i] = smoothstep(gin);
        L[i] *= XG[i];
        R[i] *= XG[i];
    }
    x->gin = gin;
    if (dry) align_run2(*dry, XL, XR, n);

    fn(g, L, R, n, x->cur);

    float pk = 0, f = x->f;
    for (int i = 0; i < n; i++) {
        float yl = L[i], yr = R[i], gv = XG[i];
        // Only frames whose input gain is fully off are metered, so the peak is the tail's alone.
        if (gv <= 0) {
            float al = std::fabs(yl), ar = std::fabs(yr);
            if (al > pk) pk = al;
            if (ar > pk) pk = ar;
        }
        f = clampf(f + fdir * fstep, 0, 1);
        float k = smoothstep(f);
        // At k = 1 the output is the effect's, plus the share of dry (1 - gv) that the effect did
        // not receive, so a spilling tail sits over the dry signal passing through.
        L[i] = XL[i] + k * ((yl + XL[i] * (1 - gv)) - XL[i]);
        R[i] = XR[i] + k * ((yr + XR[i] * (1 - gv)) - XR[i]);
    }
    x->f = f;
    bool quiet = pk < QUIET_PEAK;

    if (spill && x->gin <= 0) {
        float dt = (float)n / sr;
        x->spill_t += dt;
        x->quiet = quiet ? x->quiet + dt : 0;
        if (x->quiet >= spill_s) {
            x->cur = 0;
            st(x->spill, 0);
            x->f = 0;
            x->gin = 1;
            if (prev) *prev = 0;
            return;
        }
        if (x->spill_t > SPILL_LIMIT_S) x->force = 1;
    }
    if (fdir < 0 && x->f <= 0) {
        x->cur = key;
        st(x->spill, 0);
        x->force = 0;
        x->gin = 1;
        if (prev) *prev = 0;
    }
}
