// Scope rings, level meters and the chain's counters, for the host's display.
#pragma once

#include <atomic>

constexpr unsigned SCOPE_FRAMES = 8192;

// The scope rings are read without the engine lock, as a sequence lock: a block announces the
// frames it is about to write in sc_busy, writes them, then publishes them in sc_w. A reader
// copies, then checks that no write it may have overlapped had begun.
struct Meters {
    float *sc_in, *sc_out;         // interleaved stereo rings of SCOPE_FRAMES
    std::atomic<unsigned> sc_w;    // frames written, wrapping
    std::atomic<unsigned> sc_busy; // frames written once the block being written is
    unsigned sc_filled;            // frames of the rings ever written, at most SCOPE_FRAMES (writer's own)
    std::atomic<float> in_pk[2], out_pk[2];
    std::atomic<int> blocks, nan_resets;
};

struct Engine;

// The chain's input after routing and gain, and its final output: each block's peaks into the
// meters and its frames into the scope rings. The output closes the block's frames.
void meters_in(Meters *m, const float *L, const float *R, int n);
void meters_out(Meters *m, const float *L, const float *R, int n);

// Up to the n (at most SCOPE_FRAMES - MAX_BLOCK) newest frames of the input (which 0) or output
// ring into out, interleaved, oldest first, as they stood at one block's end; returns the
// count, 0 for n <= 0. Never blocks a writer: the engine lock is taken only after a few copies
// that writers overran, which takes a reader preempted for tens of milliseconds each time.
int scope_read(Engine *g, int which, float *out, int n);
// The status slots the signal path owns, each read once without the lock; live I/O fills the rest.
void status_read(Engine *g, float *v);
