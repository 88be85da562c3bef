// The smooth drift controller. The fill error is measured when a producer period lands, where
// the fill's sawtooth is at its crest, so whole periods leave no ripple in it; what remains is
// the delivery jitter, which the loop averages. The loop is a second-order delay-locked loop:
// its integrator is the drift estimate, its proportional path holds the fill at the target,
// and a one-pole low-pass on the error keeps the jitter out of the proportional path.
#include "engine/drift.hpp"

#include <cmath>

void stamp_publish(PushStamp &p, uint64_t w, int n, double t) {
    // Running means at first, then a window of about 256 deliveries.
    p.count = p.count < 256 ? p.count + 1 : 256;
    double k = 1.0 / p.count, dn = (double)n;
    p.n1 += k * (dn - p.n1);
    p.n2 += k * (dn * dn - p.n2);
    unsigned s = p.seq.load(std::memory_order_relaxed);
    p.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    p.w.store(w, std::memory_order_relaxed);
    p.t.store(t, std::memory_order_relaxed);
    p.half.store(p.n2 / (2 * p.n1), std::memory_order_relaxed);
    p.seq.store(s + 2, std::memory_order_release);
}

bool stamp_read(const PushStamp &p, uint64_t &w, double &t, double &half) {
    // A push takes a few stores; two misses in a row mean a very busy producer, and the
    // measurement simply waits for the next pull.
    for (int tries = 0; tries < 2; tries++) {
        unsigned s0 = p.seq.load(std::memory_order_acquire);
        if (s0 & 1u) continue;
        w = p.w.load(std::memory_order_relaxed);
        t = p.t.load(std::memory_order_relaxed);
        half = p.half.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (p.seq.load(std::memory_order_relaxed) == s0) return true;
    }
    return false;
}

// Loop bandwidth, rad/s: wide right after a (re)lock, narrowing as c / age down to the floor,
// as an estimate over all the measurements since the lock would. The floor averages the
// delivery jitter over about a minute: with 512-frame periods jittered by a quarter period,
// a few ppm of wobble remain.
constexpr double DRIFT_W_FAST = 1.0;
constexpr double DRIFT_W_SLOW = 0.02;
constexpr double DRIFT_GEAR_C = 3.0;
constexpr double DRIFT_ZETA = 1.0;
constexpr double DRIFT_FILTER = 3.0; // error low-pass corner, in loop bandwidths
// Once the loop has narrowed below DRIFT_RELOCK_W, a recent mean fill error beyond both
// DRIFT_RELOCK frames and six times its own noise is a change of drift, not jitter: the loop
// widens again. (Wider, it follows by itself.) The mean runs over DRIFT_DETECT_S seconds, the
// noise estimate over DRIFT_NOISE_S.
constexpr double DRIFT_RELOCK_W = 0.15;
constexpr double DRIFT_RELOCK = 24.0;
constexpr double DRIFT_DETECT_S = 0.5;
constexpr double DRIFT_NOISE_S = 5.0;

static double bandwidth(double age) {
    double w = DRIFT_GEAR_C / (age + DRIFT_GEAR_C / DRIFT_W_FAST);
    return w < DRIFT_W_SLOW ? DRIFT_W_SLOW : w;
}

// Gains for bandwidth w (rad/s): x'' = -sr ki x - sr kp x' for a fill error x, damping DRIFT_ZETA.
static double gain_p(double w, double sr) { return 2 * DRIFT_ZETA * w / sr; }
static double gain_i(double w, double sr) { return w * w / sr; }

void drift_relock(DriftLoop &s, double err) {
    s.age = 0;
    s.ef = s.ed = err;
}

void drift_start(DriftLoop &s, double rm1, double err, double sr) {
    drift_relock(s, err);
    s.d = rm1 - gain_p(bandwidth(0), sr) * err;
}

double drift_step(DriftLoop &s, double e, double sr) {
    double dt = s.dt;
    s.dt = 0;
    s.ed += (e - s.ed) * (dt / (DRIFT_DETECT_S + dt));
    s.var += ((e - s.ed) * (e - s.ed) - s.var) * (dt / (DRIFT_NOISE_S + dt));
    s.dtm += (dt - s.dtm) * (dt / (DRIFT_NOISE_S + dt));
    // The noise of ed: single measurements dtm apart averaged over DRIFT_DETECT_S.
    double noise = std::sqrt(s.var * s.dtm / (2 * DRIFT_DETECT_S));
    double lim = 6 * noise > DRIFT_RELOCK ? 6 * noise : DRIFT_RELOCK;
    // Narrow only while locked: an error left from locking is worked off at the bandwidth
    // that has it in hand.
    if (std::fabs(s.ed) < lim) s.age += dt;
    double w = bandwidth(s.age);
    double tf = 1.0 / (DRIFT_FILTER * w);
    s.ef += (e - s.ef) * (dt / (tf + dt));
    if (w < DRIFT_RELOCK_W && std::fabs(s.ed) > lim) {
        drift_relock(s, s.ed);
        s.relocks++;
        w = bandwidth(0);
    }
    double kp = gain_p(w, sr), ki = gain_i(w, sr);
    s.d += ki * s.ef * dt;
    if (s.d > 0.01) s.d = 0.01; // the same +-1 % as the PI controller's integrator
    if (s.d < -0.01) s.d = -0.01;
    return s.d + kp * s.ef;
}
