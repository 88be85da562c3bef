// The amp networks alone, ns per mono sample at blocks of 32, 64, 128 and 1024 frames (48 kHz),
// beside the plain per-sample player in amp_baseline.hpp (amp_base/), and a load. Captures: the
// shared examples beside the tree (or under $ORV_SHARED_DIR), and the generated A1 sizes and
// LSTM under $ORV_AMP_MODELS (python3 tests/amp/make_models.py DIR writes them).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "amp/model.hpp"
#include "amp_baseline.hpp"
#include "prim/denormal.hpp"

namespace {

std::string slurp(const std::string &name, bool generated = false) {
    const char *dir = std::getenv(generated ? "ORV_AMP_MODELS" : "ORV_SHARED_DIR");
    if (generated && !dir) return "";
    std::string p = generated ? std::string(dir) + "/" + name
                              : (dir ? std::string(dir) : std::string(ORV_BENCH_SOURCE_DIR) + "/../shared") + "/nam/models/" + name;
    std::string s;
    if (FILE *f = std::fopen(p.c_str(), "rb")) {
        char b[65536];
        size_t k;
        while ((k = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, k);
        std::fclose(f);
    }
    return s;
}

struct Case {
    const char *label, *file;
    float size;
    bool generated;
};
const Case CASES[] = {{"a1_standard", "wavenet_a1_standard.nam", 1, false}, {"a2_full", "A2.nam", 1, false},
                      {"a2_lite", "A2.nam", 0, false},           {"lstm_1x3", "lstm.nam", 1, false},
                      {"wavenet_tiny", "wavenet.nam", 1, false},  {"a1_lite", "a1_lite.nam", 1, true},
                      {"a1_feather", "a1_feather.nam", 1, true}, {"a1_nano", "a1_nano.nam", 1, true},
                      {"lstm_1x16", "lstm_1x16.nam", 1, true}};

// Both players from the file's own state over a pluck: a baseline that played another model
// would measure nothing.
bool same_model(AmpModel &net) {
    const int n = 4096;
    std::vector<float> x(n), a(n), b(n);
    for (int i = 0; i < n; i++) x[i] = 0.5f * std::exp(-i / 1500.0f) * std::sin(0.03f * (float)i);
    amp_cold(net);
    amp_run(net, x.data(), a.data(), n);
    BasePlayer p;
    base_init(p, net);
    base_run(p, x.data(), b.data(), n);
    double e = 0, s = 0;
    for (int i = 0; i < n; i++) e += (a[i] - b[i]) * (double)(a[i] - b[i]), s += (double)a[i] * a[i];
    amp_rewarm(net);
    return e <= 1e-6 * s; // -60 dB: float32 rounding in either order is far below
}

void run(benchmark::State &st, const Case &c, int block, bool base) {
    std::string text = slurp(c.file, c.generated);
    AmpModel m;
    std::string err;
    if (text.empty() || !amp_parse(text.data(), text.size(), m, err)) {
        st.SkipWithError("capture absent or refused");
        return;
    }
    AmpModel &net = m.kind == MODEL_CONTAINER ? m.subs[amp_pick(m, c.size)] : m;
    if (base && !same_model(net)) {
        st.SkipWithError("the baseline plays another model");
        return;
    }
    BasePlayer p;
    base_init(p, net);
    std::vector<float> x(block), y(block);
    long t = 0;
    DenormalGuard guard;
    for (auto _ : st) {
        for (int i = 0; i < block; i++, t++) x[i] = 0.3f * std::sin(0.0257f * (float)(t % 100000));
        if (base) base_run(p, x.data(), y.data(), block);
        else amp_run(net, x.data(), y.data(), block);
        benchmark::DoNotOptimize(y.data());
    }
    // seconds per sample of CPU time ("4.9u": 4,900 ns)
    st.counters["per_sample"] = benchmark::Counter((double)block * (double)st.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void load(benchmark::State &st, const char *file) {
    std::string text = slurp(file);
    if (text.empty()) {
        st.SkipWithError("capture absent");
        return;
    }
    for (auto _ : st) {
        AmpModel m;
        std::string err;
        benchmark::DoNotOptimize(amp_parse(text.data(), text.size(), m, err));
    }
}

const int REGISTERED = [] {
    for (const Case &c : CASES)
        for (bool base : {false, true})
            for (int block : {32, 64, 128, 1024})
                benchmark::RegisterBenchmark(
                    (std::string(base ? "amp_base/" : "amp/") + c.label + "/" + std::to_string(block)).c_str(),
                    [&c, block, base](benchmark::State &st) { run(st, c, block, base); });
    benchmark::RegisterBenchmark("amp/load/a1_standard", [](benchmark::State &st) { load(st, "wavenet_a1_standard.nam"); })
        ->Unit(benchmark::kMillisecond);
    return 0;
}();

} // namespace
