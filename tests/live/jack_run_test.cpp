// The JACK process callback's work without a server: JACK's buffer against the synchronous
// path, and the blocks it must play silent rather than wait or play at a wrong rate.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"

namespace {

struct JackRun : ::testing::Test {
    Eng *g = eng_create(48000, 128);
    std::vector<float> l, r, ol, orr;
    void SetUp() override {
        float p[P_COUNT];
        std::memcpy(p, PARAM_DEFAULTS, sizeof p);
        p[P_REV_TYPE] = REV_PLATE; // a tail that carries state from one call into the next
        eng_set_params(g, p);
        st(g->jack.rate, 48000);
    }
    void TearDown() override { eng_destroy(g); }
    void noise(int n, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        l.resize((size_t)n), r.resize((size_t)n), ol.assign((size_t)n, 9.0f), orr.assign((size_t)n, 9.0f);
        for (int i = 0; i < n; i++) l[(size_t)i] = u(rng), r[(size_t)i] = u(rng);
    }
};

// A JACK buffer above the chain's 1024 frames (servers run at 2048 and 4096 too) must come out
// as the synchronous path's largest calls give it: every frame, in order, none left at its
// old value.
TEST_F(JackRun, BufferBeyondTheChainsBlockMatchesTheSynchronousPath) {
    Eng *ref = eng_create(48000, 128);
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    p[P_REV_TYPE] = REV_PLATE;
    eng_set_params(ref, p);
    for (unsigned call = 0; call < 3; call++) {
        const int n = 2500;
        noise(n, call);
        ASSERT_EQ(jack_run(g, l.data(), r.data(), ol.data(), orr.data(), n), 0);
        std::vector<float> io(2 * (size_t)n), out(2 * (size_t)n);
        for (int i = 0; i < n; i++) io[2 * (size_t)i] = l[(size_t)i], io[2 * (size_t)i + 1] = r[(size_t)i];
        for (int at = 0; at < n; at += 1024) {
            int m = std::min(1024, n - at);
            eng_process(ref, io.data() + 2 * at, out.data() + 2 * at, m);
        }
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(ol[(size_t)i], out[2 * (size_t)i]) << "call " << call << " frame " << i;
            ASSERT_EQ(orr[(size_t)i], out[2 * (size_t)i + 1]) << "call " << call << " frame " << i;
        }
    }
    eng_destroy(ref);
}

// A host holding the engine (the lock taken here, on the same thread, so a wait would hang
// the test) and a server at another rate: silence at once, and only the first is counted.
TEST_F(JackRun, HeldEngineAndForeignRateGiveSilenceWithoutWaiting) {
    noise(256, 7);
    g->lock.lock();
    EXPECT_EQ(jack_run(g, l.data(), r.data(), ol.data(), orr.data(), 256), 1);
    g->lock.unlock();
    EXPECT_EQ(ld(g->jack.refused), 1);
    for (int i = 0; i < 256; i++) ASSERT_TRUE(ol[(size_t)i] == 0 && orr[(size_t)i] == 0) << i;

    st(g->jack.rate, 44100);
    ol.assign(256, 9.0f), orr.assign(256, 9.0f);
    EXPECT_EQ(jack_run(g, l.data(), r.data(), ol.data(), orr.data(), 256), 1);
    EXPECT_EQ(ld(g->jack.refused), 1);
    for (int i = 0; i < 256; i++) ASSERT_TRUE(ol[(size_t)i] == 0 && orr[(size_t)i] == 0) << i;
    EXPECT_EQ(ld(g->meters.blocks), 0);
}

} // namespace
