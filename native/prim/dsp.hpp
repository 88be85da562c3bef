// Small DSP primitives shared by the chain and the effects. Single precision throughout.
#pragma once

#include <cmath>
#include <cstring>

// Hot loops built twice on x86, for AVX2 and for the baseline, picked at load time. Clang
// builds (sanitizers, fuzzing) take the baseline alone: their multiversioning does not link
// here. Other processors build them once, for the target.
#if defined(__clang__) || !(defined(__x86_64__) || defined(__i386__))
#define ORV_CLONES
#else
#define ORV_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Frames per block, at most: the size of every work buffer.
constexpr int MAX_BLOCK = 1024;

// Per-sample step factors of one-pole followers that depend on the rate alone, worked out once
// per rate: the exp they cost is more than a short block's whole work.
struct RateK {
    int sr; // 0: not computed
    float k[4];
};

// Helpers of the block loops: always inlined, into each of the clones above too.
#define ORV_INLINE inline __attribute__((always_inline))

struct Biquad {
    float b0, b1, b2; // feed-forward, divided by a0
    float a1, a2;     // feedback, divided by a0
    float z1[2], z2[2]; // transposed direct form II state, per channel
    float fc;         // cut-off the coefficients were designed for (after clamping), Hz
    int on;           // owner applies the filter
};

// A NaN v passes through unchanged (both comparisons are false).
inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Like clampf, but a NaN lands on lo: for values that feed smoothed state or an index, which a
// NaN would poison for good.
inline float clamp_nan_lo(float v, float lo, float hi) { return v >= lo ? (v > hi ? hi : v) : lo; }

// Identity up to the knee, then bends smoothly towards 1 (slope 1 at the knee).
inline float softclip(float x, float knee) {
    float ax = std::fabs(x);
    if (ax <= knee) return x;
    float w = 1.0f - knee;
    float r = knee + w * std::tanh((ax - knee) / w);
    return std::copysign(r, x);
}

// Four-point Catmull-Rom between y1 (t = 0) and y2 (t = 1).
inline float herm(float y0, float y1, float y2, float y3, float t) {
    float c1 = 0.5f * (y2 - y0);
    float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return ((c3 * t + c2) * t + c1) * t + y1;
}

// One-pole low-pass coefficient: y += (x - y) * op_coef(fc, sr).
inline float op_coef(float fc, float sr) { return 1.0f - std::exp(-6.2831855f * fc / sr); }

// Dry and wet gains of a mix in 0..1, one law for every effect that blends: the dry signal
// stays full up to half mix, the wet one is full from there on.
struct DryWet {
    float dry, wet;
};
inline DryWet dry_wet(float mix) { return mix < 0.5f ? DryWet{1.0f, 2.0f * mix} : DryWet{2.0f * (1.0f - mix), 1.0f}; }

// A one-pole follower's per-sample step for a time constant of tau_s seconds at rate sr.
inline float tau_coef(float tau_s, float sr) { return 1.0f - std::exp(-1.0f / (tau_s * sr)); }

// k with its factors for rate sr: make(k.k, sr) fills them, only when the rate has changed.
template <class Make> inline const RateK &rate_k(RateK &k, int sr, Make make) {
    if (k.sr != sr) {
        make(k.k, (float)sr);
        k.sr = sr;
    }
    return k;
}

// |x| as the bits of a float: for magnitudes the integer order is the float order, and a NaN
// sorts above every number. Comparisons and maxima on these run as integer vector operations.
ORV_INLINE int mag_bits(float x) { return __builtin_bit_cast(int, x) & 0x7fffffff; }

// Whether any |x[i]| or |y[i]| exceeds knee, a NaN counting as exceeding: where softclip(v, knee)
// would be anything but v itself.
ORV_INLINE bool any_over(const float *x, const float *y, int n, float knee) {
    const int k = mag_bits(knee);
    int over = 0;
    for (int i = 0; i < n; i++) over |= int(mag_bits(x[i]) > k) | int(mag_bits(y[i]) > k); // no branches
    return over != 0;
}

