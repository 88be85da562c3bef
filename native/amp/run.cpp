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

// Sixteen lanes: one register with AVX-512, four where vectors are narrower (the compiler
// splits them). The activations are written on whole vectors, so they vectorise on every target.
typedef float VF __attribute__((vector_size(64)));
typedef int VI __attribute__((vector_size(64)));
constexpr int VL = 16;
// The helpers taking and returning vectors are internal and always inlined: the calling-convention
// note GCC gives for such values does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// exp(y) for y in [-88, 88]: y = k ln2 + r with |r| <= ln2/2, exp(r) by its Taylor series to r^7
// (truncation under 1e-8 relative), 2^k into the exponent bits.
[[gnu::always_inline]] inline VF exp_vec(VF y) {
    const VF k = (y * 1.44269504f + 12582912.0f) - 12582912.0f; // round to nearest
    const VF r = (y - k * 0.693145752f) - k * 1.42860677e-6f;    // ln2 in two parts
    VF p = VF{} + 1.0f / 5040;
    p = p * r + 1.0f / 720;
    p = p * r + 1.0f / 120;
    p = p * r + 1.0f / 24;
    p = p * r + 1.0f / 6;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    return p * (VF)((__builtin_convertvector(k, VI) + 127) << 23);
}

// tanh within about 2e-7 absolute: far below the output's error bound, at a fraction of the C
// library's cost. Past |x| = 9 tanh is 1 to float precision.
[[gnu::always_inline]] inline VF tanh_vec(VF x) {
    const VI xi = (VI)x;
    const VF ax = (VF)(xi & 0x7fffffff);
    const VF a = ax < 9.0f ? ax : VF{} + 9.0f; // NaN takes 9: no NaN reaches the int conversion
    const VF t = 1.0f - 2.0f / (exp_vec(2.0f * a) + 1.0f);
    const VF s = (VF)(((VI)t & 0x7fffffff) | (xi & (int)0x80000000u));
    return x == x ? s : x;
}

// 1 / (1 + e^-x), with e^-x held inside exp_vec's range: past 80 the result is 0 or 1 anyway.
[[gnu::always_inline]] inline VF sigmoid_vec(VF x) {
    VF v = -x;
    v = v < 80.0f ? v : VF{} + 80.0f; // NaN as 80, as in tanh_vec
    v = -80.0f < v ? v : VF{} - 80.0f;
    return 1.0f / (1.0f + exp_vec(v));
}

// f over n floats in place, whole vectors, the tail in one zero-padded vector.
template <class F> [[gnu::always_inline]] inline void map_vec(float *x, int n, F f) {
    int j = 0;
    for (; j + VL <= n; j += VL) {
        VF v;
        std::memcpy(&v, x + j, sizeof v);
        v = f(v);
        std::memcpy(x + j, &v, sizeof v);
    }
    if (j < n) {
        VF v{};
        std::memcpy(&v, x + j, sizeof(float) * (size_t)(n - j));
        v = f(v);
        std::memcpy(x + j, &v, sizeof(float) * (size_t)(n - j));
    }
}

struct TanhOp {
    [[gnu::always_inline]] VF operator()(VF v) const { return tanh_vec(v); }
};
struct SigmoidOp {
    [[gnu::always_inline]] VF operator()(VF v) const { return sigmoid_vec(v); }
};
struct SiluOp {
    [[gnu::always_inline]] VF operator()(VF v) const { return v * sigmoid_vec(v); }
};

[[gnu::always_inline]] inline void tanh_map(float *x, int n) { map_vec(x, n, TanhOp{}); }
[[gnu::always_inline]] inline void sigmoid_map(float *x, int n) { map_vec(x, n, SigmoidOp{}); }

ORV_AMP_CLONES void tanh_run(float *x, int n) { tanh_map(x, n); }
ORV_AMP_CLONES void sigmoid_run(float *x, int n) { sigmoid_map(x, n); }
ORV_AMP_CLONES void silu_run(float *x, int n) { map_vec(x, n, SiluOp{}); }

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
    case ACT_SILU: silu_run(x, m); break;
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

// P vectors of gate rows over [input; h], held in registers through every column; each row sums
// in column order.
template <int P>
[[gnu::always_inline]] inline void gate_rows(const float *w, int R, const float *b, const float *in, int I,
                                             const float *hs, int H, float *g) {
    VF z[P];
    std::memcpy(z, b, sizeof z);
    for (int c = 0; c < I + H; c++, w += R) {
        const float v = c < I ? in[c] : hs[c - I];
        for (int p = 0; p < P; p++) {
            VF wv;
            std::memcpy(&wv, w + p * VL, sizeof wv);
            z[p] += wv * v;
        }
    }
    std::memcpy(g, z, sizeof z);
}

// Gates as one dense product over [input; h] per frame, their squashing in whole vectors.
ORV_AMP_CLONES void lstm_chunk(AmpModel &m, const float *x, float *y, int n) {
    Lstm &L = m.lstm;
    float *st = m.state.data();
    float *g = m.scratch.data();
    for (int t = 0; t < n; t++) {
        const float *in = x + t;
        for (LstmLayer &ly : L.layers) {
            const int H = ly.H, R = 4 * H, I = ly.I;
            float *hs = st + ly.off, *cs = hs + H, *tc = g + R;
            const float *w = ly.w.data(), *b = ly.b.data();
            int r = 0;
            for (; r + 4 * VL <= R; r += 4 * VL) gate_rows<4>(w + r, R, b + r, in, I, hs, H, g + r);
            for (; r + VL <= R; r += VL) gate_rows<1>(w + r, R, b + r, in, I, hs, H, g + r);
            for (; r < R; r++) {
                float z = b[r];
                for (int c = 0; c < I + H; c++) z += w[(size_t)c * R + r] * (c < I ? in[c] : hs[c - I]);
                g[r] = z;
            }
            sigmoid_map(g, 2 * H);
            tanh_map(g + 2 * H, H);
            sigmoid_map(g + 3 * H, H);
            for (int j = 0; j < H; j++) tc[j] = cs[j] = g[H + j] * cs[j] + g[j] * g[2 * H + j];
            tanh_map(tc, H);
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
