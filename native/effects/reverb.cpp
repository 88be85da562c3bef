// The reverb block: a figure-eight tank after Dattorro's 1997 plate, fed through a smoothed
// pre-delay, a band limit and four diffusers, read by fourteen signed taps into stereo.
#include "effects/reverb.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "prim/vmath.hpp"
#include "orv.h"

const float REV_DEC_PTS[5] = {0.3f, 0.6f, 0.85f, 0.95f, 1.0f};
const float REV_COMP_DB[REV_HALL + 1][5] = {
    {0, 0, 0, 0, 0},
    {-2.9f, -5.8f, -10.6f, -13.6f, -14.4f}, // room
    {-0.1f, -0.4f, -2.1f, -3.8f, -5.4f},    // plate
    {-3.9f, -6.2f, -8.5f, -10.0f, -10.9f},  // hall
};

static const float BW_COEF = 0.6f;      // input band-limit one-pole
static const float DIFF_G[4] = {0.75f, 0.75f, 0.625f, 0.625f};
static const float MOD_AP_G = -0.7f;
static const float TANK_AP_G = 0.5f;
static const double LFO_HZ = 0.9;
static const float CLIP_KNEE = 0.9f; // tank outputs: bounds every recirculation
static const float TAP_GAIN = 0.6f;
static const float PRE_GLIDE = 0.0005f; // per sample: a 2000-sample time constant
static const float MIX_TAU_S = 0.012f; // dry/wet smoothing

float rev_gain(int type, float d) {
    const float *c = REV_COMP_DB[(unsigned)type <= REV_HALL ? type : REV_OFF];
    float db;
    if (d <= REV_DEC_PTS[0]) {
        db = c[0];
    } else {
        int j = 0;
        if (d > REV_DEC_PTS[1]) {
            j = 1;
            if (d > REV_DEC_PTS[2]) {
                j = 2;
                if (d > REV_DEC_PTS[3]) j = 3;
            }
        }
        float t = clamp_nan_lo((d - REV_DEC_PTS[j]) / (REV_DEC_PTS[j + 1] - REV_DEC_PTS[j]), 0, 1);
        db = c[j] + (c[j + 1] - c[j]) * t;
    }
    return std::pow(10.0f, db / 20.0f);
}

// Frames per pass, at most; a pass is also kept shorter than any line's delay (below).
static const int CHUNK = 128;

// The dry/wet ramp, worked out once per rate, and the compensation gain, once per type and
// decay: both cost a library call that a short block should not pay again and again.
static float rev_ramp(ReverbState *rs, int srate) {
    return rate_k(rs->rv_k, srate, [](float *k, float sr) { k[0] = tau_coef(MIX_TAU_S, sr); }).k[0];
}

static float rev_gain_cached(ReverbState *rs, int type, float d) {
    RevGainK &k = rs->rv_gk;
    if (!k.valid || k.type != type || std::memcmp(&k.d, &d, sizeof d) != 0) {
        k.gain = rev_gain(type, d);
        k.type = type, k.d = d, k.valid = 1;
    }
    return k.gain;
}

// A line's samples for m consecutive steps from write index w, read d back (oldest first):
// a pointer into the line where they lie in one piece, else a copy in tmp.
static ORV_INLINE const float *span(const Line *l, unsigned w, int d, float *tmp, int m) {
    unsigned at = (w - (unsigned)d) & l->mask, cap = l->mask + 1;
    if (at + (unsigned)m <= cap) return l->buf + at;
    unsigned first = cap - at;
    std::memcpy(tmp, l->buf + at, first * sizeof(float));
    std::memcpy(tmp + first, l->buf, ((unsigned)m - first) * sizeof(float));
    return tmp;
}

