// The whole chain against the floor (one biquad per channel, both channels in one loop), and
// the chain's cost after the signal stops and across block sizes.
#include <cstring>

#include "bench_util.hpp"
#include "core/chain.hpp"

namespace {

using namespace bench;

void BM_Floor(benchmark::State &state) {
    const int n = 128;
    Biquad b{};
    bq_set(&b, 0, 1000, SR);
    Signal in = guitar(n);
    std::vector<float> L(n), R(n);
    FrameClock clock;
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            L[i] = bq_run(&b, 0, in.l[i]);
            R[i] = bq_run(&b, 1, in.r[i]);
        }
        benchmark::DoNotOptimize(L.data());
        benchmark::DoNotOptimize(R.data());
        benchmark::ClobberMemory();
    }
    floor_ns() = clock.finish(state, n);
}
BENCHMARK(BM_Floor);

// Full chain, settled, at a given block size through eng_process; silence 1 = timed on
// silence that follows the loud passage.
void BM_Chain(benchmark::State &state) {
    const int n = (int)state.range(0);
    const bool silence = state.range(1) != 0;
    EngPtr g = engine(n);
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    full_chain(p);
    eng_set_params(g.get(), p);
    const int loop = SR; // one second of material, cycled
    Signal s = guitar(loop);
    std::vector<float> sig(2 * (size_t)loop), zero(2 * (size_t)MAX_BLOCK, 0.0f), out(2 * (size_t)n);
    for (int i = 0; i < loop; i++) sig[2 * (size_t)i] = s.l[(size_t)i], sig[2 * (size_t)i + 1] = s.r[(size_t)i];
    int at = 0;
    for (int i = 0; i < 2 * SR; i += n) { // settle the slots and fill the tails
        eng_process(g.get(), sig.data() + 2 * at, out.data(), n);
        at = (at + n) % (loop - n);
    }
    if (silence)
        for (int i = 0; i < SILENCE_S * SR; i += n) eng_process(g.get(), zero.data(), out.data(), n);
    FrameClock clock;
    for (auto _ : state) {
        eng_process(g.get(), silence ? zero.data() : sig.data() + 2 * at, out.data(), n);
        at = (at + n) % (loop - n);
    }
    double ns = clock.finish(state, n);
    if (floor_ns() > 0) state.counters["x_floor"] = ns / floor_ns();
}
BENCHMARK(BM_Chain)
    ->ArgNames({"block", "silence"})
    ->Args({128, 0})
    ->Args({128, 1})
    ->Args({32, 0})
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({1024, 0});

} // namespace
