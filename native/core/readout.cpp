// Scope and status read-outs for the host's display.
#include <algorithm>

#include "core/engine.hpp"

// 8192 − 1024 = 7168 frames: the longest span the scope hands back in one read.
static const int SCOPE_MAX = SCOPE_FRAMES - MAX_BLOCK; // frames a block cannot be overwriting

extern "C" ORV_API int eng_scope(Eng *g, int which, float *out, int n) {
    // A count of zero or below returns 0 at once, without taking the lock.
    if (n <= 0) return 0;
    n = std::min(n, SCOPE_MAX);
    std::lock_guard<std::mutex> hold(g->lock);
    // A nonzero which reads the output ring; zero reads the input ring.
    const float *b = which ? g->meters.sc_out : g->meters.sc_in;
    unsigned w = g->meters.sc_w;
    for (int i = 0; i < n; i++) {
        // Reads the newest n frames, oldest first. For example, w = 100 and n = 4 give k = 96 …
        // 99. When w < n, the unsigned subtraction wraps and the mask of 8191 folds it back: w = 2
        // and n = 4 give 8190, 8191, 0, 1.
        unsigned k = (w - (unsigned)n + (unsigned)i) & (SCOPE_FRAMES - 1);
        out[2 * i] = b[2 * k];
        out[2 * i + 1] = b[2 * k + 1];
    }
    return n;
}

extern "C" ORV_API int eng_status(Eng *g, float *o, int max) {
    if (max <= 0) return 0;
    // Each value is a separate relaxed load taken outside the lock. The ratio shows as parts per
    // million, so 1.00002 reads 20. The delay time in samples is divided by the rate to give
    // seconds.
    float v[STATUS_COUNT] = {
        ld(g->meters.in_pk[0]),
        ld(g->meters.in_pk[1]),
        ld(g->meters.out_pk[0]),
        ld(g->meters.out_pk[1]),
        ld(g->io.load),
        (float)ld(g->io.underruns),
        (float)ld(g->io.cap_xruns),
        (float)ld(g->ring.rs_under),
        (float)ld(g->ring.fill_avg),
        (float)((ld(g->ring.ratio) - 1.0) * 1000000.0),
        (float)ld(g->io.cap_open),
        (float)ld(g->io.play_open),
        (float)ld(g->io.rt_play),
        (float)ld(g->io.cap_period),
        (float)ld(g->io.play_buffer),
        ld(g->delay.dcur) / (float)g->sr,
        (float)ld(g->meters.blocks),
        (float)ld(g->io.cap_rate),
        (float)ld(g->ring.target),
        (float)ld(g->ring.priming),
        (float)ld(g->io.cap_channels),
        (float)ld(g->ring.rs_over),
        (float)ld(g->io.play_period),
        (float)ld(g->io.rt_cap),
        (float)ld(g->io.cap_frames),
        (float)ld(g->io.cap_reads),
        ld(g->io.cap_raw_pk),
        (float)ld(g->io.cap_buffer),
        (float)ld(g->io.cap_opens),
        (float)ld(g->ring.wpos),
        (float)ld(g->meters.nan_resets),
        (float)ld(g->slots.xf[2].spill),
        (float)ld(g->slots.xf[3].spill),
    };
    // At most STATUS_COUNT values are copied. Any entries of o beyond that are left as they were,
    // and the return tells how many were written.
    int m = std::min(max, STATUS_COUNT);
    std::copy(v, v + m, o);
    return m;
}