// The longest pass that keeps every step's reads and writes as the sample-by-sample network has
// them. Within a pass of m steps each line is read before it is written, so a read d samples
// back must reach behind the pass (d >= m), and no write of the pass may land on a place a read
// of the pass still needs ((capacity - d) >= m); the taps read after the pass's writes and need
// their places not written again before the pass ends ((capacity - offset + 1) >= m). The
// pre-delay line is the exception: it is written for the whole pass first, which is the order
// it has anyway, as long as its longest read stays clear of the pass's writes.
static int pass_limit(const Reverb *rv, float exc, float pre_hi) {
    int lim = CHUNK;
    auto room = [&](const Line &l, int d) {
        int cap = (int)l.mask + 1;
        lim = std::min(lim, std::min(d, cap - d));
    };
    for (const Line &l : rv->in) room(l, l.len);
    for (int k : {1, 2, 3, 5, 6, 7}) room(rv->tank[k], rv->tank[k].len);
    // the modulated all-passes read at most len + 2 exc + 1 back, never less than len
    int swing = (int)std::ceil(2.0f * exc) + 2;
    for (int k : {0, 4}) {
        const Line &l = rv->tank[k];
        lim = std::min(lim, std::min(l.len, (int)l.mask + 1 - (l.len + swing)));
    }
    lim = std::min(lim, (int)rv->pre.mask + 1 - ((int)pre_hi + 2));
    for (int j = 0; j < 14; j++) {
        const int off = rv->taps[j], line = j < 7 ? TAP_L[j][0] : TAP_R[j - 7][0];
        lim = std::min(lim, (int)rv->tank[line].mask + 2 - off);
        if (off < 1) lim = 1; // a tap on the place the next step writes: one step at a time
    }
    return lim < 1 ? 1 : lim;
}

// Where a pass writes a line: straight into it where its m places lie in one piece, else into
// tmp, which done() then copies in.
struct Out {
    Line *l;
    unsigned w;
    int m;
    bool direct;
    float *p;
    Out(Line *l_, unsigned w_, int m_, float *tmp) : l(l_), w(w_), m(m_) {
        unsigned at = w & l->mask;
        direct = at + (unsigned)m <= l->mask + 1;
        p = direct ? l->buf + at : tmp;
    }
    void done() {
        if (!direct) ring_write(l->buf, l->mask, w, p, m);
    }
};

// The all-pass arithmetic over a pass, given what its delay read (v): the line takes
// in + g v, the output is v - g times that.
static ORV_INLINE void ap_store(Line *l, unsigned w, const float *in, const float *__restrict v, float *out, float g,
                                int m, float *wtmp) {
    Out o(l, w, m, wtmp);
    float *__restrict u = o.p;
    for (int i = 0; i < m; i++) {
        u[i] = in[i] + g * v[i];
        out[i] = v[i] - g * u[i];
    }
    o.done();
}

// One all-pass over a pass of m steps whose delay reaches behind the pass: in to out (which may
// be in itself).
static ORV_INLINE void ap_pass(Line *l, unsigned w, const float *in, float *out, float g, int m, float *rtmp,
                               float *wtmp) {
    ap_store(l, w, in, span(l, w, l->len, rtmp, m), out, g, m, wtmp);
}

// The four input diffusers over a pass. Where every line's reads and writes lie in one piece
// (nearly always), one loop runs the four all-passes in series per step; else one pass each.
static ORV_INLINE void diffuse(Line *in, unsigned w, float *x, int m, float *rtmp, float *wtmp) {
    const float *v[4];
    float *u[4];
    bool whole = true;
    for (int k = 0; k < 4; k++) {
        const unsigned cap = in[k].mask + 1, at = (w - (unsigned)in[k].len) & in[k].mask, wat = w & in[k].mask;
        whole = whole && at + (unsigned)m <= cap && wat + (unsigned)m <= cap;
        v[k] = in[k].buf + at;
        u[k] = in[k].buf + wat;
    }
    if (!whole) {
        for (int k = 0; k < 4; k++) ap_pass(&in[k], w, x, x, DIFF_G[k], m, rtmp, wtmp);
        return;
    }
    const float *__restrict v0 = v[0], *__restrict v1 = v[1], *__restrict v2 = v[2], *__restrict v3 = v[3];
    float *__restrict u0 = u[0], *__restrict u1 = u[1], *__restrict u2 = u[2], *__restrict u3 = u[3];
    const float g0 = DIFF_G[0], g1 = DIFF_G[1], g2 = DIFF_G[2], g3 = DIFF_G[3];
    for (int i = 0; i < m; i++) {
        float y = x[i];
        u0[i] = y + g0 * v0[i];
        y = v0[i] - g0 * u0[i];
        u1[i] = y + g1 * v1[i];
        y = v1[i] - g1 * u1[i];
        u2[i] = y + g2 * v2[i];
        y = v2[i] - g2 * u2[i];
        u3[i] = y + g3 * v3[i];
        x[i] = v3[i] - g3 * u3[i];
    }
}

