// The input ring and its drift-corrected reader.
//
// The producer stores frames and publishes the count `wpos` with a release store; the
// consumer acquires `wpos` before it reads frames, so every frame below the count it saw is
// visible. The reader walks a fractional position by `ratio` input frames per output frame;
// a PI controller trims `ratio` within +-1.2 % to hold the ring's fill at `target`, which
// absorbs the drift between the input and output clocks. An opt-in second controller
// (drift.cpp) steers on the fill at the producer's delivery times instead: it reacts more
// slowly but keeps the ratio, and so the pitch, steady.
//
// The samples are relaxed atomics (plain loads and stores on every target we build for): a
// slot's next write is ordered after nothing the reader did, and a producer that laps the
// reader rewrites slots while they are read. Either would otherwise be a data race.
#include "engine/ring.hpp"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <time.h>

#include "engine/chain.hpp"
#include "engine/engine.hpp"
#include "prim/denormal.hpp"

static const uint64_t RING_MASK = RING_FRAMES - 1;

static inline void slot_put(float *rb, uint64_t i, float v) {
    std::atomic_ref<float>(rb[i]).store(v, std::memory_order_relaxed);
}
static inline float slot_get(float *rb, uint64_t i) {
    return std::atomic_ref<float>(rb[i]).load(std::memory_order_relaxed);
}

void ring_push(Engine *g, const float *x, int n) {
    if (n <= 0) return;
    uint64_t w = g->ring.wpos.load(std::memory_order_relaxed); // only the producer writes it
    float *rb = g->ring.rb;
    // Of a push longer than the ring only the last RING_FRAMES frames survive; the rest
    // would be overwritten within this same call.
    int first = n > (int)RING_FRAMES ? n - (int)RING_FRAMES : 0;
    for (int i = first; i < n; i++) {
        uint64_t k = (w + (uint64_t)i) & RING_MASK;
        slot_put(rb, 2 * k, x[2 * i]);
        slot_put(rb, 2 * k + 1, x[2 * i + 1]);
    }
    g->ring.wpos.store(w + (uint64_t)n, std::memory_order_release);
}

double mono_now() {
    // CLOCK_MONOTONIC is read through the vDSO: no system call on the audio path.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void ring_stamp(Engine *g, int n, double t) {
    if (n <= 0) return;
    stamp_publish(g->ring.push_stamp, g->ring.wpos.load(std::memory_order_relaxed), n, t);
}

static void silence(float *L, float *R, int n) {
    for (int i = 0; i < n; i++) L[i] = R[i] = 0;
}

// The host's choice of controller takes effect here, carrying the ratio over: the incoming
// controller starts from state that reproduces it.
static int take_mode(Engine *g) {
    int want = ld(g->ring.drift_req);
    if (want == g->ring.drift_mode) return want;
    double ratio = ld(g->ring.ratio);
    if (want == 1) {
        DriftLoop &s = g->ring.drift;
        s = DriftLoop{};
        // While priming the fill has no meaning yet; the priming exit starts from the target.
        double err = ld(g->ring.priming) ? 0.0 : ld(g->ring.fill_avg) - (double)ld(g->ring.target);
        drift_start(s, ratio - 1.0, err, (double)g->sr);
        double t, half;
        uint64_t w;
        if (stamp_read(g->ring.push_stamp, w, t, half)) s.w_seen = w; // wait for a fresh delivery
    } else {
        double err = ld(g->ring.fill_avg) - (double)ld(g->ring.target);
        double integ = (ratio - 1.0 - RING_KP * err) / RING_KI;
        if (integ > RING_INTEG_MAX) integ = RING_INTEG_MAX;
        if (integ < -RING_INTEG_MAX) integ = -RING_INTEG_MAX;
        g->ring.integ = integ;
        st(g->ring.fill_avg, ld(g->ring.target) + (ratio - 1.0 - RING_KI * integ) / RING_KP);
    }
    g->ring.drift_mode = want;
    return want;
}

// Smooth controller, after a read that started at rpos0 with `ratio`. A new delivery stamped
// t_k, seen at this pull's stamp t, is age = t - t_k old: the reader stood age * ratio * sr
// frames earlier then, so the fill at the delivery, the sawtooth's crest, is known without the
// sawtooth. Stamps that are not finite, go backwards or lie far from the pull fall back to the
// fill measured now, sawtooth and all, until a sane one comes. Returns the next ratio.
static double smooth_ratio(Engine *g, double avail, double tgt, double rpos0, double ratio, int n, double t) {
    DriftLoop &s = g->ring.drift;
    const double sr = (double)g->sr;
    s.dt += (double)n / sr;
    bool pull_ok = std::isfinite(t) && (!s.have_pull || t >= s.t_pull);
    if (std::isfinite(t)) s.t_pull = t, s.have_pull = 1;
    double e = 0;
    bool have = false;
    uint64_t wk;
    double tk, half;
    if (stamp_read(g->ring.push_stamp, wk, tk, half) && wk != s.w_seen) {
        s.w_seen = wk;
        double age = t - tk;
        double crest = (double)wk - (rpos0 - age * ratio * sr);
        bool ok = pull_ok && std::isfinite(tk) && (!s.have_seen || tk >= s.t_seen) && age >= -0.05 && age <= 1.0 &&
                  crest >= 0 && crest <= (double)RING_FRAMES && half >= 0 && half <= (double)RING_FRAMES;
        if (std::isfinite(tk)) s.t_seen = tk, s.have_seen = 1;
        s.bad = !ok;
        if (ok) e = crest - half - tgt, have = true;
    } else if (!pull_ok) {
        s.bad = 1;
    }
    if (s.bad) e = avail - tgt, have = true;
    if (!have) return ratio; // no new delivery: hold
    double r = 1.0 + drift_step(s, e, sr);
    if (r < RATIO_MIN) r = RATIO_MIN;
    if (r > RATIO_MAX) r = RATIO_MAX;
    st(g->ring.fill_avg, tgt + s.ef);
    return r;
}

