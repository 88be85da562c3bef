// Fuzz target: the fuzz input picks a sample rate and block size, then a sequence of calls on
// the public functions with counts, parameters and input samples of every kind (NaN, +-inf,
// huge, negative, subnormal, arbitrary bits). Besides the sanitizers' own checks it holds:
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
#include <cstring>
#include <vector>

#include "orv.h"

namespace {

const float CLEAN_MAX = 1e6f;
const float CANARY = 12345.0f;
const int RING = 16384;         // frames the input ring holds
const int PUSH_MAX = 20000;     // longest push: a little more than the ring
const int MAX_OPS = 32;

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

[[noreturn]] void fail(const char *what, long a, double b) {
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

float param_value(Bytes &b, int slot) {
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

int frames_from(Bytes &b, bool bounded) {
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
bool samples(Bytes &b, float *x, int n) {
    int kind = b.u8() % 10;
    float amp = (float)b.u8() / 128.0f;
    uint32_t s = b.u32();
    float raw[16];
    for (float &r : raw) r = kind == 9 ? b.f32() : 0.0f;
    for (int i = 0; i < 2 * n; i++) {
        s = s * 1664525u + 1013904223u;
        float noise = (float)(s >> 8) / 8388608.0f - 1.0f;
        float v;
        switch (kind) {
        case 0: v = 0; break;
        case 1: v = amp * std::sin(0.01f * (float)(i / 2) * (1 + (s & 7))); break;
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
    for (int i = 0; i < 2 * n; i++)
        if (!(std::fabs(x[i]) <= CLEAN_MAX)) return false;
    return true;
}

bool params_clean(const float *p) {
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
    void check_block(int m, bool dirty) {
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

    void untouched_from(int from, int to) {
        for (int i = from; i < to; i++)
            if (out[i] != CANARY) fail("wrote past the requested frames", i, out[i]);
    }
    void arm(int floats) { std::fill(out.begin(), out.begin() + floats, CANARY); }
    bool ring_dirty() const { return dirty_to >= 0 && dirty_to > pushed - RING; }

    void op(Bytes &b) {
        switch (b.u8() % 10) {
        case 0: { // a few slots changed
            int k = 1 + b.u8() % 6;
            for (int i = 0; i < k; i++) {
                int slot = b.u8() % P_ALL_COUNT;
                p[slot] = param_value(b, slot);
            }
            eng_set_params_n(g, p, P_ALL_COUNT);
            p_clean = params_clean(p);
            break;
        }
        case 1: { // every slot useful again, types from the input
            for (int s = 0; s < P_ALL_COUNT; s++) p[s] = USEFUL[s] * (float)b.u8() / 255.0f;
            eng_set_params_n(g, p, P_ALL_COUNT);
            p_clean = params_clean(p);
            break;
        }
        case 2:
        case 3: { // process, in place or not
            int n = frames_from(b, false);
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
            break;
        }
        case 4: { // push
            int n = frames_from(b, true);
            int m = n < 0 ? 0 : n;
            bool clean = samples(b, in.data(), m);
            if (b.u8() % 16 == 0) {
                eng_push_input(g, nullptr, n);
                break;
            }
            eng_push_input(g, in.data(), n);
            if (n > 0) {
                pushed += n;
                if (!clean) dirty_to = pushed;
            }
            break;
        }
        case 5: { // pull
            int n = frames_from(b, false);
            int m = n <= 0 ? 0 : (n > 1024 ? 1024 : n);
            if (b.u8() % 16 == 0) {
                if (eng_pull(g, nullptr, n) != 0) fail("pull into null read", n, 0);
                break;
            }
            arm(2 * 1024 + 64);
            int got = eng_pull(g, out.data(), n);
            if (got != 0 && got != 1) fail("pull result", got, 0);
            if (n <= 0 && got != 0) fail("pull of no frames read", n, got);
            untouched_from(2 * m, 2 * 1024 + 64);
            if (m > 0) check_block(m, !p_clean || ring_dirty());
            break;
        }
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
        default: { // ring target: anything an int holds
            const int table[] = {512, 0, -1, 1, 256, 1026, 14336, 20000, INT_MAX, INT_MIN};
            uint8_t k = b.u8();
            eng_set_target(g, k < 200 ? table[k % 10] : (int)b.u32());
            break;
        }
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes b{data, size};
    int sr = rate_from(b);
    int block = block_from(b);
    Eng *g = eng_create(sr, block);
    if ((g != nullptr) != (sr > 0 && sr <= 768000)) fail("eng_create accepted the wrong rates", sr, g != nullptr);
    if (!g) return 0;
    Run r;
    r.g = g;
    // a fresh engine's parameters are the defaults
    for (int i = 0; i < P_ALL_COUNT; i++) r.p[i] = orv_param_info(i)->def;
    for (int k = 0; k < MAX_OPS && !b.empty(); k++) r.op(b);
    eng_destroy(g);
    return 0;
}
