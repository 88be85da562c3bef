// Half-band FIR filters for resampling by 2, in polyphase form: every other coefficient of a
// half-band filter is zero and the centre one is 1/2, so a branch costs half the taps.
#pragma once

#include "prim/dsp.hpp"

// One linear-phase half-band filter of 2 * B - 1 taps: h[i] holds the non-zero coefficients
// h(2i) for i < B / 2; the rest follow by symmetry, the centre is 1/2.
template <int B> struct Halfband {
    static_assert(B % 2 == 0, "branch length is even");
    float h[B / 2];
};

// Equiripple (Parks-McClellan) designs, normalised to the higher of the two rates.
// 39 taps: flat within 5e-5 up to 0.18, at least 93 dB down from 0.32.
constexpr Halfband<20> HB_39 = {{-1.179916997e-04f, 5.233850638e-04f, -1.566638483e-03f, 3.785292281e-03f,
                                 -7.961601049e-03f, 1.524845123e-02f, -2.760682326e-02f, 4.952618362e-02f,
                                 -9.701147799e-02f, 3.151710359e-01f}};
// 11 taps: flat within 2e-4 up to 0.09, at least 74 dB down from 0.41: the second doubling,
// whose images lie far from the audio band.
constexpr Halfband<6> HB_11 = {{8.795059333e-03f, -5.624527681e-02f, 2.975404525e-01f}};

// Interpolation by 2: n samples x[0 .. n) preceded by B - 1 of history (x[-B + 1] .. x[-1])
// into 2n samples y at twice the rate, delayed by B - 1 samples of the higher rate.
template <int B> ORV_INLINE void hb_up(const Halfband<B> &f, const float *__restrict x, float *__restrict y, int n) {
    for (int m = 0; m < n; m++) {
        float a = 0;
        for (int i = 0; i < B / 2; i++) a += f.h[i] * (x[m - i] + x[m - (B - 1) + i]);
        y[2 * m] = 2.0f * a;
        y[2 * m + 1] = x[m - B / 2 + 1];
    }
}

// Decimation by 2: 2n samples w[0 .. 2n) preceded by 2B - 2 of history into n samples y at
// half the rate, delayed by B - 1 samples of the higher rate.
template <int B> ORV_INLINE void hb_down(const Halfband<B> &f, const float *__restrict w, float *__restrict y, int n) {
    for (int m = 0; m < n; m++) {
        float a = 0;
        for (int i = 0; i < B / 2; i++) a += f.h[i] * (w[2 * m - 2 * i] + w[2 * m - 2 * (B - 1 - i)]);
        y[m] = a + 0.5f * w[2 * m - B + 1];
    }
}
