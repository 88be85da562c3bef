// What every benchmark shares: the rate, a guitar-like test signal, the full chain's settings
// and one counter convention, ns_per_frame: nanoseconds of the thread's CPU time per stereo
// frame over the timed loop (CPU time stays steady on a shared machine, where wall time does not).
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"

namespace bench {

constexpr int SR = 48000;

// One second of plucked notes, a new one every half second: decaying partials, the right
// channel a fifth above the left, planar.
struct Signal {
    std::vector<float> l, r;
};

inline Signal guitar(int frames) {
    Signal s{std::vector<float>((size_t)frames), std::vector<float>((size_t)frames)};
    for (int i = 0; i < frames; i++) {
        float t = (float)(i % (SR / 2)) / SR;
        float f0 = (i / (SR / 2)) % 2 ? 146.83f : 110.0f;
        float sl = 0, sr = 0;
        for (int h = 1; h <= 6; h++) {
            float env = std::exp(-t * 3.0f * (float)h) / (float)h;
            sl += std::sin(6.2831855f * f0 * (float)h * t) * env;
            sr += std::sin(6.2831855f * 1.5f * f0 * (float)h * t) * env;
        }
        s.l[(size_t)i] = 0.3f * sl;
        s.r[(size_t)i] = 0.3f * sr;
    }
    return s;
}

// Seconds of silence fed after the loud passage before a silent case is timed: long enough
// for the delay's and the reverb's recirculating tails to sink far below audibility.
constexpr int SILENCE_S = 20;

using EngPtr = std::unique_ptr<Eng, void (*)(Eng *)>;
inline EngPtr engine(int block) { return {eng_create(SR, block), eng_destroy}; }

// All five slots active: drive, chorus, tape delay with modulation, plate, three EQ bands.
inline void full_chain(float *p) {
    p[P_DRV_TYPE] = DRV_DRIVE, p[P_DRV_AMT] = 0.5f, p[P_DRV_TONE] = 0.5f;
    p[P_MOD_TYPE] = MOD_CHORUS, p[P_MOD_RATE] = 0.8f, p[P_MOD_DEPTH] = 0.6f, p[P_MOD_MIX] = 0.5f;
    p[P_DLY_TYPE] = DLY_TAPE, p[P_MODDEPTH] = 0.3f, p[P_MODRATE] = 0.7f;
    p[P_REV_TYPE] = REV_PLATE, p[P_REV_DECAY] = 0.6f, p[P_REV_DAMP] = 0.3f, p[P_REV_MOD] = 0.3f, p[P_REV_MIX] = 0.3f;
    p[P_EQ_TYPE] = 1, p[P_EQ_LOW] = 3, p[P_EQ_LOWF] = 120, p[P_EQ_MID] = -4, p[P_EQ_MIDF] = 800, p[P_EQ_Q] = 1,
    p[P_EQ_HIGH] = 2, p[P_EQ_HIGHF] = 5000;
}

// The thread's CPU time in ns, for figures computed from a case's own measurement.
inline double thread_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

// Times the loop of a case from construction to finish(), which sets ns_per_frame.
struct FrameClock {
    double t0 = thread_ns();
    double finish(benchmark::State &state, int frames_per_iteration) {
        double ns = (thread_ns() - t0) / ((double)state.iterations() * frames_per_iteration);
        state.counters["ns_per_frame"] = ns;
        return ns;
    }
};

// Two workloads timed in alternating batches within one case, so that a change in the machine's
// load falls on both alike; each call of a or b processes frames_a or frames_b frames. Reports
// each one's ns per frame under the names given and their ratio (b over a) as `ratio`.
template <class A, class B>
void paired(benchmark::State &state, A a, B b, int frames_a, int frames_b, const char *name_a, const char *name_b,
            const char *ratio) {
    double ta = 0, tb = 0;
    for (auto _ : state) {
        double t0 = thread_ns();
        a();
        double t1 = thread_ns();
        b();
        double t2 = thread_ns();
        ta += t1 - t0, tb += t2 - t1;
    }
    double it = (double)state.iterations();
    double na = ta / (it * frames_a), nb = tb / (it * frames_b);
    state.counters[name_a] = na;
    state.counters[name_b] = nb;
    state.counters[ratio] = nb / na;
}

// The floor's last measured ns per frame, so that the chain can report itself as a multiple
// of it (x_floor) from the same run.
inline double &floor_ns() {
    static double ns = 0;
    return ns;
}

} // namespace bench
