// The stereo delay: three voicings (digital, tape, analog) crossed with three routings
// (stereo, ping-pong, mono), gliding time, modulated fractional reads, filters and a
// soft-clipped write inside the feedback loop.
#include "effects/delay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "orv.h"
#include "prim/relaxed.hpp"
#include "prim/vmath.hpp"

static const unsigned DELAY_MASK = DELAY_LEN - 1;
static const float MIN_DELAY = 8.0f;           // samples; keeps the read clear of this step's write
static const float MOD_MAX_S = 0.003f;         // deepest modulation, seconds
static const float FLUTTER_DEPTH_S = 0.00012f; // tape flutter amplitude, seconds (0 .. 2x offset)
static const double FLUTTER_HZ = 5.7;
static const double TWO_PI = 6.283185307179586;
// Furthest a read may reach: the interpolator looks one sample older than floor(rp), so
// tl <= DELAY_LEN - 2 touches only the stored samples; two more for float rounding.
static const float READ_MAX = (float)(DELAY_LEN - 4);
// Longest target time: the line less the samples the deepest modulation and flutter on top of
// it reach at rates up to about 184 kHz (0.00324 s, 595 samples), one for the read's rounding
// and the read's own reach behind READ_MAX.
static const unsigned MOD_ROOM = 595 + 1 + 4;
static const float MAX_DELAY = (float)(DELAY_LEN - MOD_ROOM);

static const int CHUNK = 256; // frames per pass; the per-frame arrays stay in the first-level cache

// The followers' per-sample steps and the tone coefficients, worked out once per rate:
// glide (70 ms), ramp (12 ms), tape tone (6500 Hz), analog tone (3200 Hz).
static const RateK &delay_k(DelayState *ds, int srate) {
    return rate_k(ds->dly_k, srate, [](float *k, float sr) {
        k[0] = tau_coef(0.07f, sr);
        k[1] = tau_coef(0.012f, sr);
        k[2] = op_coef(6500.0f, sr);
        k[3] = op_coef(3200.0f, sr);
    });
}

// The echoes' tone one-pole, high cut and low cut over a run: the three recursions in one loop,
// so that their latencies overlap.
template <bool TONE, bool LP, bool HP>
static void filters_run(float tc, float &tz0, float &tz1, Biquad &lp, Biquad &hp, float *yl, float *yr, int n) {
    Biquad2 a = bq2_load(lp), b = bq2_load(hp);
    const v2f k = v2f{} + tc;
    v2f z = {tz0, tz1};
    for (int i = 0; i < n; i++) {
        v2f x = {yl[i], yr[i]};
        if (TONE) {
            z += (x - z) * k;
            x = z;
        }
        if (LP) x = bq2_run(a, x);
        if (HP) x = bq2_run(b, x);
        yl[i] = x[0], yr[i] = x[1];
    }
    tz0 = z[0], tz1 = z[1];
    if (LP) bq2_store(a, lp);
    if (HP) bq2_store(b, hp);
}

static void filters(bool tone, float tc, float &tz0, float &tz1, Biquad &lp, Biquad &hp, float *yl, float *yr, int n) {
    using Fn = void (*)(float, float &, float &, Biquad &, Biquad &, float *, float *, int);
    static const Fn table[8] = {filters_run<0, 0, 0>, filters_run<0, 0, 1>, filters_run<0, 1, 0>, filters_run<0, 1, 1>,
                                filters_run<1, 0, 0>, filters_run<1, 0, 1>, filters_run<1, 1, 0>, filters_run<1, 1, 1>};
    table[(tone ? 4 : 0) + (lp.on ? 2 : 0) + (hp.on ? 1 : 0)](tc, tz0, tz1, lp, hp, yl, yr, n);
}

// Longest target time at this rate. Above about 184 kHz the fixed headroom no longer holds
// the deepest modulation plus flutter, so the target gives way and the read never wraps onto
// fresh samples.
static float max_target(float sr) {
    float room = READ_MAX - 1.0f - (MOD_MAX_S + 2.0f * FLUTTER_DEPTH_S) * sr;
    room = std::floor(room);
    return room < MAX_DELAY ? room : MAX_DELAY;
}