// The modulated all-pass over a pass: delay d[i] per step, read by linear interpolation. The
// reads (all behind the pass) first, then the arithmetic, so that both run in vectors.
static ORV_INLINE void ap_mod_pass(Line *l, unsigned w, const float *in, float *out, const float *d, float g, int m,
                                   float *wtmp) {
    const float *buf = l->buf;
    const unsigned mask = l->mask;
    alignas(32) float v[CHUNK];
    for (int i = 0; i < m; i++) {
        const unsigned wi = w + (unsigned)i;
        const int id = (int)d[i];
        const float f = d[i] - (float)id;
        const float a = buf[(wi - (unsigned)id) & mask], b = buf[(wi - 1 - (unsigned)id) & mask];
        v[i] = a + (b - a) * f;
    }
    ap_store(l, w, in, v, out, g, m, wtmp);
}

// One half of the tank over a pass: the modulated all-pass into the delay after it, and the
// damped signal through the second all-pass into the half's output delay. h points at the
// half's four lines: modulated all-pass, its delay, all-pass, output delay.
static ORV_INLINE void tank_half(Line *h, unsigned w, const float *u, const float *lp, const float *dm, int m,
                                 float *rtmp, float *atmp, float *wtmp) {
    Out o1(&h[1], w, m, wtmp);
    ap_mod_pass(&h[0], w, u, o1.p, dm, MOD_AP_G, m, atmp);
    o1.done();
    Out o3(&h[3], w, m, wtmp);
    ap_pass(&h[2], w, lp, o3.p, TANK_AP_G, m, rtmp, atmp);
    o3.done();
}

// Input and pre-delay: the mono input into the pre-delay line, then the pre-delayed signal x.
// The delay is at least one sample, so a step never reads its own write, and the bounds keep
// the index defined whatever the smoothed value holds.
static ORV_INLINE void pre_delay(Line *pre, unsigned w0, const float *l, const float *r, float cg, const float *pc,
                                 bool still, float pre_hi, float *x, int m, float *t1, float *t2, float *wtmp) {
    Out o(pre, w0, m, wtmp);
    for (int i = 0; i < m; i++) o.p[i] = (l[i] + r[i]) * 0.5f * cg;
    o.done();
    if (still) { // one delay for the whole pass: two runs of consecutive samples
        const float pcv = clamp_nan_lo(pc[0], 1.0f, pre_hi);
        const int pd = (int)pcv;
        const float pf = pcv - (float)pd;
        const float *a = span(pre, w0, pd, t1, m), *b = span(pre, w0, pd + 1, t2, m);
        for (int i = 0; i < m; i++) x[i] = a[i] + (b[i] - a[i]) * pf;
        return;
    }
    for (int i = 0; i < m; i++) {
        const unsigned wi = w0 + (unsigned)i;
        const float pcv = clamp_nan_lo(pc[i], 1.0f, pre_hi);
        const int pd = (int)pcv;
        const float pf = pcv - (float)pd;
        const float a = line_rd(pre, wi, pd), b = line_rd(pre, wi - 1, pd);
        x[i] = a + (b - a) * pf;
    }
}

// The three one-pole recursions in one loop: the band limit on x, and the two halves' damping,
// whose inputs the tank delays hold from before this pass, scaled by the decay gain into
// lpl and lpr.
static ORV_INLINE void band_and_damp(const Line *tk, unsigned w0, float *x, float &bw, float &lp0, float &lp1,
                                     float damp_k, float dg, float *lpl, float *lpr, int m, float *t1, float *t2) {
    const float *dd1 = span(&tk[1], w0, tk[1].len, t1, m), *dd2 = span(&tk[5], w0, tk[5].len, t2, m);
    for (int i = 0; i < m; i++) {
        bw += (x[i] - bw) * BW_COEF;
        x[i] = bw;
        lp0 += (dd1[i] - lp0) * damp_k;
        lpl[i] = lp0 * dg;
        lp1 += (dd2[i] - lp1) * damp_k;
        lpr[i] = lp1 * dg;
    }
}

