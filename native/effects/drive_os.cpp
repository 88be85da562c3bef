// The oversampled shaper: half-band interpolation, the shaper, half-band decimation. The fuzz's
// hard clip is the average of the clip over each step between samples (its antiderivative's
// difference quotient), which takes out most of what even the raised rate would fold back.
#include "effects/drive_os.hpp"

#include <cstring>

static const float DRIVE_BIAS = 0.12f; // as the plain path

int os_factor(int srate) { return srate < 64000 ? 4 : 2; }

int os_latency(int srate) { return os_factor(srate) == 4 ? 22 : OS_B1 - 1; }

// Eight lanes of the shaper at once, by vector extensions: the selects below stay selects, where
// a loop over floats would keep branches the vectoriser gives up on. Every function is written
// once for float and for V8, lane by lane the same arithmetic.
typedef float V8 __attribute__((vector_size(32)));
// The helpers taking and returning V8 are internal and always inlined: the calling-convention
// note GCC gives for such values does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
template <class T> static ORV_INLINE T splat(float x) { return T{} + x; }
template <class T> static ORV_INLINE T vmin(T a, T b) { return a < b ? a : b; }
template <class T> static ORV_INLINE T vmax(T a, T b) { return a > b ? a : b; }

// The mean of clampf(x, -1, 1) over x from p to q, from the pieces below, inside and above the
// clip: each a length times a bounded value, so no difference of large antiderivative values
// loses the precision. Equal ends give the clip of the point.
template <class T> static ORV_INLINE T clip_mean(T p, T q) {
    const T one = splat<T>(1.0f), none = splat<T>(-1.0f), zero = splat<T>(0.0f);
    T a = vmin(p, q), b = vmax(p, q);
    T d = b - a;
    T ca = vmin(vmax(a, none), one), cb = vmin(vmax(b, none), one);
    T lo = vmin(b, none) - a, hi = b - vmax(a, one);
    T sum = (cb - ca) * (cb + ca) * splat<T>(0.5f) - vmax(lo, zero) + vmax(hi, zero);
    T mean = sum / (d > zero ? d : one); // divided whatever d is: no branch
    return d > zero ? mean : ca;
}

// tanh as a rational function of odd degree 13 over even degree 6, clamped where it reaches 1 in
// single precision: within 4e-7 of tanh everywhere. Coefficients from Eigen's fast float tanh.
template <class T> static ORV_INLINE T fast_tanh(T x) {
    const float c = 7.90531110763549805f;
    x = vmin(vmax(x, splat<T>(-c)), splat<T>(c));
    const T x2 = x * x;
    T p = splat<T>(-2.76076847742355e-16f);
    p = p * x2 + 2.00018790482477e-13f;
    p = p * x2 + -8.60467152213735e-11f;
    p = p * x2 + 5.12229709037114e-08f;
    p = p * x2 + 1.48572235717979e-05f;
    p = p * x2 + 6.37261928875436e-04f;
    p = p * x2 + 4.89352455891786e-03f;
    T q = splat<T>(1.19825839466702e-06f);
    q = q * x2 + 1.18534705686654e-04f;
    q = q * x2 + 2.26843463243900e-03f;
    q = q * x2 + 4.89352518554385e-03f;
    return x * p / q;
}

