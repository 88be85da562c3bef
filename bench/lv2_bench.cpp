// The plugin's run against eng_process at 128-frame blocks, the full chain in both, timed in
// alternating batches, each going first in turn: plugin_x is the plugin's cost over the
// engine's (the goal: within 2 %).
// The plugin adds the port reads and the change check, and leaves out the (de-)interleaving.
#include <lv2/core/lv2.h>

#include <algorithm>
#include <cstring>

#include "bench_util.hpp"
#include "orv_lv2.hpp"

extern "C" const LV2_Descriptor *lv2_descriptor(uint32_t index);

namespace {

using namespace bench;

void BM_PluginVsEngine(benchmark::State &state) {
    const int n = 128, batch = 8; // 8 blocks per timed batch
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    full_chain(p);
    Signal s = guitar(SR);
    std::vector<float> inter(2 * (size_t)SR), out(2 * (size_t)n);
    for (int i = 0; i < SR; i++) inter[2 * (size_t)i] = s.l[(size_t)i], inter[2 * (size_t)i + 1] = s.r[(size_t)i];

    EngPtr g = engine(1024);
    eng_set_params(g.get(), p);
    const LV2_Descriptor *d = lv2_descriptor(0);
    LV2_Handle h = d->instantiate(d, SR, "", nullptr);
    std::vector<float> ol((size_t)n), orr((size_t)n);
    float ctl[PORT_COUNT] = {};
    std::copy(p, p + P_COUNT, ctl + PORT_PARAM0);
    for (int i = P_COUNT; i < P_ALL_COUNT; i++) ctl[param_port(i)] = orv_param_info(i)->def;
    for (int k = 0; k < PORT_COUNT; k++) d->connect_port(h, (uint32_t)k, &ctl[k]);
    d->connect_port(h, PORT_OUT_L, ol.data());
    d->connect_port(h, PORT_OUT_R, orr.data());
    d->activate(h);

    int at_e = 0, at_p = 0;
    auto engine_blocks = [&] {
        for (int b = 0; b < batch; b++) {
            eng_process(g.get(), inter.data() + 2 * at_e, out.data(), n);
            at_e = (at_e + n) % (SR - n);
        }
        benchmark::DoNotOptimize(out.data());
    };
    auto plugin_blocks = [&] {
        for (int b = 0; b < batch; b++) {
            d->connect_port(h, PORT_IN_L, s.l.data() + at_p);
            d->connect_port(h, PORT_IN_R, s.r.data() + at_p);
            d->run(h, n);
            at_p = (at_p + n) % (SR - n);
        }
        benchmark::DoNotOptimize(ol.data());
    };
    for (int i = 0; i < 2 * SR; i += n * batch) engine_blocks(), plugin_blocks(); // settle both
    // which goes first alternates: the second of a pair runs measurably slower on its own
    double te = 0, tp = 0;
    bool engine_first = true;
    for (auto _ : state) {
        double t0 = thread_ns();
        engine_first ? engine_blocks() : plugin_blocks();
        double t1 = thread_ns();
        engine_first ? plugin_blocks() : engine_blocks();
        double t2 = thread_ns();
        te += engine_first ? t1 - t0 : t2 - t1;
        tp += engine_first ? t2 - t1 : t1 - t0;
        engine_first = !engine_first;
    }
    double frames = (double)state.iterations() * n * batch;
    state.counters["engine_ns"] = te / frames;
    state.counters["plugin_ns"] = tp / frames;
    state.counters["plugin_x"] = tp / te;
    d->cleanup(h);
}
BENCHMARK(BM_PluginVsEngine)->MinTime(2.0);

} // namespace
