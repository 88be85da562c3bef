// The oversampled shaper: half-band interpolation, the shaper, half-band decimation. The fuzz's
// hard clip is the average of the clip over each step between samples (its antiderivative's
// difference quotient), which takes out most of what even the raised rate would fold back.
#include "effects/drive_os.hpp"

#include <cstring>

#include "prim/vmath.hpp"

static const float DRIVE_BIAS = 0.12f; // as the plain path

int os_factor(int srate) { return srate < 64000 ? 4 : 2; }

int os_latency(int srate) { return os_factor(srate) == 4 ? 22 : OS_B1 - 1; }

// The mean of clampf(x, -1, 1) over x from p to q, from the pieces below, inside and above the
// clip: each a length times a bounded value, so no difference of large antiderivative values
// loses the precision. Equal ends give the clip of the point.
static ORV_INLINE float clip_mean(float p, float q) {
    float a = p < q ? p : q, b = p < q ? q : p;
    float d = b - a;
    float ca = clampf(a, -1.0f, 1.0f), cb = clampf(b, -1.0f, 1.0f);
    float lo = (b < -1.0f ? b : -1.0f) - a, hi = b - (a > 1.0f ? a : 1.0f);
    float sum = (cb - ca) * (cb + ca) * 0.5f - (lo > 0 ? lo : 0.0f) + (hi > 0 ? hi : 0.0f);
    return d > 0 ? sum / (d > 0 ? d : 1.0f) : ca;
}

// k samples of s[1 .. k] (s[0] the one before) shaped into w[0 .. k).
static ORV_CLONES void shape_top(const float *__restrict s, float *__restrict w, int k, bool fuzz, float tb) {
    if (fuzz) {
        // the soft part at the midpoint, where the clip's mean sits: both half a sample late
        for (int i = 0; i < k; i++) w[i] = 0.25f * (s[i] + s[i + 1]);
        v_tanh(w, w, k);
        for (int i = 0; i < k; i++) w[i] = 0.85f * clip_mean(s[i], s[i + 1]) + 0.15f * w[i];
    } else {
        for (int i = 0; i < k; i++) w[i] = s[i + 1] + DRIVE_BIAS;
        v_tanh(w, w, k);
        for (int i = 0; i < k; i++) w[i] = w[i] - tb;
    }
}

static ORV_CLONES void up1(const float *x, float *y, int m) { hb_up(HB_39, x, y, m); }
static ORV_CLONES void up2(const float *x, float *y, int m) { hb_up(HB_11, x, y, m); }
static ORV_CLONES void down2(const float *w, float *y, int m) { hb_down(HB_11, w, y, m); }
static ORV_CLONES void down1(const float *w, float *y, int m) { hb_down(HB_39, w, y, m); }

// The last h samples before position `end` moved to the front.
static void keep(float *buf, int end, int h) { std::memmove(buf, buf + end, (size_t)h * sizeof(float)); }

void os_shape(OsChan *c, int factor, bool fuzz, float tb, const float *v, float *y, int m) {
    const int H1 = OS_B1 - 1, H2 = OS_B2 - 1;
    std::memcpy(c->x + H1, v, (size_t)m * sizeof(float));
    if (factor == 4) {
        up1(c->x + H1, c->u + H2, m);
        up2(c->u + H2, c->s + 1, 2 * m);
        shape_top(c->s, c->w + OS_HW, 4 * m, fuzz, tb);
        down2(c->w + OS_HW, c->d + OS_HD, 2 * m);
        down1(c->d + OS_HD - 1, y, m); // one sample later at twice the rate: a whole frame in all
        keep(c->u, 2 * m, H2);
        keep(c->w, 4 * m, OS_HW);
        c->s[0] = c->s[4 * m];
    } else {
        up1(c->x + H1, c->s + 1, m);
        shape_top(c->s, c->d + OS_HD, 2 * m, fuzz, tb);
        down1(c->d + OS_HD, y, m);
        c->s[0] = c->s[2 * m];
    }
    keep(c->x, m, H1);
    keep(c->d, 2 * m, OS_HD);
}
