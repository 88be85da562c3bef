// The stereo delay: three voicings (digital, tape, analog) crossed with three routings
// (stereo, ping-pong, mono), gliding time, modulated fractional reads, filters and a
// soft-clipped write inside the feedback loop.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/delay.hpp"

#include "prim/relaxed.hpp"
#include "prim/vmath.hpp"
#include "orv.h"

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

// Stores n samples at consecutive places of a line from index at, wrapping at its end.
static void put(float *line, unsigned at, const float *x, int n) {
    unsigned first = at + (unsigned)n <= DELAY_LEN ? (unsigned)n : DELAY_LEN - at;
    std::memcpy(line + at, x, first * sizeof(float));
    std::memcpy(line, x + first, ((unsigned)n - first) * sizeof(float));
}

// Longest target time at this rate. Above about 184 kHz the fixed headroom no longer holds the deepest modulation plus flutter, so the target gives way and the read
// never wraps onto fresh samples.
static float max_target(float sr) {
    float room = READ_MAX - 1.0f - (MOD_MAX_S + 2.0f * FLUTTER_DEPTH_S) * sr;
    room = std::floor(room);
    return room < MAX_DELAY ? room : MAX_DELAY;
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

    float sr = (float)srate;
    float dcur = ld(ds->dcur);
    if (ds->dly_prev == 0) {
        std::memset(ds->dl, 0, DELAY_LEN * sizeof(float));
        std::memset(ds->dr, 0, DELAY_LEN * sizeof(float));
        dcur = -1;
    }
    ds->dly_prev = type;

    float hc = p[P_HICUT], lc = p[P_LOCUT];
    ds->lp.on = hc < 19000.0f;
    ds->hp.on = lc > 21.0f;
    // fc holds the cut-off as limited by the design: compare the request limited alike, or one
    // beyond the limit would be designed anew every block.
    if (ds->lp.on && std::fabs(bq_fc(hc, sr) - ds->lp.fc) > 0.5f) bq_set(&ds->lp, 0, hc, sr);
    if (ds->hp.on && std::fabs(bq_fc(lc, sr) - ds->hp.fc) > 0.5f) bq_set(&ds->hp, 1, lc, sr);

    float target = clamp_nan_lo(p[P_TIME] * sr, MIN_DELAY, max_target(sr));
    // -1 means not set; a non-finite or impossible time can only be corrupted state
    if (!(dcur >= 0 && dcur <= (float)DELAY_LEN)) dcur = target;

    // per-sample step factors of the followers: 70 ms for the time, 12 ms for depth and gains
    const RateK &rk = delay_k(ds, srate);
    const float glide_k = rk.k[0], ramp_k = rk.k[1];

    int mode = key % 4;
    bool pingpong = mode == MODE_PINGPONG, mono = mode == MODE_MONO;
    float fb = clampf(p[P_FB], 0, 1);
    float mix = clamp_nan_lo(p[P_MIX], 0, 1);
    float width = clampf(p[P_WIDTH], 0, 1);
    float depth_t = clamp_nan_lo(p[P_MODDEPTH], 0, 1) * MOD_MAX_S * sr;
    float rate = clamp_nan_lo(p[P_MODRATE], 0.05f, 10.0f);
    const DryWet mix_t = dry_wet(mix);

    double lstep = (double)rate / (double)sr;
    double fstep = FLUTTER_HZ / (double)sr;
    float knee = 0.8f, tc = 1.0f, flut_d = 0.0f;
    if (type == DLY_TAPE) {
        knee = 0.45f;
        tc = rk.k[2];
        flut_d = FLUTTER_DEPTH_S * sr;
    } else if (type == DLY_ANALOG) {
        knee = 0.45f;
        tc = rk.k[3];
    } // every other type runs as digital
    bool tone = tc != 1.0f;

    float *dl = ds->dl, *dr = ds->dr;
    unsigned dw = ds->dw;
    double mph = ds->mph, flut = ds->flut;
    float md = ds->mdepth, dry = ds->dry_s, wet = ds->wet_s;
    float tz0 = ds->tone_z[0], tz1 = ds->tone_z[1];
    Biquad lp = ds->lp, hp = ds->hp; // locals: the block's buffers cannot alias them

    // A chunk at a time: followers, phases and their sines into arrays first, the sines and
    // cosines of the whole chunk at once; then the serial loop of reads, filters and writes.
    alignas(32) float mds[CHUNK], drys[CHUNK], wets[CHUNK], dcs[CHUNK];
    alignas(32) float th[CHUNK], s[CHUNK], c[CHUNK], ft[CHUNK], fs[CHUNK];
    alignas(32) float tl[CHUNK], tr[CHUNK], yl[CHUNK], yr[CHUNK], wl[CHUNK], wr[CHUNK];
    for (int at = 0; at < n; at += CHUNK) {
        const int m = n - at < CHUNK ? n - at : CHUNK;
        follow(md, depth_t, ramp_k, mds, m);
        follow(dry, mix_t.dry, ramp_k, drys, m);
        follow(wet, mix_t.wet, ramp_k, wets, m);
        follow(dcur, target, glide_k, dcs, m);
        // the two phases advance side by side: two independent chains in one loop
        bool moving = false;
        for (int i = 0; i < m; i++) {
            mph += lstep;
            if (mph >= 1.0) mph -= 1.0;
            th[i] = (float)(TWO_PI * mph);
            flut += fstep;
            if (flut >= 1.0) flut -= 1.0;
            ft[i] = (float)(TWO_PI * flut);
            moving |= mds[i] > 0.01f;
        }
        if (moving) { // sine and cosine where the depth is above 0.01 samples; no cosine in mono
            if (mono)
                v_sin(th, s, m);
            else
                v_sincos(th, s, c, m);
        }
        if (flut_d > 0) v_sin(ft, fs, m); // tape flutter; the other voicings let its phase run on unheard

        // read delays; the shortest says how many steps may read before any of them writes.
        // Clamped delays are positive floats, whose bit patterns order as they do.
        const float *cr = mono ? s : c; // mono: one sine for both sides
        int lo_bits = __builtin_bit_cast(int, READ_MAX);
        for (int i = 0; i < m; i++) {
            float ml = 0, mr = 0;
            if (moving) {
                float half = 0.5f * mds[i];
                bool on = mds[i] > 0.01f;
                ml = on ? (s[i] + 1.0f) * half : 0.0f;
                mr = on ? (cr[i] + 1.0f) * half : 0.0f;
            }
            if (flut_d > 0) {
                float fl = fs[i] * flut_d + flut_d;
                ml += fl;
                mr += fl;
            }
            tl[i] = dcs[i] + ml;
            tr[i] = dcs[i] + mr;
            int a = __builtin_bit_cast(int, clamp_nan_lo(tl[i], MIN_DELAY, READ_MAX));
            int b = __builtin_bit_cast(int, clamp_nan_lo(tr[i], MIN_DELAY, READ_MAX));
            lo_bits = std::min(lo_bits, std::min(a, b));
        }
        const float lo = __builtin_bit_cast(float, lo_bits);
        // A read tl back spans floor(w - tl) - 1 .. floor(w - tl) + 2: once tl >= k + 3, the
        // step k frames into a run reads only what was written before the run began.
        const int run = std::max(1, (int)lo - 3);

        float *l = L + at, *r = R + at;
        for (int j = 0; j < m; j += run) {
            const int k = m - j < run ? m - j : run;
            ring_read(dl, DELAY_MASK, dw, tl + j, MIN_DELAY, READ_MAX, yl, k);
            ring_read(dr, DELAY_MASK, dw, tr + j, MIN_DELAY, READ_MAX, yr, k);
            // tone, high cut, low cut: their recursions in one loop, both channels
            filters(tone, tc, tz0, tz1, lp, hp, yl, yr, k);

            const float *xl = l + j, *xr = r + j;
            // the line inputs
            if (pingpong) {
                // input enters the left line only; each echo crosses to the other side
                for (int i = 0; i < k; i++) {
                    wl[i] = 0.5f * (xl[i] + xr[i]) + fb * yr[i];
                    wr[i] = fb * yl[i];
                }
            } else if (mono) {
                for (int i = 0; i < k; i++) {
                    float mm = 0.5f * (yl[i] + yr[i]);
                    wl[i] = wr[i] = 0.5f * (xl[i] + xr[i]) + fb * mm;
                    yl[i] = yr[i] = mm;
                }
            } else {
                for (int i = 0; i < k; i++) {
                    wl[i] = xl[i] + fb * yl[i];
                    wr[i] = xr[i] + fb * yr[i];
                }
            }
            // the knee bounds the recirculating level even at feedback 1; below it (nearly always)
            // softclip returns its input as it is
            if (any_over(wl, wr, k, knee))
                for (int i = 0; i < k; i++) {
                    wl[i] = softclip(wl[i], knee);
                    wr[i] = softclip(wr[i], knee);
                }
            put(dl, dw, wl, k);
            put(dr, dw, wr, k);
            dw = (dw + (unsigned)k) & DELAY_MASK;
            float *ol = l + j, *orr = r + j;
            const float *dry_j = drys + j, *wet_j = wets + j;
            for (int i = 0; i < k; i++) {
                float mid = 0.5f * (yl[i] + yr[i]);
                float side = 0.5f * (yl[i] - yr[i]) * width;
                float a = ol[i], b = orr[i];
                ol[i] = (mid + side) * wet_j[i] + a * dry_j[i];
                orr[i] = (mid - side) * wet_j[i] + b * dry_j[i];
            }
        }
    }

    ds->dw = dw;
    st(ds->dcur, dcur);
    ds->mph = mph;
    ds->flut = flut;
    ds->mdepth = md;
    ds->dry_s = dry;
    ds->wet_s = wet;
    ds->tone_z[0] = tz0;
    ds->tone_z[1] = tz1;
    ds->lp = lp;
    ds->hp = hp;
}