// Scratch for the tank: its halves' inputs and delays, and room for runs that wrap.
struct TankTmp {
    float ul[CHUNK], ur[CHUNK], dm[CHUNK], tol[CHUNK], tor[CHUNK], t1[CHUNK], ta[CHUNK], tb[CHUNK];
};

// The tank over a pass, fed by the diffused x. Its outputs of this pass were written before
// it; each half's soft-clipped output feeds the other: the left half takes the right's of the
// step before (last_r, clipped already, for the first), the right the left's of the same step.
// The soft clip is the identity below its knee, where the tank's outputs nearly always are.
static ORV_INLINE void tank(Line *tk, unsigned w0, const float *x, const float *lpl, const float *lpr, const float *s,
                            const float *c, float exc, float dg, float &last_l, float &last_r, int m, TankTmp &t) {
    const float *ol = span(&tk[3], w0, tk[3].len, t.tol, m), *orr = span(&tk[7], w0, tk[7].len, t.tor, m);
    const float l0 = (float)tk[0].len, l4 = (float)tk[4].len;

    t.ul[0] = x[0] + last_r * dg;
    if (any_over(orr, orr, m - 1, CLIP_KNEE))
        for (int i = 1; i < m; i++) t.ul[i] = x[i] + softclip(orr[i - 1], CLIP_KNEE) * dg;
    else
        for (int i = 1; i < m; i++) t.ul[i] = x[i] + orr[i - 1] * dg;
    for (int i = 0; i < m; i++) t.dm[i] = l0 + exc * (s[i] + 1.0f);
    tank_half(&tk[0], w0, t.ul, lpl, t.dm, m, t.t1, t.ta, t.tb);

    for (int i = 0; i < m; i++) t.ur[i] = x[i] + ol[i] * dg;
    for (int i = 0; i < m; i++) t.dm[i] = l4 + exc * (c[i] + 1.0f);
    tank_half(&tk[4], w0, t.ur, lpr, t.dm, m, t.t1, t.ta, t.tb);

    last_l = softclip(ol[m - 1], CLIP_KNEE);
    last_r = softclip(orr[m - 1], CLIP_KNEE);
}

// The taps, read after every write of their step, from the advanced write index (each sum
// starts at 0 and adds the taps in order), blended with the dry signal in place.
static ORV_INLINE void taps_mix(const Reverb *rv, unsigned w0, const float *dry, const float *wet, float *l, float *r,
                                int m, float *t1, float *t2) {
    const Line *tk = rv->tank;
    alignas(32) float yl[CHUNK], yr[CHUNK];
    for (int i = 0; i < m; i++) yl[i] = yr[i] = 0;
    for (int k = 0; k < 7; k++) {
        const float sg = TAP_SIGN[k];
        const float *__restrict a = span(&tk[TAP_L[k][0]], w0 + 1, rv->taps[k], t1, m);
        const float *__restrict b = span(&tk[TAP_R[k][0]], w0 + 1, rv->taps[7 + k], t2, m);
        for (int i = 0; i < m; i++) {
            yl[i] += sg * a[i];
            yr[i] += sg * b[i];
        }
    }
    for (int i = 0; i < m; i++) {
        const float wg = TAP_GAIN * wet[i];
        l[i] = yl[i] * wg + l[i] * dry[i];
        r[i] = yr[i] * wg + r[i] * dry[i];
    }
}

static DryWet mix_target(const float *p) { return dry_wet(clamp_nan_lo(p[P_REV_MIX], 0, 1)); }

void reverb_snap(ReverbState *rs, const float *p) {
    const DryWet mix = mix_target(p);
    rs->rdry_s = mix.dry;
    rs->rwet_s = mix.wet;
    rs->rv.precur = -1;
}