// What one block runs with: the parameters as this type and routing hear them.
struct DelaySet {
    float target;             // delay time, samples
    float glide_k, ramp_k;    // followers: time; depth and gains
    float fb, width, depth_t; // feedback, stereo width, modulation depth (samples)
    DryWet mix_t;
    double lstep, fstep; // modulation and flutter phase steps, cycles per sample
    float knee;          // the write's soft clip
    float tc;            // tone one-pole; 1 = none
    float flut_d;        // flutter depth, samples; 0 = none
    bool pingpong, mono;
};

static float depth_target(const float *p, float sr) { return clamp_nan_lo(p[P_MODDEPTH], 0, 1) * MOD_MAX_S * sr; }
static DryWet mix_target(const float *p) { return dry_wet(clamp_nan_lo(p[P_MIX], 0, 1)); }

static DelaySet delay_set(DelayState *ds, const float *p, int srate, int type, int mode) {
    const float sr = (float)srate;
    const RateK &rk = delay_k(ds, srate);
    DelaySet k;
    k.target = clamp_nan_lo(p[P_TIME] * sr, MIN_DELAY, max_target(sr));
    k.glide_k = rk.k[0], k.ramp_k = rk.k[1];
    k.pingpong = mode == MODE_PINGPONG, k.mono = mode == MODE_MONO;
    k.fb = clampf(p[P_FB], 0, 1);
    k.width = clampf(p[P_WIDTH], 0, 1);
    k.depth_t = depth_target(p, sr);
    k.mix_t = mix_target(p);
    k.lstep = (double)clamp_nan_lo(p[P_MODRATE], 0.05f, 10.0f) / (double)sr;
    k.fstep = FLUTTER_HZ / (double)sr;
    k.knee = 0.8f, k.tc = 1.0f, k.flut_d = 0.0f;
    if (type == DLY_TAPE) {
        k.knee = 0.45f;
        k.tc = rk.k[2];
        k.flut_d = FLUTTER_DEPTH_S * sr;
    } else if (type == DLY_ANALOG) {
        k.knee = 0.45f;
        k.tc = rk.k[3];
    } // every other type runs as digital
    return k;
}

// The high and low cut follow their parameters; each is off beyond its end of the band.
static void cut_filters(DelayState *ds, const float *p, float sr) {
    float hc = p[P_HICUT], lc = p[P_LOCUT];
    ds->lp.on = hc < 19000.0f;
    ds->hp.on = lc > 21.0f;
    // fc holds the cut-off as limited by the design: compare the request limited alike, or one
    // beyond the limit would be designed anew every block.
    if (ds->lp.on && std::fabs(bq_fc(hc, sr) - ds->lp.fc) > 0.5f) bq_set(&ds->lp, 0, hc, sr);
    if (ds->hp.on && std::fabs(bq_fc(lc, sr) - ds->hp.fc) > 0.5f) bq_set(&ds->hp, 1, lc, sr);
}

// The running state of one block, in locals: the block's buffers cannot alias them.
struct DelayRun {
    float *dl, *dr;
    unsigned dw;
    double mph, flut;
    float dcur, md, dry, wet;
};

// The chunk's per-frame values: the followers (depth, dry, wet, time), then the modulation and
// flutter phases side by side, two independent chains in one loop, and their sines, the whole
// chunk at once. Sines only where the depth is above 0.01 samples, no cosine in mono; flutter
// only on tape, the other voicings let its phase run on unheard. Returns whether it moves.
struct Sweep {
    float mds[CHUNK], drys[CHUNK], wets[CHUNK], dcs[CHUNK];
    float th[CHUNK], s[CHUNK], c[CHUNK], ft[CHUNK], fs[CHUNK];
};
static ORV_INLINE bool sweep(const DelaySet &k, DelayRun &d, Sweep &w, int m) {
    follow(d.md, k.depth_t, k.ramp_k, w.mds, m);
    follow(d.dry, k.mix_t.dry, k.ramp_k, w.drys, m);
    follow(d.wet, k.mix_t.wet, k.ramp_k, w.wets, m);
    follow(d.dcur, k.target, k.glide_k, w.dcs, m);
    bool moving = false;
    for (int i = 0; i < m; i++) {
        d.mph += k.lstep;
        if (d.mph >= 1.0) d.mph -= 1.0;
        w.th[i] = (float)(TWO_PI * d.mph);
        d.flut += k.fstep;
        if (d.flut >= 1.0) d.flut -= 1.0;
        w.ft[i] = (float)(TWO_PI * d.flut);
        moving |= w.mds[i] > 0.01f;
    }
    if (moving) {
        if (k.mono)
            v_sin(w.th, w.s, m);
        else
            v_sincos(w.th, w.s, w.c, m);
    }
    if (k.flut_d > 0) v_sin(w.ft, w.fs, m);
    return moving;
}

