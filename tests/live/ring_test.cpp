// The input ring and its reader: priming, overflow, underrun, interpolation and the controller's
// limits. Every effect slot is off, so the chain hands the ring's output through unchanged and
// each output sample can be traced back to the input frame it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"
#include "engine/ring.hpp"

namespace {

// Input frame f carries f / 65536 on the left and its negative on the right: exact in float,
// below the limiter's knee for the frame counts used here, and tells every frame apart.
float ramp(uint64_t f) { return (float)f / 65536.0f; }

struct Host {
    Eng *g = eng_create(48000, 256);
    uint64_t pushed = 0;
    std::vector<float> out;

    Host() {
        float p[P_COUNT];
        std::memcpy(p, PARAM_DEFAULTS, sizeof p);
        p[P_DLY_TYPE] = 0; // every slot off: the chain passes its input unchanged
        eng_set_params(g, p);
    }
    ~Host() { eng_destroy(g); }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    void push(int n) {
        std::vector<float> x(2 * (size_t)n);
        for (int i = 0; i < n; i++) {
            x[2 * i] = ramp(pushed + i);
            x[2 * i + 1] = -ramp(pushed + i);
        }
        eng_push_input(g, x.data(), n);
        pushed += (uint64_t)n;
    }
    int pull(int n) {
        out.assign(2 * (size_t)n, 0.0f);
        return eng_pull(g, out.data(), n);
    }
    float status(int slot) {
        float s[STATUS_COUNT];
        eng_status(g, s, STATUS_COUNT);
        return s[slot];
    }
    bool silent() const {
        for (float v : out)
            if (v != 0.0f) return false;
        return true;
    }
    // The block read input frames first, first + 1, ... (ratio 1, whole positions).
    ::testing::AssertionResult reads_from(uint64_t first, int n) const {
        for (int k = 0; k < n; k++)
            if (out[2 * k] != ramp(first + k) || out[2 * k + 1] != -ramp(first + k))
                return ::testing::AssertionFailure()
                       << "frame " << k << " is " << out[2 * k] * 65536.0f << ", want " << first + k;
        return ::testing::AssertionSuccess();
    }
};

TEST(RingPriming, FreshEngineWaitsThenReadsTargetBehindWriter) {
    // n <= 510 with the initial target 512; pushes of various sizes, so the first read finds
    // the fill either exactly at n + 512 or beyond it (the excess is skipped).
    struct Case { int n, chunk; } cases[] = {{1, 1}, {128, 37}, {128, 640}, {510, 100}, {64, 3000}, {510, 1022}};
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << " chunk " << c.chunk);
        Host h;
        for (;;) {
            h.push(c.chunk);
            int got = h.pull(c.n);
            if (h.pushed < (uint64_t)c.n + 512) {
                ASSERT_EQ(got, 0);
                ASSERT_TRUE(h.silent());
                ASSERT_EQ(h.status(STATUS_PRIMING), 1.0f);
                ASSERT_EQ(h.status(STATUS_RING_FILL), 0.0f);
                ASSERT_EQ(h.status(STATUS_RATIO_PPM), 0.0f);
                ASSERT_EQ(h.status(STATUS_RING_UNDER), 0.0f);
                continue;
            }
            ASSERT_EQ(got, 1);
            EXPECT_TRUE(h.reads_from(h.pushed - 512, c.n));
            EXPECT_EQ(ld(h.g->ring.fill_avg), 512.0);
            EXPECT_EQ(ld(h.g->ring.ratio), 1.0); // no error yet, empty integrator
            EXPECT_EQ(h.status(STATUS_PRIMING), 0.0f);
            EXPECT_EQ(h.status(STATUS_RING_WRITTEN), (float)h.pushed);
            EXPECT_EQ(h.g->ring.rpos, (double)(h.pushed - 512 + c.n));
            break;
        }
    }
}

TEST(RingPriming, SmallestTargetThatReadsIsBlockPlusTwo) {
    // The last output of a block needs the frame two past its position; with target n + 1 it
    // is not written yet.
    for (int n : {1, 64, 128, 1024}) {
        for (int tgt : {n + 1, n + 2}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " target " << tgt);
            Host h;
            eng_set_target(h.g, tgt);
            h.push(n + tgt);
            int got = h.pull(n);
            if (tgt == n + 1) {
                EXPECT_EQ(got, 0);
                EXPECT_TRUE(h.silent());
                EXPECT_EQ(h.status(STATUS_RING_UNDER), 1.0f);
                EXPECT_EQ(h.status(STATUS_PRIMING), 1.0f);
            } else {
                EXPECT_EQ(got, 1);
                EXPECT_TRUE(h.reads_from(h.pushed - tgt, n));
                EXPECT_EQ(h.status(STATUS_RING_UNDER), 0.0f);
            }
        }
    }
}

