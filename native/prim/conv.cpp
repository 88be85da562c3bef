// The partitioned convolver: plans, building, and the block loop.
#include "prim/conv.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// FFTW's planner is not thread-safe; its plans are, once made. One plan pair per transform
// size, made on first use (FFTW_ESTIMATE: the same plan on every run) and kept while any
// convolver lives, so that a host unloading the plugin gets their memory back.
std::mutex plan_lock;
fftwf_plan fwd_plans[32], inv_plans[32], cfwd_plans[32], cinv_plans[32];
int live_convs;

void hold_plans() {
    std::lock_guard hold(plan_lock);
    live_convs++;
}

void release_plans() {
    std::lock_guard hold(plan_lock);
    if (--live_convs > 0) return;
    for (int k = 0; k < 32; k++) {
        for (fftwf_plan *pl : {fwd_plans, inv_plans, cfwd_plans, cinv_plans}) {
            if (pl[k]) fftwf_destroy_plan(pl[k]);
            pl[k] = nullptr;
        }
    }
}

// Transforms of up to this many points take both channels as one complex signal: about half
// the time of two real ones there, while beyond it, out of cache, a complex transform costs
// more than two real ones and would be one large stage instead of two.
constexpr int CONV_JOINT_MAX = 4096;

// Partitions of the first level at most: it ends where the second one's first partition starts.
constexpr int CONV_FUSE_MAX = 2 * CONV_GROWTH - 1;

// The products and the head's taps in AVX2 where the processor has it (chosen once, at load, by
// the dynamic loader), else in the baseline's vectors. The same sums in the same order on both.
// Clang builds (sanitizers, fuzzing) take the baseline alone, as elsewhere.
#if defined(__x86_64__) && !defined(__clang__)
#define CONV_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CONV_CLONES
#endif

// y[i] = sum over the head's taps h[k] x[i - k], x holding CONV_HEAD frames before x[0].
CONV_CLONES void head_fir(const float *__restrict h, const float *__restrict x, float *__restrict y, int m) {
    for (int i = 0; i < m; i++) y[i] = 0;
    for (int k = 0; k < CONV_HEAD; k++) {
        const float hk = h[k];
        for (int i = 0; i < m; i++) y[i] += hk * x[i - k];
    }
}

// Eight floats; unaligned loads through memcpy. GCC and Clang split it where vectors are narrower.
typedef float V8 __attribute__((vector_size(32)));
// Internal and inlined: the calling-convention note GCC gives for such values does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

