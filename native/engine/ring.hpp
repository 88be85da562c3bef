// The input ring: one producer on the input clock, one consumer on the output clock, and the
// drift-corrected reader that resamples between them.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/drift.hpp"
#include "prim/dsp.hpp"

struct Engine;

constexpr unsigned RING_FRAMES = 16384;

// One producer publishes wpos; one consumer reads under the engine lock.
struct Ring {
    float *rb; // interleaved stereo, RING_FRAMES frames
    std::atomic<uint64_t> wpos;
    double rpos;
    std::atomic<double> ratio;
    std::atomic<double> fill_avg;
    double integ;
    std::atomic<int> priming;
    std::atomic<int> target;
    std::atomic<int> rs_under, rs_over;
    // the smooth controller: the producer publishes its deliveries, the consumer steers on them
    PushStamp push_stamp;
    DriftLoop drift;
    std::atomic<int> drift_req; // host's choice: 0 the PI controller, 1 the smooth one
    int drift_mode;             // the consumer's, taken over at a pull
};

// Controller constants. The integral gain is per frame-second; the limits and the kick are
// expressed through it so the integral term itself moves by round figures.
constexpr double RING_KP = 0.00001;
constexpr double RING_KI = RING_KP / 3;
constexpr double RING_INTEG_MAX = 0.01 / RING_KI; // integral term within +-1 %
constexpr double RING_KICK = 0.0005 / RING_KI;    // +-0.0005 on an overflow / underrun
constexpr double RING_SMOOTH = 0.02;              // weight of the newest fill, once per pull
constexpr double RATIO_MIN = 0.988;
constexpr double RATIO_MAX = 1.012;
// Fill above which the writer is about to lap the reader, who then skips ahead: the capacity
// less two blocks, one for what a pull reads past its position (MAX_BLOCK frames at a ratio up
// to RATIO_MAX, and the interpolator's points) and one for a push landing meanwhile.
constexpr int RING_OVERFLOW = (int)RING_FRAMES - 2 * MAX_BLOCK;

// Producer: stores n interleaved frames and publishes them. No lock; n <= 0 stores nothing.
void ring_push(Engine *g, const float *x, int n);
// Producer, after a push of n frames: the time of the delivery, seconds on the clock the
// consumer's stamps use. Only the smooth controller reads it.
void ring_stamp(Engine *g, int n, double t);
// Seconds on CLOCK_MONOTONIC: the stamp of the calls that take none.
double mono_now();

// Consumer, engine lock held: n frames into planar L/R at the resampling position, stamped t
// (seconds, the producer's clock). 1 = data, 0 = silence (priming or underrun). n <= 0 changes
// nothing and returns 0.
int ring_pull(Engine *g, float *L, float *R, int n, double t);

// The host's push: n interleaved frames stamped t; a null x or n <= 0 does nothing.
void ring_push_at(Engine *g, const float *x, int n, double t);
// The host's pull: min(n, MAX_BLOCK) frames from the ring through the chain into out, under the
// lock; the chain runs on silence too. Returns ring_pull's result; null out or n <= 0 give 0.
int pull_block(Engine *g, float *out, int n, double t);
// The host's choice of controller, 0 or 1; other values are ignored.
void ring_set_drift_mode(Engine *g, int mode);
