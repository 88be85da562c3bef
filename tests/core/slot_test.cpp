// The slot crossfader, driven with small test effects whose output is known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "live/live.hpp"

namespace {

std::vector<int> calls; // key of every effect call, in order
float tail = 0;         // what the ringing test effect adds to its input

void fx_invert(Engine *, float *L, float *R, int n, int key) {
    calls.push_back(key);
    for (int i = 0; i < n; i++) L[i] = -L[i], R[i] = -R[i];
}

// Output tells the type apart: input plus a quarter of the key.
void fx_add(Engine *, float *L, float *R, int n, int key) {
    calls.push_back(key);
    for (int i = 0; i < n; i++) L[i] += 0.25f * key, R[i] += 0.25f * key;
}

// A tail that keeps ringing at a fixed level, whatever the input.
void fx_ring(Engine *, float *L, float *R, int n, int key) {
    calls.push_back(key);
    for (int i = 0; i < n; i++) L[i] += tail, R[i] += tail;
}

float smooth(float x) { return x * x * (3 - 2 * x); }

struct Slot : ::testing::Test {
    std::unique_ptr<Eng, void (*)(Eng *)> g{eng_create(48000, 256), eng_destroy};
    Xfade x{};
    int prev = 7; // an effect's previous-key field; the slot writes 0 on install or tail end

