// Tuner accuracy against signals whose pitch is known by construction: sines, and plucked
// strings made by a Karplus-Strong loop tuned exactly (its loop's phase delay at the note's
// frequency is one period, worked out here from the loop's own filters).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "tuner.hpp"

namespace {

constexpr int SR = 48000;
constexpr int N = 7168; // the most eng_scope returns
constexpr double PI = 3.14159265358979323846;

double cents_off(float got, double want) { return 1200.0 * std::log2(got / want); }

std::vector<float> sine(double hz, double dbfs, int n) {
    std::vector<float> x(static_cast<size_t>(n));
    double a = std::pow(10.0, dbfs / 20);
    for (int i = 0; i < n; i++)
        x[static_cast<size_t>(i)] = static_cast<float>(a * std::sin(2 * PI * hz * i / SR + 0.3));
    return x;
}

// Phase delay in samples of the allpass (c + z^-1) / (1 + c z^-1) at w radians per sample.
double allpass_delay(double c, double w) {
    std::complex<double> z1 = std::polar(1.0, -w);
    return -std::arg((c + z1) / (1.0 + c * z1)) / w;
}

// A plucked string at hz: a loop of L samples, a two-point mean (half a sample) and an allpass
// whose phase delay makes up the rest of the period at hz. Peak -6 dBFS; pre silent samples first.
std::vector<float> pluck(double hz, int pre, int n, unsigned seed) {
    double period = SR / hz, w = 2 * PI * hz / SR;
    int L = static_cast<int>(std::floor(period - 0.5 - 0.1));
    double want = period - 0.5 - L, lo = -0.999, hi = 0.999; // delay falls as c rises
    for (int k = 0; k < 100; k++) {
        double c = 0.5 * (lo + hi);
        (allpass_delay(c, w) > want ? lo : hi) = c;
    }
    double c = 0.5 * (lo + hi), g = 0.996;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> y(static_cast<size_t>(n));
    double v1 = 0, a1 = 0;
    for (int i = 0; i < n; i++) {
        if (i <= L) {
            y[static_cast<size_t>(i)] = u(rng);
            continue;
        }
        double v = 0.5 * (y[static_cast<size_t>(i - L)] + y[static_cast<size_t>(i - L - 1)]);
        double a = c * v + v1 - c * a1;
        v1 = v;
        a1 = a;
        y[static_cast<size_t>(i)] = g * a;
    }
    double peak = 0;
    for (double s : y)
        peak = std::max(peak, std::fabs(s));
    std::vector<float> x(static_cast<size_t>(pre + n), 0.0f);
    for (int i = 0; i < n; i++)
        x[static_cast<size_t>(pre + i)] = static_cast<float>(0.5 * y[static_cast<size_t>(i)] / peak);
    return x;
}

struct TunerFixture : ::testing::Test {
    Tuner *t = tuner_create(SR, N);
    ~TunerFixture() override { tuner_destroy(t); }
};

TEST_F(TunerFixture, SinesWithinHalfACent) {
    ASSERT_NE(t, nullptr);
    const double notes[] = {41.2034, 55.0, 82.4069, 110.0, 146.832, 196.0, 246.942, 329.628,
                            440.0, 659.255, 987.767, 1318.51};
    std::printf("%10s %10s %10s\n", "Hz", "-6 dBFS", "-40 dBFS");
    for (double hz : notes) {
        double err[2];
        for (int k = 0; k < 2; k++) {
            auto x = sine(hz, k == 0 ? -6 : -40, N);
            TunerReading r = tuner_detect(t, x.data(), N);
            ASSERT_TRUE(r.found) << hz << " Hz";
            err[k] = cents_off(r.hz, hz);
            EXPECT_LT(std::fabs(err[k]), 0.5) << hz << " Hz";
        }
        std::printf("%10.2f %+10.4f %+10.4f  cents\n", hz, err[0], err[1]);
    }
}

// From 150 ms after the attack on, every reading of the string is within 2 cents.
TEST_F(TunerFixture, PluckedStringsWithinTwoCents) {
    struct Case { const char *name; double hz; } strings[] = {
        {"E2", 82.4069}, {"A2", 110.0}, {"D3", 146.832}, {"G3", 195.998}, {"B3", 246.942}, {"E4", 329.628}};
    const int pre = SR / 2;
    for (const auto &s : strings) {
        auto x = pluck(s.hz, pre, 2 * SR, 7);
        double worst = 0;
        for (double after : {0.150, 0.200, 0.300, 0.500, 1.0, 1.5}) {
            int end = pre + static_cast<int>(after * SR);
            TunerReading r = tuner_detect(t, x.data() + end - N, N);
            ASSERT_TRUE(r.found) << s.name << " at " << after << " s";
            EXPECT_EQ(r.note, s.name);
            double e = cents_off(r.hz, s.hz);
            EXPECT_LT(std::fabs(e), 2.0) << s.name << " at " << after << " s";
            worst = std::max(worst, std::fabs(e));
        }
        std::printf("%s: worst %.4f cents\n", s.name, worst);
    }
}

TEST_F(TunerFixture, SilenceAndNoiseGiveNoNote) {
    std::mt19937 rng(3);
    std::normal_distribution<double> gauss(0, 1);
    struct Case { const char *name; double level; double dc; } cases[] = {
        {"digital silence", 0, 0}, {"silence on a DC offset", 0, 0.2}, {"hiss at -80 dBFS", 1e-4, 0},
        {"noise at -40 dBFS", 1e-2, 0}, {"noise at -12 dBFS", 0.25, 0}, {"noise at -3 dBFS", 0.7, 0}};
    for (const auto &c : cases)
        for (int trial = 0; trial < 5; trial++) {
            std::vector<float> x(N);
            for (auto &v : x)
                v = static_cast<float>(c.dc + c.level * gauss(rng));
            EXPECT_FALSE(tuner_detect(t, x.data(), N).found) << c.name;
        }
}

// The lowest and highest notes at the other common rates.
TEST(TunerRates, EndsOfTheRangeAt44k1And96k) {
    for (int sr : {44100, 96000}) {
        Tuner *t = tuner_create(sr, N);
        ASSERT_NE(t, nullptr);
        for (double hz : {41.2034, 1318.51}) {
            std::vector<float> x(N);
            for (int i = 0; i < N; i++)
                x[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(2 * PI * hz * i / sr + 0.3));
            TunerReading r = tuner_detect(t, x.data(), N);
            ASSERT_TRUE(r.found) << sr << " " << hz;
            EXPECT_LT(std::fabs(cents_off(r.hz, hz)), 0.5) << sr << " " << hz;
        }
        tuner_destroy(t);
    }
}

// Through the engine: the chain's input as eng_scope returns it.
TEST(TunerEngine, ReadsTheChainsInput) {
    Eng *g = eng_create(SR, 256);
    ASSERT_NE(g, nullptr);
    Tuner *t = tuner_create(SR, N);
    EXPECT_FALSE(tuner_read(t, g).found); // a fresh engine's scope is silent
    auto x = sine(110.0, -12, 8192);
    std::vector<float> st(2 * x.size()), out(st.size());
    for (size_t i = 0; i < x.size(); i++)
        st[2 * i] = st[2 * i + 1] = x[i];
    for (size_t i = 0; i < x.size(); i += 1024)
        eng_process(g, st.data() + 2 * i, out.data() + 2 * i, 1024);
    TunerReading r = tuner_read(t, g);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.note, "A2");
    EXPECT_LT(std::fabs(cents_off(r.hz, 110.0)), 0.5);
    tuner_destroy(t);
    eng_destroy(g);
}

