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
    v[0] = ld(g->meters.in_pk[0]);
    v[1] = ld(g->meters.in_pk[1]);
    v[2] = ld(g->meters.out_pk[0]);
    v[3] = ld(g->meters.out_pk[1]);
    v[7] = (float)ld(g->ring.rs_under);
    v[8] = (float)ld(g->ring.fill_avg);
    v[9] = (float)((ld(g->ring.ratio) - 1.0) * 1000000.0);
    v[15] = ld(g->delay.dcur) / (float)g->sr;
    v[16] = (float)ld(g->meters.blocks);
    v[18] = (float)ld(g->ring.target);
    v[19] = (float)ld(g->ring.priming);
    v[21] = (float)ld(g->ring.rs_over);
    v[29] = (float)ld(g->ring.wpos);
    v[30] = (float)ld(g->meters.nan_resets);
    v[31] = (float)ld(g->slots.xf[SLOT_DELAY].spill);
    v[32] = (float)ld(g->slots.xf[SLOT_REVERB].spill);
}