TEST(RingOverflow, FillAboveLimitJumpsToTargetAndKicks) {
    // After a first read the reader sits at 256 (ratio 1, n 128); the push sets the fill the
    // next pull measures to exactly the limit or one frame more.
    for (int excess : {0, 1}) {
        SCOPED_TRACE(excess);
        Host h;
        h.push(640);
        ASSERT_EQ(h.pull(128), 1);
        ASSERT_EQ(h.g->ring.rpos, 256.0);
        h.push(14336 + 256 - 640 + excess);
        ASSERT_EQ(h.pull(128), 1);
        if (!excess) {
            EXPECT_TRUE(h.reads_from(256, 128));
            EXPECT_EQ(h.status(STATUS_RING_OVER), 0.0f);
            continue;
        }
        EXPECT_TRUE(h.reads_from(h.pushed - 512, 128));
        EXPECT_EQ(h.status(STATUS_RING_OVER), 1.0f);
        EXPECT_EQ(ld(h.g->ring.fill_avg), 512.0);
        // The kick is 0.0005 / (0.00001 / 3) in double: not quite 150.
        EXPECT_EQ(h.g->ring.integ, 149.99999999999997);
        EXPECT_DOUBLE_EQ(ld(h.g->ring.ratio), 1.0005);
        EXPECT_EQ(h.status(STATUS_PRIMING), 0.0f);
    }
}

TEST(RingOverflow, ExcessWhilePrimingIsSkippedSilently) {
    Host h;
    h.push(15000);
    ASSERT_EQ(h.pull(128), 1);
    EXPECT_TRUE(h.reads_from(15000 - 512, 128));
    EXPECT_EQ(h.status(STATUS_RING_OVER), 0.0f);
    EXPECT_EQ(h.g->ring.integ, 0.0);
    EXPECT_EQ(ld(h.g->ring.ratio), 1.0);
}

TEST(RingPush, LongPushKeepsOnlyItsLastRingful) {
    // One push longer than the ring must leave what the same frames pushed piecewise leave.
    for (int n : {(int)RING_FRAMES + 1000, 3 * (int)RING_FRAMES + 5}) {
        SCOPED_TRACE(n);
        Host whole, pieces;
        whole.push(100); // start unaligned with the ring
        pieces.push(100);
        whole.push(n);
        for (int left = n; left > 0; left -= 1000) pieces.push(left < 1000 ? left : 1000);
        uint64_t w = 100 + (uint64_t)n;
        ASSERT_EQ(whole.g->ring.wpos.load(), w);
        ASSERT_EQ(pieces.g->ring.wpos.load(), w);
        for (uint64_t f = w - RING_FRAMES; f < w; f++) {
            uint64_t k = f & (RING_FRAMES - 1);
            ASSERT_EQ(whole.g->ring.rb[2 * k], ramp(f)) << f;
            ASSERT_EQ(whole.g->ring.rb[2 * k + 1], -ramp(f)) << f;
        }
        EXPECT_EQ(std::memcmp(whole.g->ring.rb, pieces.g->ring.rb, 2 * RING_FRAMES * sizeof(float)), 0);
    }
}

