// Fuzz target: the fuzz input picks a sample rate and block size, then a sequence of calls on
// every entry point (processing interleaved and planar with aliased buffers, the input ring with
// and without time stamps under both drift controllers, the device requests that need no
// device, read-outs, reset) with counts, parameters, times and input samples of every kind
// (NaN, +-inf, huge, negative, subnormal, arbitrary bits). One engine per rate and block lives
// for the whole process and is renewed between inputs (a renewed engine is a new one: a test
// holds that), and each input processes at most FRAME_BUDGET frames: building, clearing and
// tearing down engines would otherwise be nearly all of the time. Besides the sanitizers'
// own checks it holds:
// - every finite output sample (processed, pulled, or read back from the output scope) lies
//   within [-1, 1];
// - once the non-finite values stop, the second block processed after them is finite again;
// - no call writes past what it was asked for, and every count returned is the one promised.
// "Non-finite" includes finite samples beyond +-1e6 and in/out gains beyond +-1e6: their
// product may exceed the float range, which the chain's dry path treats as infinite input.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/chain.hpp"
#include "live/live.hpp"
#include "orv.h"

// The harness's own helpers need no coverage feedback: it would only slow the run.
#if defined(__clang__)
#define HARNESS __attribute__((no_sanitize("coverage")))
#else
#define HARNESS
#endif

