// Running a capture's network: WaveNet layer by layer over a chunk, LSTM frame by frame, FIR.
// Real-time safe: everything it touches was sized at load.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "amp/model.hpp"

namespace {

// Makes room for n new frames at h.pos and returns where they go in the first row.
float *room(float *state, Hist &h, int n) {
    float *base = state + h.off;
    if (h.pos + n > h.cap) {
        for (int c = 0; c < h.ch; c++) {
            float *row = base + (size_t)c * h.stride;
            std::memmove(row, row + (h.pos - h.look), sizeof(float) * (size_t)h.look);
        }
        h.pos = h.look;
    }
    return base + h.pos;
}

// The hot loops built three times, the widest the processor runs picked at load. Clang builds
// (sanitizers, fuzzing) take the baseline alone, as elsewhere: under ThreadSanitizer the clones'
// resolvers run before its runtime and crash the program at start.
#if defined(__x86_64__) && !defined(__clang__)
#define ORV_AMP_CLONES __attribute__((target_clones("avx512f", "avx2,fma", "default")))
#else
#define ORV_AMP_CLONES
#endif

// Sixteen lanes: one register with AVX-512, two or four where vectors are narrower (the compiler
// splits them). The activations are written on whole vectors, so they vectorise on every target.
typedef float VF __attribute__((vector_size(64)));
typedef int VI __attribute__((vector_size(64)));
constexpr int VL = 16;
static_assert(VL <= AMP_SLACK && AMP_CHUNK % VL == 0, "whole vectors fit a row and a chunk");
// The helpers taking and returning vectors are internal and always inlined: the calling-convention
// note GCC gives for such values does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// exp(y) for y in [-88, 88]: y = k ln2 + r with |r| <= ln2/2, exp(r) by its Taylor series to r^7
// (truncation under 1e-8 relative), 2^k into the exponent bits.
// Short: the series in Estrin's order, a third of Horner's dependent steps, for the LSTM,
// whose every frame waits on the one before; the WaveNet's lanes are independent and take
// Horner's fewer operations.
template <bool Short = false> [[gnu::always_inline]] inline VF exp_vec(VF y) {
    const VF k = (y * 1.44269504f + 12582912.0f) - 12582912.0f; // round to nearest
    const VF r = (y - k * 0.693145752f) - k * 1.42860677e-6f;    // ln2 in two parts
    VF p;
    if constexpr (Short) {
        const VF r2 = r * r, r4 = r2 * r2;
        const VF lo = (1.0f + r) + r2 * (0.5f + r * (1.0f / 6));
        const VF hi = (1.0f / 24 + r * (1.0f / 120)) + r2 * (1.0f / 720 + r * (1.0f / 5040));
        p = lo + r4 * hi;
    } else {
        p = VF{} + 1.0f / 5040;
        p = p * r + 1.0f / 720;
        p = p * r + 1.0f / 120;
        p = p * r + 1.0f / 24;
        p = p * r + 1.0f / 6;
        p = p * r + 0.5f;
        p = p * r + 1.0f;
        p = p * r + 1.0f;
    }
    return p * (VF)((__builtin_convertvector(k, VI) + 127) << 23);
}

// min(a, b) of non-negative int lanes (a float's magnitude bits order as the floats do). The
// selects here are integer arithmetic: GCC turns a compare-and-pick on vectors wider than the
// target's into per-lane scalar code.
[[gnu::always_inline]] inline VI imin(VI a, VI b) {
    const VI d = a - b;
    return b + (d & (d >> 31));
}

// All ones in the lanes whose magnitude bits are a NaN's.
[[gnu::always_inline]] inline VI nan_lanes(VI mag) { return (0x7f800000 - mag) >> 31; }

constexpr int SIGN = (int)0x80000000u;

// tanh within about 2e-7 absolute: far below the output's error bound, at a fraction of the C
// library's cost. Past |x| = 9 tanh is 1 to float precision.
template <bool Short = false> [[gnu::always_inline]] inline VF tanh_vec(VF x) {
    const VI xi = (VI)x, mag = xi & 0x7fffffff;
    const VF a = (VF)imin(mag, (VI)(VF{} + 9.0f)); // NaN takes 9: no NaN reaches the int conversion
    const VF t = 1.0f - 2.0f / (exp_vec<Short>(2.0f * a) + 1.0f);
    const VI s = ((VI)t & 0x7fffffff) | (xi & SIGN), nan = nan_lanes(mag);
    return (VF)((s & ~nan) | (xi & nan));
}

// 1 / (1 + e^-x), with e^-x held inside exp_vec's range: past 80 the result is 0 or 1 anyway.
template <bool Short = false> [[gnu::always_inline]] inline VF sigmoid_vec(VF x) {
    const VI v = (VI)(-x), mag = v & 0x7fffffff;
    // NaN as 80, as in tanh_vec
    const VF c = (VF)(imin(mag, (VI)(VF{} + 80.0f)) | (v & SIGN & ~nan_lanes(mag)));
    return 1.0f / (1.0f + exp_vec<Short>(c));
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

template <bool Short = false> struct TanhOp {
    [[gnu::always_inline]] VF operator()(VF v) const { return tanh_vec<Short>(v); }
};
template <bool Short = false> struct SigmoidOp {
    [[gnu::always_inline]] VF operator()(VF v) const { return sigmoid_vec<Short>(v); }
};
struct SiluOp {
    [[gnu::always_inline]] VF operator()(VF v) const { return v * sigmoid_vec(v); }
};

template <bool Short = false> [[gnu::always_inline]] inline void tanh_map(float *x, int n) {
    map_vec(x, n, TanhOp<Short>{});
}
template <bool Short = false> [[gnu::always_inline]] inline void sigmoid_map(float *x, int n) {
    map_vec(x, n, SigmoidOp<Short>{});
}

ORV_AMP_CLONES void tanh_run(float *x, int n) { tanh_map(x, n); }
ORV_AMP_CLONES void sigmoid_run(float *x, int n) { sigmoid_map(x, n); }
ORV_AMP_CLONES void silu_run(float *x, int n) { map_vec(x, n, SiluOp{}); }

float fast_tanh(float x) {
    const float a = std::fabs(x), x2 = x * x;
    return x * (2.4555f + 2.4555f * a + (0.8932f + 0.8212f * a) * x2) /
           (2.4451f + (2.4451f + x2) * std::fabs(x + 0.8146f * x * a));
}

// Applies an activation to w channel rows of n frames each, in place.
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
            for (int c = 0; c < w; c++)
                for (int t = 0; t < n; t++) {
                    float &v = x[c * n + t];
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

// OG output rows of a causal dilated conv over frames [0, n), VL frames to a vector: each input
// row's vector is read once for the group, the weights broadcast. Every output sums in the same
// order (its start, the bias, then taps and inputs in turn) whatever the block size. A last
// partial vector computes and stores whole lanes: rows carry slack for them.
template <int OG>
[[gnu::always_inline]] inline void conv_group(const float *in, size_t is, int nin, const float *W, int nout,
                                              const float *b, int K, int dil, float *out, size_t os, int n,
                                              const float *init, size_t init_s) {
    for (int t = 0; t < n; t += VL) {
        VF z[OG];
        for (int o = 0; o < OG; o++) {
            if (init) std::memcpy(&z[o], init + o * init_s + t, sizeof(VF));
            else z[o] = VF{};
            z[o] += b ? b[o] : 0.0f;
        }
        for (int k = 0; k < K; k++) {
            const float *x = in + t - (ptrdiff_t)(K - 1 - k) * dil;
            const float *w = W + (size_t)k * nin * nout;
            for (int i = 0; i < nin; i++, w += nout) {
                VF xv;
                std::memcpy(&xv, x + i * is, sizeof xv);
                for (int o = 0; o < OG; o++) z[o] += xv * w[o];
            }
        }
        for (int o = 0; o < OG; o++) std::memcpy(out + o * os + t, &z[o], sizeof(VF));
    }
}

// out row o (nout rows, os apart) = init row o (or 0) + b[o] + sum over taps k and inputs i of
// W[k][i][o] · in row i at t - (K-1-k)·dil: a causal dilated conv over n frames, channel-major,
// input row i at in + i·is with its past before it. Also every 1x1 of the network (K = 1).
// init may be out itself.
ORV_AMP_CLONES void conv(const float *in, size_t is, int nin, const float *W, const float *b, int nout, int K,
                         int dil, float *out, size_t os, int n, const float *init = nullptr, size_t init_s = 0) {
    constexpr int G = 8;
    int o = 0;
    for (; o + G <= nout; o += G)
        conv_group<G>(in, is, nin, W + o, nout, b ? b + o : nullptr, K, dil, out + o * os, os, n,
                      init ? init + o * init_s : nullptr, init_s);
    if (o == nout) return;
    const float *bo = b ? b + o : nullptr, *io = init ? init + o * init_s : nullptr;
    float *oo = out + o * os;
    switch (nout - o) {
    case 1: return conv_group<1>(in, is, nin, W + o, nout, bo, K, dil, oo, os, n, io, init_s);
    case 2: return conv_group<2>(in, is, nin, W + o, nout, bo, K, dil, oo, os, n, io, init_s);
    case 3: return conv_group<3>(in, is, nin, W + o, nout, bo, K, dil, oo, os, n, io, init_s);
    case 4: return conv_group<4>(in, is, nin, W + o, nout, bo, K, dil, oo, os, n, io, init_s);
    case 5: return conv_group<5>(in, is, nin, W + o, nout, bo, K, dil, oo, os, n, io, init_s);
    case 6: return conv_group<6>(in, is, nin, W + o, nout, bo, K, dil, oo, os, n, io, init_s);
    default: return conv_group<7>(in, is, nin, W + o, nout, bo, K, dil, oo, os, n, io, init_s);
    }
}

// The plain layer whole, N channels throughout (conv, tanh, the skip sum and the residual
// 1x1), sixteen frames at a time in registers: one pass instead of five, where the narrow
// layers of the A1 sizes spent more on passes and calls than on arithmetic. Each sum runs in
// the order the separate passes use, so either way gives the same bits.
template <int N, class A>
[[gnu::always_inline]] inline void layer_whole(const WnLayer &ly, A act, const float *h, size_t hs, const float *x,
                                               float *acc, size_t as, float *out, size_t os, int n) {
    const float *W = ly.conv_w.data(), *b = ly.conv_b.data(), *mw = ly.mix_w.data();
    const float *L1 = ly.l1_w.data(), *l1b = ly.l1_b.data();
    const int K = ly.K, dil = ly.dil;
    for (int t = 0; t < n; t += VL) {
        VF z[N];
        for (int o = 0; o < N; o++) z[o] = VF{} + b[o];
        for (int k = 0; k < K; k++) {
            const float *xk = h + t - (ptrdiff_t)(K - 1 - k) * dil;
            const float *w = W + (size_t)k * N * N;
            for (int i = 0; i < N; i++, w += N) {
                VF xv;
                std::memcpy(&xv, xk + i * hs, sizeof xv);
                for (int o = 0; o < N; o++) z[o] += xv * w[o];
            }
        }
        VF xm;
        std::memcpy(&xm, x + t, sizeof xm);
        for (int o = 0; o < N; o++) {
            z[o] = act((z[o] + 0.0f) + xm * mw[o]);
            VF a;
            std::memcpy(&a, acc + o * as + t, sizeof a);
            a += z[o];
            std::memcpy(acc + o * as + t, &a, sizeof a);
        }
        for (int o = 0; o < N; o++) {
            VF r;
            std::memcpy(&r, h + o * hs + t, sizeof r);
            r += l1b[o];
            for (int i = 0; i < N; i++) r += z[i] * L1[i * N + o];
            std::memcpy(out + o * os + t, &r, sizeof r);
        }
    }
}

// LeakyReLU (and a single-slope PReLU), picking by the sign bit as act_run picks by x > 0: the
// same value for every x but a NaN.
struct LeakyOp {
    float slope;
    [[gnu::always_inline]] VF operator()(VF v) const {
        const VI neg = (VI)v >> 31;
        return (VF)(((VI)(v * slope) & neg) | ((VI)v & ~neg));
    }
};

template <class A>
[[gnu::always_inline]] inline bool layer_width(int C, const WnLayer &ly, A act, const float *h, size_t hs,
                                               const float *x, float *acc, size_t as, float *out, size_t os, int n) {
    switch (C) {
    case 2: layer_whole<2>(ly, act, h, hs, x, acc, as, out, os, n); return true;
    case 3: layer_whole<3>(ly, act, h, hs, x, acc, as, out, os, n); return true;
    case 4: layer_whole<4>(ly, act, h, hs, x, acc, as, out, os, n); return true;
    case 6: layer_whole<6>(ly, act, h, hs, x, acc, as, out, os, n); return true;
    case 8: layer_whole<8>(ly, act, h, hs, x, acc, as, out, os, n); return true;
    case 12: layer_whole<12>(ly, act, h, hs, x, acc, as, out, os, n); return true;
    case 16: layer_whole<16>(ly, act, h, hs, x, acc, as, out, os, n); return true;
    default: return false;
    }
}

// False when the layer is not one layer_whole plays: up to 16 channels (wider ones spill), tanh
// or a leaky ReLU.
ORV_AMP_CLONES bool layer_fast(const WnArray &r, const WnLayer &ly, const float *h, size_t hs, const float *x,
                               float *acc, size_t as, float *out, size_t os, int n) {
    if (ly.gating != GATING_NONE || !ly.l1 || ly.h1 || r.B != r.C || r.H != r.C) return false;
    const Act &a = ly.act;
    if (a.kind == ACT_TANH) return layer_width(r.C, ly, TanhOp<>{}, h, hs, x, acc, as, out, os, n);
    if (a.kind == ACT_LEAKYRELU || (a.kind == ACT_PRELU && a.slopes.empty()))
        return layer_width(r.C, ly, LeakyOp{a.slope}, h, hs, x, acc, as, out, os, n);
    return false;
}

// Channel rows: each history row `stride` apart, each work row S (n rounded up to whole
// vectors), so a chunk's work rows lie end to end.
void wavenet_chunk(AmpModel &m, const float *x, float *y, int n) {
    WaveNet &wn = m.wn;
    float *st = m.state.data();
    const int S = (n + VL - 1) / VL * VL;
    const size_t cw = (size_t)S * wn.max_C;
    float *zz = m.scratch.data(), *pre = zz + 2 * cw, *res = pre + cw, *hout = res + cw;
    for (size_t ai = 0; ai < wn.arrays.size(); ai++) {
        WnArray &r = wn.arrays[ai];
        const int C = r.C, B = r.B, H = r.H;
        const size_t as = r.acc.stride;
        float *h = room(st, r.layers[0].in, n);
        conv(ai ? res : x, S, r.in_size, r.rech_w.data(), nullptr, C, 1, 1, h, r.layers[0].in.stride, n);
        float *acc = room(st, r.acc, n);
        for (int c = 0; c < H; c++) {
            if (ai) std::memcpy(acc + c * as, hout + c * S, sizeof(float) * (size_t)S);
            else std::memset(acc + c * as, 0, sizeof(float) * (size_t)S);
        }
        for (size_t l = 0; l < r.layers.size(); l++) {
            WnLayer &ly = r.layers[l];
            const size_t hs = ly.in.stride;
            h = st + ly.in.off + ly.in.pos;
            const bool last = l + 1 == r.layers.size();
            float *out = last ? res : room(st, r.layers[l + 1].in, n);
            const size_t os = last ? (size_t)S : r.layers[l + 1].in.stride;
            if (layer_fast(r, ly, h, hs, x, acc, as, out, os, n)) {
                ly.in.pos += n;
                continue;
            }
            const int Z = ly.gating ? 2 * B : B;
            // u: the first B rows, the gate the next B
            float *u = zz, *bot = zz + (size_t)B * S;
            conv(h, hs, C, ly.conv_w.data(), ly.conv_b.data(), Z, ly.K, ly.dil, u, S, n);
            conv(x, S, 1, ly.mix_w.data(), nullptr, Z, 1, 1, u, S, n, u, S);
            if (ly.gating == GATING_BLENDED) std::memcpy(pre, u, sizeof(float) * (size_t)B * S);
            act_run(ly.act, u, S, B);
            if (ly.gating != GATING_NONE) {
                act_run(ly.sec, bot, S, B);
                if (ly.gating == GATING_GATED)
                    for (int j = 0; j < S * B; j++) u[j] *= bot[j];
                else
                    for (int j = 0; j < S * B; j++) u[j] = bot[j] * u[j] + (1.0f - bot[j]) * pre[j];
            }
            if (ly.h1) conv(u, S, B, ly.h1_w.data(), ly.h1_b.data(), H, 1, 1, acc, as, n, acc, as);
            else
                for (int c = 0; c < H; c++)
                    for (int t = 0; t < S; t++) acc[c * as + t] += u[c * S + t];
            if (ly.l1) conv(u, S, B, ly.l1_w.data(), ly.l1_b.data(), C, 1, 1, out, os, n, h, hs);
            else
                for (int c = 0; c < C; c++) std::memcpy(out + c * os, h + c * hs, sizeof(float) * (size_t)S);
            ly.in.pos += n;
        }
        conv(acc, as, H, r.head_w.data(), r.head_b.data(), r.head_out, r.head_K, r.head_dil, hout, S, n);
        r.acc.pos += n;
    }
    for (int t = 0; t < n; t++) y[t] = wn.head_scale * hout[t];
}

// P vectors of gate rows: the bias and the input columns, then the h columns in four
// interleaved partial sums, so the frame's chain of dependent additions is a quarter as long.
template <int P>
[[gnu::always_inline]] inline void gate_rows(const float *w, int R, const float *b, const float *in, int I,
                                             const float *hs, int H, float *g) {
    constexpr int Q = 4;
    VF z[P], q[Q][P] = {};
    std::memcpy(z, b, sizeof z);
    for (int c = 0; c < I; c++, w += R)
        for (int p = 0; p < P; p++) {
            VF wv;
            std::memcpy(&wv, w + p * VL, sizeof wv);
            z[p] += wv * in[c];
        }
    int c = 0;
    for (; c + Q <= H; c += Q)
        for (int j = 0; j < Q; j++, w += R)
            for (int p = 0; p < P; p++) {
                VF wv;
                std::memcpy(&wv, w + p * VL, sizeof wv);
                q[j][p] += wv * hs[c + j];
            }
    for (; c < H; c++, w += R)
        for (int p = 0; p < P; p++) {
            VF wv;
            std::memcpy(&wv, w + p * VL, sizeof wv);
            q[0][p] += wv * hs[c];
        }
    for (int p = 0; p < P; p++) z[p] += (q[0][p] + q[1][p]) + (q[2][p] + q[3][p]);
    std::memcpy(g, z, sizeof z);
}

// One frame of one layer: the gates as one dense product over [input; h], their squashing in
// whole vectors. HC: the width known when compiled (0: read from the layer), so the common widths
// run without loop bookkeeping.
template <int HC>
[[gnu::always_inline]] inline void lstm_frame(const LstmLayer &ly, const float *in, float *hs, float *g) {
    const int H = HC ? HC : ly.H, R = 4 * H, I = ly.I;
    float *cs = hs + H, *tc = g + R;
    const float *w = ly.w.data(), *b = ly.b.data();
    if constexpr (HC == VL) { // one vector per gate: the frame stays in registers
        VF z[4];
        gate_rows<4>(w, R, b, in, I, hs, H, reinterpret_cast<float *>(z));
        VF c;
        std::memcpy(&c, cs, sizeof c);
        c = sigmoid_vec<true>(z[1]) * c + sigmoid_vec<true>(z[0]) * tanh_vec<true>(z[2]);
        const VF hv = sigmoid_vec<true>(z[3]) * tanh_vec<true>(c);
        std::memcpy(cs, &c, sizeof c);
        std::memcpy(hs, &hv, sizeof hv);
        return;
    }
    int r = 0;
    for (; r + 4 * VL <= R; r += 4 * VL) gate_rows<4>(w + r, R, b + r, in, I, hs, H, g + r);
    for (; r + VL <= R; r += VL) gate_rows<1>(w + r, R, b + r, in, I, hs, H, g + r);
    for (; r < R; r++) {
        float z = b[r];
        for (int c = 0; c < I + H; c++) z += w[(size_t)c * R + r] * (c < I ? in[c] : hs[c - I]);
        g[r] = z;
    }
    sigmoid_map<true>(g, 2 * H);
    tanh_map<true>(g + 2 * H, H);
    sigmoid_map<true>(g + 3 * H, H);
    for (int j = 0; j < H; j++) tc[j] = cs[j] = g[H + j] * cs[j] + g[j] * g[2 * H + j];
    tanh_map<true>(tc, H);
    for (int j = 0; j < H; j++) hs[j] = g[3 * H + j] * tc[j];
}

ORV_AMP_CLONES void lstm_chunk(AmpModel &m, const float *x, float *y, int n) {
    Lstm &L = m.lstm;
    float *st = m.state.data();
    float *g = m.scratch.data();
    for (int t = 0; t < n; t++) {
        const float *in = x + t;
        for (LstmLayer &ly : L.layers) {
            float *hs = st + ly.off;
            switch (ly.H) {
            case 8: lstm_frame<8>(ly, in, hs, g); break;
            case 12: lstm_frame<12>(ly, in, hs, g); break;
            case 16: lstm_frame<16>(ly, in, hs, g); break;
            case 24: lstm_frame<24>(ly, in, hs, g); break;
            case 32: lstm_frame<32>(ly, in, hs, g); break;
            default: lstm_frame<0>(ly, in, hs, g); break;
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
    float in[AMP_CHUNK] = {}; // whole vectors read past a short chunk's end: zeros there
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
