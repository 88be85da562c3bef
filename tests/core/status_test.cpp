// Scope rings and the status vector.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"

namespace {

struct Readout : ::testing::Test {
    std::unique_ptr<Eng, void (*)(Eng *)> g{eng_create(48000, 256), eng_destroy};
    void SetUp() override {
        float p[P_COUNT];
        std::memcpy(p, PARAM_DEFAULTS, sizeof p);
        p[P_DLY_TYPE] = 0;
        p[P_INGAIN] = 0.5f; // distinguishes the input ring (after gain) from the raw input
        eng_set_params(g.get(), p);
        g->chain.in_s = 0.5f;
        g->chain.out_s = 1;
    }
    // Frames numbered from 0; each carries its number, small enough to pass the limiter.
    void feed(int frames, int block) {
        std::vector<float> buf(2 * block);
        for (int done = 0; done < frames; done += block) {
            int n = std::min(block, frames - done);
            for (int i = 0; i < n; i++) buf[2 * i] = 1e-5f * (next + i), buf[2 * i + 1] = -1e-5f * (next + i);
            eng_process(g.get(), buf.data(), buf.data(), n);
            next += n;
        }
    }
    int next = 0;
};

TEST_F(Readout, FreshScopeIsSilent) {
    std::vector<float> out(2 * 7168, 1.0f);
    EXPECT_EQ(eng_scope(g.get(), 0, out.data(), 7168), 7168);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST_F(Readout, ScopeReturnsLastBlockInOrder) {
    feed(256, 256);
    std::vector<float> in(2 * 256), out(2 * 256);
    ASSERT_EQ(eng_scope(g.get(), 0, in.data(), 256), 256);
    ASSERT_EQ(eng_scope(g.get(), 5, out.data(), 256), 256); // any non-zero which: output
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(in[2 * i], 0.5f * (1e-5f * i)) << i; // after input gain
        ASSERT_EQ(in[2 * i + 1], 0.5f * (-1e-5f * i));
        ASSERT_EQ(out[2 * i], in[2 * i]); // slots off, unity output gain
    }
}

TEST_F(Readout, ScopeWindowAfterWrap) {
    feed(9000, 1000);
    std::vector<float> out(2 * 7168);
    ASSERT_EQ(eng_scope(g.get(), 0, out.data(), 10000), 7168);
    EXPECT_EQ(out[0], 0.5f * (1e-5f * 1832));
    EXPECT_EQ(out[2 * 7167], 0.5f * (1e-5f * 8999));
}

TEST_F(Readout, ScopeCountsOutOfRangeWriteNothing) {
    float sentinel[4] = {9, 9, 9, 9};
    EXPECT_EQ(eng_scope(g.get(), 0, sentinel, 0), 0);
    EXPECT_EQ(eng_scope(g.get(), 1, sentinel, -3), 0);
    for (float v : sentinel) EXPECT_EQ(v, 9.0f);
}

// The slot layout is part of the C interface: hosts size their buffers by it, and new slots
// only ever come at the end.
static_assert(STATUS_COUNT == 37 && STATUS_REVERB_SPILL == 32 && STATUS_GATE == 34 && STATUS_LATENCY == 35 &&
              STATUS_AMP_LATENCY == 36);

TEST_F(Readout, StatusOfFreshEngine) {
    float s[40];
    std::fill(s, s + 40, 7.0f);
    EXPECT_EQ(eng_status(g.get(), s, 64), STATUS_COUNT);
    EXPECT_EQ(s[STATUS_COUNT], 7.0f);
    EXPECT_EQ(s[STATUS_RATIO_PPM], 0.0f);
    EXPECT_EQ(s[STATUS_RING_TARGET], 512.0f);
    EXPECT_EQ(s[STATUS_PRIMING], 1.0f);
    EXPECT_EQ(s[STATUS_DELAY_TIME], -1.0f / 48000.0f);
    EXPECT_EQ(s[STATUS_BLOCKS], 0.0f);
    EXPECT_EQ(s[STATUS_DELAY_SPILL] + s[STATUS_REVERB_SPILL], 0.0f);
    EXPECT_EQ(s[STATUS_DRV_LATENCY], 0.0f);
    EXPECT_EQ(s[STATUS_GATE], 1.0f); // off reads as open
    EXPECT_EQ(s[STATUS_LATENCY], 0.0f);
}

TEST_F(Readout, StatusCopiesOnlyWhatFits) {
    feed(256, 256);
    float s[8];
    std::fill(s, s + 8, 7.0f);
    EXPECT_EQ(eng_status(g.get(), s, 4), 4);
    EXPECT_EQ(s[STATUS_IN_PEAK_L], 0.5f * (1e-5f * 255));
    EXPECT_EQ(s[4], 7.0f);
    EXPECT_EQ(eng_status(g.get(), s, 0), 0);
    EXPECT_EQ(eng_status(g.get(), s, -1), 0);
    EXPECT_EQ(s[STATUS_IN_PEAK_L], 0.5f * (1e-5f * 255));
}

TEST_F(Readout, StatusReadsLiveFields) {
    // Each slot reads its own field: give every field a distinct value.
    st(g->io.load, 0.25f);
    st(g->io.underruns, 5);
    st(g->io.cap_xruns, 6);
    st(g->ring.rs_under, 7);
    st(g->ring.fill_avg, 500.5);
    st(g->ring.ratio, 1.0001);
    st(g->io.cap_open, 1);
    st(g->io.play_period, 22);
    st(g->ring.wpos, (uint64_t)123456);
    st(g->slots.xf[SLOT_REVERB].spill, 1);
    float s[STATUS_COUNT];
    eng_status(g.get(), s, STATUS_COUNT);
    EXPECT_EQ(s[STATUS_LOAD], 0.25f);
    EXPECT_EQ(s[STATUS_UNDERRUNS], 5.0f);
    EXPECT_EQ(s[STATUS_CAP_XRUNS], 6.0f);
    EXPECT_EQ(s[STATUS_RING_UNDER], 7.0f);
    EXPECT_EQ(s[STATUS_RING_FILL], 500.5f);
    EXPECT_NEAR(s[STATUS_RATIO_PPM], 100.0f, 1e-3f); // ppm, computed in double before rounding
    EXPECT_EQ(s[STATUS_CAP_OPEN], 1.0f);
    EXPECT_EQ(s[STATUS_PLAY_PERIOD], 22.0f);
    EXPECT_EQ(s[STATUS_RING_WRITTEN], 123456.0f);
    EXPECT_EQ(s[STATUS_REVERB_SPILL], 1.0f);
}

} // namespace
