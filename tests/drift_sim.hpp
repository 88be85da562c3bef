// Two clocks in simulated time, through the C interface: a producer delivering whole periods at
// sr * (1 + drift) with jittered delivery times, and a consumer pulling 128-frame blocks at sr.
// Both stamp their calls with the simulated time, so a run is deterministic and takes only as
// long as its arithmetic. Shared by the tests and the benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"
#include "engine/ring.hpp"

namespace drift_sim {

constexpr int SR = 48000;
constexpr int BLOCK = 128;

struct Clocks {
    int mode = 1;             // drift controller
    int period = 256;         // producer frames per delivery
    double jitter = 0.1;      // delivery times uniform within +- this fraction of a period
    double ppm = 0;           // producer clock against the consumer
    double seconds = 180;     // run length
    double from = 60;         // statistics from here on, seconds
    double step_at = -1;      // if >= 0: the drift becomes step_ppm at this time
    double step_ppm = 0;
    double switch_at = -1;    // if >= 0: eng_set_drift_mode(switch_mode) at this time
    int switch_mode = 0;
    double sine_hz = 0;       // input tone, amplitude 0.5, in the producer's samples; 0: silence
    std::vector<float> *out = nullptr;    // if set: the left output channel, every frame
    std::vector<double> *ratios = nullptr; // if set: ratio - 1 in ppm after every pull
    // If set: the stamp a call passes, from the true time and whether it is a push.
    std::function<double(double, bool)> warp;
};

struct Result {
    double mean = 0, rms = 0, p2p = 0; // (ratio - 1) in ppm from `from` on; rms around the drift
    double lock_s = -1; // from the start (or the step): every 1 s mean within 10 ppm of the drift
                        // after it, for at least the run's last 30 s; -1 never
    int under = 0, over = 0;
    int relocks = 0;      // the smooth loop's widenings after `from`
    bool sane = true;     // every ratio finite and within the limits
};

inline Eng *quiet_engine(int mode) {
    Eng *g = eng_create(SR, BLOCK);
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    p[P_DLY_TYPE] = 0; // every slot off: the chain passes the ring's output unchanged
    eng_set_params(g, p);
    eng_set_drift_mode(g, mode);
    return g;
}

inline Result run(const Clocks &s) {
    Eng *g = quiet_engine(s.mode);
    eng_set_target(g, s.period + 64 + BLOCK); // what a capture period of this size gives live
    uint32_t lcg = 12345u + (uint32_t)s.period * 7919u + (uint32_t)(int)(s.ppm * 3);
    auto uniform = [&] { // -1 .. 1
        lcg = lcg * 1664525u + 1013904223u;
        return (double)(lcg >> 8) / 8388608.0 - 1.0;
    };
    const double w_in = 2 * M_PI * s.sine_hz / SR;
    std::vector<float> in(2 * (size_t)s.period), out(2 * BLOCK);
    const long pulls = std::lround(s.seconds * SR / BLOCK);
    const long per_s = SR / BLOCK; // pulls per second (375)
    // Producer: delivery k ends its period at nominal time `due`; it arrives within the jitter.
    double due = 0, ppm = s.ppm;
    uint64_t produced = 0;
    auto next_due = [&] { due += s.period / (SR * (1 + ppm * 1e-6)); };
    next_due();
    double arrive = due + s.jitter * due * uniform(); // the first period lasts `due`
    std::vector<double> sec_mean; // 1 s means of ratio - 1, ppm
    double acc = 0, sum = 0, sum2 = 0, lo = 1e9, hi = -1e9;
    long counted = 0;
    Result r;
    float st_v[STATUS_COUNT];
    for (long j = 0; j < pulls; j++) {
        const double now = (double)j * BLOCK / SR;
        if (s.step_at >= 0 && now >= s.step_at) ppm = s.step_ppm;
        if (s.switch_at >= 0 && now >= s.switch_at && now < s.switch_at + 0.5 * BLOCK / SR)
            eng_set_drift_mode(g, s.switch_mode);
        while (arrive <= now) {
            for (int i = 0; i < s.period; i++) {
                double f = (double)(produced + (uint64_t)i);
                in[2 * i] = in[2 * i + 1] = (float)(0.5 * std::sin(w_in * f));
            }
            eng_push_input_at(g, in.data(), s.period, s.warp ? s.warp(arrive, true) : arrive);
            produced += (uint64_t)s.period;
            double period_s = s.period / (SR * (1 + ppm * 1e-6));
            next_due();
            arrive = due + s.jitter * period_s * uniform();
        }
        if (j == std::lround(s.from * SR / BLOCK)) r.relocks = -g->ring.drift.relocks;
        eng_pull_at(g, out.data(), BLOCK, s.warp ? s.warp(now, false) : now);
        if (s.out)
            for (int k = 0; k < BLOCK; k++) s.out->push_back(out[2 * k]);
        eng_status(g, st_v, STATUS_COUNT);
        const double v = st_v[STATUS_RATIO_PPM];
        const double ratio = ld(g->ring.ratio);
        if (!(ratio >= RATIO_MIN && ratio <= RATIO_MAX)) r.sane = false;
        if (s.ratios) s.ratios->push_back(v);
        acc += v;
        if ((j + 1) % per_s == 0) sec_mean.push_back(acc / per_s), acc = 0;
        if (now >= s.from) {
            sum += v;
            sum2 += (v - ppm) * (v - ppm);
            lo = std::min(lo, v), hi = std::max(hi, v);
            counted++;
        }
    }
    r.relocks += g->ring.drift.relocks;
    r.under = (int)st_v[STATUS_RING_UNDER];
    r.over = (int)st_v[STATUS_RING_OVER];
    if (counted) r.mean = sum / (double)counted, r.rms = std::sqrt(sum2 / (double)counted), r.p2p = hi - lo;
    // Lock: the first second after which every 1 s mean stays within 10 ppm of the drift.
    const size_t first = s.step_at >= 0 ? (size_t)std::ceil(s.step_at) : 0;
    size_t k = sec_mean.size();
    while (k > first && std::fabs(sec_mean[k - 1] - ppm) <= 10) k--;
    if (k + 30 <= sec_mean.size()) r.lock_s = (double)k - (double)first; // at least 30 s of it
    eng_destroy(g);
    return r;
}

} // namespace drift_sim
