// The tuner's cost per update: one reading of the most recent 7168 frames at 48 kHz, as the
// pedal takes about ten times a second. Counter: us_per_update of the thread's CPU time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <vector>

#include "tuner.hpp"

namespace {

double cpu_s() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A decaying note with six partials at f0; silence gives the gate's early exit.
std::vector<float> note(double f0, int n) {
    std::vector<float> x((size_t)n);
    for (int i = 0; i < n; i++) {
        double t = i / 48000.0, s = 0;
        for (int h = 1; h <= 6; h++)
            s += std::sin(2 * M_PI * f0 * h * t) * std::exp(-t * 2.0 * h) / h;
        x[(size_t)i] = (float)(0.3 * s);
    }
    return x;
}

void BM_TunerUpdate(benchmark::State &state) {
    const int n = 7168;
    Tuner *t = tuner_create(48000, n);
    auto x = state.range(0) > 0 ? note((double)state.range(0), n) : std::vector<float>(n, 0.0f);
    double c0 = cpu_s();
    for (auto _ : state) {
        TunerReading r = tuner_detect(t, x.data(), n);
        benchmark::DoNotOptimize(r.hz);
    }
    state.counters["us_per_update"] = (cpu_s() - c0) * 1e6 / (double)state.iterations();
    tuner_destroy(t);
}
// E1, E2, A4 and E6, and silence
BENCHMARK(BM_TunerUpdate)->Arg(41)->Arg(82)->Arg(440)->Arg(1318)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace
