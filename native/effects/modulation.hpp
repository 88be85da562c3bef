// The modulation slot: chorus, phaser, tremolo, auto-pan and vibrato around one LFO.
#pragma once

#include "prim/dsp.hpp"

constexpr unsigned CHORUS_LEN = 4096; // samples per channel

struct ModState {
    float *cl, *cr; // chorus ring; the chain writes each block's input before the slot runs
    unsigned cw;
    unsigned written; // samples written to the chorus ring since it was last silent, at most CHORUS_LEN
    double mod_ph;                    // LFO phase, cycles
    float ph_x[2][6], ph_y[2][6];     // phaser all-pass states
    float ph_fb[2], ph_a[2];          // phaser feedback and coefficient
    float mod_mix_s, mod_depth_s;     // smoothed mix and depth
    int mod_prev;                     // type last run; 0 = starts anew
    RateK mod_k;
};

// Clears the phaser, the one state a non-finite sample can reach besides the chorus ring.
void mod_recover(ModState *ms);

// The chain records every block's input into the chorus ring before the slot runs, whether it
// runs or not, and moves the ring on after it.
// The smoothed mix and depth at their targets: the next block starts without a glide.
void mod_snap(ModState *ms, const float *p);

// Silences the chorus ring: only what was written since it was last silent.
void chorus_clear(ModState *ms);

void chorus_write(ModState *ms, const float *L, const float *R, int n);
void chorus_advance(ModState *ms, int n);

// n frames of L/R in place for modulation type key (MOD_OFF leaves them alone), with the
// parameter vector p at rate srate. The chorus ring must hold the block's input already.
void mod_block(ModState *ms, const float *p, int srate, float *L, float *R, int n, int key);
