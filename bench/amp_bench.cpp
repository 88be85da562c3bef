// The amp networks alone, ns per mono sample at blocks of 32, 64 and 128 frames (48 kHz), on
// the shared example captures beside the tree (or under $ORV_SHARED_DIR), and a load of each.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "amp/model.hpp"
#include "prim/denormal.hpp"

namespace {

std::string slurp(const std::string &name) {
    const char *dir = std::getenv("ORV_SHARED_DIR");
    std::string p = (dir ? std::string(dir) : std::string(ORV_BENCH_SOURCE_DIR) + "/../shared") + "/nam/models/" + name;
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
};
const Case CASES[] = {{"a1_standard", "wavenet_a1_standard.nam", 1}, {"a2_full", "A2.nam", 1},
                      {"a2_lite", "A2.nam", 0}, {"lstm_1x3", "lstm.nam", 1}, {"wavenet_tiny", "wavenet.nam", 1}};

void run(benchmark::State &st, const Case &c, int block) {
    std::string text = slurp(c.file);
    AmpModel m;
    std::string err;
    if (text.empty() || !amp_parse(text.data(), text.size(), m, err)) {
        st.SkipWithError("capture absent or refused");
        return;
    }
    AmpModel &net = m.kind == MODEL_CONTAINER ? m.subs[amp_pick(m, c.size)] : m;
    std::vector<float> x(block), y(block);
    long t = 0;
    DenormalGuard guard;
    for (auto _ : st) {
        for (int i = 0; i < block; i++, t++) x[i] = 0.3f * std::sin(0.0257f * (float)(t % 100000));
        amp_run(net, x.data(), y.data(), block);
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
        for (int block : {32, 64, 128})
            benchmark::RegisterBenchmark((std::string("amp/") + c.label + "/" + std::to_string(block)).c_str(),
                                         [&c, block](benchmark::State &st) { run(st, c, block); });
    benchmark::RegisterBenchmark("amp/load/a1_standard", [](benchmark::State &st) { load(st, "wavenet_a1_standard.nam"); })
        ->Unit(benchmark::kMillisecond);
    return 0;
}();

} // namespace
