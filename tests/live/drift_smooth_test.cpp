// The smooth drift controller on two simulated clocks: producer periods of 64 to 512 frames
// with jittered delivery, a consumer pulling 128-frame blocks, drifts up to 2000 ppm. Figures
// are asserted for the smooth controller and printed for both.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdio>
#include <thread>
#include <vector>

#include "drift_sim.hpp"

// Sanitizer builds and emulated runs take a representative part of the table: the arithmetic
// is the same.
#if defined(ORV_SIM_SUBSET) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SIM_SUBSET 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SIM_SUBSET 1
#endif
#endif
#ifndef SIM_SUBSET
#define SIM_SUBSET 0
#endif

namespace {

using namespace drift_sim;

double drift_of(const Clocks &c) { return c.step_at >= 0 ? c.step_ppm : c.ppm; }

void report(const Clocks &c, const Result &r) {
    std::printf("mode %d period %3d jitter %2.0f%% drift %+5.0f: mean %+9.2f (err %+5.2f) rms %6.2f p2p %7.1f "
                "lock %4.0f s under %d over %d\n",
                c.mode, c.period, c.jitter * 100, drift_of(c), r.mean, r.mean - drift_of(c), r.rms, r.p2p, r.lock_s,
                r.under, r.over);
}

// The goals: over minutes 1 to 3, the mean correction within 2 ppm of the drift, the RMS
// around it at most 10 ppm and its peak-to-peak at most 40 ppm, with no reset of the reader and
// no widening of the loop once it has locked.
void expect_goals(const Clocks &c, const Result &r) {
    SCOPED_TRACE(::testing::Message() << "period " << c.period << " jitter " << c.jitter << " drift " << drift_of(c));
    EXPECT_TRUE(r.sane);
    EXPECT_EQ(r.under, 0);
    EXPECT_EQ(r.over, 0);
    EXPECT_NEAR(r.mean, drift_of(c), 2.0);
    EXPECT_LE(r.rms, 10.0);
    EXPECT_LE(r.p2p, 40.0);
}

class SmoothTable : public ::testing::TestWithParam<int> {};

TEST_P(SmoothTable, HoldsTheDriftSteadily) {
    std::vector<double> jitters = {0.1, 0.25}, drifts = {0, 100, -100, 300, -300, 2000, -2000};
    if (SIM_SUBSET) jitters = {0.25}, drifts = {300, -2000};
    for (double jit : jitters)
        for (double ppm : drifts) {
            Clocks c;
            c.period = GetParam(), c.jitter = jit, c.ppm = ppm;
            Result r1 = run(c);
            report(c, r1);
            expect_goals(c, r1);
            EXPECT_EQ(r1.relocks, 0);
            if (!SIM_SUBSET) {
                c.mode = 0;
                report(c, run(c));
            }
        }
}

// The drift jumps from +300 to -300 ppm after two minutes: the loop widens, follows, and from
// 30 s after the step the mean is back within 2 ppm of the new drift, with no reset on the way.
TEST_P(SmoothTable, FollowsAStepOfSixHundredPpm) {
    for (double jit : {0.1, 0.25}) {
        if (SIM_SUBSET && jit < 0.2) continue;
        Clocks c;
        c.period = GetParam(), c.jitter = jit;
        c.ppm = 300, c.step_at = 120, c.step_ppm = -300, c.seconds = 210, c.from = 150;
        Result r = run(c);
        report(c, r);
        SCOPED_TRACE(::testing::Message() << "period " << c.period << " jitter " << jit);
        EXPECT_TRUE(r.sane);
        EXPECT_EQ(r.under, 0);
        EXPECT_EQ(r.over, 0);
        EXPECT_NEAR(r.mean, -300.0, 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Periods, SmoothTable, ::testing::Values(64, 96, 256, 512),
                         [](const ::testing::TestParamInfo<int> &p) { return "period_" + std::to_string(p.param); });

// Frequency of a tone in successive windows, from the phase of its demodulated signal: the
// output is mixed down by the nominal frequency f0 (an exact number of samples per cycle, so a
// one-cycle average removes the sum term), and the phase advance across a window gives the
// offset. Returns the frequency of each window in ppm of f0.
std::vector<double> window_ppm(const std::vector<float> &x, double f0, int win, size_t from) {
    const int cyc = (int)std::lround(SR / f0);
    auto phase_at = [&](size_t i) {
        std::complex<double> z = 0;
        for (int k = 0; k < cyc; k++) z += (double)x[i + k] * std::polar(1.0, -2 * M_PI * f0 * (double)(i + k) / SR);
        return std::arg(z);
    };
    std::vector<double> out;
    double prev = phase_at(from);
    for (size_t i = from + win; i + cyc < x.size(); i += win) {
        double ph = phase_at(i), dp = std::remainder(ph - prev, 2 * M_PI);
        prev = ph;
        out.push_back(dp / (2 * M_PI * f0 * win / SR) * 1e6);
    }
    return out;
}

// A 750 Hz tone through the ring at +300 ppm with 512-frame periods: its frequency, measured
// over 100 ms windows in minutes 1 to 2, wobbles with the correction. The drift raises the tone
// by 300 ppm in the consumer's samples; the smooth controller holds it there far more steadily.
// The measurement itself resolves well below 1 ppm: a one-cycle phase of a clean tone is good to
// about 1e-6 rad, against 0.05 rad per 100 ms for 100 ppm at 750 Hz.
TEST(SmoothTone, FrequencySteadierThanWithTheFastController) {
    const double f0 = 750;
    double sd[2], p2p[2], mean[2];
    for (int mode : {0, 1}) {
        std::vector<float> out;
        Clocks c;
        c.mode = mode, c.period = 512, c.jitter = 0.1, c.ppm = 300, c.seconds = 120, c.sine_hz = f0, c.out = &out;
        Result r = run(c);
        EXPECT_EQ(r.under + r.over, 0);
        std::vector<double> f = window_ppm(out, f0, SR / 10, (size_t)60 * SR);
        double s = 0, s2 = 0, lo = 1e9, hi = -1e9;
        for (double v : f) s += v, lo = std::min(lo, v), hi = std::max(hi, v);
        mean[mode] = s / (double)f.size();
        for (double v : f) s2 += (v - mean[mode]) * (v - mean[mode]);
        sd[mode] = std::sqrt(s2 / (double)f.size());
        p2p[mode] = hi - lo;
        std::printf("mode %d: tone over 100 ms windows: mean %+.2f ppm, spread sd %.2f ppm, p2p %.1f ppm (%.3f cents)\n",
                    mode, mean[mode], sd[mode], p2p[mode], 1200 * std::log2(1 + p2p[mode] * 1e-6));
    }
    EXPECT_NEAR(mean[1], 300.0, 2.0);
    EXPECT_LT(sd[1] * 5, sd[0]);
    EXPECT_LT(p2p[1] * 5, p2p[0]);
}

// A switch between the controllers mid-stream carries the ratio over: the ratio moves across
// the switching pull no more than the incoming controller moves it anyway, and the tone comes
// out without a jump.
TEST(SmoothSwitch, NoStepInRatioOrSignal) {
    const double f0 = 750, w = 2 * M_PI * f0 / SR;
    for (int from_mode : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "from mode " << from_mode);
        std::vector<float> out;
        std::vector<double> ppm;
        Clocks c;
        c.mode = from_mode, c.switch_mode = 1 - from_mode, c.switch_at = 90, c.period = 256, c.jitter = 0.1;
        c.ppm = 300, c.seconds = 100, c.sine_hz = f0, c.out = &out, c.ratios = &ppm;
        Result r = run(c);
        EXPECT_EQ(r.under + r.over, 0);
        const size_t at = (size_t)(90 * SR / BLOCK); // the pull that switches
        double jump = std::fabs(ppm[at] - ppm[at - 1]), before = 0, after = 0;
        for (size_t j = at - 375; j < at; j++) before = std::max(before, std::fabs(ppm[j] - ppm[j - 1]));
        for (size_t j = at + 1; j < at + 375; j++) after = std::max(after, std::fabs(ppm[j] - ppm[j - 1]));
        std::printf("switch from mode %d: ratio %+.2f -> %+.2f ppm; largest change per pull in the second before "
                    "%.2f, after %.2f\n",
                    from_mode, ppm[at - 1], ppm[at], before, after);
        EXPECT_LE(jump, std::max(before, after));
        // Largest step of the tone between outputs at most 1.012 frames apart, plus twice the
        // Hermite interpolation's error bound (A w^3 8/162) and float rounding.
        const double A = 0.5, step_max = 2 * A * std::sin(w * 1.012 / 2) + 2 * A * w * w * w * 8.0 / 162.0 + 2e-6;
        double worst = 0;
        for (size_t i = (at - 375) * BLOCK; i < (at + 375) * BLOCK; i++)
            worst = std::max(worst, (double)std::fabs(out[i] - out[i - 1]));
        EXPECT_LE(worst, step_max);
    }
}

// Stamps that cannot be right: the smooth controller falls back to the fill alone, keeps the
// ratio finite and within its limits, keeps reading, and locks again once they are sane.
TEST(SmoothStamps, BadStampsFallBackToTheFill) {
    struct Fault {
        const char *name;
        std::function<double(double, bool)> warp; // applied from 60 s to 90 s
    };
    const double inf = INFINITY, nan = NAN;
    const Fault faults[] = {
        {"push stamps not a number", [=](double t, bool push) { return push ? nan : t; }},
        {"pull stamps infinite", [=](double t, bool push) { return push ? t : inf; }},
        {"pull stamps backwards", [](double t, bool push) { return push ? t : 1000 - t; }},
        {"push stamps far ahead", [](double t, bool push) { return push ? t + 10 : t; }},
        {"push stamps on another clock", [](double t, bool push) { return push ? t - 100 : t; }},
        {"every other push stamp wild", [](double t, bool push) { return push && std::fmod(t, 0.02) < 0.01 ? t * 1e9 : t; }},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        Clocks c;
        c.period = 256, c.jitter = 0.1, c.ppm = -300, c.seconds = 240, c.from = 180;
        c.warp = [&](double t, bool push) { return t >= 60 && t < 90 ? f.warp(t, push) : t; };
        Result r = run(c);
        std::printf("%s: ", f.name);
        report(c, r);
        EXPECT_TRUE(r.sane);
        EXPECT_EQ(r.under, 0);
        EXPECT_EQ(r.over, 0);
        EXPECT_NEAR(r.mean, -300.0, 2.0);
        EXPECT_LE(r.rms, 10.0);
    }
}

TEST(SmoothMode, OtherValuesAreIgnored) {
    Eng *g = quiet_engine(1);
    for (int m : {2, -1, 1000}) eng_set_drift_mode(g, m);
    EXPECT_EQ(ld(g->ring.drift_req), 1);
    eng_set_drift_mode(g, 0);
    EXPECT_EQ(ld(g->ring.drift_req), 0);
    eng_destroy(g);
}

} // namespace

// Real threads with the smooth controller: the producer publishes its stamps while the
// consumer reads them. What must hold whatever the timing: every block read carries
// consecutive input frames, and the ratio stays finite and within its limits.
TEST(SmoothThreads, StampsCrossThreadsIntact) {
    Eng *g = quiet_engine(1);
    std::atomic<bool> done{false};
    auto val = [](uint64_t f) { return (float)f / 131072.0f; }; // exact, below the limiter's knee
    std::thread producer([&] {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<float> x(2 * 256);
        uint64_t f = 0;
        for (int k = 1; k <= 120; k++) { // about 0.64 s
            std::this_thread::sleep_until(t0 + std::chrono::microseconds((int64_t)k * 256 * 1000000 / 48000));
            for (int i = 0; i < 256; i++) x[2 * i] = x[2 * i + 1] = val(f + (uint64_t)i);
            eng_push_input(g, x.data(), 256);
            f += 256;
        }
        done.store(true);
    });
    long reads = 0, bad = 0;
    std::vector<float> out(2 * BLOCK);
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 1; !done.load(); k++) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds((int64_t)k * BLOCK * 1000000 / 48000));
        double r = ld(g->ring.ratio);
        if (!(r >= RATIO_MIN && r <= RATIO_MAX)) bad++;
        if (eng_pull(g, out.data(), BLOCK) != 1) continue;
        reads++;
        for (int i = 1; i < BLOCK; i++) { // one frame is 1/131072: steps of 0.988 .. 1.012 of it
            float step = (out[2 * i] - out[2 * i - 2]) * 131072.0f;
            if (!(step > 0.9f && step < 1.1f)) bad++;
        }
    }
    producer.join();
    EXPECT_GE(reads, 1);
    EXPECT_EQ(bad, 0);
    eng_destroy(g);
}