// Half the producer's mean period, as far as it is known and sane; else 0.
static double resume_extra(Engine *g) {
    uint64_t w;
    double t, half;
    if (!stamp_read(g->ring.push_stamp, w, t, half) || !(half >= 0 && half <= RING_FRAMES / 4)) return 0;
    return std::floor(half);
}

int ring_pull(Engine *g, float *L, float *R, int n, double now) {
    if (n <= 0) return 0;
    const int mode = take_mode(g);
    uint64_t w = g->ring.wpos.load(std::memory_order_acquire);
    double wd = (double)w; // exact up to 2^53 frames
    double rpos = g->ring.rpos;
    double avail = wd - rpos;
    double fill = ld(g->ring.fill_avg);
    double integ = g->ring.integ;
    // One read of the target per pull: the host may change it at any moment. Sums with it
    // are formed in double, so no value of it can overflow.
    double tgt = (double)ld(g->ring.target);

    // Frames the reader resumes behind the writer. Resuming just after a delivery, tgt leaves
    // the fill's mean half a period below the target; the PI controller pulls it up
    // within seconds, the smooth one would take long, so it resumes that much further back.
    double lead = mode ? tgt + resume_extra(g) : tgt;

    if (ld(g->ring.priming)) {
        if (avail < (double)n + lead) {
            silence(L, R, n);
            return 0;
        }
        // Resume exactly lead frames behind the writer; older input is skipped.
        rpos = wd - lead;
        st(g->ring.priming, 0);
        fill = tgt;
        avail = lead;
        if (mode) g->ring.drift.dt = 0, drift_relock(g->ring.drift, 0);
    }

    if (avail > RING_OVERFLOW) { // writer about to lap the reader: skip ahead
        rpos = wd - lead;
        fill = tgt;
        bump(g->ring.rs_over);
        if (mode) g->ring.drift.d += 0.0005, drift_relock(g->ring.drift, 0);
        else integ += RING_KICK;
        avail = lead;
    }

    double ratio = ld(g->ring.ratio);
    double last = rpos + (double)(n - 1) * ratio;
    // The newest frame the last output needs is floor(last) + 2. The integrator is left
    // beyond its limit here; the next successful pull clamps it.
    if (rpos < 1.0 || std::floor(last) + 2 >= wd) {
        g->ring.rpos = rpos;
        st(g->ring.fill_avg, fill);
        if (mode) g->ring.drift.d -= 0.0005;
        else g->ring.integ = integ - RING_KICK;
        st(g->ring.priming, 1);
        bump(g->ring.rs_under);
        silence(L, R, n);
        return 0;
    }

    // Every position read lies in [rpos - 1, floor(last) + 2] with rpos >= 1 and
    // floor(last) + 2 < wpos: the frames are written, and as x >= 1 truncation is the floor.
    float *rb = g->ring.rb;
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
    g->ring.rpos = rpos + ratio * (double)n;

    if (mode) {
        st(g->ring.fill_avg, fill); // the target after a priming exit or an overflow reset
        st(g->ring.ratio, smooth_ratio(g, avail, tgt, rpos, ratio, n, now));
        return 1;
    }
    // PI controller on the smoothed fill; a fill above the target reads faster.
    fill += RING_SMOOTH * (avail - fill);
    double err = fill - tgt;
    integ += err * ((double)n / (double)g->sr);
    if (RING_KI * integ > 0.01) integ = RING_INTEG_MAX;
    if (RING_KI * integ < -0.01) integ = -RING_INTEG_MAX;
    ratio = 1.0 + RING_KP * err + RING_KI * integ;
    if (ratio < RATIO_MIN) ratio = RATIO_MIN;
    if (ratio > RATIO_MAX) ratio = RATIO_MAX;
    st(g->ring.fill_avg, fill);
    g->ring.integ = integ;
    st(g->ring.ratio, ratio);
    return 1;
}

void ring_push_at(Engine *g, const float *x, int n, double t) {
    if (!x || n <= 0) return;
    ring_push(g, x, n);
    ring_stamp(g, n, t);
}

int pull_block(Engine *g, float *out, int n, double t) {
    if (!out || n <= 0) return 0;
    int m = n < MAX_BLOCK ? n : MAX_BLOCK;
    DenormalGuard ftz;
    std::lock_guard hold(g->lock);
    int got = ring_pull(g, g->work.L, g->work.R, m, t);
    fx_block(g, g->work.L, g->work.R, m); // runs on silence too, so tails carry on through priming
    for (int i = 0; i < m; i++) {
        out[2 * i] = g->work.L[i];
        out[2 * i + 1] = g->work.R[i];
    }
    return got;
}

void ring_set_drift_mode(Engine *g, int mode) {
    if (mode == 0 || mode == 1) st(g->ring.drift_req, mode);
}
