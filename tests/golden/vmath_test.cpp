// The array sine, cosine and tanh against the C library, bit for bit: the renders stay the
// same only while these do (a one-ulp change in front of the equaliser's low-frequency
// biquads grows into round-off differences near 1e-5). Strided sweeps over every exponent,
// both signs and the special values, with and without flush-to-zero, in arrays of every tail
// length the vector loops have.
//
// tanh also against fdlibm's tanhf written out value by value below, on every processor. On
// x86 that equals the C library (checked here too); ARM's C library rounds differently on a
// few inputs, and there the reference stands for the x86 results the renders were made with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "prim/denormal.hpp"
#include "prim/vmath.hpp"

namespace {

float from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// y * 2^k by the exponent field, as fdlibm scales
float scale(float y, int k) { return from_bits(bits(y) + ((uint32_t)k << 23)); }

// fdlibm's expm1f, statement by statement, for the arguments tanhf passes (finite, |x| < 45).
float ref_expm1(float x) {
    const float ln2_hi = 6.9313812256e-01f, ln2_lo = 9.0580006145e-06f, invln2 = 1.4426950216e+00f;
    const float Q1 = -3.3333335072e-02f, Q2 = 1.5873016091e-03f, Q3 = -7.9365076090e-05f, Q4 = 4.0082177293e-06f,
                Q5 = -2.0109921195e-07f;
    const uint32_t hx = bits(x) & 0x7fffffff;
    const bool neg = bits(x) >> 31;
    if (neg && hx >= 0x4195b844) return -1.0f; // x < -27 ln2
    float hi, lo, c = 0.0f;
    int k;
    if (hx > 0x3eb17218) {     // |x| > 0.5 ln2
        if (hx < 0x3F851592) { // and < 1.5 ln2
            hi = neg ? x + ln2_hi : x - ln2_hi;
            lo = neg ? -ln2_lo : ln2_lo;
            k = neg ? -1 : 1;
        } else {
            k = (int)(invln2 * x + (neg ? -0.5f : 0.5f));
            float t = (float)k;
            hi = x - t * ln2_hi;
            lo = t * ln2_lo;
        }
        x = hi - lo;
        c = (hi - x) - lo;
    } else if (hx < 0x33000000) { // |x| < 2^-25
        return x;
    } else {
        k = 0;
    }
    const float hfx = 0.5f * x, hxs = x * hfx;
    const float r1 = 1.0f + hxs * (Q1 + hxs * (Q2 + hxs * (Q3 + hxs * (Q4 + hxs * Q5))));
    float t = 3.0f - r1 * hfx;
    float e = hxs * ((r1 - t) / (6.0f - x * t));
    if (k == 0) return x - (x * e - hxs);
    e = (x * (e - c) - c);
    e -= hxs;
    if (k == -1) return 0.5f * (x - e) - 0.5f;
    if (k == 1) return x < -0.25f ? -2.0f * (e - (x + 0.5f)) : 1.0f + 2.0f * (x - e);
    if (k <= -2 || k > 56) return scale(1.0f - (e - x), k) - 1.0f;
    if (k < 23) return scale(from_bits(0x3f800000 - (0x1000000u >> k)) - (e - x), k); // 1 - 2^-k
    return scale((x - (e + from_bits((uint32_t)(0x7f - k) << 23))) + 1.0f, k);          // 2^-k
}

// fdlibm's tanhf.
float ref_tanh1(float x) {
    const uint32_t jx = bits(x), ix = jx & 0x7fffffff;
    if (ix >= 0x7f800000) return (jx >> 31) ? 1.0f / x - 1.0f : 1.0f / x + 1.0f;
    float z;
    if (ix < 0x41b00000) { // |x| < 22
        if (ix == 0) return x;
        if (ix < 0x24000000) return x * (1.0f + x); // |x| < 2^-55
        if (ix >= 0x3f800000) {                     // |x| >= 1
            float t = ref_expm1(2.0f * std::fabs(x));
            z = 1.0f - 2.0f / (t + 2.0f);
        } else {
            float t = ref_expm1(-2.0f * std::fabs(x));
            z = -t / (t + 2.0f);
        }
    } else {
        z = 1.0f - 1.0e-30f;
    }
    return (jx >> 31) ? -z : z;
}

// Over an array, out of line and writing memory, so that the compiler keeps it between a
// guard's switches.
[[gnu::noinline]] void ref_tanh(const float *x, float *y, size_t n) {
    for (size_t i = 0; i < n; i++) y[i] = ref_tanh1(x[i]);
}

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

TEST_P(VectorMath, TanhEqualsReference) {
    const bool ftz = GetParam().ftz;
    std::vector<float> x = sweep(0x7f800001u, 1021), y(x.size()), want(x.size());
    in_mode(ftz, [&] {
        v_tanh(x.data(), y.data(), (int)x.size());
        ref_tanh(x.data(), want.data(), x.size());
    });
    int bad = 0;
    for (size_t i = 0; i < x.size() && bad < 5; i++)
        if (!same(y[i], want[i])) {
            bad++;
            ADD_FAILURE() << "tanh(" << std::hexfloat << x[i] << ") = " << y[i] << ", reference " << want[i];
        }
}

#if defined(__x86_64__) || defined(__i386__)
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
#endif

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
            EXPECT_TRUE(same(y[i], ref_tanh1(x[i]))) << "n " << n << " i " << i;
#if defined(__x86_64__) || defined(__i386__)
            EXPECT_TRUE(same(y[i], std::tanh(x[i]))) << "n " << n << " i " << i;
#endif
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
