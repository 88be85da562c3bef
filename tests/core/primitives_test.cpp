// Primitives checked against closed forms and measured responses.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "prim/dsp.hpp"

TEST(Clampf, LimitsAndPassesNaN) {
    EXPECT_EQ(clampf(-3, 0, 1), 0.0f);
    EXPECT_EQ(clampf(7, 0, 1), 1.0f);
    EXPECT_EQ(clampf(0.25f, 0, 1), 0.25f);
    EXPECT_TRUE(std::isnan(clampf(NAN, 0, 1)));
}

TEST(Softclip, IdentityBelowKneeAndBoundedAbove) {
    struct Case { float x, want; } cases[] = {
        {0.9f, 0.9f}, {-0.5f, -0.5f}, {2.0f, 1.0f}, {-2.0f, -1.0f}, {1e30f, 1.0f}, {0.0f, 0.0f}};
    for (auto c : cases) EXPECT_EQ(softclip(c.x, 0.9f), c.want) << c.x;
    // 1.0 lies one knee width above the knee: 0.9 + 0.1 tanh(1); 1e-6 covers float rounding.
    EXPECT_NEAR(softclip(1.0f, 0.9f), 0.9 + 0.1 * std::tanh(1.0), 1e-6);
    EXPECT_TRUE(std::isnan(softclip(NAN, 0.9f)));
}

TEST(Softclip, ContinuousMonotonicNeverAboveOne) {
    float prev = 0;
    for (int i = 1; i <= 40000; i++) {
        float x = i * 0.0001f;
        float y = softclip(x, 0.9f);
        ASSERT_GE(y, prev) << x;
        ASSERT_LE(y, 1.0f) << x;
        // slope never exceeds 1, so no step is larger than the input step (plus rounding)
        ASSERT_LE(y - prev, 0.0001f + 1e-6f) << x;
        prev = y;
    }
}

TEST(Herm, ReproducesPolynomialsUpToSecondDegree) {
    for (float t = 0; t < 1; t += 0.125f) {
        EXPECT_EQ(herm(0, 1, 2, 3, t), 1 + t);     // straight line, exact in binary fractions
        EXPECT_EQ(herm(1, 0, 1, 4, t), t * t);     // x^2 sampled at -1, 0, 1, 2
        EXPECT_EQ(herm(5, -3, 8, 2, 0), -3.0f);    // t = 0 gives y1
    }
}

TEST(OpCoef, MatchesOnePoleClosedForm) {
    EXPECT_EQ(op_coef(0, 48000), 0.0f);
    float prev = 0;
    for (float fc : {10.0f, 100.0f, 1000.0f, 10000.0f, 20000.0f}) {
        float c = op_coef(fc, 48000);
        EXPECT_NEAR(c, 1 - std::exp(-2 * M_PI * fc / 48000.0), 1e-6);
        EXPECT_GT(c, prev);
        prev = c;
    }
}

// Magnitude at f of the filter's measured impulse response (4096 taps; the poles are
// well inside the unit circle for these corners, so truncation error is far below 1e-4).
static double measured_gain(Biquad b, double f, double sr) {
    std::complex<double> acc = 0;
    for (int i = 0; i < 4096; i++) {
        float y = bq_run(&b, 0, i == 0 ? 1.0f : 0.0f);
        acc += (double)y * std::polar(1.0, -2 * M_PI * f / sr * i);
    }
    return std::abs(acc);
}

TEST(Biquad, ButterworthResponseAcrossRates) {
    for (float sr : {44100.0f, 48000.0f, 96000.0f}) {
        for (float fc : {80.0f, 1000.0f, 8000.0f}) {
            Biquad lp{}, hp{};
            bq_set(&lp, 0, fc, sr);
            bq_set(&hp, 1, fc, sr);
            // DC gain: 1 for the low-pass, 0 for the high-pass. 1 + a1 + a2 is about w0^2, so
            // single-precision coefficients leave a relative error near 1e-7 / w0^2 (5e-4 at 80 Hz).
            double w0 = 2 * M_PI * fc / sr;
            double tol = 1e-7 / (w0 * w0) + 1e-4;
            EXPECT_NEAR(((double)lp.b0 + lp.b1 + lp.b2) / (1.0 + lp.a1 + lp.a2), 1.0, tol);
            EXPECT_NEAR(hp.b0 + hp.b1 + hp.b2, 0.0, 1e-6);
            // -3.01 dB at the corner for both, within the same coefficient rounding
            EXPECT_NEAR(measured_gain(lp, fc, sr), M_SQRT1_2, tol) << sr << " " << fc;
            EXPECT_NEAR(measured_gain(hp, fc, sr), M_SQRT1_2, tol) << sr << " " << fc;
            // an octave above: the bilinear Butterworth, |H| = 1 / sqrt(1 + (tan(pi f/sr) / tan(pi fc/sr))^4)
            if (fc * 2 < 0.45f * sr) {
                double r = std::tan(M_PI * 2 * fc / sr) / std::tan(M_PI * fc / sr);
                EXPECT_NEAR(measured_gain(lp, 2 * fc, sr), 1 / std::sqrt(1 + r * r * r * r), tol);
            }
        }
    }
}

TEST(Biquad, CornerIsClampedAndStored) {
    Biquad b{};
    bq_set(&b, 0, 5, 48000);
    EXPECT_EQ(b.fc, 10.0f);
    bq_set(&b, 0, 30000, 48000);
    EXPECT_EQ(b.fc, 21600.0f);
}

TEST(Biquad, ChannelsIndependentAndStateSurvivesRedesign) {
    Biquad b{};
    bq_set(&b, 0, 1000, 48000);
    Biquad solo = b;
    for (int i = 0; i < 64; i++) {
        float x = std::sin(0.1f * i);
        float y0 = bq_run(&b, 0, x);
        bq_run(&b, 1, i % 3 ? 0.7f : -0.7f); // different signal on the other channel
        ASSERT_EQ(y0, bq_run(&solo, 0, x)) << i;
    }
    float z1 = b.z1[0], z2 = b.z2[1];
    bq_set(&b, 1, 200, 48000);
    EXPECT_EQ(b.z1[0], z1);
    EXPECT_EQ(b.z2[1], z2);
}
