// The drive slot: drive, fuzz and crush.
#pragma once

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
};

// Clears the filter states a non-finite sample may have reached; the crusher's hold stays.
void drive_recover(DriveState *dv);

// n frames of L/R in place for drive type key (DRV_OFF leaves them alone), with the parameter
// vector p at rate srate.
void drive_block(DriveState *dv, const float *p, int srate, float *L, float *R, int n, int key);
