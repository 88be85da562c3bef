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
    double ef;     // fill error, frames, low-passed at the loop's pace
    double ed;     // fill error over the last half second, frames
    double var;    // variance of single measurements about ed, frames^2
    double dtm;    // mean interval between measurements, s
    double age;    // seconds in lock since the last (re)lock; the loop narrows as it grows
    double dt;     // seconds pulled since the last measurement
    double t_pull; // last pull stamp
    double t_seen; // stamp of the last delivery looked at
    uint64_t w_seen;
    int have_pull, have_seen;
    int bad;     // 1 while the stamps are not to be trusted: the fill alone is measured
    int relocks; // widenings on a change of drift, for the tests
};

// Producer: record a delivery of n frames ending at write count w, stamped t (any value).
void stamp_publish(PushStamp &p, uint64_t w, int n, double t);
// Consumer: a consistent snapshot of the last delivery; false if the producer kept writing.
bool stamp_read(const PushStamp &p, uint64_t &w, double &t, double &half);

// Take over a running reader at ratio - 1 = rm1 with a smoothed fill error err (frames): the
// loop starts wide, and its first ratio is rm1.
void drift_start(DriftLoop &s, double rm1, double err, double sr);
// Restart the narrowing from the wide loop, keeping the drift estimate; err is the new error.
void drift_relock(DriftLoop &s, double err);
// One measurement of the fill error e (frames) after s.dt seconds; returns the new ratio - 1,
// not yet limited. sr is the consumer's rate in frames per second.
double drift_step(DriftLoop &s, double e, double sr);
