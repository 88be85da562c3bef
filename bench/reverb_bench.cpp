// Reverb block cost per stereo frame at 48 kHz in 128-frame blocks, after a second of warm-up
// so the tank is full and the pre-delay and gains have settled.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/denormal.hpp"
#include "core/engine.hpp"
#include "effects/effects.hpp"

namespace {

constexpr int SR = 48000;
constexpr int BLOCK = 128;

// A plucked-string stand-in: a few decaying harmonics of 110 Hz, re-plucked every half second,
// slightly different on the right.
std::vector<float> guitar(int frames) {
    std::vector<float> x(2 * (size_t)frames);
    for (int i = 0; i < frames; i++) {
        float t = (float)(i % (SR / 2)) / SR;
        float env = 0.3f * std::exp(-6.0f * t);
        float s = 0;
        for (int h = 1; h <= 6; h++) s += std::sin(6.2831853f * 110.0f * h * t) / (float)h;
        x[2 * (size_t)i] = env * s;
        x[2 * (size_t)i + 1] = env * s * 0.9f;
    }
    return x;
}

void BM_Reverb(benchmark::State &state, int type) {
    Eng *g = eng_create(SR, BLOCK);
    if (!g) {
        state.SkipWithError("eng_create failed");
        return;
    }
    g->p[P_REV_TYPE] = (float)type;
    g->p[P_REV_DECAY] = 0.6f;
    g->p[P_REV_DAMP] = 0.3f;
    g->p[P_REV_MOD] = 0.3f;
    g->p[P_REV_MIX] = 0.3f;

    const int blocks = SR / BLOCK; // one second
    const std::vector<float> in = guitar(blocks * BLOCK);
    float L[BLOCK], R[BLOCK];
    auto load = [&](int b) {
        for (int i = 0; i < BLOCK; i++) {
            L[i] = in[2 * ((size_t)b * BLOCK + i)];
            R[i] = in[2 * ((size_t)b * BLOCK + i) + 1];
        }
    };

    DenormalGuard ftz; // as every real-time entry point does
    for (int b = 0; b < blocks; b++) {
        load(b);
        reverb_block(g, L, R, BLOCK, type);
    }
    int b = 0;
    for (auto _ : state) {
        load(b); // 256 floats copied: well under 1 % of the block's cost
        b = (b + 1) % blocks;
        reverb_block(g, L, R, BLOCK, type);
        benchmark::DoNotOptimize(L);
        benchmark::DoNotOptimize(R);
    }
    // CPU time per iteration over 128 frames: seconds per stereo frame, printed as e.g. "48ns".
    using benchmark::Counter;
    state.counters["per_frame"] = Counter(BLOCK, Counter::kIsIterationInvariantRate | Counter::kInvert);
    eng_destroy(g);
}

} // namespace

BENCHMARK_CAPTURE(BM_Reverb, room, REV_ROOM);
BENCHMARK_CAPTURE(BM_Reverb, plate, REV_PLATE);
BENCHMARK_CAPTURE(BM_Reverb, hall, REV_HALL);
