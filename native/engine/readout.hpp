// Scope rings, level meters and the chain's counters, for the host's display.
#pragma once

#include <atomic>

constexpr unsigned SCOPE_FRAMES = 8192;

struct Meters {
    float *sc_in, *sc_out; // interleaved stereo rings of SCOPE_FRAMES
    unsigned sc_w;         // frames written, wrapping
    std::atomic<float> in_pk[2], out_pk[2];
    std::atomic<int> blocks, nan_resets;
};

struct Engine;

// The chain's input after routing and gain, and its final output: each block's peaks into the
// meters and its frames into the scope rings. The output closes the block's frames.
void meters_in(Meters *m, const float *L, const float *R, int n);
void meters_out(Meters *m, const float *L, const float *R, int n);

// Up to the n (at most SCOPE_FRAMES - MAX_BLOCK) newest frames of the input (which 0) or output
// ring into out, interleaved, oldest first, under the lock; returns the count, 0 for n <= 0.
int scope_read(Engine *g, int which, float *out, int n);
// The status slots the signal path owns, each read once without the lock; live I/O fills the rest.
void status_read(Engine *g, float *v);
