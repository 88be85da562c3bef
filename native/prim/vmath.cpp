// Array sine, cosine and tanh that give the C library's single-precision results bit for bit,
// several values per instruction. They follow the library's own evaluation operation by
// operation: tanhf and the expm1f beneath it as fdlibm writes them, in single precision;
// sinf, cosf and sincosf as the double-precision polynomials of the current glibc, with
// fused multiply-adds exactly where the library's FMA build has them and plain products and
// sums where its SSE2 build has them, chosen by the same processor test. Bit equality matters
// here: the equaliser's and the delay's low-frequency biquads turn any one-ulp change in
// front of them into round-off differences near 1e-5, so "within an ulp" would not keep a
// render the same. Angles beyond 120 radians, infinities and NaN take the library call.
//
// On x86, three builds of the lanes: 8 floats or 4 doubles per step for SSE2 and AVX2, the
// AVX2 one with fused multiply-adds for the sine and cosine, and 16 floats or 8 doubles for
// AVX-512. Elsewhere (ARM) one build of the tanh lanes, 4 floats per step, unfused: the
// processor's own C library rounds tanhf differently from x86's on a few inputs, and these
// lanes keep the x86 results. Its sinf, cosf and sincosf give x86's results, so sine and
// cosine call it. Outside the explicitly fused operations nothing may be contracted into a
// fused multiply-add.
#include "prim/vmath.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)

#include <immintrin.h>

// The helpers take and return vectors; they are internal and always inlined, so the
// calling-convention notes GCC gives for such values do not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// Forced inline, so that each entry point compiles all of its helpers for its own target.
#define INLINE inline __attribute__((always_inline))

namespace {

#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

// SSE2 and AVX2: the library's SSE2 build of sincosf, products and sums rounded one by one.
namespace w8 {
constexpr int NF = 8, ND = 4;
typedef float VF __attribute__((vector_size(32)));
typedef int32_t VI __attribute__((vector_size(32)));
typedef double SD __attribute__((vector_size(32)));
typedef int64_t SL __attribute__((vector_size(32)));
typedef float SF __attribute__((vector_size(16)));
typedef int32_t SI __attribute__((vector_size(16)));
INLINE SD ma(const SD &a, const SD &b, const SD &d) { return a * b + d; }
INLINE SD nma(const SD &a, const SD &b, const SD &d) { return d - a * b; }
#include "prim/vmath_tanh.inc"
#include "prim/vmath_sincos.inc"
} // namespace w8

__attribute__((target_clones("avx2", "default"))) void tanh8(const float *x, float *y, int n) {
    w8::tanh_loop(x, y, n);
}

__attribute__((target_clones("avx2", "default"))) bool sincos8(const float *x, float *s, float *c, int n) {
    return w8::sincos_loop(x, s, c, n);
}

// AVX2 with FMA: the library's FMA build.
#pragma GCC target("avx2,fma")
namespace w8f {
constexpr int NF = 8, ND = 4;
typedef float VF __attribute__((vector_size(32)));
typedef int32_t VI __attribute__((vector_size(32)));
typedef double SD __attribute__((vector_size(32)));
typedef int64_t SL __attribute__((vector_size(32)));
typedef float SF __attribute__((vector_size(16)));
typedef int32_t SI __attribute__((vector_size(16)));
INLINE SD ma(const SD &a, const SD &b, const SD &d) { return (SD)_mm256_fmadd_pd((__m256d)a, (__m256d)b, (__m256d)d); }
INLINE SD nma(const SD &a, const SD &b, const SD &d) {
    return (SD)_mm256_fnmadd_pd((__m256d)a, (__m256d)b, (__m256d)d);
}
#include "prim/vmath_tanh.inc"
#include "prim/vmath_sincos.inc"
} // namespace w8f

bool sincos8_fma(const float *x, float *s, float *c, int n) { return w8f::sincos_loop(x, s, c, n); }

// AVX-512 (with FMA, as every such processor has it).
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
namespace w16 {
constexpr int NF = 16, ND = 8;
typedef float VF __attribute__((vector_size(64)));
typedef int32_t VI __attribute__((vector_size(64)));
typedef double SD __attribute__((vector_size(64)));
typedef int64_t SL __attribute__((vector_size(64)));
typedef float SF __attribute__((vector_size(32)));
typedef int32_t SI __attribute__((vector_size(32)));
INLINE SD ma(const SD &a, const SD &b, const SD &d) { return (SD)_mm512_fmadd_pd((__m512d)a, (__m512d)b, (__m512d)d); }
INLINE SD nma(const SD &a, const SD &b, const SD &d) {
    return (SD)_mm512_fnmadd_pd((__m512d)a, (__m512d)b, (__m512d)d);
}
#include "prim/vmath_tanh.inc"
#include "prim/vmath_sincos.inc"
} // namespace w16

void tanh16(const float *x, float *y, int n) { w16::tanh_loop(x, y, n); }
bool sincos16_fma(const float *x, float *s, float *c, int n) { return w16::sincos_loop(x, s, c, n); }

#pragma GCC pop_options

// The library picks its FMA build where the processor has FMA and AVX2; so do we, once at
// load time, and the widest lanes the processor offers.
struct Cpu {
    bool fma, avx512;
};
const Cpu CPU = [] {
    __builtin_cpu_init();
    Cpu c;
    c.fma = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
    c.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
    return c;
}();

bool sincos_any(const float *x, float *s, float *c, int n) {
    if (!CPU.fma) return sincos8(x, s, c, n);
    return CPU.avx512 ? sincos16_fma(x, s, c, n) : sincos8_fma(x, s, c, n);
}

void tanh_any(const float *x, float *y, int n) {
    if (CPU.avx512)
        tanh16(x, y, n);
    else
        tanh8(x, y, n);
}

bool wild(float x) { return !(std::fabs(x) < 120.0f); }

} // namespace

