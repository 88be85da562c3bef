// Running a capture's network: WaveNet layer by layer over a chunk, LSTM frame by frame, FIR.
// Real-time safe: everything it touches was sized at load.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "amp/model.hpp"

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

// The hot loops built three times, the widest the processor runs picked at load. Clang builds
// (sanitizers, fuzzing) take the baseline alone, as elsewhere: under ThreadSanitizer the clones'
// resolvers run before its runtime and crash the program at start.
#if defined(__x86_64__) && !defined(__clang__)
#define ORV_AMP_CLONES __attribute__((target_clones("avx512f", "avx2,fma", "default")))
#else
#define ORV_AMP_CLONES
#endif

// exp(y) for y in [-88, 88]: y = k ln2 + r with |r| <= ln2/2, exp(r) by its Taylor series to r^7
// (truncation under 1e-8 relative), 2^k into the exponent bits. Plain lane arithmetic, so the
// loops calling it vectorise.
[[gnu::always_inline]] inline float exp_lane(float y) {
    const float k = (y * 1.44269504f + 12582912.0f) - 12582912.0f; // round to nearest
    const float r = (y - k * 0.693145752f) - k * 1.42860677e-6f;    // ln2 in two parts
    float p = 1.0f / 5040;
    p = p * r + 1.0f / 720;
    p = p * r + 1.0f / 120;
    p = p * r + 1.0f / 24;
    p = p * r + 1.0f / 6;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    return p * std::bit_cast<float>(((int)k + 127) << 23);
}

// tanh within about 2e-7 absolute: far below the output's error bound, at a fraction of the C
// library's cost. Past |x| = 9 tanh is 1 to float precision.
[[gnu::always_inline]] inline float tanh_lane(float x) {
    const float a = std::min(9.0f, std::fabs(x)); // NaN takes 9: no NaN reaches the int conversion
    const float t = 1.0f - 2.0f / (exp_lane(2.0f * a) + 1.0f);
    return x == x ? std::copysign(t, x) : x;
}

ORV_AMP_CLONES void tanh_run(float *x, int n) {
    for (int j = 0; j < n; j++) x[j] = tanh_lane(x[j]);
}

// 1 / (1 + e^-x), with e^-x held inside exp_lane's range: past 80 the result is 0 or 1 anyway.
[[gnu::always_inline]] inline float sigmoid_lane(float x) {
    return 1.0f / (1.0f + exp_lane(std::max(-80.0f, std::min(80.0f, -x)))); // NaN as 80, as in tanh_lane
}

ORV_AMP_CLONES void sigmoid_run(float *x, int n) {
    for (int j = 0; j < n; j++) x[j] = sigmoid_lane(x[j]);
}

float fast_tanh(float x) {
    const float a = std::fabs(x), x2 = x * x;
    return x * (2.4555f + 2.4555f * a + (0.8932f + 0.8212f * a) * x2) /
           (2.4451f + (2.4451f + x2) * std::fabs(x + 0.8146f * x * a));
}