TEST(TunerNote, NamesAndCents) {
    struct Case { float hz; const char *note; int midi; double cents; } cases[] = {
        {440.0f, "A4", 69, 0}, {82.4069f, "E2", 40, 0}, {41.2034f, "E1", 28, 0},
        {466.1638f, "A#4", 70, 0}, {445.0f, "A4", 69, 19.56}, {27.5f, "A0", 21, 0},
        {452.8668f, "A4", 69, 49.9}, {261.6256f, "C4", 60, 0}};
    for (const auto &c : cases) {
        TunerReading r;
        ASSERT_TRUE(tuner_note(c.hz, &r));
        EXPECT_EQ(r.note, c.note) << c.hz;
        EXPECT_EQ(r.midi, c.midi) << c.hz;
        EXPECT_NEAR(r.cents, c.cents, 0.02) << c.hz;
    }
    TunerReading r;
    EXPECT_FALSE(tuner_note(0, &r));
    EXPECT_FALSE(tuner_note(NAN, &r));
}

TEST(TunerMute, FadesOutAndBackOverTheFadeTime) {
    struct Case { const char *name; float gain; bool muted; double dt; float want; } cases[] = {
        {"a fifth of the fade down", 1, true, MUTE_FADE_S / 5, 0.8f},
        {"stops at silence", 0.1f, true, MUTE_FADE_S, 0},
        {"back up", 0.5f, false, MUTE_FADE_S / 4, 0.75f},
        {"stops at unity", 0.9f, false, MUTE_FADE_S, 1},
        {"no time, no change", 0.3f, true, 0, 0.3f},
        {"time going back changes nothing", 0.3f, false, -1, 0.3f},
        {"a NaN gain restarts from unity", NAN, true, MUTE_FADE_S / 2, 0.5f},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(mute_step(c.gain, c.muted, c.dt), c.want, 1e-6) << c.name;
    float g = 1; // 10 ms steps: every step at most a fifth of the range, and down in 50 ms
    for (int i = 0; i < 5; i++) {
        float next = mute_step(g, true, 0.01);
        EXPECT_LE(g - next, 0.2f + 1e-6f);
        g = next;
    }
    EXPECT_NEAR(g, 0, 1e-6);
}

TEST(TunerEdges, BadArgumentsGiveNoNote) {
    EXPECT_EQ(tuner_create(100, N), nullptr);
    Tuner *t = tuner_create(SR, N);
    ASSERT_NE(t, nullptr);
    auto x = sine(440, -6, N);
    EXPECT_FALSE(tuner_detect(t, x.data(), 100).found); // shorter than the window
    EXPECT_FALSE(tuner_detect(t, nullptr, N).found);
    x[100] = NAN;
    x[200] = INFINITY;
    TunerReading r = tuner_detect(t, x.data(), N); // two bad samples do not hide the note
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.note, "A4");
    tuner_destroy(t);
    tuner_destroy(nullptr);
}

} // namespace
