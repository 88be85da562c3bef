// Modulation block cost per stereo frame at 48 kHz in 128-frame blocks, settled (depth and mix
// at their targets), on a plucked-string-like signal written into the chorus ring as the chain
// does. Each iteration also copies the block in and writes the ring (well under 1 ns a frame).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/denormal.hpp"
#include "core/engine.hpp"
#include "effects/effects.hpp"

namespace {

const int SR = 48000, BS = 128;

// One second of decaying harmonic notes, a new one every quarter second; the right channel a
// fifth above.
void pluck(std::vector<float> &l, std::vector<float> &r) {
    static const double notes[4] = {82.41, 110.0, 146.83, 196.0};
    l.assign(SR, 0);
    r.assign(SR, 0);
    for (int i = 0; i < SR; i++) {
        int per = SR / 4;
        double t = (double)(i % per) / SR, f0 = notes[(i / per) % 4], env = 0.3 * std::exp(-t / 0.3);
        for (int k = 1; k <= 8; k++) {
            l[i] += (float)(env * std::sin(2 * M_PI * k * f0 * t) / k);
            r[i] += (float)(env * std::sin(3 * M_PI * k * f0 * t) / k);
        }
    }
}

void BM_Mod(benchmark::State &state, int type) {
    std::unique_ptr<Eng, void (*)(Eng *)> g(eng_create(SR, BS), eng_destroy);
    g->p[P_MOD_TYPE] = (float)type;
    g->p[P_MOD_RATE] = 1;
    g->p[P_MOD_DEPTH] = 0.7f;
    g->p[P_MOD_MIX] = 0.5f;
    std::vector<float> src_l, src_r;
    pluck(src_l, src_r);
    float L[BS], R[BS];
    int pos = 0;
    DenormalGuard ftz;
    auto block = [&] {
        unsigned cw = g->cw;
        for (int i = 0; i < BS; i++) {
            unsigned k = (cw + (unsigned)i) & (CHORUS_LEN - 1);
            g->cl[k] = L[i] = src_l[pos + i];
            g->cr[k] = R[i] = src_r[pos + i];
        }
        mod_block(g.get(), L, R, BS, type);
        g->cw = (cw + BS) & (CHORUS_LEN - 1);
        pos = (pos + BS) % (SR - SR % BS);
    };
    for (int b = 0; b < SR / BS; b++) block(); // one second: smoothers settled
    for (auto _ : state) {
        block();
        benchmark::DoNotOptimize(L[BS - 1]);
        benchmark::DoNotOptimize(R[BS - 1]);
    }
    // seconds per frame (shown with an SI prefix, e.g. 20n = 20 ns)
    state.counters["per_frame"] =
        benchmark::Counter(BS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_Mod, chorus, MOD_CHORUS);
BENCHMARK_CAPTURE(BM_Mod, phaser, MOD_PHASER);
BENCHMARK_CAPTURE(BM_Mod, tremolo, MOD_TREMOLO);
BENCHMARK_CAPTURE(BM_Mod, pan, MOD_PAN);
BENCHMARK_CAPTURE(BM_Mod, vibrato, MOD_VIBRATO);

} // namespace
