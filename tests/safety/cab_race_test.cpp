// Cabinet responses loaded on one thread while another runs the chain: the hand-over through
// the atomic pointer and the retired list, under ThreadSanitizer, and every response freed once.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <memory>
#include <random>

#include "orv.h"

namespace {

std::vector<float> noise(size_t n, float amp, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amp, amp);
    std::vector<float> v(n);
    for (float &x : v) x = u(rng);
    return v;
}

} // namespace

// Loads (mono, stereo, another rate, unloads) race blocks that switch between the file and the
// built-ins; the output stays finite, and ASan's leak check sees every response freed.
TEST(CabRace, LoadsRacingTheChain) {
    std::unique_ptr<Eng, void (*)(Eng *)> g(eng_create(48000, 64), eng_destroy);
    ASSERT_TRUE(g);
    std::vector<float> mono = noise(3000, 0.5f, 1), stereo = noise(2 * 5000, 0.5f, 2);
    std::atomic<bool> done{false};
    std::thread loader([&] {
        for (int i = 0; i < 40; i++) {
            switch (i % 4) {
            case 0: eng_load_cab(g.get(), mono.data(), 3000, 1, 48000, nullptr, 0); break;
            case 1: eng_load_cab(g.get(), stereo.data(), 5000, 2, 48000, nullptr, 0); break;
            case 2: eng_load_cab(g.get(), mono.data(), 3000, 1, 44100, nullptr, 0); break;
            default: eng_load_cab(g.get(), nullptr, 0, 0, 0, nullptr, 0); break;
            }
        }
        done = true;
    });
    std::vector<float> p(P_ALL_COUNT);
    for (int i = 0; i < P_ALL_COUNT; i++) p[i] = orv_param_info(i)->def;
    std::vector<float> in = noise(2 * 64, 0.3f, 3), out(2 * 64);
    bool finite = true;
    for (int b = 0; !done || b < 200; b++) {
        // a change every 40 blocks: 53 ms, past a 30 ms crossfade, so changes land mid-fade too
        if (b % 40 == 0) {
            p[P_CAB_TYPE] = (float)((b / 40) % 3 == 0 ? CAB_FILE : (b / 40) % 3 == 1 ? CAB_CLOSED_4X12 : CAB_FILE);
            eng_set_params_n(g.get(), p.data(), P_ALL_COUNT);
        }
        eng_process(g.get(), in.data(), out.data(), 64);
        for (float v : out) finite = finite && std::isfinite(v);
    }
    loader.join();
    EXPECT_TRUE(finite);
}
