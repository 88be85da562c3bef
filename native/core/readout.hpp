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