// Applies an activation to n frames of w channels, in place.
void act_run(const Act &a, float *x, int n, int w) {
    const int m = n * w;
    switch (a.kind) {
    case ACT_TANH: tanh_run(x, m); break;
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
    case ACT_SIGMOID: sigmoid_run(x, m); break;
    case ACT_SILU:
        for (int j = 0; j < m; j++) x[j] = x[j] * sigmoid_lane(x[j]);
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

// NO outputs as P vectors of up to 16 lanes: one register each where the processor has them,
// split by the compiler where it does not.
template <int NO> struct Lanes {
    static constexpr int L = NO % 16 == 0 ? 16 : NO % 8 == 0 ? 8 : NO % 4 == 0 ? 4 : 2, P = NO / L;
    typedef float V __attribute__((vector_size(L * sizeof(float))));
};

// F frames of a causal dilated conv with NO outputs, in registers: each weight row is read once
// for all F frames. Every frame sums in the same order whatever F is, so block sizes agree.
template <int NO, int F>
[[gnu::always_inline]] inline void conv_frames(const float *in, int nin, const float *W, const float *b, int K,
                                               int dil, float *out, bool add) {
    using V = typename Lanes<NO>::V;
    constexpr int P = Lanes<NO>::P;
    V z[F][P], bv[P];
    if (b) std::memcpy(bv, b, sizeof bv);
    else std::memset(bv, 0, sizeof bv);
    for (int f = 0; f < F; f++) {
        if (add) std::memcpy(z[f], out + f * NO, sizeof z[f]);
        else std::memset(z[f], 0, sizeof z[f]);
        for (int p = 0; p < P; p++) z[f][p] += bv[p];
    }
    for (int k = 0; k < K; k++) {
        const float *x = in - (ptrdiff_t)(K - 1 - k) * dil * nin;
        const float *w = W + (size_t)k * nin * NO;
        for (int i = 0; i < nin; i++, w += NO) {
            V wv[P];
            std::memcpy(wv, w, sizeof wv);
            for (int f = 0; f < F; f++) {
                const float xi = x[(ptrdiff_t)f * nin + i];
                for (int p = 0; p < P; p++) z[f][p] += wv[p] * xi;
            }
        }
    }
    for (int f = 0; f < F; f++) std::memcpy(out + f * NO, z[f], sizeof z[f]);
}

// The same for the narrowest layers, lane by lane.
template <int NO, int F>
[[gnu::always_inline]] inline void conv_narrow(const float *in, int nin, const float *W, const float *b, int K,
                                               int dil, float *out, bool add) {
    float z[F][NO];
    for (int f = 0; f < F; f++)
        for (int o = 0; o < NO; o++) z[f][o] = (add ? out[f * NO + o] : 0.0f) + (b ? b[o] : 0.0f);
    for (int k = 0; k < K; k++) {
        const float *x = in - (ptrdiff_t)(K - 1 - k) * dil * nin;
        const float *w = W + (size_t)k * nin * NO;
        for (int i = 0; i < nin; i++, w += NO)
            for (int f = 0; f < F; f++)
                for (int o = 0; o < NO; o++) z[f][o] += w[o] * x[(ptrdiff_t)f * nin + i];
    }
    for (int f = 0; f < F; f++)
        for (int o = 0; o < NO; o++) out[f * NO + o] = z[f][o];
}

template <int NO>
[[gnu::always_inline]] inline void conv_fixed(const float *in, int nin, const float *W, const float *b, int K,
                                              int dil, float *out, int n, bool add) {
    constexpr int F = NO > 16 ? 2 : NO > 8 ? 4 : 8;
    int t = 0;
    for (; t + F <= n; t += F)
        if constexpr (NO < 4) conv_narrow<NO, F>(in + (ptrdiff_t)t * nin, nin, W, b, K, dil, out + t * NO, add);
        else conv_frames<NO, F>(in + (ptrdiff_t)t * nin, nin, W, b, K, dil, out + t * NO, add);
    for (; t < n; t++)
        if constexpr (NO < 4) conv_narrow<NO, 1>(in + (ptrdiff_t)t * nin, nin, W, b, K, dil, out + t * NO, add);
        else conv_frames<NO, 1>(in + (ptrdiff_t)t * nin, nin, W, b, K, dil, out + t * NO, add);
}

// out[t] (nout wide) = (add ? out[t] : 0) + b + sum over taps k of W_k · in[t - (K-1-k)·dil]: a
// causal dilated conv over n frames whose input starts at `in` (nin wide, its past before it).
// Also every 1x1 of the network (K = 1). Widths the captures use get kernels of their own.
ORV_AMP_CLONES void conv(const float *in, int nin, const float *W, const float *b, int nout, int K, int dil, float *out, int n,
          bool add = false) {
    switch (nout) {
    case 1: return conv_fixed<1>(in, nin, W, b, K, dil, out, n, add);
    case 2: return conv_fixed<2>(in, nin, W, b, K, dil, out, n, add);
    case 3: return conv_fixed<3>(in, nin, W, b, K, dil, out, n, add);
    case 4: return conv_fixed<4>(in, nin, W, b, K, dil, out, n, add);
    case 6: return conv_fixed<6>(in, nin, W, b, K, dil, out, n, add);
    case 8: return conv_fixed<8>(in, nin, W, b, K, dil, out, n, add);
    case 12: return conv_fixed<12>(in, nin, W, b, K, dil, out, n, add);
    case 16: return conv_fixed<16>(in, nin, W, b, K, dil, out, n, add);
    case 24: return conv_fixed<24>(in, nin, W, b, K, dil, out, n, add);
    case 32: return conv_fixed<32>(in, nin, W, b, K, dil, out, n, add);
    case 64: return conv_fixed<64>(in, nin, W, b, K, dil, out, n, add);
    default: break;
    }
    for (int t = 0; t < n; t++) {
        float *z = out + (size_t)t * nout;
        for (int o = 0; o < nout; o++) z[o] = (add ? z[o] : 0.0f) + (b ? b[o] : 0.0f);
        for (int k = 0; k < K; k++) {
            const float *x = in + (ptrdiff_t)(t - (K - 1 - k) * dil) * nin;
            const float *w = W + (size_t)k * nin * nout;
            for (int i = 0; i < nin; i++, w += nout) {
                const float xi = x[i];
                for (int o = 0; o < nout; o++) z[o] += w[o] * xi;
            }
        }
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
        conv(ai ? res : x, r.in_size, r.rech_w.data(), nullptr, C, 1, 1, h, n);
        float *acc = room(st, r.acc, n);
        if (ai) std::memcpy(acc, hout, sizeof(float) * (size_t)n * H);
        else std::memset(acc, 0, sizeof(float) * (size_t)n * H);
        for (size_t l = 0; l < r.layers.size(); l++) {
            WnLayer &ly = r.layers[l];
            h = st + ly.in.off + (size_t)ly.in.pos * C;
            float *out = l + 1 < r.layers.size() ? room(st, r.layers[l + 1].in, n) : res;
            const int Z = ly.gating ? 2 * B : B;
            // ungated, the conv's rows are the activation's: no split
            float *u = ly.gating ? zz : top;
            conv(h, C, ly.conv_w.data(), ly.conv_b.data(), Z, ly.K, ly.dil, u, n);
            conv(x, 1, ly.mix_w.data(), nullptr, Z, 1, 1, u, n, true);
            if (ly.gating)
                for (int t = 0; t < n; t++) {
                    std::memcpy(top + (size_t)t * B, zz + (size_t)t * Z, sizeof(float) * B);
                    std::memcpy(bot + (size_t)t * B, zz + (size_t)t * Z + B, sizeof(float) * B);
                }
            u = top;
            if (ly.gating == GATING_BLENDED) std::memcpy(pre, top, sizeof(float) * (size_t)n * B);
            act_run(ly.act, top, n, B);
            if (ly.gating != GATING_NONE) {
                act_run(ly.sec, bot, n, B);
                if (ly.gating == GATING_GATED)
                    for (int j = 0; j < n * B; j++) top[j] *= bot[j];
                else
                    for (int j = 0; j < n * B; j++) top[j] = bot[j] * top[j] + (1.0f - bot[j]) * pre[j];
            }
            if (ly.h1) conv(u, B, ly.h1_w.data(), ly.h1_b.data(), H, 1, 1, acc, n, true);
            else
                for (int j = 0; j < n * H; j++) acc[j] += u[j];
            std::memcpy(out, h, sizeof(float) * (size_t)n * C);
            if (ly.l1) conv(u, B, ly.l1_w.data(), ly.l1_b.data(), C, 1, 1, out, n, true);
            ly.in.pos += n;
        }
        conv(acc, H, r.head_w.data(), r.head_b.data(), r.head_out, r.head_K, r.head_dil, hout, n);
        r.acc.pos += n;
    }
    for (int t = 0; t < n; t++) y[t] = wn.head_scale * hout[t];
}

// Gates as one dense product over [input; h] per frame, their squashing in the same lanes.
ORV_AMP_CLONES void lstm_chunk(AmpModel &m, const float *x, float *y, int n) {
    Lstm &L = m.lstm;
    float *st = m.state.data();
    float *g = m.scratch.data();
    for (int t = 0; t < n; t++) {
        const float *in = x + t;
        for (LstmLayer &ly : L.layers) {
            const int H = ly.H, R = 4 * H;
            float *hs = st + ly.off, *cs = hs + H;
            const float *w = ly.w.data();
            std::memcpy(g, ly.b.data(), sizeof(float) * R);
            for (int c = 0; c < ly.I; c++, w += R)
                for (int r = 0; r < R; r++) g[r] += w[r] * in[c];
            for (int c = 0; c < H; c++, w += R)
                for (int r = 0; r < R; r++) g[r] += w[r] * hs[c];
            for (int r = 0; r < 2 * H; r++) g[r] = sigmoid_lane(g[r]);
            for (int r = 2 * H; r < 3 * H; r++) g[r] = tanh_lane(g[r]);
            for (int r = 3 * H; r < R; r++) g[r] = sigmoid_lane(g[r]);
            for (int j = 0; j < H; j++) {
                cs[j] = g[H + j] * cs[j] + g[j] * g[2 * H + j];
                hs[j] = g[3 * H + j] * tanh_lane(cs[j]);
            }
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