[[gnu::always_inline]] inline V8 load8(const float *p) {
    V8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Complex products on interleaved spectra, split in two sums that need no shuffle across a
// partition loop: p = sum of (xr hr, xr hi), q = sum of (xi hr, xi hi); p + (-q.im, q.re) is
// the sum of the products.
[[gnu::always_inline]] inline V8 dup_re(const V8 &v) { return __builtin_shufflevector(v, v, 0, 0, 2, 2, 4, 4, 6, 6); }
[[gnu::always_inline]] inline V8 dup_im(const V8 &v) { return __builtin_shufflevector(v, v, 1, 1, 3, 3, 5, 5, 7, 7); }
[[gnu::always_inline]] inline V8 join(const V8 &p, const V8 &q) {
    const V8 sign = {-1, 1, -1, 1, -1, 1, -1, 1};
    return p + __builtin_shufflevector(q, q, 1, 0, 3, 2, 5, 4, 7, 6) * sign;
}

// p, q (=|+=) the split products of x and h over `floats` (a multiple of 8) interleaved floats.
CONV_CLONES void cmac(float *__restrict p, float *__restrict q, const float *__restrict x, const float *__restrict h,
                      int floats, bool first) {
    for (int k = 0; k < floats; k += 8) {
        const V8 xv = load8(x + k), hv = load8(h + k);
        V8 pv = dup_re(xv) * hv, qv = dup_im(xv) * hv;
        if (!first) pv += load8(p + k), qv += load8(q + k);
        std::memcpy(p + k, &pv, sizeof pv), std::memcpy(q + k, &qv, sizeof qv);
    }
}

// a = p + i q, the products' sum from its split parts.
CONV_CLONES void cjoin(float *__restrict a, const float *__restrict p, const float *__restrict q, int floats) {
    for (int k = 0; k < floats; k += 8) {
        const V8 v = join(load8(p + k), load8(q + k));
        std::memcpy(a + k, &v, sizeof v);
    }
}

// a = sum over `parts` of xs[p] * hs[p], `floats` (a multiple of 8) interleaved floats: one pass
// with the sums in registers, for a level whose whole block is worked at once.
CONV_CLONES void cmac_all(float *__restrict a, const float *const *xs, const float *const *hs, int parts, int floats) {
    int k = 0;
    for (; k + 16 <= floats; k += 16) {
        V8 p0 = {}, q0 = {}, p1 = {}, q1 = {};
        for (int j = 0; j < parts; j++) {
            const float *x = xs[j] + k, *h = hs[j] + k;
            const V8 x0 = load8(x), h0 = load8(h), x1 = load8(x + 8), h1 = load8(h + 8);
            p0 += dup_re(x0) * h0, q0 += dup_im(x0) * h0, p1 += dup_re(x1) * h1, q1 += dup_im(x1) * h1;
        }
        const V8 v0 = join(p0, q0), v1 = join(p1, q1);
        std::memcpy(a + k, &v0, sizeof v0), std::memcpy(a + k + 8, &v1, sizeof v1);
    }
    if (k < floats) {
        V8 p0 = {}, q0 = {};
        for (int j = 0; j < parts; j++) {
            const V8 x0 = load8(xs[j] + k), h0 = load8(hs[j] + k);
            p0 += dup_re(x0) * h0, q0 += dup_im(x0) * h0;
        }
        const V8 v0 = join(p0, q0);
        std::memcpy(a + k, &v0, sizeof v0);
    }
}

// A whole head period of both channels, the sums held in registers across the taps (through
// memory, each tap's update would wait on the one before) and the two channels' chains
// interleaved. The same sums in the same order as head_fir.
CONV_CLONES void head_fir2(const float *__restrict h0, const float *__restrict h1, const float *__restrict x0,
                           const float *__restrict x1, float *__restrict y0, float *__restrict y1) {
    static_assert(CONV_HEAD == 32);
    V8 a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
    for (int k = 0; k < CONV_HEAD; k++) {
        const float *u = x0 - k, *w = x1 - k;
        const float p = h0[k], q = h1[k];
        a0 += p * load8(u), a1 += p * load8(u + 8), a2 += p * load8(u + 16), a3 += p * load8(u + 24);
        b0 += q * load8(w), b1 += q * load8(w + 8), b2 += q * load8(w + 16), b3 += q * load8(w + 24);
    }
    std::memcpy(y0, &a0, 32), std::memcpy(y0 + 8, &a1, 32), std::memcpy(y0 + 16, &a2, 32), std::memcpy(y0 + 24, &a3, 32);
    std::memcpy(y1, &b0, 32), std::memcpy(y1 + 8, &b1, 32), std::memcpy(y1 + 16, &b2, 32), std::memcpy(y1 + 24, &b3, 32);
}

// head_fir2 for one channel, as a mono-fed stage needs.
CONV_CLONES void head_fir1(const float *__restrict h, const float *__restrict x, float *__restrict y) {
    V8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int k = 0; k < CONV_HEAD; k++) {
        const float *u = x - k;
        const float p = h[k];
        a0 += p * load8(u), a1 += p * load8(u + 8), a2 += p * load8(u + 16), a3 += p * load8(u + 24);
    }
    std::memcpy(y, &a0, 32), std::memcpy(y + 8, &a1, 32), std::memcpy(y + 16, &a2, 32), std::memcpy(y + 24, &a3, 32);
}

int log2i(int v) {
    int k = 0;
    while ((1 << k) < v) k++;
    return k;
}

float *falloc(size_t n) {
    void *p = nullptr;
    if (posix_memalign(&p, 64, (n ? n : 1) * sizeof(float)) != 0) return nullptr;
    return static_cast<float *>(std::memset(p, 0, (n ? n : 1) * sizeof(float)));
}

fftwf_complex *cplx(float *p) { return reinterpret_cast<fftwf_complex *>(p); }

