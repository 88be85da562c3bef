// The two drift controllers side by side on simulated clocks: producer periods, delivery jitter
// (per cent of a period) and drift (ppm) as arguments. Counters, in ppm of (ratio - 1) after the
// first minute: mean (minus the drift, `_err`), RMS around the drift, peak-to-peak, and the lock
// time in seconds (every 1 s mean within 10 ppm of the drift from then on; -1: never). `_0` is
// the default (fast) controller, `_1` the smooth one. The step cases run two minutes at +300 ppm and
// a minute and a half at -300 ppm, measured from 30 s after the step, lock counted from it.
#include "bench_util.hpp"
#include "drift_sim.hpp"

namespace {

using namespace drift_sim;

void put(benchmark::State &state, const Clocks &c, const Result &r, const char *m) {
    double d = c.step_at >= 0 ? c.step_ppm : c.ppm;
    state.counters[std::string("err_") + m] = r.mean - d;
    state.counters[std::string("rms_") + m] = r.rms;
    state.counters[std::string("p2p_") + m] = r.p2p;
    state.counters[std::string("lock_") + m] = r.lock_s;
    state.counters[std::string("xrun_") + m] = r.under + r.over;
}

void both(benchmark::State &state, Clocks c) {
    for (auto _ : state) {
        c.mode = 0;
        Result r0 = run(c);
        c.mode = 1;
        Result r1 = run(c);
        put(state, c, r0, "0");
        put(state, c, r1, "1");
    }
}

void BM_Drift(benchmark::State &state) {
    Clocks c;
    c.period = (int)state.range(0), c.jitter = (double)state.range(1) / 100, c.ppm = (double)state.range(2);
    both(state, c);
}
BENCHMARK(BM_Drift)
    ->ArgNames({"period", "jitter", "ppm"})
    ->ArgsProduct({{64, 96, 256, 512}, {10, 25}, {0, 100, -100, 300, -300, 2000, -2000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_DriftStep(benchmark::State &state) {
    Clocks c;
    c.period = (int)state.range(0), c.jitter = (double)state.range(1) / 100;
    c.ppm = 300, c.step_at = 120, c.step_ppm = -300, c.seconds = 210, c.from = 150;
    both(state, c);
}
BENCHMARK(BM_DriftStep)
    ->ArgNames({"period", "jitter"})
    ->ArgsProduct({{64, 96, 256, 512}, {10, 25}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