ORV_CLONES void reverb_block(ReverbState *rs, const float *p, int srate, float *L, float *R, int n, int key) {
    int type = key;
    if (type == 0) {
        rs->rev_prev = 0;
        return;
    }
    if (n < 0) n = 0;
    Reverb *rv = &rs->rv;
    if (rs->rev_prev == 0 || type != rv->type) {
        rv_size(rv, type, srate);
        rv_clear(rv);
        rv->precur = -1;
    }
    rs->rev_prev = type;

    const float sr = (float)srate;
    const float d = clamp_nan_lo(p[P_REV_DECAY], 0, 1);
    const float dg = d * 0.78f + 0.2f; // decay gain, applied twice per half
    const float cg = rev_gain_cached(rs, type, d);
    const float damp_k = 1.0f - (clamp_nan_lo(p[P_REV_DAMP], 0, 1) * 0.8f + 0.05f);
    const float pre_t = clamp_nan_lo(p[P_REV_PRE], 0, PRE_MAX_S) * sr + 1.0f; // samples, >= 1
    const float pre_hi = PRE_MAX_S * sr + 1.0f;
    const float exc = (sr / REF_RATE) * (clamp_nan_lo(p[P_REV_MOD], 0, 1) * MOD_MAX) * rv->size;
    const DryWet mix_t = mix_target(p);
    const float ramp = rev_ramp(rs, srate);
    const double step = LFO_HZ / (double)srate;
    if (rv->precur < 0) rv->precur = pre_t; // a restart takes the new pre-delay at once

    unsigned w = rv->w;
    float bw = rv->bw, lp0 = rv->lp[0], lp1 = rv->lp[1];
    float last_l = rv->lastL, last_r = rv->lastR, precur = rv->precur;
    double lph = rv->lph;
    float rdry = rs->rdry_s, rwet = rs->rwet_s;

    // A pass of m steps at a time, each stage over the whole pass: per step the arithmetic
    // is the sample-by-sample network's, and pass_limit keeps its memory order too.
    RevPassK &pk = rs->rv_pk;
    if (pk.type != rv->type || pk.sr != srate || std::memcmp(&pk.exc, &exc, sizeof exc) != 0) {
        pk.lim = pass_limit(rv, exc, pre_hi);
        pk.type = rv->type, pk.sr = srate, pk.exc = exc;
    }
    const int lim = pk.lim;
    alignas(32) float pc[CHUNK], dry[CHUNK], wet[CHUNK], th[CHUNK], s[CHUNK], c[CHUNK];
    alignas(32) float x[CHUNK], lpl[CHUNK], lpr[CHUNK];
    alignas(32) float t1[CHUNK], t2[CHUNK], ta[CHUNK]; // room for runs of a line that wrap around its end
    alignas(32) TankTmp tt;
    for (int at = 0; at < n; at += lim) {
        const int m = n - at < lim ? n - at : lim;
        const unsigned w0 = w + (unsigned)at;
        float *l = L + at, *r = R + at;

        // the smoothed pre-delay and gains, and the tank LFO's sine and cosine
        const bool pre_still = follow(precur, pre_t, PRE_GLIDE, pc, m);
        follow(rdry, mix_t.dry, ramp, dry, m);
        follow(rwet, mix_t.wet, ramp, wet, m);
        for (int i = 0; i < m; i++) {
            lph += step;
            if (lph >= 1.0) lph -= 1.0;
            th[i] = (float)(2.0 * std::numbers::pi * lph);
        }
        v_sincos(th, s, c, m);

        pre_delay(&rv->pre, w0, l, r, cg, pc, pre_still, pre_hi, x, m, t1, t2, ta);
        band_and_damp(rv->tank, w0, x, bw, lp0, lp1, damp_k, dg, lpl, lpr, m, t1, t2);
        diffuse(rv->in, w0, x, m, t1, ta);
        tank(rv->tank, w0, x, lpl, lpr, s, c, exc, dg, last_l, last_r, m, tt);
        taps_mix(rv, w0, dry, wet, l, r, m, t1, t2);
    }

    rv->w = w + (unsigned)n;
    rv->written = ring_filled(rv->written, n, 0x80000000u); // each line clears at most its own size
    rv->bw = bw;
    rv->lp[0] = lp0;
    rv->lp[1] = lp1;
    rv->lastL = last_l;
    rv->lastR = last_r;
    rv->precur = precur;
    rv->lph = lph;
    rs->rdry_s = rdry;
    rs->rwet_s = rwet;
}
