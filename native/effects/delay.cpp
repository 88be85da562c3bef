// The stereo delay: three voicings (digital, tape, analog) crossed with three routings
// (stereo, ping-pong, mono), gliding time, modulated fractional reads, filters and a
// soft-clipped write inside the feedback loop.
#include <cmath>
#include <cstring>

#include "core/engine.hpp"
#include "effects/effects.hpp"

static const unsigned DELAY_MASK = DELAY_LEN - 1;
static const float MIN_DELAY = 8.0f;         // samples; keeps the read clear of this step's write
static const float MAX_DELAY = 130472.0f;    // samples; 600 short of the line for modulation
static const float MOD_MAX_S = 0.003f;       // deepest modulation, seconds
static const float FLUTTER_DEPTH_S = 0.00012f; // tape flutter amplitude, seconds (0 .. 2x offset)
static const double FLUTTER_HZ = 5.7;
static const double TWO_PI = 6.283185307179586;
// Furthest a read may reach: the interpolator looks one sample older than floor(rp), so
// tl <= DELAY_LEN - 2 touches only the 131072 stored samples; two more for float rounding.
static const float READ_MAX = (float)(DELAY_LEN - 4);

// Longest target time at this rate. Above about 184 kHz the fixed 600-sample headroom no
// longer holds the deepest modulation plus flutter, so the target gives way and the read
// never wraps onto fresh samples.
static float max_target(float sr) {
    float room = READ_MAX - 1.0f - (MOD_MAX_S + 2.0f * FLUTTER_DEPTH_S) * sr;
    room = std::floor(room);
    return room < MAX_DELAY ? room : MAX_DELAY;
}

// Like clampf, but a NaN lands on lo: these values feed smoothed state that would
// otherwise stay NaN for good.
static float clamp_nan_lo(float v, float lo, float hi) { return v >= lo ? (v > hi ? hi : v) : lo; }

// One channel's fractional read, tl samples behind the write index.
static inline float read_line(const float *d, unsigned dw, float tl) {
    tl = clamp_nan_lo(tl, MIN_DELAY, READ_MAX); // in range unless the state is corrupted
    float rp = (float)dw - tl; // within +-DELAY_LEN, so the int conversion is exact
    int i0 = (int)rp;
    if ((float)i0 > rp) i0--; // floor without a library call
    float t = rp - (float)i0;
    return herm(d[(unsigned)(i0 - 1) & DELAY_MASK], d[(unsigned)i0 & DELAY_MASK],
                d[(unsigned)(i0 + 1) & DELAY_MASK], d[(unsigned)(i0 + 2) & DELAY_MASK], t);
}