bool plans_for(ConvLevel &v) {
    std::lock_guard hold(plan_lock);
    const int n2 = 2 * v.n, k = log2i(n2);
    if (!fwd_plans[k] || (v.joint && !cfwd_plans[k])) {
        // interleaved spectra: FFTW's own layout, about twice as fast as split arrays here
        float *t = falloc(2 * (size_t)n2), *c = falloc(2 * (size_t)n2 + 16);
        if (t && c && !fwd_plans[k]) {
            fwd_plans[k] = fftwf_plan_dft_r2c_1d(n2, t, cplx(c), FFTW_ESTIMATE);
            inv_plans[k] = fftwf_plan_dft_c2r_1d(n2, cplx(c), t, FFTW_ESTIMATE);
        }
        if (t && c && v.joint && !cfwd_plans[k]) {
            cfwd_plans[k] = fftwf_plan_dft_1d(n2, cplx(t), cplx(c), FFTW_FORWARD, FFTW_ESTIMATE);
            cinv_plans[k] = fftwf_plan_dft_1d(n2, cplx(c), cplx(t), FFTW_BACKWARD, FFTW_ESTIMATE);
        }
        std::free(t), std::free(c);
    }
    v.fwd = fwd_plans[k], v.inv = inv_plans[k], v.cfwd = cfwd_plans[k], v.cinv = cinv_plans[k];
    return v.fwd && v.inv && (!v.joint || (v.cfwd && v.cinv));
}

// The levels for an IR of len taps, each level ending where the next one's first partition
// may start (2n of the next), the last one at the IR's end.
int plan_levels(Conv *c) {
    int count = 0, off = CONV_HEAD, n = CONV_HEAD;
    while (off < c->len && count < CONV_MAX_LEVELS) {
        int next = n * CONV_GROWTH;
        int end = c->len;
        if (next <= CONV_MAX_N && count + 1 < CONV_MAX_LEVELS && 2 * next < c->len) end = 2 * next;
        ConvLevel &v = c->lv[count++];
        v.n = n;
        v.off = off;
        v.spread = count > 1;
        // each spread level starts its work one head period after the one before
        v.lag = count > 1 ? CONV_HEAD * (count - 2) : 0;
        v.parts = (end - off + n - 1) / n;
        v.stride = (2 * (n + 1) + 7) & ~7;
        v.joint = 2 * n <= CONV_JOINT_MAX;
        off = end;
        n = next;
    }
    return count;
}

bool build_level(ConvLevel &v, const float *const *ir, int ir_ch, int len) {
    const size_t spec = (size_t)v.parts * v.stride, n = (size_t)v.n;
    v.h = falloc(ir_ch * spec);
    v.x = falloc(2 * spec);
    v.acc = falloc(6 * (size_t)v.stride);
    v.win = falloc(4 * n);
    v.out = falloc(4 * n);
    v.z = v.joint ? falloc(4 * n) : nullptr;
    v.twin = static_cast<unsigned char *>(std::calloc((size_t)v.parts, 1));
    if (!v.h || !v.x || !v.acc || !v.win || !v.out || (v.joint && !v.z) || !v.twin) return false;
    if (!plans_for(v)) return false;
    // each partition zero-padded to 2n: overlap-save keeps the second half of each product
    const float scale = 1.0f / (float)(2 * v.n);
    for (int ch = 0; ch < ir_ch; ch++)
        for (int p = 0; p < v.parts; p++) {
            std::memset(v.win, 0, 2 * n * sizeof(float));
            const int from = v.off + p * v.n;
            for (int i = 0; i < v.n && from + i < len; i++) v.win[i] = ir[ch][from + i] * scale;
            const size_t at = ((size_t)ch * v.parts + p) * v.stride;
            fftwf_execute_dft_r2c(v.fwd, v.win, cplx(v.h + at));
        }
    return true;
}

void level_reset(ConvLevel &v) {
    v.newest = 0;
    v.valid = 0;
    v.stage = 0;
    v.busy = 0;
    v.work = 0;
    v.read = -1;
    // before the reset both channels were silent alike
    std::memset(v.twin, 1, (size_t)v.parts);
    v.twins = v.parts;
}

// One channel's input frames [from, from + 2n) into its window; frames before the reset are
// silence.
void take_window(Conv *c, ConvLevel &v, int ch, int64_t from) {
    const int n2 = 2 * v.n, mask = c->ring_len - 1;
    const int lead = from < 0 ? (int)-from : 0;
    float *w = v.win + (size_t)ch * n2;
    const float *r = c->ring + (size_t)ch * c->ring_len;
    std::memset(w, 0, (size_t)lead * sizeof(float));
    const int at = (int)((from + lead) & mask), cnt = n2 - lead;
    const int first = at + cnt <= c->ring_len ? cnt : c->ring_len - at;
    std::memcpy(w + lead, r + at, (size_t)first * sizeof(float));
    std::memcpy(w + lead + first, r, (size_t)(cnt - first) * sizeof(float));
}

