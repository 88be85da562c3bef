// The straightforward float32 player the amp kernels are measured against: one sample at a time
// through every layer, each a plain loop over the weights as the loader laid them out, with the
// C library's tanh and exp. Kept simple on purpose.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "amp/model.hpp"

// Ring of `len` frames, each holding `ch` interleaved channels. `pos` always indexes the newest
// frame, so `back(0)` is the latest push and `back(len-1)` the oldest still held.
struct BaseRing {
    std::vector<float> v; // len frames of ch channels
    int ch = 0, len = 1, pos = 0;
    // Zero-fills the buffer, so a fresh ring reads as silence for every delay before the first
    // pushes arrive.
    void init(int c, int frames) { ch = c, len = frames, pos = 0, v.assign((size_t)c * frames, 0.f); }
    void push(const float *x) {
        // Advances first, then writes, which keeps `pos` on the newest frame. With len=3, three
        // pushes from pos=0 land in slots 1, 2, then 0.
        pos = (pos + 1) % len;
        std::copy(x, x + ch, v.begin() + (ptrdiff_t)pos * ch);
    }
    // Adding `len` keeps the modulus non-negative for any d up to `len`. Example: pos=0, len=3,
    // d=2 gives slot 1, two frames back.
    const float *back(int d) const { return v.data() + (ptrdiff_t)((pos - d + len) % len) * ch; }
};

struct BasePlayer {
    const AmpModel *m = nullptr;
    // Indexed [array][layer]: each ring holds that layer's input channels over its dilated kernel
    // span.
    std::vector<std::vector<BaseRing>> in; // per array, per layer
    std::vector<BaseRing> acc;             // per array
    // Each layer's state is stored end to end; `base_lstm` finds a layer's slice by summing the H
    // of the layers before it.
    std::vector<float> h, c;               // LSTM state, layer after layer
};

inline float base_act(const Act &a, float v, int ch) {
    switch (a.kind) {
    case ACT_TANH: return std::tanh(v);
    case ACT_HARDTANH: return std::min(1.0f, std::max(-1.0f, v));
    case ACT_RELU: return v > 0 ? v : 0.0f;
    case ACT_LEAKYRELU: return v > 0 ? v : v * a.slope;
    // Uses the per-channel slope when the model gives one, otherwise the single shared slope.
    case ACT_PRELU: return v > 0 ? v : v * (a.slopes.empty() ? a.slope : a.slopes[ch]);
    case ACT_SIGMOID: return 1.0f / (1.0f + std::exp(-v));
    case ACT_SILU: return v / (1.0f + std::exp(-v));
    default: return std::tanh(v); // nothing the benchmark plays
    }
}

// z (nout) = b + sum over taps k of W_k · ring[t - (K-1-k)·dil]
inline void base_conv(const BaseRing &r, const std::vector<float> &W, const std::vector<float> &b, int nout, int K,
                      int dil, float *z) {
    for (int o = 0; o < nout; o++) z[o] = b.empty() ? 0.0f : b[o];
    for (int k = 0; k < K; k++) {
        // Tap k reads (K-1-k)·dil frames back, so the last tap is the newest frame. With K=3 and
        // dil=2 the taps read frames 4, 2 and 0 back.
        const float *x = r.back((K - 1 - k) * dil);
        for (int i = 0; i < r.ch; i++)
            for (int o = 0; o < nout; o++) z[o] += W[((size_t)k * r.ch + i) * nout + o] * x[i];
    }
}

inline void base_init(BasePlayer &p, const AmpModel &m) {
    p.m = &m;
    p.in.clear(), p.acc.clear();
    for (const WnArray &r : m.wn.arrays) {
        p.in.emplace_back();
        for (const WnLayer &l : r.layers) {
            p.in.back().emplace_back();
            // Length (K-1)·dil+1 is exactly the oldest tap's distance plus one. K=3, dil=2 gives
            // 5.
            p.in.back().back().init(r.C, (l.K - 1) * l.dil + 1);
        }
        p.acc.emplace_back();
        p.acc.back().init(r.H, (r.head_K - 1) * r.head_dil + 1);
    }
    // Clearing before appending lets `base_init` be called again to restart playback from the
    // model's initial states.
    p.h.clear(), p.c.clear();
    for (const LstmLayer &l : m.lstm.layers) {
        p.h.insert(p.h.end(), l.h0.begin(), l.h0.end());
        p.c.insert(p.c.end(), l.c0.begin(), l.c0.end());
    }
}