namespace {

const float CLEAN_MAX = 1e6f;
const float CANARY = 12345.0f;
const int RING = 16384;         // frames the input ring holds
const int PUSH_MAX = 20000;     // longest push: a little more than the ring
const int MAX_OPS = 32;
const int FRAME_BUDGET = 384;   // frames processed per input
const size_t POOL_MAX = 16;     // engines kept, by rate: every rate of the table

struct Bytes {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t u8() {
        if (!n) return 0;
        n--;
        return *p++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = v << 8 | u8();
        return v;
    }
    float f32() {
        uint32_t v = u32();
        float f;
        std::memcpy(&f, &v, sizeof f);
        return f;
    }
};

[[noreturn]] HARNESS void fail(const char *what, long a, double b) {
    std::fprintf(stderr, "orv fuzz: %s (%ld, %g)\n", what, a, b);
    std::abort();
}

// Upper ends of each slot's useful range, to land on meaningful values as often as on odd ones.
const float USEFUL[P_ALL_COUNT] = {
    1, 2.7f, 1, 1, 2, 1, 20000, 2000, 1, 10, 1, 16, 16, 3, // P_ON .. P_ROUTE
    3, 1, 1, 16,                                            // drive
    5, 20, 1, 1,                                            // modulation
    3,                                                      // delay type
    3, 1, 0.25f, 1, 1, 1,                                   // reverb
    1, 24, 2000, 24, 20000, 10, 24, 22000,                  // equaliser
    1, -96, 2, 0.5f,                                        // drive quality, gate
};

HARNESS float param_value(Bytes &b, int slot) {
    switch (b.u8() % 12) {
    case 0: return NAN;
    case 1: return INFINITY;
    case 2: return -INFINITY;
    case 3: {
        const float huge[] = {1e30f, -1e30f, FLT_MAX, -FLT_MAX, 3e9f, -3e9f, 2147483648.0f, -2147483904.0f};
        return huge[b.u8() % 8];
    }
    case 4: return -(float)b.u8() / 16.0f;
    case 5: return 0.0f;
    case 6: return -0.0f;
    case 7: { // type-like: a small integer and a quarter step
        int whole = b.u8() % 12 - 2;
        int quarter = b.u8() % 4;
        return (float)whole + (float)quarter * 0.25f;
    }
    case 8: return USEFUL[slot] * (float)b.u8() / 255.0f;
    case 9: return FLT_MIN * (float)b.u8() / 256.0f; // subnormal or tiny
    case 10: return USEFUL[slot] * (float)b.u8() / 64.0f; // up to four times the useful range
    default: return b.f32(); // any bit pattern
    }
}

HARNESS int frames_from(Bytes &b, bool bounded) {
    const int table[] = {0, -1, -1000, 1, 2, 7, 64, 255, 256, 512, 1023, 1024, 1025, 1500,
                         4096, RING - 1, RING, RING + 1, PUSH_MAX, INT_MIN, INT_MAX};
    const int count = sizeof table / sizeof table[0];
    uint8_t k = b.u8();
    int n = k < 2 * count ? table[k % count] : (int)(b.u32() % (PUSH_MAX + 1)) - 16;
    // a push must be given as many frames as it is told: its count is bounded by our buffer
    if (bounded && n > PUSH_MAX) n = PUSH_MAX;
    return n;
}

// Fills n frames of x; returns whether every sample is finite and within CLEAN_MAX.
HARNESS bool samples(Bytes &b, float *x, int n) {
    int kind = b.u8() % 10;
    float amp = (float)b.u8() / 128.0f;
    uint32_t s = b.u32();
    float raw[16];
    for (float &r : raw) r = kind == 9 ? b.f32() : 0.0f;
    const float w = 0.01f * (float)(1 + (s & 7));
    const float cw = std::cos(w), sw = std::sin(w);
    float sn = 0, cs = 1; // a sine by rotation: no library call per sample
    // a long push repeats its first TILE frames: making every one costs more than the push
    const int TILE = 1024, made = n < TILE ? n : TILE;
    for (int i = 0; i < 2 * made; i++) {
        s = s * 1664525u + 1013904223u;
        float noise = (float)(s >> 8) / 8388608.0f - 1.0f;
        float v;
        switch (kind) {
        case 0: v = 0; break;
        case 1:
            if (i % 2 == 0) {
                float t = sn * cw + cs * sw;
                cs = cs * cw - sn * sw, sn = t;
            }
            v = amp * sn;
            break;
        case 2: v = amp * noise; break;
        case 3: v = (i / 64) % 2 ? 1.0f : -1.0f; break;
        case 4: v = noise * (s & 1 ? 1e30f : FLT_MAX); break;
        case 5: v = (s >> 24) == 0 ? NAN : amp * noise; break;
        case 6: v = (s >> 24) == 0 ? (s & 1 ? INFINITY : -INFINITY) : amp * noise; break;
        case 7: v = noise * FLT_MIN; break;
        case 8: v = amp * 64.0f; break;
        default: v = raw[i % 16]; break;
        }
        x[i] = v;
    }
    for (int at = made; at < n; at += made) std::memcpy(x + 2 * at, x, 2 * (size_t)std::min(made, n - at) * sizeof(float));
    for (int i = 0; i < 2 * made; i++)
        if (!(std::fabs(x[i]) <= CLEAN_MAX)) return false;
    return true;
}

HARNESS bool params_clean(const float *p) {
    for (int i = 0; i < P_ALL_COUNT; i++)
        if (!std::isfinite(p[i])) return false;
    return std::fabs(p[P_INGAIN]) <= CLEAN_MAX && std::fabs(p[P_OUTGAIN]) <= CLEAN_MAX;
}

struct Run {
    Eng *g;
    float p[P_ALL_COUNT];
    bool p_clean = true;
    int grace = 0;          // blocks still allowed to be non-finite after the last dirty one
    long long pushed = 0;   // frames pushed in total
    long long dirty_to = -1; // end of the last push that held a dirty frame
    std::vector<float> in = std::vector<float>(2 * PUSH_MAX + 64);
    std::vector<float> out = std::vector<float>(2 * PUSH_MAX + 64);

    // Output checks of one processed block of m frames (interleaved in out).
    HARNESS void check_block(int m, bool dirty) {
        bool finite = true;
        for (int i = 0; i < 2 * m; i++) {
            float y = out[i];
            if (std::isfinite(y)) {
                if (std::fabs(y) > 1.0f) fail("finite output beyond [-1, 1]", i, y);
            } else {
                finite = false;
            }
        }
        if (dirty) {
            grace = 1;
        } else if (grace > 0) {
            grace--;
        } else if (!finite) {
            fail("non-finite output after two clean blocks", m, 0);
        }
    }

    HARNESS void untouched_from(int from, int to) {
        for (int i = from; i < to; i++)
            if (out[i] != CANARY) fail("wrote past the requested frames", i, out[i]);
    }
    HARNESS void arm(int floats) { std::fill(out.begin(), out.begin() + floats, CANARY); }
    bool ring_dirty() const { return dirty_to >= 0 && dirty_to > pushed - RING; }

    int budget = FRAME_BUDGET;
    double t = 0; // the stamp clock of the _at calls, seconds
    int sr = 48000;

