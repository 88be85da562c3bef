// Scope and status read-outs for the host's display.
#include "engine/readout.hpp"

#include <algorithm>
#include <cmath>

#include "engine/engine.hpp"

static const float METER_DECAY = 0.9f;
static const int SCOPE_MAX = SCOPE_FRAMES - MAX_BLOCK; // frames a block cannot be overwriting

// The largest |l[i]| and |r[i]|, NaN ignored, from 0: as the maximum of the magnitudes' bit
// patterns (a NaN's counted as 0), whose order is the floats' order; an integer maximum runs in
// vectors and does not depend on the order it is taken in.
static ORV_INLINE void block_peaks(const float *l, const float *r, int n, float &pl, float &pr) {
    const int INF = 0x7f800000;
    int a = 0, b = 0;
    for (int i = 0; i < n; i++) {
        int x = mag_bits(l[i]), y = mag_bits(r[i]);
        a = std::max(a, x <= INF ? x : 0);
        b = std::max(b, y <= INF ? y : 0);
    }
    pl = __builtin_bit_cast(float, a);
    pr = __builtin_bit_cast(float, b);
}

// A scope sample, which a reader may be copying while a block writes it.
static ORV_INLINE std::atomic_ref<float> sample(float &x) { return std::atomic_ref<float>(x); }

// Frames i = 0 .. n-1 into an interleaved stereo ring of `frames` frames from frame w on.
static void ring_put2(float *ring, unsigned frames, unsigned w, const float *L, const float *R, int n) {
    for (int i = 0; i < n;) {
        unsigned k = (w + (unsigned)i) & (frames - 1);
        int run = std::min(n - i, (int)(frames - k));
        float *o = ring + 2 * k;
        for (int j = 0; j < run; j++) {
            sample(o[2 * j]).store(L[i + j], std::memory_order_relaxed);
            sample(o[2 * j + 1]).store(R[i + j], std::memory_order_relaxed);
        }
        i += run;
    }
}

// A NaN or infinite decayed value yields the block peak.
static void meter(std::atomic<float> &m, float block_pk) {
    float d = ld(m) * METER_DECAY;
    if (!std::isfinite(d)) d = 0; // an infinite peak would otherwise never decay
    st(m, d > block_pk ? d : block_pk);
}

// One side of the chain: the block's peaks into the meters, its frames into the scope ring.
static void take(std::atomic<float> *pk, float *scope, unsigned w, const float *L, const float *R, int n) {
    float pl, pr;
    block_peaks(L, R, n, pl, pr);
    meter(pk[0], pl);
    meter(pk[1], pr);
    ring_put2(scope, SCOPE_FRAMES, w, L, R, n);
}

// Writers take turns under the engine lock, so sc_w only ever moves under it.
void meters_in(Meters *m, const float *L, const float *R, int n) {
    unsigned w = ld(m->sc_w);
    st(m->sc_busy, w + (unsigned)n);
    std::atomic_thread_fence(std::memory_order_release); // announced before any sample changes
    take(m->in_pk, m->sc_in, w, L, R, n);
}

void meters_out(Meters *m, const float *L, const float *R, int n) {
    unsigned w = ld(m->sc_w);
    take(m->out_pk, m->sc_out, w, L, R, n);
    m->sc_w.store(w + (unsigned)n, std::memory_order_release);
    m->sc_filled = ring_filled(m->sc_filled, n, SCOPE_FRAMES);
}

// The n frames before frame w of a ring into out.
static void ring_get2(float *ring, unsigned w, float *out, int n) {
    for (int i = 0; i < n; i++) {
        unsigned k = (w - (unsigned)n + (unsigned)i) & (SCOPE_FRAMES - 1);
        out[2 * i] = sample(ring[2 * k]).load(std::memory_order_relaxed);
        out[2 * i + 1] = sample(ring[2 * k + 1]).load(std::memory_order_relaxed);
    }
}

int scope_read(Engine *g, int which, float *out, int n) {
    if (n <= 0) return 0;
    n = std::min(n, SCOPE_MAX);
    Meters &m = g->meters;
    float *b = which ? m.sc_out : m.sc_in;
    for (int tries = 0; tries < 4; tries++) {
        unsigned w = m.sc_w.load(std::memory_order_acquire);
        ring_get2(b, w, out, n);
        // Had the copy met a sample of a later write, that write's announcement shows below.
        // Frames w - n .. w - 1 stay whole until a write reaches frame w - n + SCOPE_FRAMES.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (ld(m.sc_busy) - w <= SCOPE_FRAMES - (unsigned)n) return n;
    }
    std::lock_guard hold(g->lock);
    ring_get2(b, ld(m.sc_w), out, n);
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
    v[STATUS_AMP_LATENCY] = (float)g->amp.latency.load(std::memory_order_relaxed);
    v[STATUS_DRV_LATENCY] = (float)ld(g->drive.drv_latency);
    v[STATUS_GATE] = ld(g->gate.gain);
    v[STATUS_LATENCY] = (float)ld(g->chain.latency);
}
