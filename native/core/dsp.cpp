// Biquad design; the per-sample primitives are inline in dsp.hpp.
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