    // A frame count for a processing call: what the input says, within what is left to spend.
    // Counts of none or below pass as they are (they must do nothing); a count past the most a
    // call takes passes too, as the input's first processing call, and spends everything.
    HARNESS int spend(Bytes &b) {
        int n = frames_from(b, false);
        if (n > 1024 && budget == FRAME_BUDGET) {
            budget = 0;
            return n;
        }
        if (n > budget) n = budget;
        if (n > 0) budget -= n;
        return n;
    }

    // The next stamp: a period's worth, jittered, stalled, backwards, or no time at all.
    HARNESS double stamp(Bytes &b, int n) {
        switch (b.u8() % 8) {
        case 0: return t;
        case 1: return t -= 0.01;
        case 2: return NAN;
        case 3: return (b.u8() & 1) ? INFINITY : -INFINITY;
        case 4: return t += 1e3 * (double)b.u8();
        default: return t += (double)(n > 0 ? n : 1) / (double)sr * (1.0 + ((double)b.u8() - 128.0) * 1e-4);
        }
    }

    void set_all(Bytes &b, int count, float *v) {
        for (int i = 0; i < count; i++) {
            int slot = b.u8() % P_ALL_COUNT;
            v[slot] = param_value(b, slot);
        }
    }

    void process(Bytes &b) {
        int n = spend(b);
        int m = n < 0 ? 0 : (n > 1024 ? 1024 : n);
        bool clean = samples(b, in.data(), m);
        bool in_place = b.u8() & 1;
        arm(2 * 1024 + 64);
        if (in_place) {
            std::copy(in.begin(), in.begin() + 2 * m, out.begin());
            eng_process(g, out.data(), out.data(), n);
        } else {
            eng_process(g, in.data(), out.data(), n);
        }
        untouched_from(2 * m, 2 * 1024 + 64);
        check_block(m, !clean || !p_clean);
    }

    // The plugin's path: planar buffers, any of which may be the same.
    void planar(Bytes &b) {
        int n = spend(b);
        int m = n < 0 ? 0 : (n > 1024 ? 1024 : n);
        bool clean = samples(b, in.data(), m);
        float *buf[4] = {&out[0], &out[1100], &out[2200], &out[3300]};
        for (int i = 0; i < m; i++) buf[0][i] = in[2 * i], buf[1][i] = in[2 * i + 1];
        uint8_t k = b.u8();
        float *l = buf[0], *r = (k & 1) ? buf[0] : buf[1];
        float *ol = buf[(k >> 1) % 4], *orr = buf[(k >> 3) % 4];
        for (float *o : {ol, orr})
            if (o != l && o != r) std::fill(o, o + 1100, CANARY);
        process_planar(g, l, r, ol, orr, n);
        bool dirty = !clean || !p_clean;
        bool finite = true;
        for (float *o : {ol, orr}) {
            for (int i = 0; i < m; i++) {
                if (std::isfinite(o[i])) {
                    if (std::fabs(o[i]) > 1.0f) fail("planar output beyond [-1, 1]", i, o[i]);
                } else {
                    finite = false;
                }
            }
            if (o != l && o != r && m < 1100 && o[m] != CANARY) fail("planar wrote past the frames", m, o[m]);
        }
        if (dirty) grace = 1;
        else if (grace > 0) grace--;
        else if (!finite) fail("non-finite planar output after two clean blocks", m, 0);
    }

    void push(Bytes &b, bool at) {
        int n = frames_from(b, true);
        int m = n < 0 ? 0 : n;
        bool clean = samples(b, in.data(), m);
        if (b.u8() % 16 == 0) {
            eng_push_input(g, nullptr, n);
            return;
        }
        if (at) eng_push_input_at(g, in.data(), n, stamp(b, n));
        else eng_push_input(g, in.data(), n);
        if (n > 0) {
            pushed += n;
            if (!clean) dirty_to = pushed;
        }
    }

    void pull(Bytes &b, bool at) {
        int n = spend(b);
        int m = n <= 0 ? 0 : (n > 1024 ? 1024 : n);
        if (b.u8() % 16 == 0) {
            if (eng_pull(g, nullptr, n) != 0) fail("pull into null read", n, 0);
            return;
        }
        arm(2 * 1024 + 64);
        int got = at ? eng_pull_at(g, out.data(), n, stamp(b, n)) : eng_pull(g, out.data(), n);
        if (got != 0 && got != 1) fail("pull result", got, 0);
        if (n <= 0 && got != 0) fail("pull of no frames read", n, got);
        untouched_from(2 * m, 2 * 1024 + 64);
        if (m > 0) check_block(m, !p_clean || ring_dirty());
    }

