// Scope and status read-outs for the host's display.
#include <algorithm>

#include "core/engine.hpp"

// The scope's read span is the ring's 8192 frames less one 1024-frame block, giving 7168.
static const int SCOPE_MAX = SCOPE_FRAMES - MAX_BLOCK; // frames a block cannot be overwriting

// Returns the number of interleaved stereo frames written to out: 0 for a request of zero or less,
// otherwise the request capped at SCOPE_MAX.
extern "C" ORV_API int eng_scope(Eng *g, int which, float *out, int n) {
    if (n <= 0) return 0;
    n = std::min(n, SCOPE_MAX);
    std::lock_guard<std::mutex> hold(g->lock);
    const float *b = which ? g->sc_out : g->sc_in;
    unsigned w = g->sc_w;
    for (int i = 0; i < n; i++) {
        // Frame k steps from w − n up to w − 1, wrapped by the power-of-two mask. With w = 3 and n
        // = 5, the frames read are 8190, 8191, 0, 1, 2.
        unsigned k = (w - (unsigned)n + (unsigned)i) & (SCOPE_FRAMES - 1);
        out[2 * i] = b[2 * k];
        out[2 * i + 1] = b[2 * k + 1];
    }
    return n;
}

extern "C" ORV_API int eng_status(Eng *g, float *o, int max) {
    if (max <= 0) return 0;
    // These values are gathered without the lock. The ring ratio is shown as its offset from 1 in
    // millionths, and dcur is converted from samples to seconds.
    float v[STATUS_COUNT] = {
        ld(g->in_pk[0]),
        ld(g->in_pk[1]),
        ld(g->out_pk[0]),
        ld(g->out_pk[1]),
        ld(g->load),
        (float)ld(g->underruns),
        (float)ld(g->cap_xruns),
        (float)ld(g->rs_under),
        (float)ld(g->fill_avg),
        (float)((ld(g->ratio) - 1.0) * 1000000.0),
        (float)ld(g->cap_open),
        (float)ld(g->play_open),
        (float)ld(g->rt_play),
        (float)ld(g->cap_period),
        (float)ld(g->play_buffer),
        ld(g->dcur) / (float)g->sr,
        (float)ld(g->blocks),
        (float)ld(g->cap_rate),
        (float)ld(g->target),
        (float)ld(g->priming),
        (float)ld(g->cap_channels),
        (float)ld(g->rs_over),
        (float)ld(g->play_period),
        (float)ld(g->rt_cap),
        (float)ld(g->cap_frames),
        (float)ld(g->cap_reads),
        ld(g->cap_raw_pk),
        (float)ld(g->cap_buffer),
        (float)ld(g->cap_opens),
        (float)ld(g->wpos),
        (float)ld(g->nan_resets),
        (float)ld(g->xf[2].spill),
        (float)ld(g->xf[3].spill),
    };
    // The count written is the smaller of max and STATUS_COUNT.
    int m = std::min(max, STATUS_COUNT);
    std::copy(v, v + m, o);
    return m;
}