template <class T> static ORV_INLINE T vload(const float *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T> static ORV_INLINE void put(float *p, T v) { std::memcpy(p, &v, sizeof v); }

// One group of lanes at i: see shape_top.
template <class T, bool FUZZ> static ORV_INLINE void shape_at(const float *se, const float *so, float *we, float *wo, int i) {
    const T e = vload<T>(se + i), o = vload<T>(so + i);
    if (FUZZ) {
        const T o1 = vload<T>(so + i - 1);
        put(we + i, splat<T>(0.85f) * clip_mean(o1, e) + splat<T>(0.15f) * fast_tanh(splat<T>(0.25f) * (o1 + e)));
        put(wo + i, splat<T>(0.85f) * clip_mean(e, o) + splat<T>(0.15f) * fast_tanh(splat<T>(0.25f) * (e + o)));
    } else {
        const T tb = splat<T>(fast_tanh(DRIVE_BIAS)); // silence stays silence
        put(we + i, fast_tanh(e + DRIVE_BIAS) - tb);
        put(wo + i, fast_tanh(o + DRIVE_BIAS) - tb);
    }
}

// The shaper over k samples at the top rate, given and returned as even and odd phases; se[-1]
// and so[-1] are the samples before. Fuzz: the clip's mean over each step between samples, and
// the soft part at the step's midpoint, where that mean sits (both half a sample late).
template <bool FUZZ>
static ORV_CLONES void shape_top(const float *se, const float *so, float *__restrict we, float *__restrict wo, int k) {
    int i = 0;
    for (; i + 8 <= k; i += 8) shape_at<V8, FUZZ>(se, so, we, wo, i);
    for (; i < k; i++) shape_at<float, FUZZ>(se, so, we, wo, i);
}

static ORV_CLONES void up1(const float *x, float *ye, float *yo, int m) { hb_up(HB_39, x, ye, yo, m); }
static ORV_CLONES void up2(const float *x, float *ye, float *yo, int m) { hb_up(HB_11, x, ye, yo, m); }
static ORV_CLONES void down2(const float *we, const float *wo, float *y, int m) { hb_down(HB_11, we, wo, y, m); }
static ORV_CLONES void down1(const float *we, const float *wo, float *y, int m) { hb_down(HB_39, we, wo, y, m); }

// The last h samples before position `end` moved to the front.
static void keep(float *buf, int end, int h) { std::memmove(buf, buf + end, (size_t)h * sizeof(float)); }

void os_shape(OsChan *c, int factor, bool fuzz, const float *v, float *y, int m) {
    const int H1 = OS_H1, H2 = OS_H2;
    std::memcpy(c->x + H1, v, (size_t)m * sizeof(float));
    if (factor == 4) {
        // t starts cleared only to quiet a false "maybe uninitialized" on some targets
        alignas(64) float e[OS_CHUNK], o[OS_CHUNK], t[2 * OS_CHUNK] = {};
        up1(c->x + H1, e, o, m);
        for (int i = 0; i < m; i++) c->u[H2 + 2 * i] = e[i], c->u[H2 + 2 * i + 1] = o[i];
        up2(c->u + H2, c->se + 1, c->so + 1, 2 * m);
        if (fuzz) shape_top<true>(c->se + 1, c->so + 1, c->we + H2, c->wo + H2, 2 * m);
        else shape_top<false>(c->se + 1, c->so + 1, c->we + H2, c->wo + H2, 2 * m);
        down2(c->we + H2, c->wo + H2, t, 2 * m);
        // one sample later at twice the rate, which makes the whole delay a whole frame
        c->de[H1] = c->last;
        c->dd[H1] = t[0];
        for (int i = 1; i < m; i++) c->de[H1 + i] = t[2 * i - 1], c->dd[H1 + i] = t[2 * i];
        c->last = t[2 * m - 1];
        down1(c->de + H1, c->dd + H1, y, m);
        keep(c->u, 2 * m, H2);
        keep(c->we, 2 * m, H2);
        keep(c->wo, 2 * m, H2);
        c->se[0] = c->se[2 * m], c->so[0] = c->so[2 * m];
    } else {
        up1(c->x + H1, c->se + 1, c->so + 1, m);
        if (fuzz) shape_top<true>(c->se + 1, c->so + 1, c->de + H1, c->dd + H1, m);
        else shape_top<false>(c->se + 1, c->so + 1, c->de + H1, c->dd + H1, m);
        down1(c->de + H1, c->dd + H1, y, m);
        c->se[0] = c->se[m], c->so[0] = c->so[m];
    }
    keep(c->x, m, H1);
    keep(c->de, m, H1);
    keep(c->dd, m, H1);
}
