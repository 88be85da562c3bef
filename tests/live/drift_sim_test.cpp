// The drift controller against two clocks: a simulated producer and consumer running at
// rates that differ by a fixed drift, in exact integer time; then a real two-thread run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"
#include "engine/ring.hpp"

namespace {

const int SR = 48000;
const int BLOCK = 128;
const double A = 0.5;                          // below the limiter's knee
const double W = 2 * M_PI * 997.0 / SR;        // input sine, radians per input frame

Eng *quiet_engine() {
    Eng *g = eng_create(SR, BLOCK);
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    p[P_DLY_TYPE] = 0; // every slot off: the chain passes the ring's output unchanged
    eng_set_params(g, p);
    return g;
}

struct Drift {
    int ppm;        // producer clock is sr * (1 + ppm / 1e6)
    int period;     // producer period in frames; 0 = varies in 64 .. 512
    int seconds;
};

struct SimRun {
    int target = 0, under = 0, over = 0, silent_reads = 0;
    // after the first minute:
    double mean_ppm = 0, sd_ppm = 0, p2p_ppm = 0; // status slot 9
    double fill_lo = 1e9, fill_hi = -1e9;        // smoothed fill minus target
    double ratio_hi = 0, ratio_lo = 2, pinned = 0;
    double lock_s = -1;       // first time the integral term is within 25 ppm of the drift
    double wander = 0;        // its largest distance from the drift afterwards, ppm
    double interp_err = 0;    // |output - sine at the read position|, reads without a reset
    double step_excess = -1;  // largest output step beyond the sine's own largest step
};

// Ticks of 1 / (sr * (1e6 + ppm)) s make both clocks integer: the producer's frame f ends at
// f * 1e6 ticks, the consumer's block j starts at j * BLOCK * (1e6 + ppm) ticks.
SimRun simulate(const Drift &d) {
    Eng *g = quiet_engine();
    st(g->io.cap_period, 512); // the longest producer period
    st(g->io.want_frames, 256);
    update_target(g);
    SimRun run;
    run.target = ld(g->ring.target);

    uint32_t lcg = 12345u + (uint32_t)d.ppm;
    auto next_period = [&] {
        if (d.period) return d.period;
        lcg = lcg * 1664525u + 1013904223u;
        return 64 + (int)((lcg >> 8) % 449u);
    };
    const int64_t tick_in = 1000000, tick_out = (int64_t)BLOCK * (1000000 + d.ppm);
    const int64_t pulls = (int64_t)d.seconds * SR / BLOCK, minute = 60LL * SR / BLOCK;

    std::vector<float> in(2 * 512), out(2 * BLOCK);
    std::vector<double> ppm_log;
    uint64_t produced = 0;
    int per = next_period();
    bool started = false;
    double prev_l = 0, prev_r = 0, sum = 0, sum2 = 0;
    long counted = 0, pinned = 0;
    // Largest step of the sine between outputs up to 1.012 frames apart, plus twice the
    // interpolation error bound (see the resampling test in ring_test).
    const double step_max = 2 * A * std::sin(W * 1.012 / 2) + 2 * (A * W * W * W * 8.0 / 162.0) + 2e-6;

    for (int64_t j = 0; j < pulls; j++) {
        int64_t now = j * tick_out;
        while ((int64_t)(produced + (uint64_t)per) * tick_in <= now) {
            for (int i = 0; i < per; i++) {
                double f = (double)(produced + (uint64_t)i);
                in[2 * i] = (float)(A * std::sin(W * f));
                in[2 * i + 1] = (float)(A * std::cos(W * f));
            }
            eng_push_input(g, in.data(), per);
            produced += (uint64_t)per;
            per = next_period();
        }
        bool steady = !ld(g->ring.priming);
        double x0 = g->ring.rpos, r0 = ld(g->ring.ratio);
        int over0 = ld(g->ring.rs_over);
        int got = eng_pull(g, out.data(), BLOCK);
        float s[STATUS_COUNT];
        eng_status(g, s, STATUS_COUNT);
        if (got) started = true;
        else if (started) run.silent_reads++;

        if (got && steady && ld(g->ring.rs_over) == over0) {
            for (int k = 0; k < BLOCK; k++) {
                double x = x0 + k * r0;
                run.interp_err = std::max(run.interp_err, std::fabs(out[2 * k] - A * std::sin(W * x)));
                run.interp_err = std::max(run.interp_err, std::fabs(out[2 * k + 1] - A * std::cos(W * x)));
            }
            for (int k = 0; k < BLOCK; k++) {
                if (k > 0 || j > 0) {
                    double e = std::max(std::fabs(out[2 * k] - prev_l), std::fabs(out[2 * k + 1] - prev_r));
                    run.step_excess = std::max(run.step_excess, e - step_max);
                }
                prev_l = out[2 * k];
                prev_r = out[2 * k + 1];
            }
        } else {
            prev_l = out[2 * BLOCK - 2];
            prev_r = out[2 * BLOCK - 1];
        }

        ppm_log.push_back(s[STATUS_RATIO_PPM]);
        // The integral term is the controller's estimate of the drift. It locks within 25 ppm,
        // then wanders with the fill's quantised and, for varying periods, random steps.
        double est_err = std::fabs(RING_KI * g->ring.integ * 1e6 - d.ppm);
        if (run.lock_s < 0 && est_err <= 25) run.lock_s = (double)(j + 1) * BLOCK / SR;
        if (j >= minute) run.wander = std::max(run.wander, est_err);
        if (j >= minute) {
            double v = s[STATUS_RATIO_PPM], r = ld(g->ring.ratio);
            sum += v;
            sum2 += v * v;
            counted++;
            run.fill_lo = std::min(run.fill_lo, (double)s[STATUS_RING_FILL] - run.target);
            run.fill_hi = std::max(run.fill_hi, (double)s[STATUS_RING_FILL] - run.target);
            run.ratio_lo = std::min(run.ratio_lo, r);
            run.ratio_hi = std::max(run.ratio_hi, r);
            pinned += r == RATIO_MAX || r == RATIO_MIN;
        }
    }
    run.under = ld(g->ring.rs_under);
    run.over = ld(g->ring.rs_over);
    run.mean_ppm = sum / (double)counted;
    run.sd_ppm = std::sqrt(std::max(0.0, sum2 / (double)counted - run.mean_ppm * run.mean_ppm));
    auto [lo, hi] = std::minmax_element(ppm_log.begin() + minute, ppm_log.end());
    run.p2p_ppm = *hi - *lo;
    run.pinned = (double)pinned / (double)counted;
    eng_destroy(g);
    return run;
}

void report(const Drift &d, const SimRun &r) {
    std::printf("drift %+6d ppm period %3d: mean %+9.2f ppm (err %+6.2f) sd %7.2f p2p %7.1f | "
                "lock %5.1f s, wander %6.1f ppm | fill %+7.1f .. %+7.1f | under %d over %d | interp %.2g step %+.2g\n",
                d.ppm, d.period, r.mean_ppm, r.mean_ppm - d.ppm, r.sd_ppm, r.p2p_ppm, r.lock_s, r.wander, r.fill_lo,
                r.fill_hi, r.under, r.over, r.interp_err, r.step_excess);
}

// Within the controller's range: after a minute, the mean correction equals the drift, the
// fill stays in a band around the target, and nothing under- or overruns. The correction moves
// in bursts as producer periods land, so the mean and the band are asserted, not smoothness.
TEST(DriftSim, ControllerTracksDriftWithinRange) {
    std::vector<Drift> cases = {{0, 0, 180},    {100, 64, 180},   {-100, 512, 180}, {300, 0, 180},
                                {-300, 0, 180}, {2000, 256, 180}, {-2000, 0, 180}};
#ifdef ORV_SIM_SUBSET // under an emulator: one drift each way
    cases = {{300, 0, 180}, {-2000, 0, 180}};
#endif
    // interp bound of the resampling test (A w^3 * 8/162 plus rounding)
    const double interp_tol = A * W * W * W * 8.0 / 162.0 + 1e-6;
    for (const Drift &d : cases) {
        SCOPED_TRACE(::testing::Message() << d.ppm << " ppm, period " << d.period);
        SimRun r = simulate(d);
        report(d, r);
        EXPECT_EQ(r.under, 0);
        EXPECT_EQ(r.over, 0);
        EXPECT_EQ(r.silent_reads, 0);
        EXPECT_NEAR(r.mean_ppm, d.ppm, 25.0);
        EXPECT_GE(r.fill_lo, -250.0);
        EXPECT_LE(r.fill_hi, 250.0);
        EXPECT_EQ(r.pinned, 0.0);
        EXPECT_LT(r.interp_err, interp_tol); // the sine comes out where the reader stood
        EXPECT_LE(r.step_excess, 0.0);       // and without a discontinuity
    }
}

// Beyond the +-1.2 % range the ratio sits on its limit; the fill runs away until the overflow
// reset (fast producer) or the underrun (slow producer) catches it.
TEST(DriftSim, DriftBeyondRangePinsRatioAndCounts) {
    {
        Drift d{15000, 0, 180};
        SimRun r = simulate(d);
        report(d, r);
        EXPECT_GE(r.over, 1);
        EXPECT_EQ(r.under, 0);
        EXPECT_EQ(r.ratio_hi, RATIO_MAX);
        EXPECT_GT(r.pinned, 0.9);
        EXPECT_NEAR(r.mean_ppm, 12000.0, 300.0); // brief dips after each reset
    }
    {
        Drift d{-15000, 0, 180};
        SimRun r = simulate(d);
        report(d, r);
        EXPECT_GE(r.under, 1);
        EXPECT_EQ(r.over, 0);
        EXPECT_EQ(r.ratio_lo, RATIO_MIN);
    }
}

// A real producer and consumer on a steady clock, with a third thread reading the status.
// Timing is not asserted: under load some pulls may underrun. What must hold regardless is
// that every block read carries consecutive input frames, left and right from the same frame.
TEST(RingThreads, ProducerAndConsumerOnTwoClocks) {
    Eng *g = quiet_engine();
    const int per = 256, total = 48000; // about one second of input
    std::atomic<bool> done{false}, stop{false};
    // Frame f is f / 131072 on the left and its negative on the right: exact, below the knee.
    auto val = [](uint64_t f) { return (float)f / 131072.0f; };

    std::thread producer([&] {
        using clk = std::chrono::steady_clock;
        auto t0 = clk::now();
        std::vector<float> x(2 * (size_t)(per + 1024));
        uint64_t f = 0;
        auto push = [&](int n) {
            for (int i = 0; i < n; i++) x[2 * i] = val(f + i), x[2 * i + 1] = -val(f + i);
            eng_push_input(g, x.data(), n);
            f += (uint64_t)n;
        };
        for (int k = 1; k <= total / per; k++) {
            std::this_thread::sleep_until(t0 + std::chrono::microseconds((int64_t)k * per * 1000000 / 48030));
            push(per);
        }
        push(BLOCK + 1024); // a last push above block + target: the final pull must read
        done.store(true);
    });

    long reads = 0, bad = 0;
    std::thread consumer([&] {
        using clk = std::chrono::steady_clock;
        auto t0 = clk::now();
        std::vector<float> out(2 * BLOCK);
        bool last = false;
        for (int k = 1; !last; k++) {
            last = done.load();
            if (!last) std::this_thread::sleep_until(t0 + std::chrono::microseconds((int64_t)k * BLOCK * 1000000 / 48000));
            if (eng_pull(g, out.data(), BLOCK) != 1) continue;
            reads++;
            // Consecutive frames: each step is one ratio (0.988 .. 1.012 frames) of 1/131072,
            // about 256 float ulps of the values, so rounding in the interpolation moves it by a
            // few per cent at most; a frame from anywhere else moves it by whole frames.
            // Negation is exact in every operation, so right is exactly minus left.
            for (int i = 0; i < BLOCK; i++) {
                if (out[2 * i + 1] != -out[2 * i]) bad++;
                if (i > 0) {
                    float step = (out[2 * i] - out[2 * i - 2]) * 131072.0f;
                    if (!(step > 0.9f && step < 1.1f)) bad++;
                }
            }
        }
        stop.store(true);
    });

    std::thread monitor([&] {
        float s[STATUS_COUNT];
        while (!stop.load()) {
            eng_status(g, s, STATUS_COUNT);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    producer.join();
    consumer.join();
    monitor.join();
    std::printf("threads: %ld blocks read, rs_under %d rs_over %d, final ppm %+.1f\n", reads, ld(g->ring.rs_under),
                ld(g->ring.rs_over), (ld(g->ring.ratio) - 1) * 1e6);
    EXPECT_GE(reads, 1);
    EXPECT_EQ(bad, 0);
    eng_destroy(g);
}

} // namespace