    // Requests that need no device, and the texts: each a defined result without one.
    void device(Bytes &b) {
        switch (b.u8() % 7) {
        case 4: { // the table's answer for a slot and a value agrees with the slot's row
            const int slot = (int)(b.u8() % (P_ALL_COUNT + 4)) - 2;
            const float v = param_value(b, slot >= 0 && slot < P_ALL_COUNT ? slot : 0);
            const OrvParamInfo *e = orv_param_info(slot);
            if (orv_param_count() != P_ALL_COUNT || orv_version() < 8) fail("table size or version", slot, 0);
            if ((e != nullptr) != (slot >= 0 && slot < P_ALL_COUNT)) fail("a row past the table", slot, 0);
            const bool whole = !e || (e->kind != PK_SWITCH && e->kind != PK_ENUM) || v == std::floor(v);
            const bool want = e && v >= e->min && v <= e->max && whole;
            if (orv_param_check(slot, v) != (want ? 1 : 0)) fail("the value check disagrees with its row", slot, v);
            break;
        }
        case 0: {
            const int fmts[] = {2, 6, 10, 32, 0, -1, 1, 33, INT_MAX};
            const int rates[] = {48000, 8000, 192000, 7999, 192001, 0, -1, INT_MAX, 44100};
            eng_set_cap_format(g, fmts[b.u8() % 9], rates[b.u8() % 9]);
            if (eng_cap_format(g) != 0) fail("a capture format without a device", eng_cap_format(g), 0);
            break;
        }
        case 1: {
            float o[4] = {CANARY, CANARY, CANARY, CANARY};
            eng_cap_level(g, o);
            if (!(o[0] >= 0 && o[1] >= 0 && o[2] >= 0) || o[3] != CANARY) fail("capture level", 0, o[3]);
            break;
        }
        case 2: eng_set_buffer(g, (int)b.u32()); break;
        case 3: { // a device list of any length, or none
            static char list[1200];
            size_t len = b.u8() % 4 == 0 ? 1100 : b.u8();
            for (size_t i = 0; i < len; i++) list[i] = (char)(b.u8() % 3 == 0 ? '\n' : 'a' + b.u8() % 26);
            list[len] = 0;
            eng_set_capture(g, b.u8() % 8 == 0 ? nullptr : list);
            break;
        }
        default:
            for (const char *txt : {eng_device(g), eng_cap_device(g), eng_error(g), eng_cap_error(g)})
                if (!txt || std::strlen(txt) >= 512) fail("a text read-out", 0, 0);
            break;
        }
    }

