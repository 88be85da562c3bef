// Small things most engine tests need.
#pragma once

#include <memory>
#include <random>
#include <vector>

#include "orv.h"

struct EngDel {
    void operator()(Eng *g) const { eng_destroy(g); }
};
// An engine that is destroyed with its owner.
using EngPtr = std::unique_ptr<Eng, EngDel>;

// n samples of uniform white noise in [-amp, amp], the same for the same seed.
inline std::vector<float> noise(size_t n, float amp, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amp, amp);
    std::vector<float> v(n);
    for (float &x : v) x = u(rng);
    return v;
}
