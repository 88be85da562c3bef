// Small DSP primitives shared by the chain and the effects. Single precision throughout.
#pragma once

#include <cmath>

struct Biquad {
    float b0, b1, b2; // feed-forward, divided by a0
    float a1, a2;     // feedback, divided by a0
    float z1[2], z2[2]; // transposed direct form II state, per channel
    float fc;         // cut-off the coefficients were designed for (after clamping), Hz
    int on;           // owner applies the filter
};

// A NaN v passes through unchanged (both comparisons are false).
inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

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

// Butterworth (Q = 1/sqrt 2) low-pass (hp = 0) or high-pass (hp = 1), audio EQ cookbook.
// Keeps the state, so a retune does not reset the filter.
void bq_set(Biquad *b, int hp, float fc, float sr);

inline float bq_run(Biquad *b, int c, float x) {
    float y = b->b0 * x + b->z1[c];
    b->z1[c] = b->b1 * x - b->a1 * y + b->z2[c];
    b->z2[c] = b->b2 * x - b->a2 * y;
    return y;
}