// Read times of the chunk's frames, and how many steps may read before any of them writes:
// a read tl back spans floor(w - tl) - 1 .. floor(w - tl) + 2, so once tl >= k + 3 the step k
// frames into a run reads only what was written before the run began. Clamped delays are
// positive floats, whose bit patterns order as they do.
static ORV_INLINE int read_times(const DelaySet &k, const Sweep &w, bool moving, float *tl, float *tr, int m) {
    const float *cr = k.mono ? w.s : w.c; // mono: one sine for both sides
    int lo_bits = __builtin_bit_cast(int, READ_MAX);
    for (int i = 0; i < m; i++) {
        float ml = 0, mr = 0;
        if (moving) {
            float half = 0.5f * w.mds[i];
            bool on = w.mds[i] > 0.01f;
            ml = on ? (w.s[i] + 1.0f) * half : 0.0f;
            mr = on ? (cr[i] + 1.0f) * half : 0.0f;
        }
        if (k.flut_d > 0) {
            float fl = w.fs[i] * k.flut_d + k.flut_d;
            ml += fl;
            mr += fl;
        }
        tl[i] = w.dcs[i] + ml;
        tr[i] = w.dcs[i] + mr;
        int a = __builtin_bit_cast(int, clamp_nan_lo(tl[i], MIN_DELAY, READ_MAX));
        int b = __builtin_bit_cast(int, clamp_nan_lo(tr[i], MIN_DELAY, READ_MAX));
        lo_bits = std::min(lo_bits, std::min(a, b));
    }
    return std::max(1, (int)__builtin_bit_cast(float, lo_bits) - 3);
}

// Feedback: the line inputs from the dry input x and the echoes y, by routing, soft-clipped
// and written. Ping-pong feeds the input to the left line only and crosses each echo to the
// other side; mono sends one sum to both lines and hears their mean.
static ORV_INLINE void feed_back(const DelaySet &k, DelayRun &d, const float *xl, const float *xr, float *yl, float *yr,
                                 int n) {
    alignas(32) float wl[CHUNK], wr[CHUNK];
    const float fb = k.fb;
    if (k.pingpong) {
        for (int i = 0; i < n; i++) {
            wl[i] = 0.5f * (xl[i] + xr[i]) + fb * yr[i];
            wr[i] = fb * yl[i];
        }
    } else if (k.mono) {
        for (int i = 0; i < n; i++) {
            float mm = 0.5f * (yl[i] + yr[i]);
            wl[i] = wr[i] = 0.5f * (xl[i] + xr[i]) + fb * mm;
            yl[i] = yr[i] = mm;
        }
    } else {
        for (int i = 0; i < n; i++) {
            wl[i] = xl[i] + fb * yl[i];
            wr[i] = xr[i] + fb * yr[i];
        }
    }
    // the knee bounds the recirculating level even at feedback 1; below it (nearly always)
    // softclip returns its input as it is
    if (any_over(wl, wr, n, k.knee))
        for (int i = 0; i < n; i++) {
            wl[i] = softclip(wl[i], k.knee);
            wr[i] = softclip(wr[i], k.knee);
        }
    ring_write(d.dl, DELAY_MASK, d.dw, wl, n);
    ring_write(d.dr, DELAY_MASK, d.dw, wr, n);
    d.dw = (d.dw + (unsigned)n) & DELAY_MASK;
}

// The echoes at the stereo width, blended with the dry signal in place.
static ORV_INLINE void mix(float width, const float *yl, const float *yr, const float *dry, const float *wet, float *l,
                           float *r, int n) {
    for (int i = 0; i < n; i++) {
        float mid = 0.5f * (yl[i] + yr[i]);
        float side = 0.5f * (yl[i] - yr[i]) * width;
        float a = l[i], b = r[i];
        l[i] = (mid + side) * wet[i] + a * dry[i];
        r[i] = (mid - side) * wet[i] + b * dry[i];
    }
}

