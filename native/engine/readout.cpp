// Scope and status read-outs for the host's display.
#include "engine/readout.hpp"

#include <algorithm>

#include "engine/engine.hpp"

static const int SCOPE_MAX = SCOPE_FRAMES - MAX_BLOCK; // frames a block cannot be overwriting

int scope_read(Engine *g, int which, float *out, int n) {
    if (n <= 0) return 0;
    n = std::min(n, SCOPE_MAX);
    std::lock_guard<std::mutex> hold(g->lock);
    const float *b = which ? g->meters.sc_out : g->meters.sc_in;
    unsigned w = g->meters.sc_w;
    for (int i = 0; i < n; i++) {
        unsigned k = (w - (unsigned)n + (unsigned)i) & (SCOPE_FRAMES - 1);
        out[2 * i] = b[2 * k];
        out[2 * i + 1] = b[2 * k + 1];
    }
    return n;
}

void status_read(Engine *g, float *v) {
    v[STATUS_IN_PEAK_L] = ld(g->meters.in_pk[0]);
    v[STATUS_IN_PEAK_R] = ld(g->meters.in_pk[1]);
    v[STATUS_OUT_PEAK_L] = ld(g->meters.out_pk[0]);
    v[STATUS_OUT_PEAK_R] = ld(g->meters.out_pk[1]);
    v[STATUS_RING_UNDER] = (float)ld(g->ring.rs_under);
    v[STATUS_RING_FILL] = (float)ld(g->ring.fill_avg);
    v[STATUS_RATIO_PPM] = (float)((ld(g->ring.ratio) - 1.0) * 1000000.0);
    v[STATUS_DELAY_TIME] = ld(g->delay.dcur) / (float)g->sr;
    v[STATUS_BLOCKS] = (float)ld(g->meters.blocks);
    v[STATUS_RING_TARGET] = (float)ld(g->ring.target);
    v[STATUS_PRIMING] = (float)ld(g->ring.priming);
    v[STATUS_RING_OVER] = (float)ld(g->ring.rs_over);
    v[STATUS_RING_WRITTEN] = (float)ld(g->ring.wpos);
    v[STATUS_NAN_RESETS] = (float)ld(g->meters.nan_resets);
    v[STATUS_DELAY_SPILL] = (float)ld(g->slots.xf[SLOT_DELAY].spill);
    v[STATUS_REVERB_SPILL] = (float)ld(g->slots.xf[SLOT_REVERB].spill);
}
