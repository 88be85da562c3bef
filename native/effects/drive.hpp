// The drive slot: drive, fuzz and crush.
#pragma once

#include <atomic>
#include <climits>

#include "effects/drive_os.hpp"
#include "prim/align.hpp"

// The drive slot's keys of drive and fuzz with drv_quality on: no float truncates to them (the
// floats nearest INT_MIN lie 128 apart), so they never meet a type's own key, and a change of
// quality crossfades in the slot like a change of type.
constexpr int DRV_KEY_DRIVE_OS = INT_MIN + 1, DRV_KEY_FUZZ_OS = INT_MIN + 2;

// The shaper's coefficients, kept while amount, tone, type and rate stay bit-for-bit the same.
struct DriveK {
    float amt, tone;
    int type, sr; // sr 0: not computed
    float gain, scale, lpc, hpc, dcc, tb;
};

struct DriveState {
    float drv_lp[2], drv_hp[2]; // tone low-pass and low-cut states
    float drv_dc[2][2];         // DC blocker
    float drv_hold[2];          // crusher's held pair
    int drv_cnt;                // crusher's hold counter, across blocks
    DriveK drv_k;
    DriveOs drv_os;                 // the oversampled path's memories
    Align<2> drv_late;              // the crusher's output, held back to the oversampled path's latency
    std::atomic<int> drv_latency;   // the drive's latency, frames (read by the status)
};

// The slot key for type slot value `type` (read as an int) and quality slot value `quality`.
int drive_key(int type, float quality);

// Frames by which the drive delays its input with the parameters p at rate srate: the
// oversampled path's while drv_quality is on, whatever the type, so that a change of type never
// moves the signal in time; else 0.
int drive_latency(const float *p, int srate);

// After the slot has run, with the type it runs (0 idle) and the drive's latency: the latency
// the status reports, and the memories of a path that is not running marked stale.
void drive_settle(DriveState *dv, int cur_key, int latency);

// Clears the filter states a non-finite sample may have reached; the crusher's hold stays.
void drive_recover(DriveState *dv);

// n frames of L/R in place for drive type key (DRV_OFF leaves them alone) or one of the
// oversampled keys, with the parameter vector p at rate srate; every key's output lags its input
// by drive_latency.
void drive_block(DriveState *dv, const float *p, int srate, float *L, float *R, int n, int key);