void v_sincos(const float *x, float *s, float *c, int n) {
    if (n <= 0 || !sincos_any(x, s, c, n)) return;
    for (int i = 0; i < n; i++)
        if (wild(x[i])) sincosf(x[i], &s[i], &c[i]);
}

void v_sin(const float *x, float *s, int n) {
    if (n <= 0 || !sincos_any(x, s, nullptr, n)) return;
    for (int i = 0; i < n; i++)
        if (wild(x[i])) s[i] = sinf(x[i]);
}

void v_tanh(const float *x, float *y, int n) {
    if (n > 0) tanh_any(x, y, n);
}

float v_tanh1(float x) {
    float y;
    tanh_any(&x, &y, 1);
    return y;
}

#else

// Sine and cosine from the C library, value by value. On x86 this is the clang build
// (sanitizers, fuzzing): the x86 lane builds above rely on GCC's per-function target
// switches, which clang does not take in the same form, and the library gives the same
// results there, tanh included. Elsewhere (ARM) tanh takes the portable lanes: 4 floats per
// step, the width of one NEON register, nothing fused.

void v_sincos(const float *x, float *s, float *c, int n) {
    for (int i = 0; i < n; i++) sincosf(x[i], &s[i], &c[i]);
}

void v_sin(const float *x, float *s, int n) {
    for (int i = 0; i < n; i++) s[i] = sinf(x[i]);
}

#if defined(__x86_64__) || defined(__i386__)

void v_tanh(const float *x, float *y, int n) {
    for (int i = 0; i < n; i++) y[i] = tanhf(x[i]);
}

float v_tanh1(float x) { return tanhf(x); }

#else

#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#pragma GCC optimize("fp-contract=off")
#endif

#define INLINE inline __attribute__((always_inline))

namespace {
namespace w4 {
constexpr int NF = 4;
typedef float VF __attribute__((vector_size(16)));
typedef int32_t VI __attribute__((vector_size(16)));
#include "prim/vmath_tanh.inc"
} // namespace w4
} // namespace

void v_tanh(const float *x, float *y, int n) {
    if (n > 0) w4::tanh_loop(x, y, n);
}

float v_tanh1(float x) {
    float y;
    w4::tanh_loop(&x, &y, 1);
    return y;
}

#endif
#endif
