// The drive slot: asymmetric soft saturation (drive), hard clip with a soft edge (fuzz) and a
// bit-depth and sample-rate reducer (crush). Single precision throughout.
#include "effects/drive.hpp"

#include <cmath>
#include <cstring>

#include "orv.h"
#include "prim/dsp.hpp"
#include "prim/relaxed.hpp"
#include "prim/vmath.hpp"

static const float DRIVE_BIAS = 0.12f; // shifts the tanh operating point: even harmonics
static const float OUT_TRIM = 0.3f;    // output scale at full compensation

// Crusher: q steps per unit of amplitude (2^15 at amount 0, 8 at amount 1); each captured pair
// is held for hold + 1 frames (1 at tone 1, 32 at tone 0). The counter runs across blocks.
static void crush(DriveState *dv, float *L, float *R, int n, float amt, float tone, float lvl) {
    float q = std::exp2(15.0f - 12.0f * amt);
    float hf = (1.0f - tone) * (1.0f - tone) * 31.0f;
    // hf lies in [0, 31] for every clamped tone; a NaN tone holds nothing rather than
    // reaching an undefined float-to-int conversion.
    int hold = hf >= 0.0f && hf <= 31.0f ? (int)hf : 0;
    int cnt = dv->drv_cnt;
    float h0 = dv->drv_hold[0], h1 = dv->drv_hold[1];
    for (int i = 0; i < n; i++) {
        if (cnt == 0) {
            // std::round halves away from zero and is defined for every float (no int conversion).
            h0 = std::round(L[i] * q) / q;
            h1 = std::round(R[i] * q) / q;
        }
        L[i] = h0 * lvl;
        R[i] = h1 * lvl;
        cnt = cnt >= hold ? 0 : cnt + 1;
    }
    dv->drv_hold[0] = h0;
    dv->drv_hold[1] = h1;
    dv->drv_cnt = cnt;
}

// Frames per chunk of the shaper's stages: short, so that even short blocks overlap them.
static const int CHUNK = 16;

// The per-block constants of drive (fuzz = false) or fuzz, recomputed only when amount, tone
// or rate change.
static const DriveK &shape_k(DriveState *dv, int srate, bool fuzz, float amt, float tone) {
    DriveK &k = dv->drv_k;
    int type = fuzz ? DRV_FUZZ : DRV_DRIVE;
    if (k.sr == srate && k.type == type && std::memcmp(&k.amt, &amt, sizeof amt) == 0 &&
        std::memcmp(&k.tone, &tone, sizeof tone) == 0)
        return k;
    float sr = (float)srate;
    k.gain = 1.0f + (fuzz ? 80.0f : 24.0f) * amt * amt;
    // Compensation keeps the loudness roughly level as the gain rises.
    float comp = fuzz ? std::fmin(0.3f * k.gain, 1.0f) : std::tanh(0.3f * k.gain);
    k.scale = OUT_TRIM / comp;
    k.lpc = op_coef(700.0f * std::pow(24.0f, tone), sr); // 700 Hz .. 16.8 kHz
    k.hpc = op_coef(fuzz ? 150.0f : 30.0f, sr);
    k.dcc = op_coef(8.0f, sr);
    // tanh of the bias through the shaper's own evaluation, so that silence gives silence.
    k.tb = v_tanh1(DRIVE_BIAS);
    k.amt = amt, k.tone = tone, k.type = type, k.sr = srate;
    return k;
}

// Drive and fuzz share the signal path: low cut, pre-gain, shaper, DC blocker, tone low-pass.
// In three stages per chunk of frames, both channels in each: the low cut's recursion into the
// shaper's arguments, the shaper's tanh over the whole chunk at once, then the DC blocker's and
// the low-pass's recursions. The first stage of the next chunk shares a loop with the last stage
// of this one, so that the two recursions' latencies overlap. Per sample the arithmetic is that
// of the plain loop.
template <bool FUZZ>
static void shape(DriveState *dv, int srate, float *L, float *R, int n, float amt, float tone, float lvl) {
    const DriveK &k = shape_k(dv, srate, FUZZ, amt, tone);
    const float gain = k.gain, scale = k.scale, lpc = k.lpc, hpc = k.hpc, dcc = k.dcc, tb = k.tb;
    const float bias = DRIVE_BIAS;
    float hp0 = dv->drv_hp[0], hp1 = dv->drv_hp[1];
    float dc0 = dv->drv_dc[0][0], dc1 = dv->drv_dc[1][0];
    float lp0 = dv->drv_lp[0], lp1 = dv->drv_lp[1];
    // per chunk parity: tanh arguments, then values (left chunk, right chunk); fuzz: pre-gained signal
    alignas(64) float t[2][2 * CHUNK], v[2][2 * CHUNK];

    auto low_cut = [&](int b, int at, int i, int m) {
        const float xl = L[at + i], xr = R[at + i];
        hp0 = hp0 + (xl - hp0) * hpc;
        hp1 = hp1 + (xr - hp1) * hpc;
        float a = (xl - hp0) * gain, c = (xr - hp1) * gain;
        if (FUZZ) {
            v[b][i] = a, v[b][m + i] = c;
            t[b][i] = 0.5f * a, t[b][m + i] = 0.5f * c;
        } else {
            t[b][i] = a + bias, t[b][m + i] = c + bias;
        }
    };
    auto out = [&](int b, int at, int i, int m) {
        const float *tl = t[b], *tr = t[b] + m, *vl = v[b], *vr = v[b] + m;
        float y0 = FUZZ ? 0.85f * clampf(vl[i], -1.0f, 1.0f) + 0.15f * tl[i] : tl[i] - tb;
        float y1 = FUZZ ? 0.85f * clampf(vr[i], -1.0f, 1.0f) + 0.15f * tr[i] : tr[i] - tb;
        dc0 = dc0 + (y0 - dc0) * dcc;
        dc1 = dc1 + (y1 - dc1) * dcc;
        y0 = y0 - dc0;
        y1 = y1 - dc1;
        lp0 = lp0 + (y0 - lp0) * lpc;
        lp1 = lp1 + (y1 - lp1) * lpc;
        L[at + i] = scale * lp0 * lvl;
        R[at + i] = scale * lp1 * lvl;
    };

    if (n > 0) {
        const int m0 = n < CHUNK ? n : CHUNK;
        for (int i = 0; i < m0; i++) low_cut(0, 0, i, m0);
        v_tanh(t[0], t[0], 2 * m0);
    }
    for (int at = 0, b = 0; at < n; at += CHUNK, b ^= 1) {
        const int m = n - at < CHUNK ? n - at : CHUNK; // only the last chunk is short
        const int nx = at + CHUNK, mn = n - nx < CHUNK ? (n - nx > 0 ? n - nx : 0) : CHUNK;
        int i = 0;
        for (; i < mn; i++) { // the next chunk's first stage beside this chunk's last
            low_cut(b ^ 1, nx, i, mn);
            out(b, at, i, m);
        }
        for (; i < m; i++) out(b, at, i, m);
        if (mn > 0) v_tanh(t[b ^ 1], t[b ^ 1], 2 * mn);
    }
    dv->drv_hp[0] = hp0, dv->drv_hp[1] = hp1;
    dv->drv_dc[0][0] = dc0, dv->drv_dc[1][0] = dc1;
    dv->drv_lp[0] = lp0, dv->drv_lp[1] = lp1;
}

