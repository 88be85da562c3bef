// The engine driven the way a host drives it: one thread processes, pulls, sets parameters and
// clears, while others read the status and scope, push input and move the ring's target. Under
// ThreadSanitizer this proves that every field shared without the lock is accessed atomically.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"

namespace {

// Holds a sample only if it is finite and no louder than 1; NaN fails the first test, so it counts
// as bad.
bool in_bounds(float y) { return std::isfinite(y) && std::fabs(y) <= 1.0f; }

TEST(Concurrent, AudioThreadAgainstHostThreads) {
    Eng *g = eng_create(48000, 256);
    ASSERT_TRUE(g);
    const int BLOCKS = 1200;
    std::atomic<bool> done{false};
    std::atomic<long> bad_audio{0}, bad_scope{0}, bad_status{0};
    // Plain int: only the audio thread writes it and it is read after the join, so it needs no
    // atomic.
    int processed = 0;

    std::thread audio([&] {
        std::mt19937 rng(7);
        auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
        float p[P_COUNT];
        std::memcpy(p, PARAM_DEFAULTS, sizeof p);
        std::vector<float> in(2 * 1024), out(2 * 1024);
        double ph = 0;
        for (int b = 0; b < BLOCKS; b++) {
            if (b % 8 == 0) { // a new setting: types, switches and a few values
                // On three times in four, so about a quarter of settings run bypassed.
                p[P_ON] = (float)(rng() % 4 != 0);
                p[P_TRAILS] = (float)(rng() % 2);
                p[P_DRV_TYPE] = (float)(rng() % 4);
                p[P_MOD_TYPE] = (float)(rng() % 6);
                p[P_DLY_TYPE] = (float)(rng() % 4);
                p[P_MODE] = (float)(rng() % 3);
                p[P_REV_TYPE] = (float)(rng() % 4);
                p[P_EQ_TYPE] = (float)(rng() % 2);
                p[P_TIME] = uni(0.01f, 1.0f);
                p[P_FB] = uni(0, 1);
                p[P_DRV_AMT] = uni(0, 1);
                p[P_MOD_DEPTH] = uni(0, 1);
                p[P_MOD_MIX] = uni(0, 1);
                p[P_REV_DECAY] = uni(0, 1);
                p[P_REV_MIX] = uni(0, 1);
                p[P_EQ_MID] = uni(-24, 24);
                p[P_INGAIN] = uni(0, 4);
                eng_set_params(g, p);
            }
            // Clears land on the audio thread itself; within 1200 blocks they coincide with a
            // setting change only at blocks 0 and 776.
            if (b % 97 == 0) eng_clear(g);
            // 1 to 512 frames, within the 1024-frame buffers.
            int n = 1 + (int)(rng() % 512);
            // Odd blocks run the chain on a fresh tone, even blocks pull from the input ring; both
            // fill out with 2 * n interleaved samples.
            if (b % 2) {
                for (int i = 0; i < n; i++, ph += 0.02) in[2 * i] = in[2 * i + 1] = 0.5f * (float)std::sin(ph);
                eng_process(g, in.data(), out.data(), n);
                processed++;
            } else {
                eng_pull(g, out.data(), n);
            }
            for (int i = 0; i < 2 * n; i++)
                if (!in_bounds(out[i])) bad_audio++;
        }
        // Releases the other two threads, which loop until this is set.
        done = true;
    });

    std::thread producer([&] {
        std::vector<float> x(2 * 128);
        float s[STATUS_COUNT];
        double ph = 0;
        while (!done) {
            eng_status(g, s, STATUS_COUNT);
            // paced on the smoothed fill the status reports, as a capture clock would be
            if (s[STATUS_PRIMING] != 0 || s[STATUS_RING_FILL] < 3000) {
                for (int i = 0; i < 128; i++, ph += 0.03) x[2 * i] = x[2 * i + 1] = 0.5f * (float)std::cos(ph);
                eng_push_input(g, x.data(), 128);
            } else {
                std::this_thread::yield();
            }
        }
    });

    std::thread monitor([&] {
        float s[STATUS_COUNT];
        std::vector<float> sc(2 * 7168);
        for (int k = 0; !done; k++) {
            // A short count means the status could not be read whole.
            if (eng_status(g, s, STATUS_COUNT) != STATUS_COUNT) bad_status++;
            if (!(s[STATUS_OUT_PEAK_L] <= 1 && s[STATUS_OUT_PEAK_R] <= 1 && s[STATUS_NAN_RESETS] == 0)) bad_status++;
            // Length cycles through 1 to 7168, e.g. k = 1 asks for 38 frames; only the m frames
            // returned are checked.
            int m = eng_scope(g, 1, sc.data(), 1 + (k * 37) % 7168);
            for (int i = 0; i < 2 * m; i++)
                if (!in_bounds(sc[i])) bad_scope++;
            eng_scope(g, 0, sc.data(), 512);
            float lv[3];
            eng_cap_level(g, lv);
            // Moves the target between 256 and 2303 frames, e.g. k = 3 gives 547.
            eng_set_target(g, 256 + (k * 97) % 2048);
        }
    });

    audio.join();
    producer.join();
    monitor.join();
    EXPECT_EQ(bad_audio.load(), 0);
    EXPECT_EQ(bad_scope.load(), 0);
    EXPECT_EQ(bad_status.load(), 0);
    EXPECT_EQ(ld(g->meters.nan_resets), 0);
    // The block meter must equal the eng_process calls alone, so pulls leave it unchanged.
    EXPECT_EQ(ld(g->meters.blocks), processed);
    // A write position past zero shows the producer's pushes reached the ring.
    EXPECT_GT(ld(g->ring.wpos), 0u);
    eng_destroy(g);
}

} // namespace
