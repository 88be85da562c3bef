// The equaliser slot: low shelf, peaking mid and high shelf in series, designed after the
// audio EQ cookbook (R. Bristow-Johnson). Single precision throughout.
#include "effects/eq.hpp"

#include <cmath>
#include <cstring>

#include "orv.h"

static const float DEAD_DB = 0.05f; // a band whose |gain| is below this is skipped

void eq_coef(Biquad *b, int kind, float f, float gdb, float q, float sr) {
    f = clampf(f, 20.0f, 0.45f * sr);
    float A = std::pow(10.0f, gdb / 40.0f);
    float w0 = 6.2831855f * f / sr;
    float sn, c;
    sincosf(w0, &sn, &c);
    float b0, b1, b2, a0, a1, a2;
    if (kind == EQ_PEAK) {
        float al = sn / (2.0f * clampf(q, 0.2f, 10.0f));
        b0 = 1.0f + al * A;
        b1 = -2.0f * c;
        b2 = 1.0f - al * A;
        a0 = 1.0f + al / A;
        a1 = -2.0f * c;
        a2 = 1.0f - al / A;
    } else {
        // shelf slope 1: alpha = sin(w0) / sqrt(2)
        float al = sn * 0.5f * 1.4142135f;
        float sa = 2.0f * std::sqrt(A) * al;
        if (kind == EQ_LOW_SHELF) {
            b0 = A * ((A + 1) - (A - 1) * c + sa);
            b1 = 2 * A * ((A - 1) - (A + 1) * c);
            b2 = A * ((A + 1) - (A - 1) * c - sa);
            a0 = (A + 1) + (A - 1) * c + sa;
            a1 = -2 * ((A - 1) + (A + 1) * c);
            a2 = (A + 1) + (A - 1) * c - sa;
        } else {
            b0 = A * ((A + 1) + (A - 1) * c + sa);
            b1 = -2 * A * ((A - 1) + (A + 1) * c);
            b2 = A * ((A + 1) + (A - 1) * c - sa);
            a0 = (A + 1) - (A - 1) * c + sa;
            a1 = 2 * ((A - 1) - (A + 1) * c);
            a2 = (A + 1) - (A - 1) * c - sa;
        }
    }
    b->b0 = b0 / a0;
    b->b1 = b1 / a0;
    b->b2 = b2 / a0;
    b->a1 = a1 / a0;
    b->a2 = a2 / a0;
}

// The active bands in series over a whole block, both channels at once. The bands' recursions
// are independent chains that the processor overlaps.
template <int NB> static void bands_run(Biquad *const *bq, float *L, float *R, int n) {
    Biquad2 q[NB];
    for (int k = 0; k < NB; k++) q[k] = bq2_load(*bq[k]);
    for (int i = 0; i < n; i++) {
        v2f x = {L[i], R[i]};
        for (int k = 0; k < NB; k++) x = bq2_run(q[k], x);
        L[i] = x[0];
        R[i] = x[1];
    }
    for (int k = 0; k < NB; k++) bq2_store(q[k], *bq[k]);
}

void eq_recover(EqState *es) {
    for (Biquad &b : es->eq) b = Biquad{};
    es->eq_set_v[0] = -999;
}

void eq_block(EqState *es, const float *p, int srate, float *L, float *R, int n, int key) {
    if (key == 0) return;
    // P_EQ_LOW, P_EQ_LOWF, P_EQ_MID, P_EQ_MIDF, P_EQ_Q, P_EQ_HIGH, P_EQ_HIGHF
    const float *v = p + P_EQ_LOW;
    static_assert(P_EQ_HIGHF - P_EQ_LOW + 1 == 7, "the seven band parameters are consecutive");
    // Bit-wise cache: any change (-0.0 against 0.0 included) redesigns all three bands; a value
    // that stays NaN does not, and the chain's recovery forces a design with -999.
    if (std::memcmp(v, es->eq_set_v, sizeof es->eq_set_v) != 0) {
        float sr = (float)srate;
        eq_coef(&es->eq[0], EQ_LOW_SHELF, v[1], v[0], 0.0f, sr);
        eq_coef(&es->eq[1], EQ_PEAK, v[3], v[2], v[4], sr);
        eq_coef(&es->eq[2], EQ_HIGH_SHELF, v[6], v[5], 0.0f, sr);
        std::memcpy(es->eq_set_v, v, sizeof es->eq_set_v);
    }
    const float gains[3] = {v[0], v[2], v[5]};
    Biquad *active[3];
    int nb = 0;
    for (int k = 0; k < 3; k++) // low, mid, high: the order they run in
        // A skipped band keeps its state and resumes from it. NaN is not below the bound: it runs.
        if (!(std::fabs(gains[k]) < DEAD_DB)) active[nb++] = &es->eq[k];
    if (nb == 1) bands_run<1>(active, L, R, n);
    else if (nb == 2) bands_run<2>(active, L, R, n);
    else if (nb == 3) bands_run<3>(active, L, R, n);
}
