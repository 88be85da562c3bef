// The processing chain: one block of planar stereo, in place.
#pragma once

#include "core/dsp.hpp"

struct Eng;

// The chain's own smoothers: on/off, input and output gain.
struct ChainState {
    float on_s, in_s, out_s;
    int cleared; // memories cleared since the chain went fully off
    RateK chain_k;
};

// The five slots' effects as the crossfader runs them: each its own record, the parameters and
// the rate, from the engine.
void drive_slot(Eng *g, float *L, float *R, int n, int key);
void mod_slot(Eng *g, float *L, float *R, int n, int key);
void delay_slot(Eng *g, float *L, float *R, int n, int key);
void reverb_slot(Eng *g, float *L, float *R, int n, int key);
void eq_slot(Eng *g, float *L, float *R, int n, int key);

// n frames (at most 1024) of the engine's L/R work buffers; the caller holds the lock.
void fx_block(Eng *g, float *L, float *R, int n);

// eng_process on planar channels, for hosts that keep them apart (the plugin): the same chain,
// lock and counting, without the interleaving. Any of the pointers may be the same buffer.
void process_planar(Eng *g, const float *l, const float *r, float *ol, float *orr, int n);
