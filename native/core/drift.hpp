// The smooth drift controller: a delay-locked loop that steers the input ring's read ratio
// from the fill measured at the producer's delivery times, where the sawtooth of whole periods
// is always at its crest. Pure arithmetic on its own records; the ring feeds it.
#pragma once

#include <atomic>
#include <cstdint>

// The producer's last delivery as the consumer sees it: the write count after the push, the
// push's time stamp and half the mean period (time-weighted: the fill's sawtooth lies that far
// below its crest on average). Published under a sequence count; one writer, readers retry.
struct PushStamp {
    std::atomic<unsigned> seq;
    std::atomic<uint64_t> w;
    std::atomic<double> t, half;
    double n1, n2, count; // producer only: running means of the period and its square
};

// Consumer side, under the engine lock.
struct DriftLoop {
    double d;      // the drift estimate: ratio - 1 with no fill error
    double ef;     // fill error, frames, low-passed
    double age;    // seconds since the last (re)lock; the loop narrows as it grows
    double dt;     // seconds pulled since the last measurement
    double t_pull; // last pull stamp
    double t_seen; // stamp of the last delivery looked at
    uint64_t w_seen;
    int have_pull, have_seen;
    int bad; // 1 while the stamps are not to be trusted: the fill alone is measured
};

// Loop bandwidth: wide right after a (re)lock, narrowing as c / age down to the floor, as an
// estimate over all the measurements since the lock would. rad/s.
constexpr double DRIFT_W_FAST = 1.0;
constexpr double DRIFT_W_SLOW = 0.04;
constexpr double DRIFT_GEAR_C = 3.0;
constexpr double DRIFT_ZETA = 1.0;
constexpr double DRIFT_FILTER = 5.0; // error low-pass corner, in loop bandwidths
// A fill error this far beyond the target once the loop has narrowed is a change of drift, not
// noise: the loop widens again (frames).
constexpr double DRIFT_RELOCK = 24.0;

// Producer: record a delivery of n frames ending at write count w, stamped t (any value).
void stamp_publish(PushStamp &p, uint64_t w, int n, double t);
// Consumer: a consistent snapshot of the last delivery; false if the producer kept writing.
bool stamp_read(const PushStamp &p, uint64_t &w, double &t, double &half);

// Restart the narrowing from the wide loop, keeping the drift estimate.
void drift_relock(DriftLoop &s);
// One measurement of the fill error e (frames) after s.dt seconds; returns the new ratio - 1,
// not yet limited. sr is the consumer's rate in frames per second.
double drift_step(DriftLoop &s, double e, double sr);
