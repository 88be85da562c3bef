// Biquad design and the ring read; the per-sample primitives are inline in dsp.hpp.
#include "core/dsp.hpp"

void bq_set(Biquad *b, int hp, float fc, float sr) {
    fc = clampf(fc, 10.0f, 0.45f * sr);
    float w0 = 6.2831855f * fc / sr;
    float s, c;
    sincosf(w0, &s, &c);
    float al = s / 1.4142135f;
    float a0 = 1.0f + al;
    if (hp) {
        b->b0 = b->b2 = (1.0f + c) * 0.5f / a0;
        b->b1 = -(1.0f + c) / a0;
    } else {
        b->b0 = b->b2 = (1.0f - c) * 0.5f / a0;
        b->b1 = (1.0f - c) / a0;
    }
    b->a1 = -2.0f * c / a0;
    b->a2 = (1.0f - al) / a0;
    b->fc = fc;
}

// Three passes over up to 256 frames: positions and fractions as vector arithmetic, the four
// points of each read gathered, then the interpolation as vector arithmetic again.
ORV_CLONES void ring_read(const float *ring, unsigned mask, unsigned w,
                                                                 const float *d, float lo, float hi, float *out,
                                                                 int n) {
    const int RUN = 256;
    alignas(32) int at[RUN];
    alignas(32) float fr[RUN], y0[RUN], y1[RUN], y2[RUN], y3[RUN];
    for (int j = 0; j < n; j += RUN) {
        const int m = n - j < RUN ? n - j : RUN;
        const int wj = (int)((w + (unsigned)j) & mask); // below 2^31: the ring is far smaller
        for (int i = 0; i < m; i++) {
            float di = d[j + i] >= lo ? (d[j + i] > hi ? hi : d[j + i]) : lo;
            float rp = (float)((wj + i) & (int)mask) - di;
            int i0 = (int)rp; // rp lies within a ring's length of 0: a defined conversion
            i0 -= (float)i0 > rp; // down to the floor for negative positions
            at[i] = i0;
            fr[i] = rp - (float)i0;
        }
        for (int i = 0; i < m; i++) {
            unsigned k = (unsigned)at[i];
            y0[i] = ring[(k - 1) & mask];
            y1[i] = ring[k & mask];
            y2[i] = ring[(k + 1) & mask];
            y3[i] = ring[(k + 2) & mask];
        }
        for (int i = 0; i < m; i++) out[j + i] = herm(y0[i], y1[i], y2[i], y3[i], fr[i]);
    }
}