// The block's work in stages of about one transform each: the two input transforms, a
// spectrum product per channel and partition, the two inverse transforms.
int level_stages(const ConvLevel &v) { return 4 + 2 * v.parts; }

// Two real signals as one complex transform, cheaper than two real ones: z = l + i r.
// Its spectrum Z splits into the two half spectra, L[k] = (Z[k] + conj Z[N-k]) / 2 and
// R[k] = (Z[k] - conj Z[N-k]) / 2i, for bins 0 to n.
void unpack(const float *__restrict z, float *__restrict l, float *__restrict r, int n) {
    const int mask = 2 * n - 1;
    for (int k = 0; k <= n; k++) {
        const int j = (2 * n - k) & mask;
        const float a = z[2 * k], b = z[2 * k + 1], cr = z[2 * j], d = z[2 * j + 1];
        l[2 * k] = 0.5f * (a + cr), l[2 * k + 1] = 0.5f * (b - d);
        r[2 * k] = 0.5f * (b + d), r[2 * k + 1] = 0.5f * (cr - a);
    }
}

// The reverse: the full spectrum of yl + i yr from the two half spectra (the imaginary parts
// at bins 0 and n left out, as a real inverse transform leaves them).
void pack(float *__restrict z, const float *__restrict l, const float *__restrict r, int n) {
    z[0] = l[0], z[1] = r[0];
    z[2 * n] = l[2 * n], z[2 * n + 1] = r[2 * n];
    for (int k = 1; k < n; k++) {
        const float p = l[2 * k], q = l[2 * k + 1], u = r[2 * k], w = r[2 * k + 1];
        z[2 * k] = p - w, z[2 * k + 1] = q + u;
        z[2 * (2 * n - k)] = p + w, z[2 * (2 * n - k) + 1] = u - q;
    }
}

void level_stage(Conv *c, ConvLevel &v, int s) {
    const int P = v.parts, S = v.stride, n = v.n;
    if (s < 2) {
        // the first stage decides whether the right window is the left one (a mono-fed stage),
        // so is its spectrum; a joint transform takes both channels in the first stage
        float *xl = v.x + (size_t)v.newest * S, *xr = v.x + ((size_t)P + v.newest) * S;
        if (s == 0) {
            const int twin = c->t - c->same <= v.from;
            v.twins += twin - v.twin[v.newest];
            v.twin[v.newest] = (unsigned char)twin;
        }
        const bool twin = v.twin[v.newest];
        if (s == 1 && (twin || v.joint)) {
            if (twin) std::memcpy(xr, xl, (size_t)S * sizeof(float));
            return;
        }
        // the windows are copied here rather than at the boundary, which every level shares
        take_window(c, v, s, v.from);
        if (twin || !v.joint) {
            fftwf_execute_dft_r2c(v.fwd, v.win + (size_t)s * 2 * n, cplx(s ? xr : xl));
            return;
        }
        take_window(c, v, 1, v.from);
        const float *wl = v.win, *wr = v.win + 2 * n;
        for (int i = 0; i < 2 * n; i++) v.z[2 * i] = wl[i], v.z[2 * i + 1] = wr[i];
        fftwf_execute_dft(v.cfwd, cplx(v.z), cplx(v.win));
        unpack(v.win, xl, xr, n);
        return;
    }
    // with one IR and every right spectrum the left's, the right output is the left's
    const bool copy_right = c->ir_ch == 1 && v.twins == P;
    s -= 2;
    if (s < 2 * P) {
        const int ch = s / P, p = s % P;
        // input from before the reset is silence; a copied right output needs no products
        if (p >= v.valid || (ch == 1 && copy_right)) return;
        const int slot = (v.newest - p + P) % P;
        const size_t xa = ((size_t)ch * P + slot) * S;
        const size_t ha = ((size_t)(c->ir_ch == 2 ? ch : 0) * P + p) * S;
        float *a = v.acc + (size_t)ch * 3 * S;
        cmac(a + S, a + 2 * S, v.x + xa, v.h + ha, S, p == 0);
        return;
    }
    // both outputs in the first inverse stage, the second left free, unless one is a copy
    const int ch = s - 2 * P;
    float *o = v.out + (size_t)v.work * 2 * n;
    float *a0 = v.acc, *a1 = v.acc + 3 * (size_t)S;
    if (copy_right && ch == 1) {
        std::memcpy(o + n, o, (size_t)n * sizeof(float));
        return;
    }
    if (copy_right || !v.joint) {
        float *a = ch ? a1 : a0;
        if (v.spread) cjoin(a, a + S, a + 2 * S, S);
        fftwf_execute_dft_c2r(v.inv, cplx(a), v.win);
        std::memcpy(o + (size_t)ch * n, v.win + n, (size_t)n * sizeof(float));
        return;
    }
    if (ch == 1) return;
    if (v.spread) cjoin(a0, a0 + S, a0 + 2 * S, S), cjoin(a1, a1 + S, a1 + 2 * S, S);
    pack(v.z, a0, a1, n);
    fftwf_execute_dft(v.cinv, cplx(v.z), cplx(v.win));
    const float *w = v.win + 2 * n;
    for (int i = 0; i < n; i++) o[i] = w[2 * i], o[n + i] = w[2 * i + 1];
}