int delay_key(int type, int mode) {
    mode = mode < 0 ? 0 : (mode > 3 ? 3 : mode);
    long long key = type == 0 ? 0 : (long long)mode + 4LL * type;
    return (int)(key > INT32_MAX ? INT32_MAX : (key < INT32_MIN ? INT32_MIN : key));
}

void delay_recover(DelayState *ds) {
    for (Biquad *b : {&ds->lp, &ds->hp}) b->z1[0] = b->z1[1] = b->z2[0] = b->z2[1] = 0;
    ds->tone_z[0] = ds->tone_z[1] = 0;
    st(ds->dcur, -1.0f);
}

void delay_clear_lines(DelayState *ds) {
    if (ds->dl) ring_zero(ds->dl, DELAY_MASK, ds->dw, ds->written);
    if (ds->dr) ring_zero(ds->dr, DELAY_MASK, ds->dw, ds->written);
    ds->written = 0;
}

void delay_snap(DelayState *ds, const float *p, int srate) {
    ds->mdepth = depth_target(p, (float)srate);
    const DryWet mix = mix_target(p);
    ds->dry_s = mix.dry;
    ds->wet_s = mix.wet;
    st(ds->dcur, -1.0f);
}

void delay_block(DelayState *ds, const float *p, int srate, float *L, float *R, int n, int key) {
    // key = type * 4 + mode, decoded by truncating division. Types other than tape and analog
    // run as digital, modes other than ping-pong and mono as stereo; keys -3 to 3 have
    // type 0 and leave the audio alone.
    int type = key / 4;
    if (type == 0) {
        ds->dly_prev = 0;
        return;
    }
    if (!ds->dl || !ds->dr) return; // never runs on a missing line

    float dcur = ld(ds->dcur);
    if (ds->dly_prev == 0) {
        delay_clear_lines(ds);
        dcur = -1;
    }
    ds->dly_prev = type;

    cut_filters(ds, p, (float)srate);
    const DelaySet k = delay_set(ds, p, srate, type, key % 4);
    // -1 means not set; a non-finite or impossible time can only be corrupted state
    if (!(dcur >= 0 && dcur <= (float)DELAY_LEN)) dcur = k.target;
    const bool tone = k.tc != 1.0f;

    DelayRun d{ds->dl, ds->dr, ds->dw, ds->mph, ds->flut, dcur, ds->mdepth, ds->dry_s, ds->wet_s};
    // the echoes' filters apart: the filter runs take them by reference
    float tz0 = ds->tone_z[0], tz1 = ds->tone_z[1];
    Biquad lp = ds->lp, hp = ds->hp;
    // A chunk at a time: its per-frame values first, then runs of steps that read, filter, feed
    // back and mix, each run short enough that no step reads what the run writes.
    alignas(32) Sweep w;
    alignas(32) float tl[CHUNK], tr[CHUNK], yl[CHUNK], yr[CHUNK];
    for (int at = 0; at < n; at += CHUNK) {
        const int m = n - at < CHUNK ? n - at : CHUNK;
        const bool moving = sweep(k, d, w, m);
        const int run = read_times(k, w, moving, tl, tr, m);
        float *l = L + at, *r = R + at;
        for (int j = 0; j < m; j += run) {
            const int kn = m - j < run ? m - j : run;
            ring_read(d.dl, DELAY_MASK, d.dw, tl + j, MIN_DELAY, READ_MAX, yl, kn);
            ring_read(d.dr, DELAY_MASK, d.dw, tr + j, MIN_DELAY, READ_MAX, yr, kn);
            filters(tone, k.tc, tz0, tz1, lp, hp, yl, yr, kn);
            feed_back(k, d, l + j, r + j, yl, yr, kn);
            mix(k.width, yl, yr, w.drys + j, w.wets + j, l + j, r + j, kn);
        }
    }

    ds->dw = d.dw;
    ds->written = ring_filled(ds->written, n, DELAY_LEN);
    st(ds->dcur, d.dcur);
    ds->mph = d.mph;
    ds->flut = d.flut;
    ds->mdepth = d.md;
    ds->dry_s = d.dry;
    ds->wet_s = d.wet;
    ds->tone_z[0] = tz0;
    ds->tone_z[1] = tz1;
    ds->lp = lp;
    ds->hp = hp;
}
