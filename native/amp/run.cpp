// Running a capture's network: WaveNet layer by layer over a chunk, LSTM frame by frame, FIR.
// Real-time safe: everything it touches was sized at load.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "amp/model.hpp"
#include "prim/vmath.hpp"

namespace {

// Makes room for n new frames at h.pos and returns where they go.
float *room(float *state, Hist &h, int n) {
    float *base = state + h.off;
    if (h.pos + n > h.cap) {
        std::memmove(base, base + (size_t)(h.pos - h.look) * h.ch, sizeof(float) * (size_t)h.look * h.ch);
        h.pos = h.look;
    }
    return base + (size_t)h.pos * h.ch;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

float fast_tanh(float x) {
    const float a = std::fabs(x), x2 = x * x;
    return x * (2.4555f + 2.4555f * a + (0.8932f + 0.8212f * a) * x2) /
           (2.4451f + (2.4451f + x2) * std::fabs(x + 0.8146f * x * a));
}

// Applies an activation to n frames of w channels, in place.
void act_run(const Act &a, float *x, int n, int w) {
    const int m = n * w;
    switch (a.kind) {
    case ACT_TANH: v_tanh(x, x, m); break;
    case ACT_FASTTANH:
        for (int j = 0; j < m; j++) x[j] = fast_tanh(x[j]);
        break;
    case ACT_HARDTANH:
        for (int j = 0; j < m; j++) x[j] = std::min(1.0f, std::max(-1.0f, x[j]));
        break;
    case ACT_RELU:
        for (int j = 0; j < m; j++) x[j] = x[j] > 0 ? x[j] : 0.0f;
        break;
    case ACT_LEAKYRELU:
        for (int j = 0; j < m; j++) x[j] = x[j] > 0 ? x[j] : x[j] * a.slope;
        break;
    case ACT_PRELU:
        if (a.slopes.empty())
            for (int j = 0; j < m; j++) x[j] = x[j] > 0 ? x[j] : x[j] * a.slope;
        else
            for (int t = 0; t < n; t++)
                for (int c = 0; c < w; c++) {
                    float &v = x[t * w + c];
                    v = v > 0 ? v : v * a.slopes[c];
                }
        break;
    case ACT_SIGMOID:
        for (int j = 0; j < m; j++) x[j] = sigmoid(x[j]);
        break;
    case ACT_SILU:
        for (int j = 0; j < m; j++) x[j] = x[j] * sigmoid(x[j]);
        break;
    case ACT_HARDSWISH:
        for (int j = 0; j < m; j++) x[j] = x[j] * std::min(6.0f, std::max(0.0f, x[j] + 3.0f)) / 6.0f;
        break;
    case ACT_LEAKYHARDTANH:
        for (int j = 0; j < m; j++) {
            float v = x[j];
            x[j] = v < a.lo ? a.lo + (v - a.lo) * a.lo_slope : v > a.hi ? a.hi + (v - a.hi) * a.hi_slope : v;
        }
        break;
    case ACT_SOFTSIGN:
        for (int j = 0; j < m; j++) x[j] = x[j] / (1.0f + std::fabs(x[j]));
        break;
    }
}

// out[t] (nout wide) = b + sum over taps k of W_k · hist[t - (K-1-k)·dil]: a causal dilated conv
// over n frames whose input starts at `in` (nin wide, with its past before it).
void conv(const float *in, int nin, const float *W, const float *b, int nout, int K, int dil, float *out, int n) {
    for (int t = 0; t < n; t++) {
        float z[2 * 64];
        for (int o = 0; o < nout; o++) z[o] = b ? b[o] : 0.0f;
        for (int k = 0; k < K; k++) {
            const float *x = in + (ptrdiff_t)(t - (K - 1 - k) * dil) * nin;
            const float *w = W + (size_t)k * nin * nout;
            for (int i = 0; i < nin; i++) {
                const float xi = x[i];
                const float *wr = w + (size_t)i * nout;
                for (int o = 0; o < nout; o++) z[o] += wr[o] * xi;
            }
        }
        std::memcpy(out + (size_t)t * nout, z, sizeof(float) * nout);
    }
}

void wavenet_chunk(AmpModel &m, const float *x, float *y, int n) {
    WaveNet &wn = m.wn;
    float *st = m.state.data();
    const size_t cw = (size_t)AMP_CHUNK * wn.max_C;
    float *top = m.scratch.data(), *bot = top + cw, *pre = bot + cw, *res = pre + cw, *zz = res + cw;
    float *hout = zz + 2 * cw;
    for (size_t ai = 0; ai < wn.arrays.size(); ai++) {
        WnArray &r = wn.arrays[ai];
        const int C = r.C, B = r.B, H = r.H;
        float *h = room(st, r.layers[0].in, n);
        for (int t = 0; t < n; t++)
            for (int o = 0; o < C; o++) {
                float s = 0;
                const float *src = ai ? res + (size_t)t * r.in_size : x + t;
                for (int i = 0; i < r.in_size; i++) s += r.rech_w[(size_t)i * C + o] * src[i];
                h[(size_t)t * C + o] = s;
            }
        float *acc = room(st, r.acc, n);
        if (ai) std::memcpy(acc, hout, sizeof(float) * (size_t)n * H);
        else std::memset(acc, 0, sizeof(float) * (size_t)n * H);
        for (size_t l = 0; l < r.layers.size(); l++) {
            WnLayer &ly = r.layers[l];
            h = st + ly.in.off + (size_t)ly.in.pos * C;
            float *out = l + 1 < r.layers.size() ? room(st, r.layers[l + 1].in, n) : res;
            const int Z = ly.gating ? 2 * B : B;
            conv(h, C, ly.conv_w.data(), ly.conv_b.data(), Z, ly.K, ly.dil, zz, n);
            for (int t = 0; t < n; t++) {
                const float *z = zz + (size_t)t * Z;
                for (int o = 0; o < B; o++) top[t * B + o] = z[o] + ly.mix_w[o] * x[t];
                for (int o = 0; o < Z - B; o++) bot[t * B + o] = z[B + o] + ly.mix_w[B + o] * x[t];
            }
            float *u = top;
            if (ly.gating == GATING_BLENDED) std::memcpy(pre, top, sizeof(float) * (size_t)n * B);
            act_run(ly.act, top, n, B);
            if (ly.gating != GATING_NONE) {
                act_run(ly.sec, bot, n, B);
                if (ly.gating == GATING_GATED)
                    for (int j = 0; j < n * B; j++) top[j] *= bot[j];
                else
                    for (int j = 0; j < n * B; j++) top[j] = bot[j] * top[j] + (1.0f - bot[j]) * pre[j];
            }
            for (int t = 0; t < n; t++) {
                const float *ut = u + (size_t)t * B;
                float *at = acc + (size_t)t * H;
                if (ly.h1) {
                    for (int o = 0; o < H; o++) {
                        float s = ly.h1_b[o];
                        for (int i = 0; i < B; i++) s += ly.h1_w[(size_t)i * H + o] * ut[i];
                        at[o] += s;
                    }
                } else
                    for (int o = 0; o < H; o++) at[o] += ut[o];
                const float *ht = h + (size_t)t * C;
                float *ot = out + (size_t)t * C;
                if (ly.l1) {
                    for (int o = 0; o < C; o++) {
                        float s = ly.l1_b[o];
                        for (int i = 0; i < B; i++) s += ly.l1_w[(size_t)i * C + o] * ut[i];
                        ot[o] = ht[o] + s;
                    }
                } else
                    for (int o = 0; o < C; o++) ot[o] = ht[o];
            }
            ly.in.pos += n;
        }
        conv(acc, H, r.head_w.data(), r.head_b.data(), r.head_out, r.head_K, r.head_dil, hout, n);
        r.acc.pos += n;
    }
    for (int t = 0; t < n; t++) y[t] = wn.head_scale * hout[t];
}

void lstm_chunk(AmpModel &m, const float *x, float *y, int n) {
    Lstm &L = m.lstm;
    float *st = m.state.data();
    float *g = m.scratch.data();
    for (int t = 0; t < n; t++) {
        const float *in = x + t;
        for (LstmLayer &ly : L.layers) {
            const int H = ly.H, R = 4 * H;
            float *hs = st + ly.off, *cs = hs + H;
            std::memcpy(g, ly.b.data(), sizeof(float) * R);
            for (int c = 0; c < ly.I; c++) {
                const float *w = ly.w.data() + (size_t)c * R;
                for (int r = 0; r < R; r++) g[r] += w[r] * in[c];
            }
            for (int c = 0; c < H; c++) {
                const float *w = ly.w.data() + (size_t)(ly.I + c) * R;
                const float hc = hs[c];
                for (int r = 0; r < R; r++) g[r] += w[r] * hc;
            }
            for (int j = 0; j < H; j++) {
                g[j] = sigmoid(g[j]);
                g[H + j] = sigmoid(g[H + j]);
                g[3 * H + j] = sigmoid(g[3 * H + j]);
            }
            v_tanh(g + 2 * H, g + 2 * H, H);
            for (int j = 0; j < H; j++) cs[j] = g[H + j] * cs[j] + g[j] * g[2 * H + j];
            float *tc = g + R;
            v_tanh(cs, tc, H);
            for (int j = 0; j < H; j++) hs[j] = g[3 * H + j] * tc[j];
            in = hs;
        }
        float s = L.head_b;
        const LstmLayer &last = L.layers.back();
        for (int j = 0; j < last.H; j++) s += L.head_w[j] * st[last.off + j];
        y[t] = s;
    }
}

void fir_chunk(AmpModel &m, const float *x, float *y, int n) {
    Fir &f = m.fir;
    float *h = room(m.state.data(), f.x, n);
    std::memcpy(h, x, sizeof(float) * n);
    const int N = (int)f.taps.size();
    for (int t = 0; t < n; t++) {
        float s = f.bias;
        for (int j = 0; j < N; j++) s += f.taps[j] * h[t - j];
        y[t] = s;
    }
    f.x.pos += n;
}

template <class F> void each_hist(AmpModel &m, F fn) {
    if (m.kind == MODEL_WAVENET)
        for (WnArray &r : m.wn.arrays) {
            for (WnLayer &y : r.layers) fn(y.in);
            fn(r.acc);
        }
    else if (m.kind == MODEL_LINEAR)
        fn(m.fir.x);
}

} // namespace

int amp_pick(const AmpModel &m, float s) {
    const int n = (int)m.subs.size();
    for (int k = 0; k < n; k++)
        if (s < m.sub_max[k]) return k;
    return n - 1;
}

void amp_run(AmpModel &m, const float *x, float *y, int n) {
    float in[AMP_CHUNK];
    for (int o = 0; o < n; o += AMP_CHUNK) {
        const int c = std::min(AMP_CHUNK, n - o);
        std::memcpy(in, x + o, sizeof(float) * c); // y may be x
        if (m.kind == MODEL_WAVENET) wavenet_chunk(m, in, y + o, c);
        else if (m.kind == MODEL_LSTM) lstm_chunk(m, in, y + o, c);
        else if (m.kind == MODEL_LINEAR) fir_chunk(m, in, y + o, c);
        else std::memset(y + o, 0, sizeof(float) * c);
    }
}

void amp_prewarm(AmpModel &m) {
    // Whole blocks of 64 frames, as a player pre-warms at a host's block: an LSTM's state after
    // the silence depends a little on how much of it there was.
    const int n = (m.prewarm + 63) / 64 * 64;
    float z[64] = {}, out[64];
    for (int done = 0; done < n; done += 64) amp_run(m, z, out, 64);
    m.warm = m.state;
    m.warm_pos.clear();
    each_hist(m, [&](Hist &h) { m.warm_pos.push_back(h.pos); });
}

void amp_cold(AmpModel &m) {
    std::fill(m.state.begin(), m.state.end(), 0.0f);
    each_hist(m, [](Hist &h) { h.pos = h.look; });
    if (m.kind == MODEL_LSTM)
        for (LstmLayer &y : m.lstm.layers) {
            std::copy(y.h0.begin(), y.h0.end(), m.state.begin() + (ptrdiff_t)y.off);
            std::copy(y.c0.begin(), y.c0.end(), m.state.begin() + (ptrdiff_t)(y.off + y.H));
        }
}

void amp_rewarm(AmpModel &m) {
    std::copy(m.warm.begin(), m.warm.end(), m.state.begin());
    size_t k = 0;
    each_hist(m, [&](Hist &h) { h.pos = m.warm_pos[k++]; });
    amp_rate_reset(m.conv);
}
