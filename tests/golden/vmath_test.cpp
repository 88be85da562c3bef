// The array sine, cosine and tanh against the C library, bit for bit: the renders stay the
// same only while these do (a one-ulp change in front of the equaliser's low-frequency
// biquads grows into round-off differences near 1e-5). Strided sweeps over every exponent,
// both signs and the special values, with and without flush-to-zero, in arrays of every tail
// length the vector loops have.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/denormal.hpp"
#include "core/vmath.hpp"

namespace {

float from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// Every stride-th bit pattern below `top`, both signs, and the values where branches meet.
std::vector<float> sweep(uint32_t top, uint32_t stride) {
    std::vector<float> x;
    for (uint32_t b = 0; b < top; b += stride) {
        x.push_back(from_bits(b));
        x.push_back(-from_bits(b));
    }
    const float special[] = {0.0f,   -0.0f,           INFINITY,   -INFINITY,  NAN,        1e-45f,      -1e-45f,
                             1e-39f, 1.17549435e-38f, 0x1p-12f,   0x1p-25f,   0x1p-55f,   0.78539816f, 0.78539819f,
                             1.0f,   0.99999994f,     1.5707964f, 3.1415927f, 6.2831855f, 22.0f,       21.999998f,
                             9.01f,  119.99999f,      120.0f,     1e6f,       3e38f,      -3e38f};
    x.insert(x.end(), std::begin(special), std::end(special));
    return x;
}

struct Mode {
    const char *name;
    bool ftz;
};

// Runs f with flush-to-zero (as every real-time entry point does) or in plain IEEE mode.
template <class F> void in_mode(bool ftz, F f) {
    if (ftz) {
        DenormalGuard guard;
        f();
    } else {
        f();
    }
}

class VectorMath : public testing::TestWithParam<Mode> {};

TEST_P(VectorMath, TanhEqualsLibrary) {
    const bool ftz = GetParam().ftz;
    std::vector<float> x = sweep(0x7f800001u, 1021), y(x.size());
    in_mode(ftz, [&] { v_tanh(x.data(), y.data(), (int)x.size()); });
    int bad = 0;
    for (size_t i = 0; i < x.size() && bad < 5; i++) {
        float want;
        in_mode(ftz, [&] { want = std::tanh(x[i]); });
        if (!same(y[i], want)) {
            bad++;
            ADD_FAILURE() << "tanh(" << std::hexfloat << x[i] << ") = " << y[i] << ", library " << want;
        }
    }
}

TEST_P(VectorMath, SineAndCosineEqualLibrary) {
    const bool ftz = GetParam().ftz;
    std::vector<float> x = sweep(0x43800000u, 257), s(x.size()), c(x.size()), s1(x.size());
    in_mode(ftz, [&] {
        v_sincos(x.data(), s.data(), c.data(), (int)x.size());
        v_sin(x.data(), s1.data(), (int)x.size());
    });
    int bad = 0;
    for (size_t i = 0; i < x.size() && bad < 5; i++) {
        float ws, wc, wsin;
        in_mode(ftz, [&] {
            sincosf(x[i], &ws, &wc);
            wsin = std::sin(x[i]);
        });
        if (!same(s[i], ws) || !same(c[i], wc) || !same(s1[i], wsin)) {
            bad++;
            ADD_FAILURE() << "at " << std::hexfloat << x[i] << ": sin " << s[i] << " / " << s1[i] << ", cos " << c[i]
                          << "; library " << ws << " / " << wsin << ", " << wc;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, VectorMath, testing::Values(Mode{"ieee", false}, Mode{"flush_to_zero", true}),
                         [](const testing::TestParamInfo<Mode> &i) { return std::string(i.param.name); });

// Arrays of 1 to 40 values, in place and not: the tails of the vector loops, and no write past n.
TEST(VectorMathTails, EveryLengthMatchesOneByOne) {
    for (int n = 1; n <= 40; n++) {
        std::vector<float> x(n + 1), y(n + 1, 7.0f), s(n + 1, 7.0f), c(n + 1, 7.0f);
        for (int i = 0; i < n; i++) x[i] = 0.37f * (float)(i + 1) - 3.0f;
        x[n] = 123.0f;
        v_tanh(x.data(), y.data(), n);
        v_sincos(x.data(), s.data(), c.data(), n);
        for (int i = 0; i < n; i++) {
            float ws, wc;
            sincosf(x[i], &ws, &wc);
            EXPECT_TRUE(same(y[i], std::tanh(x[i]))) << "n " << n << " i " << i;
            EXPECT_TRUE(same(s[i], ws) && same(c[i], wc)) << "n " << n << " i " << i;
        }
        EXPECT_EQ(y[n], 7.0f);
        EXPECT_EQ(s[n], 7.0f);
        EXPECT_EQ(c[n], 7.0f);
        std::vector<float> z(x.begin(), x.end() - 1);
        v_tanh(z.data(), z.data(), n); // in place
        for (int i = 0; i < n; i++) EXPECT_TRUE(same(z[i], y[i]));
    }
}

} // namespace
