// Counters run for the life of the process, which has no end: each one steps from INT_MAX to
// INT_MIN. A plain signed increment there is undefined, which the sanitizer build reports.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"

namespace {

struct Counters : ::testing::Test {
    Eng *g = eng_create(48000, 256);
    std::vector<float> buf = std::vector<float>(2 * 1024, 0.25f);
    void SetUp() override {
        float p[P_COUNT];
        std::memcpy(p, PARAM_DEFAULTS, sizeof p);
        p[P_DLY_TYPE] = 0;
        eng_set_params(g, p);
    }
    void TearDown() override { eng_destroy(g); }
    int pull(int n) { return eng_pull(g, buf.data(), n); }
    void push(int n) {
        std::vector<float> x(2 * (size_t)n, 0.25f);
        eng_push_input(g, x.data(), n);
    }
};

TEST_F(Counters, BlocksWrap) {
    st(g->meters.blocks, INT_MAX);
    eng_process(g, buf.data(), buf.data(), 64);
    EXPECT_EQ(ld(g->meters.blocks), INT_MIN);
}

TEST_F(Counters, NanResetsWrap) {
    st(g->meters.nan_resets, INT_MAX);
    buf[10] = NAN;
    eng_process(g, buf.data(), buf.data(), 64);
    EXPECT_EQ(ld(g->meters.nan_resets), INT_MIN);
}

TEST_F(Counters, RingUnderrunsWrap) {
    push(1024);
    ASSERT_EQ(pull(256), 1); // reading, 512 frames behind the writer
    st(g->ring.rs_under, INT_MAX);
    pull(1024); // more than is there
    EXPECT_EQ(ld(g->ring.rs_under), INT_MIN);
}

TEST_F(Counters, RingOverflowsWrap) {
    push(1024);
    ASSERT_EQ(pull(256), 1);
    st(g->ring.rs_over, INT_MAX);
    push(15000); // the writer laps far ahead of the reader
    pull(256);
    EXPECT_EQ(ld(g->ring.rs_over), INT_MIN);
}

} // namespace