inline float base_wavenet(BasePlayer &p, float x) {
    float prev[256], h[256], z[256], u[256], a[256], hout[256] = {};
    // The first array sees the input sample as its one input channel. Each later array sees the
    // previous array's final `h`.
    prev[0] = x;
    for (size_t ai = 0; ai < p.m->wn.arrays.size(); ai++) {
        const WnArray &r = p.m->wn.arrays[ai];
        for (int o = 0; o < r.C; o++) {
            h[o] = 0;
            for (int i = 0; i < r.in_size; i++) h[o] += r.rech_w[(size_t)i * r.C + o] * prev[i];
        }
        // The head accumulator starts at zero for the first array and carries the previous array's
        // head output into later ones.
        for (int o = 0; o < r.H; o++) a[o] = ai ? hout[o] : 0.0f;
        for (size_t l = 0; l < r.layers.size(); l++) {
            const WnLayer &ly = r.layers[l];
            BaseRing &ring = p.in[ai][l];
            ring.push(h);
            const int B = r.B, Z = ly.gating ? 2 * B : B;
            base_conv(ring, ly.conv_w, ly.conv_b, Z, ly.K, ly.dil, z);
            // Every layer also mixes in the raw input sample, whatever its position in the stack.
            for (int o = 0; o < Z; o++) z[o] += ly.mix_w[o] * x;
            for (int o = 0; o < B; o++) {
                const float t = base_act(ly.act, z[o], o);
                if (ly.gating == GATING_NONE) u[o] = t;
                else {
                    const float g = base_act(ly.sec, z[B + o], o);
                    // Two gating modes: the gated one multiplies; the other one blends the
                    // activated value with the raw pre-activation in the proportion g.
                    u[o] = ly.gating == GATING_GATED ? t * g : g * t + (1 - g) * z[o];
                }
            }
            for (int o = 0; o < r.H; o++) {
                // Without a head projection, the layer's output is added to the head channels
                // directly.
                float s = ly.h1 ? ly.h1_b[o] : u[o];
                if (ly.h1)
                    for (int i = 0; i < B; i++) s += ly.h1_w[(size_t)i * r.H + o] * u[i];
                a[o] += s;
            }
            if (ly.l1)
                for (int o = 0; o < r.C; o++) {
                    float s = ly.l1_b[o];
                    for (int i = 0; i < B; i++) s += ly.l1_w[(size_t)i * r.C + o] * u[i];
                    // Residual path: the projected output is added onto `h`, which becomes the
                    // next layer's input.
                    h[o] += s;
                }
        }
        std::copy(h, h + r.C, prev);
        p.acc[ai].push(a);
        base_conv(p.acc[ai], r.head_w, r.head_b, r.head_out, r.head_K, r.head_dil, hout);
    }
    return p.m->wn.head_scale * hout[0];
}

inline float base_lstm(BasePlayer &p, float x) {
    float in[256], g[1024];
    in[0] = x;
    size_t off = 0;
    for (const LstmLayer &l : p.m->lstm.layers) {
        const int H = l.H, R = 4 * H;
        float *h = p.h.data() + off, *c = p.c.data() + off;
        for (int r = 0; r < R; r++) {
            float s = l.b[r];
            for (int i = 0; i < l.I; i++) s += l.w[(size_t)i * R + r] * in[i];
            for (int i = 0; i < H; i++) s += l.w[(size_t)(l.I + i) * R + r] * h[i];
            g[r] = s;
        }
        for (int j = 0; j < H; j++) {
            // Gate rows are ordered input, forget, cell, output, each H long.
            const float ig = 1 / (1 + std::exp(-g[j])), fg = 1 / (1 + std::exp(-g[H + j]));
            const float cg = std::tanh(g[2 * H + j]), og = 1 / (1 + std::exp(-g[3 * H + j]));
            c[j] = fg * c[j] + ig * cg;
            h[j] = og * std::tanh(c[j]);
        }
        // This layer's new `h` becomes the next layer's input. The head reads the last layer's
        // `h`.
        std::copy(h, h + H, in);
        off += H;
    }
    float s = p.m->lstm.head_b;
    for (int j = 0; j < p.m->lstm.layers.back().H; j++) s += p.m->lstm.head_w[j] * in[j];
    return s;
}

inline void base_run(BasePlayer &p, const float *x, float *y, int n) {
    // Plays one sample at a time. Any kind other than LSTM is played as a WaveNet.
    for (int t = 0; t < n; t++) y[t] = p.m->kind == MODEL_LSTM ? base_lstm(p, x[t]) : base_wavenet(p, x[t]);
}