    void SetUp() override {
        calls.clear();
        tail = 0;
    }
    // One block of constant input through the slot; returns the left channel.
    std::vector<float> run(int key, SectionFn fn, float spill_s = 0, int n = 480, float in = 1.0f,
                           float fade = 0.01f) {
        for (int i = 0; i < n; i++) g->work.L[i] = g->work.R[i] = in;
        section(g.get(), &x, key, fade, fn, &prev, spill_s, nullptr, g->work.L, g->work.R, n);
        return std::vector<float>(g->work.L, g->work.L + n);
    }
};

// f advances by repeated single-precision adds of 1/480: after 480 steps it is off the exact
// fraction by at most about 480 ulp (3e-5); the curve's slope of 1.5 and the factor 2 below
// make 2e-4 a safe bound.
const float FADE_TOL = 2e-4f;

TEST_F(Slot, IdleWithKeyZeroTouchesNothing) {
    g->work.XL[0] = 42;
    auto y = run(0, fx_invert);
    for (float v : y) ASSERT_EQ(v, 1.0f);
    EXPECT_EQ(g->work.XL[0], 42.0f);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(prev, 7);
}

TEST_F(Slot, FadeInFollowsSmoothstepThenRunsDirectly) {
    // 0.01 s at 48 kHz: full effect after 480 frames
    auto y = run(1, fx_invert, 0, 512);
    for (int i = 0; i < 512; i++) {
        float k = smooth(std::min(1.0f, (i + 1) / 480.0f));
        ASSERT_NEAR(y[i], 1 - 2 * k, FADE_TOL) << i;
    }
    EXPECT_EQ(x.cur, 1);
    EXPECT_EQ(x.f, 1.0f);
    EXPECT_EQ(prev, 7); // a start from idle writes nothing
    g->work.XL[0] = 42;
    y = run(1, fx_invert);
    for (float v : y) ASSERT_EQ(v, -1.0f);
    EXPECT_EQ(g->work.XL[0], 42.0f); // settled: no copy, no extra passes
}

TEST_F(Slot, SwitchFadesOldOutThenInstallsNew) {
    run(1, fx_add, 0, 512);
    calls.clear();
    auto y = run(2, fx_add); // exactly one fade of 480 frames
    for (int i = 0; i < 480; i++) {
        float k = smooth(std::max(0.0f, 1 - (i + 1) / 480.0f));
        ASSERT_NEAR(y[i], 1 + 0.25f * k, FADE_TOL) << i; // the old type, fading to dry
    }
    EXPECT_EQ(calls, std::vector<int>{1});
    EXPECT_EQ(x.cur, 2);
    EXPECT_EQ(prev, 0);
    y = run(2, fx_add, 0, 512);
    EXPECT_EQ(calls.back(), 2);
    EXPECT_NEAR(y[0], 1 + 0.5f * smooth(1 / 480.0f), FADE_TOL);
    EXPECT_NEAR(y[511], 1.5f, 1e-6);
}

TEST_F(Slot, ReturnToOldTypeDuringFadeOutNeverInstallsTheOther) {
    run(1, fx_add, 0, 512);
    run(2, fx_add, 0, 200); // partway out towards 2
    run(3, fx_add, 0, 100); // now towards 3: only what is installed changes
    float f_mid = x.f;
    EXPECT_NEAR(f_mid, 1 - 300 / 480.0f, 1e-4);
    run(1, fx_add, 0, 480); // back to 1: the fade reverses
    EXPECT_EQ(x.f, 1.0f);
    EXPECT_EQ(x.cur, 1);
    EXPECT_EQ(prev, 7);
    for (int k : calls) EXPECT_EQ(k, 1);
}

TEST_F(Slot, SwitchOffWithoutSpillGoesIdle) {
    run(1, fx_invert, 0, 512);
    run(0, fx_invert);
    EXPECT_EQ(x.cur, 0);
    EXPECT_EQ(prev, 0);
    calls.clear();
    auto y = run(0, fx_invert);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(y[0], 1.0f);
}

TEST_F(Slot, SpillKeepsTailOverDryAndEndsAfterQuietTime) {
    run(1, fx_ring, 0, 512);
    tail = 0; // the tail is already silent: quiet from the moment the input is gone
    // Spilling: the effect's input fades out while its output stays fully in, and the
    // withheld share of the input is passed dry, so the sum stays at the input.
    auto y = run(0, fx_ring, 0.045f);
    for (float v : y) ASSERT_NEAR(v, 1.0f, 1e-6);
    EXPECT_EQ(ld(x.spill), 1);
    EXPECT_EQ(x.gin, 0.0f);
    EXPECT_EQ(x.f, 1.0f);
    // Quiet time counts in whole blocks of 0.01 s: idle once 0.045 s is reached, at the 5th block.
    for (int b = 2; b <= 4; b++) {
        run(0, fx_ring, 0.045f);
        ASSERT_EQ(x.cur, 1) << b;
    }
    EXPECT_EQ(prev, 7);
    run(0, fx_ring, 0.045f);
    EXPECT_EQ(x.cur, 0);
    EXPECT_EQ(ld(x.spill), 0);
    EXPECT_EQ(prev, 0);
    for (int k : calls) EXPECT_NE(k, 0); // never called with key 0
}

TEST_F(Slot, LoudTailRestartsQuietCount) {
    run(1, fx_ring, 0, 512);
    run(0, fx_ring, 0.045f); // input faded out
    tail = 0.001f;           // above the quiet threshold
    for (int b = 0; b < 10; b++) run(0, fx_ring, 0.045f);
    EXPECT_EQ(x.cur, 1);
    EXPECT_EQ(x.quiet, 0.0f);
    tail = 0.00002f; // below 0.00003
    for (int b = 0; b < 4; b++) run(0, fx_ring, 0.045f);
    EXPECT_EQ(x.cur, 1);
    run(0, fx_ring, 0.045f);
    EXPECT_EQ(x.cur, 0);
}

TEST_F(Slot, ReselectWhileSpillingResumesWithoutRestart) {
    run(1, fx_ring, 0, 512);
    tail = 0.5f;
    run(0, fx_ring, 1.0f);
    run(0, fx_ring, 1.0f);
    ASSERT_EQ(ld(x.spill), 1);
    auto y = run(1, fx_ring, 1.0f);
    EXPECT_EQ(ld(x.spill), 0);
    EXPECT_EQ(prev, 7); // no fresh start: the tail continues
    EXPECT_EQ(x.gin, 1.0f);
    for (float v : y) ASSERT_NEAR(v, 1.5f, 1e-6); // input back in, tail intact, no gap
    run(1, fx_ring);
    EXPECT_EQ(x.cur, 1);
}

TEST_F(Slot, TailThatNeverEndsIsForcedOutAfterTwentySeconds) {
    run(1, fx_ring, 0, 512);
    tail = 0.5f;
    int blocks = 0;
    while (!x.force && blocks < 3000) run(0, fx_ring, 0.4f, 960), blocks++;
    // 0.02 s blocks, counted from the one that completes the input fade: just over 20 s
    EXPECT_GT(x.spill_t, 20.0f);
    EXPECT_LT(x.spill_t, 20.03f);
    EXPECT_NEAR(blocks, 1000, 1);
    EXPECT_EQ(ld(x.spill), 1);
    // the forced fade lasts 1 s (48000 frames), output going from tail + dry to dry
    int frames = 0;
    std::vector<float> y;
    while (x.cur && frames < 96000) {
        y = run(0, fx_ring, 0.4f, 960);
        frames += 960;
    }
    EXPECT_EQ(frames, 48000);
    EXPECT_EQ(x.cur, 0);
    EXPECT_EQ(x.force, 0);
    EXPECT_EQ(prev, 0);
    EXPECT_NEAR(y.back(), 1.0f, 1e-6);
}

TEST_F(Slot, ForcedSlotDoesNotSpillAgainUntilCleared) {
    run(1, fx_ring, 0, 512);
    tail = 0.5f;
    x.force = 1; // as after a 20 s spill
    run(0, fx_ring, 0.4f, 960);
    EXPECT_EQ(ld(x.spill), 0);
    EXPECT_NEAR(x.f, 1 - 960 / 48000.0f, 1e-4); // output fades over 1 s (960 float adds)
    EXPECT_GT(x.gin, 0.99f);
}

} // namespace
