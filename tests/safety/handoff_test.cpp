// What hosts hand to the audio path, and read back from it, without the engine lock: a
// parameter vector arrives whole and the newest wins; a scope read is frames of one moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/chain.hpp"
#include "engine/params.hpp"
#include "live/live.hpp"

namespace {

constexpr int WIDTH = sizeof(Engine::p) / sizeof(float); // the whole vector, however wide

TEST(Handoff, ParameterVectorsArriveWholeAndTheNewestWins) {
    // Each producer posts vectors whose every slot holds one number: 2 * k + producer. A torn
    // vector mixes numbers; a stale one goes back in k.
    Eng *g = eng_create(48000, 64);
    ASSERT_TRUE(g);
    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2; t++)
        hosts.emplace_back([&, t] {
            std::vector<float> v(WIDTH);
            for (int k = 0; !stop.load() && k < (1 << 22); k++) {
                std::fill(v.begin(), v.end(), (float)(2 * k + t));
                engine_set_params_n(g, v.data(), WIDTH);
            }
        });
    long taken = 0, torn = 0, stale = 0;
    float last[2] = {-1, -1};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken < 5000 && std::chrono::steady_clock::now() < end) {
        std::lock_guard hold(g->lock);
        float before = g->p[0];
        params_take(g);
        if (g->p[0] == before) continue;
        taken++;
        for (int i = 1; i < WIDTH; i++) torn += g->p[i] != g->p[0];
        int t = (int)g->p[0] % 2;
        stale += g->p[0] <= last[t];
        last[t] = g->p[0];
    }
    stop = true;
    for (auto &h : hosts) h.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(taken, 5000);

    // Once taken, a vector stays: a block with nothing new keeps what the block before had.
    std::vector<float> v(WIDTH, 0.25f);
    engine_set_params_n(g, v.data(), WIDTH);
    {
        std::lock_guard hold(g->lock);
        params_take(g);
        EXPECT_EQ(std::memcmp(g->p, v.data(), sizeof g->p), 0);
        g->p[3] = 9;
        params_take(g);
        EXPECT_EQ(g->p[3], 9.0f);
    }
    eng_destroy(g);
}

TEST(Handoff, ScopeReadsAreOneMomentWhileBlocksRun) {
    // The input is a count: frame k holds k / 2^24 on the left and its negative on the right,
    // exact in a float and passed unchanged by a chain with every slot off. A read that met a
    // block overwriting the frames it copied shows a jump in the count. Full-size blocks and
    // the longest reads leave the least room between writer and reader.
    Eng *g = eng_create(48000, 1024);
    ASSERT_TRUE(g);
    std::vector<float> p(PARAM_DEFAULTS, PARAM_DEFAULTS + P_COUNT);
    p[P_DLY_TYPE] = 0;
    eng_set_params(g, p.data());
    const float STEP = 0x1p-24f;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::mt19937 rng(3);
        std::vector<float> in(2 * 1024), out(2 * 1024);
        uint32_t k = 0;
        for (int b = 0; b < 4000; b++) {
            int n = b % 2 ? 1024 : 1 + (int)(rng() % 1024);
            for (int i = 0; i < n; i++, k++) {
                in[2 * i] = (float)k * STEP;
                in[2 * i + 1] = -(float)k * STEP;
            }
            eng_process(g, in.data(), out.data(), n);
        }
        done = true;
    });
    while (ld(g->meters.sc_w) < SCOPE_FRAMES) std::this_thread::yield(); // the rings hold only real frames
    std::atomic<long> reads{0}, jumps{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2; t++)
        hosts.emplace_back([&, t] {
            std::vector<float> buf(2 * SCOPE_FRAMES);
            for (int r = 0; !done.load(); r++) {
                int n = r % 3 ? 7168 : 1 + r % 7168;
                int got = eng_scope(g, (r + t) % 2, buf.data(), n);
                long bad = got != n;
                for (int i = 0; i < got; i++) {
                    bad += buf[2 * i + 1] != -buf[2 * i];
                    if (i) bad += buf[2 * i] - buf[2 * i - 2] != STEP;
                }
                jumps += bad != 0;
                reads++;
            }
        });
    audio.join();
    for (auto &h : hosts) h.join();
    EXPECT_EQ(jumps.load(), 0);
    EXPECT_GT(reads.load(), 10);
    eng_destroy(g);
}

} // namespace
