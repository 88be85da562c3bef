// The processing chain: one block of planar stereo, in place.
#pragma once

#include <atomic>

#include "prim/align.hpp"
#include "prim/dsp.hpp"

struct Engine;

// The chain's own smoothers: on/off, input and output gain; and the dry signal's way round the
// slots.
struct ChainState {
    float on_s, in_s, out_s;
    int cleared; // memories cleared since the chain went fully off
    RateK chain_k;
    Align<3> dry;             // dry left, right and the on/off follower, as late as the slots' output
    std::atomic<int> latency; // chain_latency of the parameters in force (read by the status)
};

// Frames by which the chain's output lags its input with the parameters p and the capture loaded,
// whatever the bypass, trails and types: the sum of every stage's latency, taken here alone.
int chain_latency(const Engine *g, const float *p);

// The slots' effects as the crossfader runs them: each its own record, the parameters and
// the rate, from the engine.
void drive_slot(Engine *g, float *L, float *R, int n, int key);
void amp_slot(Engine *g, float *L, float *R, int n, int key);
void mod_slot(Engine *g, float *L, float *R, int n, int key);
void delay_slot(Engine *g, float *L, float *R, int n, int key);
void reverb_slot(Engine *g, float *L, float *R, int n, int key);
void eq_slot(Engine *g, float *L, float *R, int n, int key);

// n frames (at most 1024) of the engine's L/R work buffers, after taking the newest posted
// parameters; the caller holds the lock.
void fx_block(Engine *g, float *L, float *R, int n);

// n interleaved frames (at most MAX_BLOCK; beyond, the rest is left alone) through the chain
// under the lock; in and out may be the same buffer.
void process_interleaved(Engine *g, const float *in, float *out, int n);

// The same on planar channels, for hosts that keep them apart (the plugin): the same chain,
// lock and counting, without the interleaving. Any of the pointers may be the same buffer.
void process_planar(Engine *g, const float *l, const float *r, float *ol, float *orr, int n);