// At a multiple of n: the finished block becomes the one read, and the new one starts.
void level_boundary(Conv *c, ConvLevel &v) {
    const int S = level_stages(v);
    if (v.busy) {
        while (v.stage < S) level_stage(c, v, v.stage++);
        v.read = v.work;
        v.work ^= 1;
    }
    v.from = c->t - 2 * v.n;
    v.newest = (v.newest + 1) % v.parts;
    if (v.valid < v.parts) v.valid++;
    v.busy = 1;
    v.stage = 0;
    if (!v.spread) {
        level_stage(c, v, 0);
        level_stage(c, v, 1);
        // the products of all partitions in one pass per channel
        const float *xs[CONV_FUSE_MAX], *hs[CONV_FUSE_MAX];
        const int P = v.parts, St = v.stride, cnt = v.valid;
        for (int ch = 0; ch < 2; ch++) {
            if (ch == 1 && c->ir_ch == 1 && v.twins == P) break;
            for (int p = 0; p < cnt; p++) {
                xs[p] = v.x + ((size_t)ch * P + (v.newest - p + P) % P) * St;
                hs[p] = v.h + ((size_t)(c->ir_ch == 2 ? ch : 0) * P + p) * St;
            }
            cmac_all(v.acc + (size_t)ch * 3 * St, xs, hs, cnt, St);
        }
        v.stage = 2 + 2 * P;
        while (v.stage < S) level_stage(c, v, v.stage++);
        v.read = v.work;
        v.work ^= 1;
        v.busy = 0;
    }
}

// Stages due e frames into a block: in step with the frames gone by, after the level's lag,
// so no call carries a whole block and the levels' large transforms fall in different calls.
int level_due(const ConvLevel &v, int e) {
    if (e <= v.lag) return 0;
    const int S = level_stages(v);
    return (int)(((int64_t)S * (e - v.lag) + v.n - v.lag - 1) / (v.n - v.lag));
}

} // namespace

void conv_direct(const float *h, int len, const float *x, float *out, int n) {
    for (int i = 0; i < n; i++) {
        double acc = 0;
        for (int k = 0; k < len && k <= i; k++) acc += (double)h[k] * x[i - k];
        out[i] = (float)acc;
    }
}

void conv_free(Conv *c) {
    if (!c) return;
    for (int l = 0; l < CONV_MAX_LEVELS; l++) {
        ConvLevel &v = c->lv[l];
        for (float *b : {v.h, v.x, v.acc, v.win, v.out, v.z}) std::free(b);
        std::free(v.twin);
    }
    std::free(c->h0);
    std::free(c->lin);
    std::free(c->ring);
    std::free(c);
    release_plans();
}

Conv *conv_create(const float *const *ir, int ir_ch, int len) {
    if (ir_ch < 1 || ir_ch > 2 || len < 1) return nullptr;
    Conv *c = static_cast<Conv *>(std::calloc(1, sizeof(Conv)));
    if (!c) return nullptr;
    hold_plans();
    c->len = len;
    c->ir_ch = ir_ch;
    c->norm = 1;
    c->levels = plan_levels(c);
    int biggest = CONV_HEAD;
    for (int l = 0; l < c->levels; l++) biggest = c->lv[l].n;
    c->ring_len = 1 << log2i(4 * biggest);
    c->h0 = falloc((size_t)ir_ch * CONV_HEAD);
    c->lin = falloc(4 * (size_t)CONV_HEAD);
    c->ring = falloc(2 * (size_t)c->ring_len);
    bool ok = c->h0 && c->lin && c->ring;
    for (int l = 0; ok && l < c->levels; l++) ok = build_level(c->lv[l], ir, ir_ch, len);
    if (!ok) {
        conv_free(c);
        return nullptr;
    }
    for (int ch = 0; ch < ir_ch; ch++)
        for (int k = 0; k < CONV_HEAD && k < len; k++) c->h0[ch * CONV_HEAD + k] = ir[ch][k];
    conv_reset(c);
    return c;
}

