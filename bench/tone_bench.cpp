// The drive and the equaliser on their own, settled, 128-frame blocks at 48 kHz.
// Reports ns_per_frame: nanoseconds of the thread's CPU time per stereo frame (steady on a busy
// machine, where wall time is not), the block's copy-in included.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ctime>
#include <vector>

#include "core/denormal.hpp"
#include "core/engine.hpp"
#include "effects/effects.hpp"

namespace {

constexpr int SR = 48000;
constexpr int BLOCK = 128;

// A plucked-string-like test signal, planar: decaying partials, a new note every half second,
// the right channel a fifth above the left.
void guitar(std::vector<float> &l, std::vector<float> &r, int frames) {
    l.resize((size_t)frames);
    r.resize((size_t)frames);
    for (int i = 0; i < frames; i++) {
        float t = (float)(i % (SR / 2)) / SR;
        float f0 = (i / (SR / 2)) % 2 ? 146.83f : 110.0f;
        float sl = 0, sr = 0;
        for (int h = 1; h <= 6; h++) {
            float env = std::exp(-t * 3.0f * (float)h) / (float)h;
            sl += std::sin(6.2831855f * f0 * (float)h * t) * env;
            sr += std::sin(6.2831855f * 1.5f * f0 * (float)h * t) * env;
        }
        l[(size_t)i] = 0.3f * sl;
        r[(size_t)i] = 0.3f * sr;
    }
}

// Warms fn up on about a second of audio, then times it on successive blocks of the signal.
void time_block(benchmark::State &state, Eng *g, SectionFn fn, int key) {
    DenormalGuard ftz; // as on every real-time entry point
    std::vector<float> l, r;
    guitar(l, r, SR);
    const int loop = SR - BLOCK;
    int at = 0;
    auto next = [&] {
        std::memcpy(g->L, l.data() + at, BLOCK * sizeof(float));
        std::memcpy(g->R, r.data() + at, BLOCK * sizeof(float));
        fn(g, g->L, g->R, BLOCK, key);
        at = (at + BLOCK) % loop;
    };
    for (int i = 0; i < SR; i += BLOCK) next();
    timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (auto _ : state) {
        next();
        benchmark::DoNotOptimize(g->L);
        benchmark::DoNotOptimize(g->R);
        benchmark::ClobberMemory();
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    double ns = (double)(t1.tv_sec - t0.tv_sec) * 1e9 + (double)(t1.tv_nsec - t0.tv_nsec);
    state.counters["ns_per_frame"] = benchmark::Counter(ns / BLOCK, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * BLOCK);
}

std::unique_ptr<Eng, void (*)(Eng *)> engine() { return {eng_create(SR, BLOCK), eng_destroy}; }

void BM_Drive(benchmark::State &state, int type) {
    auto g = engine();
    float p[P_COUNT];
    std::memcpy(p, g->p, sizeof p);
    p[P_DRV_TYPE] = (float)type;
    p[P_DRV_AMT] = 0.6f;
    p[P_DRV_TONE] = 0.5f;
    p[P_DRV_LEVEL] = 1.0f;
    eng_set_params(g.get(), p);
    time_block(state, g.get(), drive_block, type);
}
BENCHMARK_CAPTURE(BM_Drive, drive, DRV_DRIVE);
BENCHMARK_CAPTURE(BM_Drive, fuzz, DRV_FUZZ);
BENCHMARK_CAPTURE(BM_Drive, crush, DRV_CRUSH);

// All three bands active.
void BM_Eq(benchmark::State &state) {
    auto g = engine();
    float p[P_COUNT];
    std::memcpy(p, g->p, sizeof p);
    p[P_EQ_TYPE] = 1;
    p[P_EQ_LOW] = 4, p[P_EQ_LOWF] = 120;
    p[P_EQ_MID] = -3, p[P_EQ_MIDF] = 800, p[P_EQ_Q] = 1.2f;
    p[P_EQ_HIGH] = 2, p[P_EQ_HIGHF] = 5000;
    eng_set_params(g.get(), p);
    time_block(state, g.get(), eq_block, 1);
}
BENCHMARK(BM_Eq);

} // namespace