void delay_block(Eng *g, float *L, float *R, int n, int key) {
    // key = type * 4 + mode, decoded by truncating division. Types other than tape and analog
    // run as digital, modes other than ping-pong and mono as stereo; keys -3 to 3 have
    // type 0 and leave the audio alone.
    int type = key / 4;
    if (type == 0) {
        g->dly_prev = 0;
        return;
    }
    if (!g->dl || !g->dr) return; // never runs on a missing line

    const float *p = g->p;
    float sr = (float)g->sr;
    float dcur = ld(g->dcur);
    if (g->dly_prev == 0) {
        std::memset(g->dl, 0, DELAY_LEN * sizeof(float));
        std::memset(g->dr, 0, DELAY_LEN * sizeof(float));
        dcur = -1;
    }
    g->dly_prev = type;

    float hc = p[P_HICUT], lc = p[P_LOCUT];
    g->lp.on = hc < 19000.0f;
    g->hp.on = lc > 21.0f;
    if (g->lp.on && std::fabs(hc - g->lp.fc) > 0.5f) bq_set(&g->lp, 0, hc, sr);
    if (g->hp.on && std::fabs(lc - g->hp.fc) > 0.5f) bq_set(&g->hp, 1, lc, sr);

    float target = clamp_nan_lo(p[P_TIME] * sr, MIN_DELAY, max_target(sr));
    // -1 means not set; a non-finite or impossible time can only be corrupted state
    if (!(dcur >= 0 && dcur <= (float)DELAY_LEN)) dcur = target;

    // per-sample step factors of the followers: 70 ms for the time, 12 ms for depth and gains
    float glide_k = 1.0f - std::exp(-1.0f / (0.07f * sr));
    float ramp_k = 1.0f - std::exp(-1.0f / (0.012f * sr));

    int mode = key % 4;
    bool pingpong = mode == MODE_PINGPONG, mono = mode == MODE_MONO;
    float fb = clampf(p[P_FB], 0, 1);
    float mix = clamp_nan_lo(p[P_MIX], 0, 1);
    float width = clampf(p[P_WIDTH], 0, 1);
    float depth_t = clamp_nan_lo(p[P_MODDEPTH], 0, 1) * MOD_MAX_S * sr;
    float rate = clamp_nan_lo(p[P_MODRATE], 0.05f, 10.0f);
    // one law for delay and reverb: dry stays full up to half mix
    float dry_t = mix < 0.5f ? 1.0f : 2.0f * (1.0f - mix);
    float wet_t = mix < 0.5f ? 2.0f * mix : 1.0f;

    double lstep = (double)rate / (double)sr;
    double fstep = FLUTTER_HZ / (double)sr;
    float knee = 0.8f, tc = 1.0f, flut_d = 0.0f;
    if (type == DLY_TAPE) {
        knee = 0.45f;
        tc = op_coef(6500.0f, sr);
        flut_d = FLUTTER_DEPTH_S * sr;
    } else if (type == DLY_ANALOG) {
        knee = 0.45f;
        tc = op_coef(3200.0f, sr);
    } // every other type runs as digital
    bool tone = tc != 1.0f;

    float *dl = g->dl, *dr = g->dr;
    unsigned dw = g->dw;
    double mph = g->mph, flut = g->flut;
    float md = g->mdepth, dry = g->dry_s, wet = g->wet_s;
    float tz0 = g->tone_z[0], tz1 = g->tone_z[1];
    Biquad lp = g->lp, hp = g->hp; // locals: the block's buffers cannot alias them

    for (int i = 0; i < n; i++) {
        md += (depth_t - md) * ramp_k;
        dry += (dry_t - dry) * ramp_k;
        wet += (wet_t - wet) * ramp_k;
        dcur += (target - dcur) * glide_k;

        mph += lstep;
        if (mph >= 1.0) mph -= 1.0;
        flut += fstep;
        if (flut >= 1.0) flut -= 1.0;

        float ml = 0, mr = 0;
        if (md > 0.01f) {
            float th = (float)(TWO_PI * mph);
            float half = 0.5f * md;
            if (mono) {
                ml = mr = (std::sin(th) + 1.0f) * half;
            } else {
                float s, c;
                sincosf(th, &s, &c);
                ml = (s + 1.0f) * half;
                mr = (c + 1.0f) * half;
            }
        }
        if (flut_d > 0) {
            float fl = std::sin((float)(TWO_PI * flut)) * flut_d + flut_d;
            ml += fl;
            mr += fl;
        }

        float yl = read_line(dl, dw, dcur + ml);
        float yr = read_line(dr, dw, dcur + mr);
        if (tone) {
            tz0 += (yl - tz0) * tc;
            tz1 += (yr - tz1) * tc;
            yl = tz0;
            yr = tz1;
        }
        if (lp.on) {
            yl = bq_run(&lp, 0, yl);
            yr = bq_run(&lp, 1, yr);
        }
        if (hp.on) {
            yl = bq_run(&hp, 0, yl);
            yr = bq_run(&hp, 1, yr);
        }

        float xl = L[i], xr = R[i];
        float wl, wr;
        if (pingpong) {
            // input enters the left line only; each echo crosses to the other side
            wl = 0.5f * (xl + xr) + fb * yr;
            wr = fb * yl;
        } else if (mono) {
            float m = 0.5f * (yl + yr);
            wl = wr = 0.5f * (xl + xr) + fb * m;
            yl = yr = m;
        } else {
            wl = xl + fb * yl;
            wr = xr + fb * yr;
        }
        // the knee bounds the recirculating level even at feedback 1
        dl[dw] = softclip(wl, knee);
        dr[dw] = softclip(wr, knee);
        dw = (dw + 1) & DELAY_MASK;

        float mid = 0.5f * (yl + yr);
        float side = 0.5f * (yl - yr) * width;
        L[i] = (mid + side) * wet + xl * dry;
        R[i] = (mid - side) * wet + xr * dry;
    }

    g->dw = dw;
    st(g->dcur, dcur);
    g->mph = mph;
    g->flut = flut;
    g->mdepth = md;
    g->dry_s = dry;
    g->wet_s = wet;
    g->tone_z[0] = tz0;
    g->tone_z[1] = tz1;
    g->lp = lp;
    g->hp = hp;
}