void conv_reset(Conv *c) {
    c->t = 0;
    c->same = INT64_MAX / 2;
    std::memset(c->lin, 0, 4 * CONV_HEAD * sizeof(float));
    for (int l = 0; l < c->levels; l++) level_reset(c->lv[l]);
}

void conv_run(Conv *c, const float *in_l, const float *in_r, float *out_l, float *out_r, int n) {
    const float *in[2] = {in_l, in_r};
    float *out[2] = {out_l, out_r};
    const int mask = c->ring_len - 1;
    int i0 = 0;
    while (i0 < n) {
        // a piece that ends at or before the next multiple of the head's length
        const int pos = (int)(c->t & (CONV_HEAD - 1));
        const int m = n - i0 < CONV_HEAD - pos ? n - i0 : CONV_HEAD - pos;
        // frames that are alike in both channels, counted back from the piece's end
        c->same = std::memcmp(in_l + i0, in_r + i0, (size_t)m * sizeof(float)) ? 0 : c->same + m;
        const bool twin_head = c->ir_ch == 1 && c->same >= m + CONV_HEAD;
        // a whole period of two channels of their own: both heads in one pass
        const bool pair = m == CONV_HEAD && !twin_head;
        for (int ch = 0; ch < 2; ch++) {
            const float *x = in[ch] + i0;
            float *y = out[ch] + i0;
            // lin holds the previous CONV_HEAD frames, then this period's frames from pos on
            float *lin = c->lin + (size_t)ch * 2 * CONV_HEAD;
            std::memcpy(lin + CONV_HEAD + pos, x, (size_t)m * sizeof(float));
            const float *h = c->h0 + (size_t)(c->ir_ch == 2 ? ch : 0) * CONV_HEAD;
            if (pair) {
                // both channels at once, once the right one's input is in place
                if (ch == 1)
                    head_fir2(c->h0, h, c->lin + CONV_HEAD, lin + CONV_HEAD, out_l + i0, out_r + i0);
            } else if (ch == 1 && twin_head) {
                std::memcpy(y, out[0] + i0, (size_t)m * sizeof(float));
            } else if (m == CONV_HEAD) {
                head_fir1(h, lin + CONV_HEAD, y);
            } else {
                head_fir(h, lin + CONV_HEAD + pos, y, m);
            }
            float *r = c->ring + (size_t)ch * c->ring_len;
            const int at = (int)(c->t & mask);
            const int first = at + m <= c->ring_len ? m : c->ring_len - at;
            std::memcpy(r + at, x, (size_t)first * sizeof(float));
            std::memcpy(r, x + first, (size_t)(m - first) * sizeof(float));
        }
        for (int ch = 0; ch < 2; ch++) {
            float *y = out[ch] + i0;
            for (int l = 0; l < c->levels; l++) {
                const ConvLevel &v = c->lv[l];
                if (v.read < 0) continue;
                const float *o = v.out + ((size_t)v.read * 2 + ch) * v.n + (c->t & (v.n - 1));
                for (int i = 0; i < m; i++) y[i] += o[i];
            }
        }
        c->t += m;
        i0 += m;
        if ((c->t & (CONV_HEAD - 1)) == 0)
            for (int ch = 0; ch < 2; ch++) {
                float *lin = c->lin + (size_t)ch * 2 * CONV_HEAD;
                std::memcpy(lin, lin + CONV_HEAD, CONV_HEAD * sizeof(float));
            }
        for (int l = 0; l < c->levels; l++) {
            ConvLevel &v = c->lv[l];
            const int e = (int)(c->t & (v.n - 1));
            if (e == 0) {
                level_boundary(c, v);
            } else if (v.busy) {
                // stages in step with the frames gone by, so no call carries the whole block
                const int S = level_stages(v);
                const int due = level_due(v, e);
                while (v.stage < due && v.stage < S) level_stage(c, v, v.stage++);
            }
        }
    }
}
