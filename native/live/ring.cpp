// The input ring and its drift-corrected reader.
//
// The producer stores frames and publishes the count `wpos` with a release store; the
// consumer acquires `wpos` before it reads frames, so every frame below the count it saw is
// visible. The reader walks a fractional position by `ratio` input frames per output frame;
// a PI controller trims `ratio` within +-1.2 % to hold the ring's fill at `target`, which
// absorbs the drift between the input and output clocks.
//
// The samples are relaxed atomics (plain loads and stores on every target we build for): a
// slot's next write is ordered after nothing the reader did, and a producer that laps the
// reader rewrites slots while they are read. Either would otherwise be a data race.
#include "live/ring.hpp"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "core/chain.hpp"
#include "core/denormal.hpp"
#include "core/engine.hpp"

static const uint64_t RING_MASK = RING_FRAMES - 1;

static inline void slot_put(float *rb, uint64_t i, float v) {
    std::atomic_ref<float>(rb[i]).store(v, std::memory_order_relaxed);
}
static inline float slot_get(float *rb, uint64_t i) {
    return std::atomic_ref<float>(rb[i]).load(std::memory_order_relaxed);
}

void ring_push(Eng *g, const float *x, int n) {
    if (n <= 0) return;
    uint64_t w = g->wpos.load(std::memory_order_relaxed); // only the producer writes it
    float *rb = g->rb;
    // Of a push longer than the ring only the last RING_FRAMES frames survive; the rest
    // would be overwritten within this same call.
    int first = n > (int)RING_FRAMES ? n - (int)RING_FRAMES : 0;
    for (int i = first; i < n; i++) {
        uint64_t k = (w + (uint64_t)i) & RING_MASK;
        slot_put(rb, 2 * k, x[2 * i]);
        slot_put(rb, 2 * k + 1, x[2 * i + 1]);
    }
    g->wpos.store(w + (uint64_t)n, std::memory_order_release);
}

static void silence(float *L, float *R, int n) {
    for (int i = 0; i < n; i++) L[i] = R[i] = 0;
}

int ring_pull(Eng *g, float *L, float *R, int n) {
    if (n <= 0) return 0;
    uint64_t w = g->wpos.load(std::memory_order_acquire);
    double wd = (double)w; // exact up to 2^53 frames
    double rpos = g->rpos;
    double avail = wd - rpos;
    double fill = ld(g->fill_avg);
    double integ = g->integ;
    // One read of the target per pull: the host may change it at any moment. Sums with it
    // are formed in double, so no value of it can overflow.
    double tgt = (double)ld(g->target);

    if (ld(g->priming)) {
        if (avail < (double)n + tgt) {
            silence(L, R, n);
            return 0;
        }
        // Resume exactly tgt frames behind the writer; older input is skipped.
        rpos = wd - tgt;
        st(g->priming, 0);
        fill = tgt;
        avail = tgt;
    }

    if (avail > RING_OVERFLOW) { // writer about to lap the reader: skip ahead
        rpos = wd - tgt;
        fill = tgt;
        bump(g->rs_over);
        integ += RING_KICK;
        avail = tgt;
    }

    double ratio = ld(g->ratio);
    double last = rpos + (double)(n - 1) * ratio;
    // The newest frame the last output needs is floor(last) + 2. The integrator is left
    // beyond its limit here; the next successful pull clamps it.
    if (rpos < 1.0 || std::floor(last) + 2 >= wd) {
        g->rpos = rpos;
        st(g->fill_avg, fill);
        g->integ = integ - RING_KICK;
        st(g->priming, 1);
        bump(g->rs_under);
        silence(L, R, n);
        return 0;
    }

    // Every position read lies in [rpos - 1, floor(last) + 2] with rpos >= 1 and
    // floor(last) + 2 < wpos: the frames are written, and as x >= 1 truncation is the floor.
    float *rb = g->rb;
    for (int k = 0; k < n; k++) {
        double x = rpos + (double)k * ratio;
        uint64_t i0 = (uint64_t)(int64_t)x;
        float t = (float)(x - (double)i0);
        uint64_t a = (i0 - 1) & RING_MASK, b = i0 & RING_MASK;
        uint64_t c = (i0 + 1) & RING_MASK, d = (i0 + 2) & RING_MASK;
        L[k] = herm(slot_get(rb, 2 * a), slot_get(rb, 2 * b), slot_get(rb, 2 * c), slot_get(rb, 2 * d), t);
        R[k] = herm(slot_get(rb, 2 * a + 1), slot_get(rb, 2 * b + 1), slot_get(rb, 2 * c + 1),
                    slot_get(rb, 2 * d + 1), t);
    }
    g->rpos = rpos + ratio * (double)n;

    // PI controller on the smoothed fill; a fill above the target reads faster.
    fill += RING_SMOOTH * (avail - fill);
    double err = fill - tgt;
    integ += err * ((double)n / (double)g->sr);
    if (RING_KI * integ > 0.01) integ = RING_INTEG_MAX;
    if (RING_KI * integ < -0.01) integ = -RING_INTEG_MAX;
    ratio = 1.0 + RING_KP * err + RING_KI * integ;
    if (ratio < RATIO_MIN) ratio = RATIO_MIN;
    if (ratio > RATIO_MAX) ratio = RATIO_MAX;
    st(g->fill_avg, fill);
    g->integ = integ;
    st(g->ratio, ratio);
    return 1;
}

void update_target(Eng *g) {
    int cp = ld(g->cap_period);
    long long per = cp > 0 ? cp : 256;
    int want = ld(g->want_frames);
    long long margin = want <= 512 ? 64 : (want <= 1024 ? 192 : 512);
    long long t = per + margin + g->block;
    st(g->target, (int)(t > INT_MAX ? INT_MAX : (t < INT_MIN ? INT_MIN : t)));
}

extern "C" ORV_API void eng_push_input(Eng *g, const float *x, int n) {
    if (!x || n <= 0) return;
    ring_push(g, x, n);
}

extern "C" ORV_API int eng_pull(Eng *g, float *out, int n) {
    if (!out || n <= 0) return 0;
    int m = n < MAX_BLOCK ? n : MAX_BLOCK;
    DenormalGuard ftz;
    std::lock_guard<std::mutex> hold(g->lock);
    int got = ring_pull(g, g->L, g->R, m);
    fx_block(g, g->L, g->R, m); // runs on silence too, so tails carry on through priming
    for (int i = 0; i < m; i++) {
        out[2 * i] = g->L[i];
        out[2 * i + 1] = g->R[i];
    }
    return got;
}

extern "C" ORV_API void eng_set_target(Eng *g, int frames) { st(g->target, frames); }