TEST(RingCalls, EmptyCountsAndNullBuffersChangeNothing) {
    Host h;
    float x[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    eng_push_input(h.g, x, 0);
    eng_push_input(h.g, x, -3);
    eng_push_input(h.g, nullptr, 4);
    EXPECT_EQ(h.g->ring.wpos.load(), 0u);
    for (unsigned i = 0; i < 2 * RING_FRAMES; i++) ASSERT_EQ(h.g->ring.rb[i], 0.0f);

    h.push(700);
    ASSERT_EQ(h.pull(64), 1);
    double rpos = h.g->ring.rpos, fill = ld(h.g->ring.fill_avg), ratio = ld(h.g->ring.ratio), integ = h.g->ring.integ;
    unsigned sc_w = ld(h.g->meters.sc_w);
    float out[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(eng_pull(h.g, out, 0), 0);
    EXPECT_EQ(eng_pull(h.g, out, -1), 0);
    EXPECT_EQ(eng_pull(h.g, nullptr, 4), 0);
    for (float v : out) EXPECT_EQ(v, 7.0f);
    EXPECT_EQ(h.g->ring.rpos, rpos);
    EXPECT_EQ(ld(h.g->ring.fill_avg), fill);
    EXPECT_EQ(ld(h.g->ring.ratio), ratio);
    EXPECT_EQ(h.g->ring.integ, integ);
    EXPECT_EQ(ld(h.g->meters.sc_w), sc_w); // the chain did not run
    EXPECT_EQ(ld(h.g->ring.priming), 0);
}

TEST(RingCalls, PullAboveBlockLimitMakesOneFullBlock) {
    // Exactly 1024 + target frames: enough for a 1024-frame read, far too few for 2000.
    Host h;
    eng_set_target(h.g, 1026); // the smallest that reads 1024 frames
    h.push(1024 + 1026);
    std::vector<float> out(2 * 2000, 7.0f);
    ASSERT_EQ(eng_pull(h.g, out.data(), 2000), 1);
    for (int k = 0; k < 1024; k++) ASSERT_EQ(out[2 * k], ramp(1024 + k)) << k;
    for (size_t i = 2 * 1024; i < out.size(); i++) ASSERT_EQ(out[i], 7.0f) << i;
    EXPECT_EQ(h.g->ring.rpos, 2048.0);
}

TEST(RingResample, FractionalReadIsHermiteOfTheSignalAtTheStepPosition) {
    // A sine in, the ratio forced before each pull: output k must be the sine at
    // rpos + k * ratio. Catmull-Rom's slopes err by a factor sin(w)/w ~ 1 - w^2/6; weighted by
    // the slope basis (at most 4/27 at each end) that leaves at most A w^3 * 8/162 ~ 5.5e-5
    // here, plus float rounding (below 1e-6). Linear interpolation would err by A w^2 / 8 ~ 1e-3.
    const double A = 0.5, w = 2 * M_PI * 997.0 / 48000.0;
    const double tol = A * w * w * w * 8.0 / 162.0 + 1e-6;
    Eng *g = eng_create(48000, 256);
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    p[P_DLY_TYPE] = 0;
    eng_set_params(g, p);
    uint64_t pushed = 0;
    auto push = [&](int n) {
        std::vector<float> x(2 * (size_t)n);
        for (int i = 0; i < n; i++) {
            double f = (double)(pushed + i);
            x[2 * i] = (float)(A * std::sin(w * f));
            x[2 * i + 1] = (float)(A * std::sin(w * f + 1.0));
        }
        eng_push_input(g, x.data(), n);
        pushed += (uint64_t)n;
    };
    const int n = 256;
    std::vector<float> out(2 * n);
    push(1000);
    ASSERT_EQ(eng_pull(g, out.data(), n), 1);
    double worst = 0;
    for (double r : {0.988, 0.9973, 1.0, 1.0061, 1.012, 0.99951, 1.00049}) {
        for (int rep = 0; rep < 8; rep++) {
            push(n);
            st(g->ring.ratio, r);
            double x0 = g->ring.rpos;
            ASSERT_EQ(eng_pull(g, out.data(), n), 1);
            EXPECT_EQ(g->ring.rpos, x0 + r * n);
            for (int k = 0; k < n; k++) {
                double x = x0 + k * r;
                worst = std::max(worst, std::fabs(out[2 * k] - A * std::sin(w * x)));
                worst = std::max(worst, std::fabs(out[2 * k + 1] - A * std::sin(w * x + 1.0)));
            }
        }
    }
    EXPECT_LT(worst, tol);
    EXPECT_GT(worst, 1e-7); // the positions really were fractional
    eng_destroy(g);
}

TEST(RingController, PersistentErrorPinsRatioAtItsLimit) {
    // High: a fill thousands of frames above the target. Low: the target raised far above the
    // fill. Each pull pushes back what a block consumes at ratio 1, so the error persists.
    struct Case { const char *name; int extra_push, new_target; double limit; } cases[] = {
        {"high", 13000, 512, 1.012}, {"low", 0, 3000, 0.988}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.push(640);
        ASSERT_EQ(h.pull(128), 1);
        h.push(c.extra_push);
        eng_set_target(h.g, c.new_target);
        double lo = 2, hi = 0;
        for (int i = 0; i < 300; i++) {
            h.push(128);
            ASSERT_EQ(h.pull(128), 1) << i;
            double r = ld(h.g->ring.ratio);
            lo = std::min(lo, r);
            hi = std::max(hi, r);
        }
        EXPECT_EQ(ld(h.g->ring.ratio), c.limit);
        EXPECT_GE(lo, 0.988);
        EXPECT_LE(hi, 1.012);
        EXPECT_EQ(h.status(STATUS_RING_OVER) + h.status(STATUS_RING_UNDER), 0.0f);
    }
}

TEST(RingController, PullsWithAKnownFillErrorFollowTheFormulasExactly) {
    // The controller written out from its definition, in double: fill smoothed by 0.02 per
    // pull, error against the target, integrator over dt = n / sr, ratio from kp = 1e-5 and
    // ki = kp / 3. After a read that starts at the target, one pull meets a known error; the
    // next ones carry its state and read at the ratio it set, from fractional positions.
    const double kp = 0.00001, ki = 3.3333333333333337e-06, tgt = 512, dt = 128.0 / 48000.0;
    for (int off : {100, -100, 7}) {
        SCOPED_TRACE(off);
        Host h;
        h.push(640);
        ASSERT_EQ(h.pull(128), 1); // fill at the target: no error, ratio 1
        double fill = tgt, integ = 0;
        for (int k = 0; k < 3; k++) {
            h.push(128 + (k == 0 ? off : 0));
            double avail = (double)h.pushed - h.g->ring.rpos;
            ASSERT_EQ(h.pull(128), 1);
            fill = fill + 0.02 * (avail - fill);
            double err = fill - tgt;
            integ = integ + err * dt;
            double ratio = 1.0 + kp * err + ki * integ;
            EXPECT_EQ(ld(h.g->ring.fill_avg), fill) << "pull " << k;
            EXPECT_EQ(h.g->ring.integ, integ) << "pull " << k;
            EXPECT_EQ(ld(h.g->ring.ratio), ratio) << "pull " << k;
        }
        EXPECT_NE(h.g->ring.rpos, std::floor(h.g->ring.rpos)) << "the reads fell between frames";
    }
}

TEST(RingController, UnderrunKickIsNotClampedUntilTheNextRead) {
    // Target n + 1: every priming exit underruns at once, so the kicks pile up past the
    // integrator's limit of 0.01 / (0.00001 / 3) = 2999.9999999999995.
    const int n = 64, kicks = 25;
    Host h;
    eng_set_target(h.g, n + 1);
    h.push(n + 1);
    double want = 0;
    for (int k = 1; k <= kicks; k++) {
        h.push(n);
        ASSERT_EQ(h.pull(n), 0);
        ASSERT_TRUE(h.silent());
        want -= 149.99999999999997;
        ASSERT_EQ(h.g->ring.integ, want) << k;
        ASSERT_EQ(h.status(STATUS_RING_UNDER), (float)k);
        ASSERT_EQ(h.status(STATUS_PRIMING), 1.0f);
    }
    EXPECT_LT(h.g->ring.integ, -3000.0);
    eng_set_target(h.g, n + 2);
    h.push(n + 2);
    ASSERT_EQ(h.pull(n), 1);
    EXPECT_EQ(h.g->ring.integ, -2999.9999999999995);
    EXPECT_DOUBLE_EQ(ld(h.g->ring.ratio), 0.99); // no fill error, integral term at -1 %
}

TEST(RingTarget, UpdateTargetAddsPeriodMarginAndBlock) {
    struct Case { int cap_period, want_frames, block, target; } cases[] = {
        {0, 0, 256, 256 + 64 + 256},        // no capture period yet: 256
        {-5, 512, 128, 256 + 64 + 128},     // margin 64 up to 512 frames
        {480, 513, 256, 480 + 192 + 256},   // 192 from 513
        {441, 1024, 64, 441 + 192 + 64},    // ... up to 1024
        {1024, 1025, 1024, 1024 + 512 + 1024}, // 512 beyond
        {INT_MAX, 4096, 1024, INT_MAX},     // saturates instead of wrapping
    };
    for (auto c : cases) {
        Eng *g = eng_create(48000, c.block);
        st(g->io.cap_period, c.cap_period);
        st(g->io.want_frames, c.want_frames);
        update_target(g);
        EXPECT_EQ(ld(g->ring.target), c.target) << c.cap_period << " " << c.want_frames << " " << c.block;
        eng_destroy(g);
    }
}

TEST(RingTarget, OutOfRangeTargetsStayWithinTheRing) {
    // No range check on the target: a hopeless one must only cost reads, never memory safety
    // (run under the address sanitizer) or a non-finite position.
    struct Case { int target; bool reads, overflows; } cases[] = {
        {INT_MIN, false, false}, {-1000, false, false}, {0, false, false},
        {15000, true, true},     {INT_MAX, false, false}};
    for (auto c : cases) {
        SCOPED_TRACE(c.target);
        Host h;
        eng_set_target(h.g, c.target);
        bool read = false;
        for (int i = 0; i < 300; i++) {
            h.push(128);
            read |= h.pull(128) == 1;
            for (float v : h.out) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
            ASSERT_TRUE(std::isfinite(h.g->ring.rpos) && std::isfinite(h.g->ring.integ));
        }
        EXPECT_EQ(read, c.reads);
        EXPECT_EQ(h.status(STATUS_RING_OVER) > 0, c.overflows);
        EXPECT_EQ(h.status(STATUS_RING_TARGET), (float)c.target);
        double r = ld(h.g->ring.ratio);
        EXPECT_TRUE(r >= 0.988 && r <= 1.012) << r;
    }
}

} // namespace
