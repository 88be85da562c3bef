// The flush-to-zero guard: subnormal operands and results become zero while it is held, IEEE
// arithmetic returns when it goes, and work done inside stays inside (its switches are
// barriers to the compiler too).
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "prim/denormal.hpp"

namespace {

constexpr float SUB = 1e-39f;  // subnormal: below FLT_MIN (1.2e-38)
constexpr float SMALL = 1e-20f; // normal, but its square (1e-40) is subnormal

TEST(DenormalGuard, FlushesWhileHeldAndRestoresAfter) {
    if (std::is_empty_v<DenormalGuard>) GTEST_SKIP() << "no flush-to-zero switch on this processor";
    volatile float sub = SUB, small = SMALL, one = 1.0f;
    float held_in, held_out, nested_out, after_in, after_out;
    {
        DenormalGuard ftz;
        held_in = sub * one;        // subnormal operand
        held_out = small * small;   // subnormal result
        {
            DenormalGuard again;    // saves the flushing state and puts it back
        }
        nested_out = small * small;
    }
    after_in = sub * one;
    after_out = small * small;
    EXPECT_EQ(held_in, 0.0f);
    EXPECT_EQ(held_out, 0.0f);
    EXPECT_EQ(nested_out, 0.0f);
    EXPECT_EQ(after_in, SUB);
    EXPECT_GT(after_out, 0.0f);
}

// A loop over plain memory, as the chain is: the loads, products and stores must all happen
// between the switches, not before or after them.
TEST(DenormalGuard, ArrayWorkStaysInside) {
    if (std::is_empty_v<DenormalGuard>) GTEST_SKIP() << "no flush-to-zero switch on this processor";
    std::vector<float> x(67, SMALL), held(x.size()), after(x.size());
    {
        DenormalGuard ftz;
        for (size_t i = 0; i < x.size(); i++) held[i] = x[i] * x[i];
    }
    for (size_t i = 0; i < x.size(); i++) after[i] = x[i] * x[i];
    for (size_t i = 0; i < x.size(); i++) {
        EXPECT_EQ(held[i], 0.0f) << i;
        EXPECT_GT(after[i], 0.0f) << i;
    }
}

} // namespace