    void op(Bytes &b) {
        static const bool trace = std::getenv("ORV_FUZZ_TRACE") != nullptr; // replays a finding step by step
        const int code = b.u8() % 16;
        if (trace) std::fprintf(stderr, "op %d, %zu bytes left, grace %d, p clean %d\n", code, b.n, grace, (int)p_clean);
        switch (code) {
        case 0: { // a few slots changed, sent as the first 37, all, or the first n
            float q[P_ALL_COUNT];
            std::copy(p, p + P_ALL_COUNT, q);
            set_all(b, 1 + b.u8() % 6, q);
            const uint8_t how = b.u8();
            int n = how % 4 == 0 ? P_COUNT : how % 4 == 1 ? (int)(how / 4) - 20 : P_ALL_COUNT;
            if (n == P_COUNT && how % 8 == 0) eng_set_params(g, q);
            else eng_set_params_n(g, q, n);
            n = n < 0 ? 0 : (n > P_ALL_COUNT ? P_ALL_COUNT : n);
            std::copy(q, q + n, p); // the slots from n on keep the engine's values
            p_clean = params_clean(p);
            break;
        }
        case 1: // every slot useful again, types from the input
            for (int s = 0; s < P_ALL_COUNT; s++) p[s] = USEFUL[s] * (float)b.u8() / 255.0f;
            eng_set_params_n(g, p, P_ALL_COUNT);
            p_clean = params_clean(p);
            break;
        case 2:
        case 3: process(b); break;
        case 4: push(b, false); break;
        case 5: pull(b, false); break;
        case 6:
            if (b.u8() % 8 == 0) eng_set_params(g, nullptr); // ignored
            else eng_clear(g);
            break;
        case 7: { // scope
            int which = (int)b.u32();
            int n = frames_from(b, false);
            int want = n <= 0 ? 0 : (n > 7168 ? 7168 : n);
            arm(2 * 7168 + 64);
            int got = eng_scope(g, which, out.data(), n);
            if (got != want) fail("scope count", n, got);
            untouched_from(2 * want, 2 * 7168 + 64);
            if (which)
                for (int i = 0; i < 2 * got; i++)
                    if (std::isfinite(out[i]) && std::fabs(out[i]) > 1.0f) fail("scope beyond [-1, 1]", i, out[i]);
            break;
        }
        case 8: { // status
            int max = frames_from(b, false);
            int want = max <= 0 ? 0 : (max > STATUS_COUNT ? STATUS_COUNT : max);
            arm(64);
            int got = eng_status(g, out.data(), max);
            if (got != want) fail("status count", max, got);
            untouched_from(want, 64);
            break;
        }
        case 9: { // ring target: anything an int holds
            const int table[] = {512, 0, -1, 1, 256, 1026, 14336, 20000, INT_MAX, INT_MIN};
            uint8_t k = b.u8();
            eng_set_target(g, k < 200 ? table[k % 10] : (int)b.u32());
            break;
        }
        case 10: eng_set_drift_mode(g, b.u8() % 4 == 3 ? (int)b.u32() : b.u8() % 2); break;
        case 11: planar(b); break;
        case 12: device(b); break;
        case 13: { // start anew on a vector of the input's
            set_all(b, b.u8() % 8, p);
            int n = (int)(b.u8() % (P_ALL_COUNT + 4)) - 2;
            bool none = b.u8() % 8 == 0;
            if (eng_reset(g, none ? nullptr : p, n) != 1) fail("reset refused without live I/O", n, 0);
            for (int i = none ? 0 : (n < 0 ? 0 : n); i < P_ALL_COUNT; i++) p[i] = orv_param_info(i)->def;
            p_clean = params_clean(p);
            // the followers took the values without a block: the next one may still carry them
            grace = p_clean ? 0 : 1, pushed = 0, dirty_to = -1;
            break;
        }
        case 14: push(b, true); break;
        default: pull(b, true); break;
        }
    }
};

int rate_from(Bytes &b) {
    const int table[] = {48000, 44100, 96000, 8000, 22050, 192000, 1, 2, 7, 1000, 768000, 768001, 0, -1, INT_MAX, INT_MIN};
    uint8_t k = b.u8();
    return k < 224 ? table[k % 16] : (int)b.u32();
}

int block_from(Bytes &b) {
    const int table[] = {256, 0, -1, 1, 64, 1024, 1025, 4096, INT_MAX, INT_MIN};
    uint8_t k = b.u8();
    return k < 240 ? table[k % 10] : (int)b.u32();
}

// Engines by rate, kept for the process: the newest used last. The block an engine was made
// with only sizes live I/O, which never starts here: the first block asked for stays.
struct Pooled {
    int sr;
    Eng *g;
};
std::vector<Pooled> &pool = *new std::vector<Pooled>; // never freed: its engines live to the end

Eng *engine_for(int sr, int block) {
    for (size_t i = 0; i < pool.size(); i++)
        if (pool[i].sr == sr) {
            Pooled e = pool[i];
            pool.erase(pool.begin() + (long)i);
            pool.push_back(e);
            if (!live_renew(e.g)) fail("renewing an engine without live I/O", sr, 0);
            return e.g;
        }
    Eng *g = eng_create(sr, block);
    if ((g != nullptr) != (sr > 0 && sr <= 768000)) fail("eng_create accepted the wrong rates", sr, g != nullptr);
    if (!g) return nullptr;
    if (pool.size() == POOL_MAX) {
        eng_destroy(pool.front().g);
        pool.erase(pool.begin());
    }
    pool.push_back({sr, g});
    return g;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes b{data, size};
    int sr = rate_from(b);
    int block = block_from(b);
    Eng *g = engine_for(sr, block);
    if (!g) return 0;
    static Run r; // its buffers too are kept
    r.g = g;
    r.sr = sr;
    r.budget = FRAME_BUDGET;
    r.t = 0;
    r.p_clean = true;
    r.grace = 0, r.pushed = 0, r.dirty_to = -1;
    // a new engine's parameters are the defaults
    for (int i = 0; i < P_ALL_COUNT; i++) r.p[i] = orv_param_info(i)->def;
    for (int k = 0; k < MAX_OPS && !b.empty(); k++) r.op(b);
    return 0;
}
