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

// The branch that carries the coefficients, over n outputs: acc[m] = sum of h[i] * (x[m - i] +
// x[m - (B - 1) + i]). Tap by tap across the block, so that each pass runs over contiguous
// samples several at a time; x has B - 1 samples of history in front.
template <int B> ORV_INLINE void hb_branch(const Halfband<B> &f, const float *x, float *__restrict acc, int n) {
    for (int m = 0; m < n; m++) acc[m] = 0;
    for (int i = 0; i < B / 2; i++) {
        const float c = f.h[i];
        const float *a = x - i, *b = x - (B - 1) + i;
        for (int m = 0; m < n; m++) acc[m] += c * (a[m] + b[m]);
    }
}

// Interpolation by 2: n samples x[0 .. n) with B - 1 of history in front into the 2n samples
// at twice the rate, as their even (ye) and odd (yo) phases; delayed by B - 1 samples of the
// higher rate.
template <int B>
ORV_INLINE void hb_up(const Halfband<B> &f, const float *x, float *__restrict ye, float *__restrict yo, int n) {
    hb_branch(f, x, ye, n);
    for (int m = 0; m < n; m++) {
        ye[m] *= 2.0f;
        yo[m] = x[m - B / 2 + 1];
    }
}

// Decimation by 2: 2n samples given as their even (we) and odd (wo) phases, each with B - 1 of
// history in front, into n samples y at half the rate, delayed by B - 1 samples of the higher
// rate.
template <int B>
ORV_INLINE void hb_down(const Halfband<B> &f, const float *we, const float *wo, float *__restrict y, int n) {
    hb_branch(f, we, y, n);
    for (int m = 0; m < n; m++) y[m] += 0.5f * wo[m - B / 2];
}
