// The cabinet's convolver at 1024, 4096 and 65536 taps in blocks of 32, 64 and 128 frames, both
// channels, beside a direct-form FIR and a plain single-partition FFT convolution of the same
// response (which buys its speed with a whole response's length of latency); and the largest
// burst of work in one 32-frame call for the longest response.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bench_util.hpp"
#include "prim/conv.hpp"
#include "prim/denormal.hpp"

namespace {

using namespace bench;

std::vector<float> response(int len) {
    std::vector<float> h((size_t)len);
    unsigned s = 1;
    for (int i = 0; i < len; i++) {
        s = s * 1664525u + 1013904223u;
        h[(size_t)i] = ((float)(s >> 8) / 16777216.0f - 0.5f) * std::exp(-4.0f * (float)i / (float)len);
    }
    return h;
}

constexpr int SECOND = SR;

// The third argument 1 feeds both channels the left's signal, as a mono rig does.
void BM_CabConv(benchmark::State &state) {
    const int len = (int)state.range(0), block = (int)state.range(1);
    std::vector<float> h = response(len);
    const float *rows[1] = {h.data()};
    Conv *c = conv_create(rows, 1, len);
    Signal s = guitar(SECOND);
    if (state.range(2)) s.r = s.l;
    std::vector<float> ol((size_t)block), orr((size_t)block);
    DenormalGuard ftz;
    // past the longest level's first blocks, so every level works
    for (int i = 0; i + block <= SECOND; i += block) conv_run(c, &s.l[(size_t)i], &s.r[(size_t)i], ol.data(), orr.data(), block);
    int at = 0;
    FrameClock clock;
    for (auto _ : state) {
        conv_run(c, &s.l[(size_t)at], &s.r[(size_t)at], ol.data(), orr.data(), block);
        benchmark::DoNotOptimize(ol.data());
        at = at + 2 * block <= SECOND ? at + block : 0;
    }
    clock.finish(state, block);
    conv_free(c);
}
BENCHMARK(BM_CabConv)->ArgsProduct({{1024, 4096, 65536}, {32, 64, 128}, {0, 1}});

// The largest CPU time of one 32-frame call over five seconds with a 65536-tap response, as a
// share of the call's 667 us of audio (burst_pct), beside the 99.9th percentile (p999_pct: the
// largest, alone, also catches the machine's own hiccups) and the mean (mean_pct). The
// schedule repeats every largest partition, so each call's place in it has a cost of its own:
// phase_pct is the dearest place's cheapest run, the burst with the machine's noise taken out.
void BM_CabConvBurst(benchmark::State &state) {
    const int len = 65536, block = 32;
    std::vector<float> h = response(len);
    const float *rows[1] = {h.data()};
    Conv *c = conv_create(rows, 1, len);
    Signal s = guitar(SECOND);
    std::vector<float> ol(block), orr(block);
    DenormalGuard ftz;
    std::vector<double> times, phase(CONV_MAX_N / block, 1e30);
    int64_t frames = 0;
    // past the first blocks of the longest level, which skip the products of its later
    // partitions: timed in steady state only
    for (int rep = 0; rep < 2; rep++)
        for (int i = 0; i + block <= SECOND; i += block, frames += block)
            conv_run(c, &s.l[(size_t)i], &s.r[(size_t)i], ol.data(), orr.data(), block);
    for (auto _ : state) {
        for (int rep = 0; rep < 5; rep++)
            for (int i = 0; i + block <= SECOND; i += block, frames += block) {
                double t0 = thread_ns();
                conv_run(c, &s.l[(size_t)i], &s.r[(size_t)i], ol.data(), orr.data(), block);
                times.push_back(thread_ns() - t0);
                double &p = phase[(size_t)((frames % CONV_MAX_N) / block)];
                p = std::min(p, times.back());
            }
    }
    const double period_ns = 1e9 * block / SR;
    double sum = 0;
    for (double t : times) sum += t;
    std::sort(times.begin(), times.end());
    state.counters["burst_pct"] = 100 * times.back() / period_ns;
    state.counters["p999_pct"] = 100 * times[times.size() * 999 / 1000] / period_ns;
    state.counters["mean_pct"] = 100 * sum / (double)times.size() / period_ns;
    state.counters["phase_pct"] = 100 * *std::max_element(phase.begin(), phase.end()) / period_ns;
    conv_free(c);
}
BENCHMARK(BM_CabConvBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

// Direct form: each output frame the whole sum, both channels (the compiler vectorises the
// taps).
void BM_CabDirectFir(benchmark::State &state) {
    const int len = (int)state.range(0), block = (int)state.range(1);
    std::vector<float> h = response(len), rev(h.rbegin(), h.rend());
    std::vector<float> xl((size_t)(len + block)), xr((size_t)(len + block)), ol((size_t)block), orr((size_t)block);
    Signal s = guitar(SECOND);
    int at = 0;
    FrameClock clock;
    for (auto _ : state) {
        std::memmove(xl.data(), xl.data() + block, (size_t)len * sizeof(float));
        std::memmove(xr.data(), xr.data() + block, (size_t)len * sizeof(float));
        std::memcpy(xl.data() + len, &s.l[(size_t)at], (size_t)block * sizeof(float));
        std::memcpy(xr.data() + len, &s.r[(size_t)at], (size_t)block * sizeof(float));
        for (int i = 0; i < block; i++) {
            const float *a = xl.data() + i + 1, *b = xr.data() + i + 1;
            float yl = 0, yr = 0;
            for (int k = 0; k < len; k++) yl += rev[(size_t)k] * a[k], yr += rev[(size_t)k] * b[k];
            ol[(size_t)i] = yl, orr[(size_t)i] = yr;
        }
        benchmark::DoNotOptimize(ol.data());
        at = at + 2 * block <= SECOND ? at + block : 0;
    }
    clock.finish(state, block);
}
BENCHMARK(BM_CabDirectFir)->ArgsProduct({{1024, 4096, 65536}, {32, 64, 128}});

// One partition as long as the response: a 2L-point transform per L frames, overlap-save.
// The block size does not enter: it has L frames of latency whatever the host asks.
void BM_CabSinglePartition(benchmark::State &state) {
    const int len = (int)state.range(0), n2 = 2 * len;
    std::vector<float> h = response(len);
    float *t = fftwf_alloc_real((size_t)n2), *x[2] = {fftwf_alloc_real((size_t)n2), fftwf_alloc_real((size_t)n2)};
    fftwf_complex *hs = fftwf_alloc_complex((size_t)len + 1), *xs = fftwf_alloc_complex((size_t)len + 1);
    fftwf_plan fwd = fftwf_plan_dft_r2c_1d(n2, t, xs, FFTW_ESTIMATE);
    fftwf_plan inv = fftwf_plan_dft_c2r_1d(n2, xs, t, FFTW_ESTIMATE);
    std::memset(t, 0, (size_t)n2 * sizeof(float));
    for (int i = 0; i < len; i++) t[i] = h[(size_t)i] / (float)n2;
    fftwf_execute_dft_r2c(fwd, t, hs);
    std::memset(x[0], 0, (size_t)n2 * sizeof(float));
    std::memset(x[1], 0, (size_t)n2 * sizeof(float));
    Signal s = guitar(len > SECOND ? len : SECOND);
    std::vector<float> out((size_t)len);
    FrameClock clock;
    for (auto _ : state) {
        for (int ch = 0; ch < 2; ch++) {
            std::memmove(x[ch], x[ch] + len, (size_t)len * sizeof(float));
            std::memcpy(x[ch] + len, (ch ? s.r : s.l).data(), (size_t)len * sizeof(float));
            fftwf_execute_dft_r2c(fwd, x[ch], xs);
            for (int k = 0; k <= len; k++) {
                float re = xs[k][0] * hs[k][0] - xs[k][1] * hs[k][1];
                float im = xs[k][0] * hs[k][1] + xs[k][1] * hs[k][0];
                xs[k][0] = re, xs[k][1] = im;
            }
            fftwf_execute_dft_c2r(inv, xs, t);
            std::memcpy(out.data(), t + len, (size_t)len * sizeof(float));
        }
        benchmark::DoNotOptimize(out.data());
    }
    clock.finish(state, len);
    fftwf_destroy_plan(fwd), fftwf_destroy_plan(inv);
    fftwf_free(t), fftwf_free(x[0]), fftwf_free(x[1]), fftwf_free(hs), fftwf_free(xs);
}
BENCHMARK(BM_CabSinglePartition)->Arg(1024)->Arg(4096)->Arg(65536);

} // namespace
