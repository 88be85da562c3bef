// The whole chain against the floor: one biquad per channel, both channels in one loop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/chain.hpp"
#include "core/engine.hpp"

namespace {

constexpr int SR = 48000;

// A plucked-string-like test signal: decaying partials, restruck every half second.
std::vector<float> guitar(int frames) {
    std::vector<float> v(2 * (size_t)frames);
    for (int i = 0; i < frames; i++) {
        float t = (float)(i % (SR / 2)) / SR;
        float s = 0;
        for (int h = 1; h <= 6; h++) s += std::sin(6.2831855f * 110.0f * h * t) * std::exp(-t * 3.0f * h) / h;
        v[2 * i] = v[2 * i + 1] = 0.3f * s;
    }
    return v;
}

void full_chain(float *p) {
    p[P_DRV_TYPE] = DRV_DRIVE, p[P_DRV_AMT] = 0.5f, p[P_DRV_TONE] = 0.5f;
    p[P_MOD_TYPE] = MOD_CHORUS, p[P_MOD_RATE] = 0.8f, p[P_MOD_DEPTH] = 0.6f, p[P_MOD_MIX] = 0.5f;
    p[P_DLY_TYPE] = DLY_TAPE, p[P_MODDEPTH] = 0.3f, p[P_MODRATE] = 0.7f;
    p[P_REV_TYPE] = REV_PLATE, p[P_REV_DECAY] = 0.6f, p[P_REV_DAMP] = 0.3f, p[P_REV_MOD] = 0.3f,
    p[P_REV_MIX] = 0.3f;
    p[P_EQ_TYPE] = 1, p[P_EQ_LOW] = 3, p[P_EQ_LOWF] = 120, p[P_EQ_MID] = -4, p[P_EQ_MIDF] = 800,
    p[P_EQ_Q] = 1, p[P_EQ_HIGH] = 2, p[P_EQ_HIGHF] = 5000;
}

// Seconds per stereo frame; the report prints it with an SI prefix (e.g. 42.1n = 42.1 ns).
void set_ns_per_frame(benchmark::State &state, int frames) {
    state.counters["sec_per_frame"] = benchmark::Counter(
        (double)frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Floor(benchmark::State &state) {
    const int n = 128;
    Biquad b{};
    bq_set(&b, 0, 1000, SR);
    std::vector<float> in = guitar(n), L(n), R(n);
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            L[i] = bq_run(&b, 0, in[2 * i]);
            R[i] = bq_run(&b, 1, in[2 * i + 1]);
        }
        benchmark::DoNotOptimize(L.data());
        benchmark::DoNotOptimize(R.data());
    }
    set_ns_per_frame(state, n);
}
BENCHMARK(BM_Floor);

// Full chain, settled, at a given block size; arg 1 = silence after the loud passage.
void BM_Chain(benchmark::State &state) {
    const int n = (int)state.range(0);
    const bool silence = state.range(1) != 0;
    std::unique_ptr<Eng, void (*)(Eng *)> g(eng_create(SR, n), eng_destroy);
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    full_chain(p);
    eng_set_params(g.get(), p);
    const int loop = SR; // one second of material, cycled
    std::vector<float> sig = guitar(loop), zero(2 * (size_t)loop, 0.0f), out(2 * (size_t)n);
    int at = 0;
    for (int i = 0; i < 2 * SR; i += n) { // settle the slots and fill the tails
        eng_process(g.get(), sig.data() + 2 * at, out.data(), n);
        at = (at + n) % (loop - n);
    }
    const std::vector<float> &src = silence ? zero : sig;
    if (silence) // let the tails decay into the range where denormals would appear
        for (int i = 0; i < 10 * SR; i += n) eng_process(g.get(), zero.data(), out.data(), n);
    for (auto _ : state) {
        eng_process(g.get(), src.data() + 2 * at, out.data(), n);
        at = (at + n) % (loop - n);
    }
    set_ns_per_frame(state, n);
}
BENCHMARK(BM_Chain)->ArgNames({"block", "silence"})->Args({128, 0})->Args({128, 1})->Args({32, 0})->Args({1024, 0});

} // namespace
