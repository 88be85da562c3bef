// The playback thread's block steps without a device: the input gate and the 16-bit output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "live/live.hpp"

namespace {

struct GateFixture : ::testing::Test {
    Eng *g = eng_create(48000, 128);
    void TearDown() override { eng_destroy(g); }

    // One block of constant input 1.0 through the gate; returns the gains it applied.
    std::vector<float> block(int got, int n = 128) {
        for (int i = 0; i < n; i++) g->work.L[i] = g->work.R[i] = got ? 1.0f : 0.0f;
        gate(g, got, n);
        return std::vector<float>(g->work.L, g->work.L + n);
    }
};

TEST_F(GateFixture, EmptyPullMutesFifteenMillisecondsOfInputThenRampsOverTwenty) {
    block(0);
    EXPECT_EQ(g->io.in_hold, 720); // 15 ms at 48 kHz
    for (int b = 0; b < 5; b++) { // 640 frames of good input stay muted
        for (float v : block(1)) ASSERT_EQ(v, 0.0f) << "block " << b;
    }
    // The hold runs out inside the sixth block, which starts the ramp at its first frame.
    std::vector<float> gains;
    for (int b = 0; b < 9; b++)
        for (float v : block(1)) gains.push_back(v);
    EXPECT_NEAR(gains[0], 1.0f / 960, 1e-7);
    int ramp = 0;
    for (size_t i = 1; i < gains.size(); i++) ASSERT_GE(gains[i], gains[i - 1]);
    for (float v : gains) ramp += v > 0 && v < 1;
    // 960 steps of 1/960 accumulated in float land within one step of the end.
    EXPECT_GE(ramp, 958);
    EXPECT_LE(ramp, 961);
    EXPECT_EQ(gains.back(), 1.0f);
}

TEST_F(GateFixture, SwitchRequestFadesOutOverTwentyMillisecondsBeforeHandingOver) {
    g->io.in_g = 1;
    st(g->io.cap_alive, 1); // a capture thread runs to take the switch
    st(g->io.sw_req, 1);
    int faded = -1;
    for (int b = 0; b < 10 && faded < 0; b++) {
        std::vector<float> v = block(1);
        for (int i = 0; i < 128; i++)
            if (faded < 0 && v[i] == 0.0f) faded = b * 128 + i;
        if (faded < 0) {
            EXPECT_EQ(ld(g->io.cap_switch), 0) << "handed over before the fade ended";
        }
    }
    EXPECT_GE(faded, 958);
    EXPECT_LE(faded, 961);
    EXPECT_EQ(ld(g->io.cap_switch), 1);
    EXPECT_EQ(ld(g->io.sw_req), 0);
    // The old device keeps feeding the ring until the capture thread takes over: the gate
    // stays closed meanwhile, then opens.
    for (int b = 0; b < 4; b++) block(1);
    EXPECT_EQ(g->io.in_g, 0.0f);
    st(g->io.cap_switch, 0);
    block(1);
    EXPECT_GT(g->io.in_g, 0.0f);
}

TEST_F(GateFixture, WithoutACaptureThreadAHandedOverSwitchFadesBackIn) {
    // Nobody will clear the hand-over: the gate must not wait for it.
    g->io.in_g = 1;
    st(g->io.sw_req, 1);
    int handed = 0;
    for (int b = 0; b < 8; b++) { // 1024 frames: the 960 of the fade and a few more
        for (int i = 0; i < 128; i++) g->work.L[i] = g->work.R[i] = 1.0f;
        handed += gate(g, 1, 128);
    }
    EXPECT_EQ(handed, 1) << "the hand-over is reported once";
    EXPECT_EQ(ld(g->io.cap_switch), 1);
    EXPECT_EQ(g->io.in_g, 0.0f);
    for (int b = 0; b < 8; b++) block(1); // 1024 frames: more than the 960 of the ramp
    EXPECT_EQ(g->io.in_g, 1.0f);
}

TEST_F(GateFixture, SwitchDuringMuteIsHandedOverAtOnce) {
    block(0);
    st(g->io.sw_req, 1);
    block(1);
    EXPECT_EQ(ld(g->io.cap_switch), 1);
    EXPECT_EQ(ld(g->io.sw_req), 0);
}

struct Conv {
    const char *name;
    float in;
    int16_t out;
};

TEST(PcmOut, ConvertsEveryFloatToADefinedSample) {
    const float inf = std::numeric_limits<float>::infinity();
    const Conv cases[] = {
        {"beyond +1 clamps", 1.5f, 32767},  {"beyond -1 clamps", -1.5f, -32767},
        {"+inf is full scale", inf, 32767}, {"-inf is full scale", -inf, -32767},
        {"NaN is silence", std::numeric_limits<float>::quiet_NaN(), 0},
        {"half scale", 0.5f, 16384}, // 16383.5, tie to even
        {"negative half", -0.5f, -16384},
    };
    for (const Conv &c : cases) {
        float L[2] = {c.in, 0.25f}, R[2] = {0.25f, c.in}; // 0.25 keeps the block audible
        int16_t pcm[4];
        pcm_out(L, R, pcm, 2);
        EXPECT_EQ(pcm[0], c.out) << c.name;
        EXPECT_EQ(pcm[3], c.out) << c.name;
        EXPECT_EQ(pcm[1], 8192) << c.name; // 8191.75
    }
}

TEST(PcmOut, RoundsTiesToEven) {
    // Some float near 100.5 / 32767 times 32767 is exactly 100.5: it must give 100, not 101.
    float c = 100.5f / 32767.0f, x = std::nanf("");
    for (int k = 0; k < 32; k++) c = std::nextafter(c, 0.0f);
    for (int k = 0; k < 64 && std::isnan(x); k++, c = std::nextafter(c, 1.0f))
        if (c * 32767.0f == 100.5f) x = c;
    ASSERT_FALSE(std::isnan(x));
    float L[2] = {x, 0.5f}, R[2] = {-x, 0.5f};
    int16_t pcm[4];
    pcm_out(L, R, pcm, 2);
    EXPECT_EQ(pcm[0], 100);
    EXPECT_EQ(pcm[1], -100);
}

TEST(PcmOut, BlockBelowOneStepBecomesTheAlternatingPattern) {
    const int n = 6;
    float quiet[n] = {0, 1e-6f, -2e-5f, 0, 3e-5f, 0}; // all below 1/32767 = 3.05e-5
    int16_t pcm[2 * n];
    pcm_out(quiet, quiet, pcm, n);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(pcm[2 * i], (i & 1) ? -1 : 1);
        EXPECT_EQ(pcm[2 * i + 1], (i & 1) ? -1 : 1);
    }
    // A peak of exactly one step is audible and goes out as converted.
    float edge[n] = {0, 0, 1.0f / 32767.0f, 0, 0, 0};
    pcm_out(edge, quiet, pcm, n);
    EXPECT_EQ(pcm[0], 0);
    EXPECT_EQ(pcm[4], 1);
    EXPECT_EQ(pcm[6], 0);
}

} // namespace
