// The delay block alone, settled, on a guitar-like signal: time per stereo frame at 48 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/denormal.hpp"
#include "core/engine.hpp"
#include "effects/effects.hpp"

namespace {

constexpr int SR = 48000, BLOCK = 128;

// Plucked notes: a few decaying partials, a new note every quarter second.
std::vector<float> guitar_like(int frames, float phase_shift) {
    std::vector<float> v(frames);
    const float notes[] = {110.0f, 146.8f, 196.0f, 246.9f};
    for (int i = 0; i < frames; i++) {
        int note = (i / (SR / 4)) % 4;
        float t = (float)(i % (SR / 4)) / SR;
        float f = notes[note], env = 0.4f * std::exp(-6.0f * t), x = 0;
        for (int h = 1; h <= 5; h++) x += std::sin(6.2831855f * f * h * t + phase_shift * h) / (float)h;
        v[i] = env * x;
    }
    return v;
}

void BM_Delay(benchmark::State &state, int type) {
    DenormalGuard ftz;
    std::unique_ptr<Eng, void (*)(Eng *)> g(eng_create(SR, BLOCK), eng_destroy);
    g->p[P_TIME] = 0.375f;
    g->p[P_FB] = 0.4f;
    g->p[P_MIX] = 0.3f;
    g->p[P_MODDEPTH] = type == DLY_TAPE ? 0.3f : 0.0f;
    const int key = type * 4 + MODE_STEREO;

    const std::vector<float> srcL = guitar_like(SR, 0), srcR = guitar_like(SR, 0.7f);
    std::vector<float> L(BLOCK), R(BLOCK);
    int pos = 0;
    auto next = [&] {
        for (int i = 0; i < BLOCK; i++) L[i] = srcL[pos + i], R[i] = srcR[pos + i];
        pos = (pos + BLOCK) % (SR - BLOCK);
    };
    for (int b = 0; b < SR / BLOCK; b++) { // one second to settle time, gains and echoes
        next();
        delay_block(g.get(), L.data(), R.data(), BLOCK, key);
    }
    for (auto _ : state) {
        next(); // 128-sample copy, well under 1% of the block's cost
        delay_block(g.get(), L.data(), R.data(), BLOCK, key);
        benchmark::DoNotOptimize(L.data());
        benchmark::DoNotOptimize(R.data());
        benchmark::ClobberMemory();
    }
    // shown as seconds per stereo frame (e.g. "12.3n" is 12.3 ns)
    state.counters["per_frame"] =
        benchmark::Counter(BLOCK, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_Delay, digital, (int)DLY_DIGITAL);
BENCHMARK_CAPTURE(BM_Delay, tape, (int)DLY_TAPE);
BENCHMARK_CAPTURE(BM_Delay, analog, (int)DLY_ANALOG);

} // namespace
