// Biquad design and the ring read; the per-sample primitives are inline in dsp.hpp.
#include "prim/dsp.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void bq_set(Biquad *b, int hp, float fc, float sr) {
    fc = bq_fc(fc, sr);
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

// The read of one frame: position, floor, fraction, four points.
static inline float read1(const float *ring, unsigned mask, unsigned wi, float d, float lo, float hi) {
    float di = clamp_nan_lo(d, lo, hi);
    float rp = (float)(int)(wi & mask) - di;
    int i0 = (int)rp; // rp lies within a ring's length of 0: a defined conversion
    if ((float)i0 > rp) i0--;
    float f = rp - (float)i0;
    unsigned k = (unsigned)i0;
    return herm(ring[(k - 1) & mask], ring[k & mask], ring[(k + 1) & mask], ring[(k + 2) & mask], f);
}

#if defined(__SSE2__)
// Four frames at a time: positions and fractions in a vector; each frame's four points are
// neighbours in the ring, so one unaligned load fetches them, and a transpose turns four such
// rows into the four point vectors of the interpolation. A group whose points wrap around the
// ring's end goes frame by frame.
ORV_CLONES void
ring_read(const float *ring, unsigned mask, unsigned w, const float *d, float lo, float hi, float *out, int n) {
    const __m128 vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi);
    const __m128i vmask = _mm_set1_epi32((int)mask), step = _mm_setr_epi32(0, 1, 2, 3);
    const __m128 half = _mm_set1_ps(0.5f), h25 = _mm_set1_ps(2.5f), two = _mm_set1_ps(2.0f), h15 = _mm_set1_ps(1.5f);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 dv = _mm_loadu_ps(d + i);
        // clamp_nan_lo(d, lo, hi)
        __m128 ge = _mm_cmpge_ps(dv, vlo);
        __m128 dc = _mm_or_ps(_mm_and_ps(ge, _mm_min_ps(dv, vhi)), _mm_andnot_ps(ge, vlo));
        __m128i wi = _mm_and_si128(_mm_add_epi32(_mm_set1_epi32((int)(w + (unsigned)i)), step), vmask);
        __m128 rp = _mm_sub_ps(_mm_cvtepi32_ps(wi), dc);
        __m128i i0 = _mm_cvttps_epi32(rp);
        i0 = _mm_add_epi32(i0, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(i0), rp))); // to the floor
        __m128 f = _mm_sub_ps(rp, _mm_cvtepi32_ps(i0));
        alignas(16) unsigned k[4];
        _mm_store_si128((__m128i *)k, _mm_and_si128(_mm_sub_epi32(i0, _mm_set1_epi32(1)), vmask));
        if (k[0] > mask - 3 || k[1] > mask - 3 || k[2] > mask - 3 || k[3] > mask - 3) {
            for (int j = 0; j < 4; j++) out[i + j] = read1(ring, mask, w + (unsigned)(i + j), d[i + j], lo, hi);
            continue;
        }
        __m128 y0 = _mm_loadu_ps(ring + k[0]), y1 = _mm_loadu_ps(ring + k[1]);
        __m128 y2 = _mm_loadu_ps(ring + k[2]), y3 = _mm_loadu_ps(ring + k[3]);
        _MM_TRANSPOSE4_PS(y0, y1, y2, y3); // now yj holds point j of the four frames
        // herm, operation by operation
        __m128 c1 = _mm_mul_ps(half, _mm_sub_ps(y2, y0));
        __m128 c2 =
            _mm_sub_ps(_mm_add_ps(_mm_sub_ps(y0, _mm_mul_ps(h25, y1)), _mm_mul_ps(two, y2)), _mm_mul_ps(half, y3));
        __m128 c3 = _mm_add_ps(_mm_mul_ps(half, _mm_sub_ps(y3, y0)), _mm_mul_ps(h15, _mm_sub_ps(y1, y2)));
        __m128 r = _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(c3, f), c2), f), c1), f), y1);
        _mm_storeu_ps(out + i, r);
    }
    for (; i < n; i++) out[i] = read1(ring, mask, w + (unsigned)i, d[i], lo, hi);
}
#else
void ring_read(const float *ring, unsigned mask, unsigned w, const float *d, float lo, float hi, float *out, int n) {
    for (int i = 0; i < n; i++) out[i] = read1(ring, mask, w + (unsigned)i, d[i], lo, hi);
}
#endif
