// The smooth drift controller. The fill error is measured when a producer period lands, where
// the fill's sawtooth is at its crest, so whole periods leave no ripple in it; what remains is
// the delivery jitter, which the loop averages. The loop is a second-order delay-locked loop:
// its integrator is the drift estimate, its proportional path holds the fill at the target,
// and a one-pole low-pass on the error keeps the jitter out of the proportional path.
#include "core/drift.hpp"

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

void drift_relock(DriftLoop &s) { s.age = 0; }

static double bandwidth(double age) {
    double w = DRIFT_GEAR_C / (age + DRIFT_GEAR_C / DRIFT_W_FAST);
    return w < DRIFT_W_SLOW ? DRIFT_W_SLOW : w;
}

double drift_step(DriftLoop &s, double e, double sr) {
    double dt = s.dt;
    s.dt = 0;
    s.age += dt;
    double w = bandwidth(s.age);
    double tf = 1.0 / (DRIFT_FILTER * w);
    s.ef += (e - s.ef) * (dt / (tf + dt));
    if (w < 0.25 * DRIFT_W_FAST && std::fabs(s.ef) > DRIFT_RELOCK) {
        drift_relock(s);
        w = bandwidth(0);
    }
    // x'' = -sr ki x - sr kp x' for a fill error x: natural frequency w, damping DRIFT_ZETA.
    double kp = 2 * DRIFT_ZETA * w / sr, ki = w * w / sr;
    s.d += ki * s.ef * dt;
    if (s.d > 0.01) s.d = 0.01; // the same +-1 % as the specified integrator
    if (s.d < -0.01) s.d = -0.01;
    return s.d + kp * s.ef;
}
