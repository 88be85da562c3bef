// The delay slot: digital, tape and analog voicings; stereo, ping-pong and mono routings.
#pragma once

#include <atomic>

#include "prim/dsp.hpp"

constexpr unsigned DELAY_LEN = 131072; // samples per channel

struct DelayState {
    float *dl, *dr; // delay lines
    unsigned dw;
    unsigned written;        // samples written since the lines were last silent, at most DELAY_LEN
    std::atomic<float> dcur; // smoothed delay time, samples; -1 = not set (read by the status)
    double mph, flut;        // modulation and flutter phases, cycles
    float mdepth, dry_s, wet_s;
    float tone_z[2];
    int dly_prev; // type last run; 0 = starts from silent lines
    Biquad lp, hp;
    RateK dly_k;
};

// The slot key of a type and routing mode: type * 4 + mode, 0 for type 0. The mode fills the
// low two bits, so it is held to 0 .. 3 (beyond, it would change the type); the key saturates.
int delay_key(int type, int mode);

// Clears the filter states a non-finite sample may have reached and unsets the time, so the
// next block takes its target at once; the lines are the caller's to clear.
void delay_recover(DelayState *ds);

// Silences the delay lines: only what was written since they were last silent.
void delay_clear_lines(DelayState *ds);

// The modulation depth and the dry and wet gains at their targets, the time unset: the next
// block starts without a glide.
void delay_snap(DelayState *ds, const float *p, int srate);

// n frames of L/R in place for key = type * 4 + mode (type 0 leaves them alone), with the
// parameter vector p at rate srate.
void delay_block(DelayState *ds, const float *p, int srate, float *L, float *R, int n, int key);