// The same stages with the shaper oversampled (drive_os.hpp), channel by channel in chunks; the
// low cut, DC blocker and tone low-pass stay at the base rate, as in the plain path.
template <bool FUZZ>
static void shape_os(DriveState *dv, int srate, float *L, float *R, int n, float amt, float tone, float lvl) {
    const DriveK &k = shape_k(dv, srate, FUZZ, amt, tone);
    const float gain = k.gain, scale = k.scale, lpc = k.lpc, hpc = k.hpc, dcc = k.dcc;
    DriveOs &os = dv->drv_os;
    if (!os.live) {
        std::memset(os.ch, 0, sizeof os.ch);
        os.live = 1;
    }
    const int factor = os_factor(srate);
    alignas(64) float v[OS_CHUNK], y[OS_CHUNK];
    float *io[2] = {L, R};
    for (int c = 0; c < 2; c++) {
        float hp = dv->drv_hp[c], dc = dv->drv_dc[c][0], lp = dv->drv_lp[c];
        float *x = io[c];
        for (int at = 0; at < n; at += OS_CHUNK) {
            const int m = n - at < OS_CHUNK ? n - at : OS_CHUNK;
            for (int i = 0; i < m; i++) {
                hp = hp + (x[at + i] - hp) * hpc;
                v[i] = (x[at + i] - hp) * gain;
            }
            os_shape(&os.ch[c], factor, FUZZ, v, y, m);
            for (int i = 0; i < m; i++) {
                dc = dc + (y[i] - dc) * dcc;
                lp = lp + (y[i] - dc - lp) * lpc;
                x[at + i] = scale * lp * lvl;
            }
        }
        dv->drv_hp[c] = hp, dv->drv_dc[c][0] = dc, dv->drv_lp[c] = lp;
    }
}

void drive_recover(DriveState *dv) {
    for (int c = 0; c < 2; c++) dv->drv_lp[c] = dv->drv_hp[c] = dv->drv_dc[c][0] = 0;
    dv->drv_os.live = 0;
    align_clear(dv->drv_late);
}

int drive_key(int type, float quality) {
    if (!(quality > 0.5f) || type == DRV_OFF || type == DRV_CRUSH) return type; // the crusher aliases by design
    return type == DRV_FUZZ ? DRV_KEY_FUZZ_OS : DRV_KEY_DRIVE_OS;
}

int drive_latency(const float *p, int srate) { return p[P_DRV_QUALITY] > 0.5f ? os_latency(srate) : 0; }

void drive_settle(DriveState *dv, int cur_key, int latency) {
    if (cur_key != DRV_KEY_DRIVE_OS && cur_key != DRV_KEY_FUZZ_OS) dv->drv_os.live = 0;
    if (cur_key != DRV_CRUSH) align_clear(dv->drv_late);
    st(dv->drv_latency, latency);
}

void drive_block(DriveState *dv, const float *p, int srate, float *L, float *R, int n, int key) {
    if (key == DRV_OFF) return;
    float amt = clampf(p[P_DRV_AMT], 0.0f, 1.0f);
    float tone = clampf(p[P_DRV_TONE], 0.0f, 1.0f);
    float lvl = p[P_DRV_LEVEL];
    if (key == DRV_CRUSH) {
        // held back after it, so that the held samples fall where they do without the latency
        crush(dv, L, R, n, amt, tone, lvl);
        align_set(dv->drv_late, drive_latency(p, srate), srate);
        align_run2(dv->drv_late, L, R, n);
    }
    else if (key == DRV_FUZZ)
        shape<true>(dv, srate, L, R, n, amt, tone, lvl);
    else if (key == DRV_KEY_FUZZ_OS)
        shape_os<true>(dv, srate, L, R, n, amt, tone, lvl);
    else if (key == DRV_KEY_DRIVE_OS)
        shape_os<false>(dv, srate, L, R, n, amt, tone, lvl);
    else
        shape<false>(dv, srate, L, R, n, amt, tone, lvl); // DRV_DRIVE and every other value
}