// A one-pole follower x += (t - x) * k over n frames, each step's value into out. Once a step
// leaves x's bits unchanged, every later step does too (each is a function of x alone), and
// the rest of the block is filled at once: settled smoothers cost no serial chain. Returns
// whether the block came out constant that way.
ORV_INLINE bool follow(float &x, float t, float k, float *out, int n) {
    float x1 = x + (t - x) * k;
    float x2 = x1 + (t - x1) * k;
    if (n <= 0) return true;
    if (__builtin_bit_cast(unsigned, x1) == __builtin_bit_cast(unsigned, x2)) {
        for (int i = 0; i < n; i++) out[i] = x1;
        x = x1;
        return true;
    }
    float v = x;
    for (int i = 0; i < n; i++) {
        v = v + (t - v) * k;
        out[i] = v;
    }
    x = v;
    return false;
}

// Butterworth (Q = 1/sqrt 2) low-pass (hp = 0) or high-pass (hp = 1), audio EQ cookbook.
// Keeps the state, so a retune does not reset the filter. The cut-off is limited by bq_fc
// and stored limited in fc.
void bq_set(Biquad *b, int hp, float fc, float sr);
inline float bq_fc(float fc, float sr) { return clampf(fc, 10.0f, 0.45f * sr); }

// n samples (at most the ring's size) into a ring of mask + 1 floats from position w on,
// wrapping at its end.
ORV_INLINE void ring_write(float *ring, unsigned mask, unsigned w, const float *x, int n) {
    const unsigned at = w & mask, first = at + (unsigned)n <= mask + 1 ? (unsigned)n : mask + 1 - at;
    std::memcpy(ring + at, x, first * sizeof(float));
    std::memcpy(ring, x + first, ((unsigned)n - first) * sizeof(float));
}

// How much of a ring of cap samples holds writing since it was last silent, after n more
// samples on top of `have` (at most cap).
ORV_INLINE unsigned ring_filled(unsigned have, int n, unsigned cap) {
    return n <= 0 ? have : cap - have <= (unsigned)n ? cap : have + (unsigned)n;
}

// Zeroes the n slots (at most the ring's size) of a ring of mask + 1 floats that come before
// position w: what the last n samples written up to w filled.
ORV_INLINE void ring_zero(float *ring, unsigned mask, unsigned w, unsigned n) {
    const unsigned end = w & mask, first = n <= end ? n : end; // the part just below w
    std::memset(ring + end - first, 0, first * sizeof(float));
    std::memset(ring + (mask + 1) - (n - first), 0, (n - first) * sizeof(float));
}

// Fractional reads from a ring of mask + 1 samples (a power of two): for frame i, the point
// d[i] samples behind position (w + i) & mask, by Catmull-Rom between its neighbours. Each d is
// first held to [lo, hi], a NaN reading lo; then rp = position - d, i0 = floor(rp) and the four
// points i0 - 1 .. i0 + 2, every index masked, so a negative position wraps.
void ring_read(const float *ring, unsigned mask, unsigned w, const float *d, float lo, float hi, float *out, int n);

inline float bq_run(Biquad *b, int c, float x) {
    float y = b->b0 * x + b->z1[c];
    b->z1[c] = b->b1 * x - b->a1 * y + b->z2[c];
    b->z2[c] = b->b2 * x - b->a2 * y;
    return y;
}

// Left and right as the two lanes of one vector: the same arithmetic on both, half the
// instructions.
typedef float v2f __attribute__((vector_size(8)));

// A biquad run on both channels at once, coefficients and state held in locals for a block
// (its buffers then cannot alias them): per lane, exactly bq_run's arithmetic.
struct Biquad2 {
    v2f b0, b1, b2, a1, a2, z1, z2;
};
inline Biquad2 bq2_load(const Biquad &b) {
    return {v2f{} + b.b0, v2f{} + b.b1, v2f{} + b.b2, v2f{} + b.a1, v2f{} + b.a2, v2f{b.z1[0], b.z1[1]},
            v2f{b.z2[0], b.z2[1]}};
}
inline v2f bq2_run(Biquad2 &q, v2f x) {
    v2f y = q.b0 * x + q.z1;
    q.z1 = q.b1 * x - q.a1 * y + q.z2;
    q.z2 = q.b2 * x - q.a2 * y;
    return y;
}
inline void bq2_store(const Biquad2 &q, Biquad &b) {
    b.z1[0] = q.z1[0], b.z1[1] = q.z1[1];
    b.z2[0] = q.z2[0], b.z2[1] = q.z2[1];
}
