// The whole chain against the floor (one biquad per channel, both channels in one loop), the
// chain across block sizes (x_floor: the chain's cost over the floor's in the same run), and the
// chain after the signal stops against the chain on signal, timed in alternating batches so that
// the machine's load falls on both alike.
#include <cstring>

#include "bench_util.hpp"
#include "engine/chain.hpp"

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

// The full chain through eng_process at one block size, settled on two seconds of signal and,
// for a silent one, then SILENCE_S of silence.
struct Chain {
    int n;
    EngPtr g = engine(n);
    const std::vector<float> &sig;
    std::vector<float> zero = std::vector<float>(2 * (size_t)MAX_BLOCK, 0.0f),
                       out = std::vector<float>(2 * (size_t)MAX_BLOCK);
    int at = 0;
    bool quiet;

    Chain(int block, const std::vector<float> &s, bool silent) : n(block), sig(s), quiet(false) {
        float p[P_COUNT];
        std::memcpy(p, PARAM_DEFAULTS, sizeof p);
        full_chain(p);
        eng_set_params(g.get(), p);
        for (int i = 0; i < 2 * SR; i += n) step();
        quiet = silent;
        if (quiet)
            for (int i = 0; i < SILENCE_S * SR; i += n) step();
    }
    void step() {
        eng_process(g.get(), quiet ? zero.data() : sig.data() + 2 * at, out.data(), n);
        at = (at + n) % (SR - n);
    }
    void frames(int count) { // count a multiple of n
        for (int i = 0; i < count; i += n) step();
    }
};

// One second of the test signal, interleaved.
std::vector<float> interleaved() {
    Signal s = guitar(SR);
    std::vector<float> v(2 * (size_t)SR);
    for (int i = 0; i < SR; i++) v[2 * (size_t)i] = s.l[(size_t)i], v[2 * (size_t)i + 1] = s.r[(size_t)i];
    return v;
}

// Full chain, settled, at a given block size.
void BM_Chain(benchmark::State &state) {
    const std::vector<float> sig = interleaved();
    Chain c((int)state.range(0), sig, false);
    FrameClock clock;
    for (auto _ : state) c.step();
    double ns = clock.finish(state, c.n);
    if (floor_ns() > 0) state.counters["x_floor"] = ns / floor_ns();
}
BENCHMARK(BM_Chain)->ArgName("block")->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Arg(1024);

// The chain on the silence after a loud passage against the chain on signal, 128-frame blocks,
// alternating batches of 1024 frames: silent_x is the silent cost over the loud one.
void BM_ChainSilence(benchmark::State &state) {
    const std::vector<float> sig = interleaved();
    Chain loud(128, sig, false), silent(128, sig, true);
    paired(
        state, [&] { loud.frames(1024); }, [&] { silent.frames(1024); }, 1024, 1024, "loud_ns", "silent_ns",
        "silent_x");
}
BENCHMARK(BM_ChainSilence);

} // namespace
