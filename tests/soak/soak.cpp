// Randomised automation soak: every parameter swept over its useful range (gains up to +24 dB)
// and the switches, types and modes changed at random block boundaries, bypass with and without
// trails among them, on input of every finite kind, through eng_process and the input ring.
// Holds throughout: each output sample finite and within [-1, 1], no recovery (nan_resets 0),
// no heap allocation after eng_create and no growth of resident memory.
//
//   orv_soak [--minutes M] [--seed S] [--sr RATE] [--rss on|off]
//
// (default: 10 minutes of audio at 48 kHz, resident memory checked). Under an emulator the
// resident memory is the emulator's, which grows with the code it translates: --rss off.
//
// Exit status 0 when everything held, 1 on the first violation (with the seed to replay it).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "alloc_count.hpp"
#include "engine/params.hpp"
#include "live/live.hpp"

namespace {

const float DB24 = 15.848932f; // +24 dB as a linear gain

// A continuously automated parameter: moves linearly towards a target over a number of blocks,
// then picks the next. Log-scaled ranges sweep frequencies and times evenly by octaves.
struct Sweep {
    int slot;
    float lo, hi;
    bool log;
    float from = 0, to = 0;
    int left = 0, len = 1;
};

// A parameter switched at block boundaries among a few values.
struct Switch {
    int slot;
    int count; // values 0 .. count - 1
    double per_block; // chance of a switch at a block boundary
};

// Anonymous resident memory in KiB (resident minus file-backed pages: code paths first taken
// late fault in pages of the libraries, which is not growth). Read with plain system calls,
// as stdio would allocate a buffer.
long rss_kib() {
    char buf[128] = {};
    int fd = open("/proc/self/statm", O_RDONLY);
    if (fd < 0) return 0;
    ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    long size = 0, resident = 0, shared = 0;
    if (got <= 0 || std::sscanf(buf, "%ld %ld %ld", &size, &resident, &shared) != 3) return 0;
    return (resident - shared) * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Soak {
    std::mt19937_64 rng;
    Eng *g;
    float p[P_COUNT];
    std::vector<Sweep> sweeps;
    std::vector<Switch> switches;
    std::vector<float> in = std::vector<float>(2 * 2048), out = std::vector<float>(2 * 2048);
    // input generator state
    int kind = 0, kind_left = 0;
    double ph = 0, freq = 0.01, amp = 0.5;
    // figures
    long changes = 0, switched = 0, bypasses = 0, ring_blocks = 0, spill_blocks = 0, forced = 0;

    Soak(uint64_t seed, Eng *e) : rng(seed), g(e) {}

    double uni() { return std::uniform_real_distribution<double>(0, 1)(rng); }
    int upto(int n) { return (int)(rng() % (uint64_t)n); }

    float pick(const Sweep &s) {
        double u = uni();
        if (u < 0.05) return s.lo; // the ends of the range, now and then exactly
        if (u < 0.10) return s.hi;
        u = uni();
        return s.log ? (float)(s.lo * std::pow(s.hi / s.lo, u)) : (float)(s.lo + (s.hi - s.lo) * u);
    }

    void setup() {
        std::memcpy(p, PARAM_DEFAULTS, sizeof p);
        sweeps = {
            {P_TIME, 0.001f, 2.7f, true},  {P_FB, 0, 1, false},          {P_MIX, 0, 1, false},
            {P_WIDTH, 0, 1, false},        {P_HICUT, 200, 20000, true},  {P_LOCUT, 10, 2000, true},
            {P_MODDEPTH, 0, 1, false},     {P_MODRATE, 0.05f, 10, true}, {P_INGAIN, 0, DB24, false},
            {P_OUTGAIN, 0, DB24, false},   {P_DRV_AMT, 0, 1, false},     {P_DRV_TONE, 0, 1, false},
            {P_DRV_LEVEL, 0, DB24, false}, {P_MOD_RATE, 0.02f, 20, true}, {P_MOD_DEPTH, 0, 1, false},
            {P_MOD_MIX, 0, 1, false},      {P_REV_DECAY, 0, 1, false},   {P_REV_PRE, 0, 0.25f, false},
            {P_REV_DAMP, 0, 1, false},     {P_REV_MOD, 0, 1, false},     {P_REV_MIX, 0, 1, false},
            {P_EQ_LOW, -24, 24, false},    {P_EQ_LOWF, 20, 2000, true},  {P_EQ_MID, -24, 24, false},
            {P_EQ_MIDF, 20, 20000, true},  {P_EQ_Q, 0.2f, 10, true},     {P_EQ_HIGH, -24, 24, false},
            {P_EQ_HIGHF, 500, 22000, true},
        };
        for (Sweep &s : sweeps) s.from = s.to = p[s.slot] = pick(s);
        switches = {
            {P_ON, 2, 0.004},       {P_TRAILS, 2, 0.004},   {P_ROUTE, 4, 0.003},   {P_MODE, 3, 0.01},
            {P_DRV_TYPE, 4, 0.01},  {P_MOD_TYPE, 6, 0.01},  {P_DLY_TYPE, 4, 0.01}, {P_REV_TYPE, 4, 0.01},
            {P_EQ_TYPE, 2, 0.005},
        };
        p[P_ON] = 1;
        eng_set_params(g, p);
        // Touch every memory the engine owns, so that resident memory starts whole: the
        // effect memories by clearing, the input ring by filling it with silence.
        eng_clear(g);
        std::vector<float> zeros(2 * 16384);
        eng_push_input(g, zeros.data(), 16384);
    }

    void automate() {
        bool any = false;
        for (Sweep &s : sweeps) {
            if (s.left == 0) {
                s.from = p[s.slot];
                s.to = pick(s);
                // from a jump at the next boundary to a slow sweep of several seconds
                s.len = s.left = uni() < 0.2 ? 1 : 1 + upto(400);
            }
            s.left--;
            float t = 1.0f - (float)s.left / (float)s.len;
            p[s.slot] = s.from + (s.to - s.from) * t;
            any = true;
        }
        for (const Switch &w : switches)
            if (uni() < w.per_block) {
                float v = (float)upto(w.count);
                if (v != p[w.slot]) {
                    p[w.slot] = v;
                    switched++;
                    if (w.slot == P_ON) bypasses++;
                }
            }
        if (any) {
            eng_set_params(g, p);
            changes++;
        }
    }

    // Input of every finite kind: tones, noise, impulses, full-scale square, DC and silence.
    void input(int n) {
        if (kind_left <= 0) {
            kind = upto(7);
            kind_left = 2000 + upto(96000);
            freq = 20.0 * std::pow(1000.0, uni()) / 48000.0;
            amp = uni() < 0.2 ? 1.0 : uni();
        }
        kind_left -= n;
        for (int i = 0; i < n; i++) {
            float l = 0, r = 0;
            ph += freq;
            if (ph >= 1) ph -= 1;
            switch (kind) {
            case 0: l = r = (float)(amp * std::sin(6.283185307179586 * ph)); break;
            case 1: l = (float)(amp * (2 * uni() - 1)), r = (float)(amp * (2 * uni() - 1)); break;
            case 2: l = r = upto(2000) == 0 ? (float)amp : 0.0f; break;
            case 3: l = ph < 0.5 ? 1.0f : -1.0f, r = -l; break;
            case 4: l = (float)amp, r = (float)-amp; break;
            case 5: l = r = 0; break; // silence lets tails fall quiet and spills end
            default: l = (float)(amp * std::sin(6.283185307179586 * ph)), r = (float)(amp * (2 * uni() - 1)); break;
            }
            in[2 * i] = l;
            in[2 * i + 1] = r;
        }
    }

    int block_size() {
        const int common[] = {32, 64, 128, 256, 512, 1024};
        return uni() < 0.7 ? common[upto(6)] : 1 + upto(1024);
    }
};

} // namespace

int main(int argc, char **argv) {
    double minutes = 10;
    uint64_t seed = 1;
    int sr = 48000;
    bool rss_check = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--minutes")) minutes = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seed")) seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--sr")) sr = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rss") && (!std::strcmp(argv[i + 1], "on") || !std::strcmp(argv[i + 1], "off")))
            rss_check = !std::strcmp(argv[i + 1], "on");
        else {
            std::fprintf(stderr, "usage: orv_soak [--minutes M] [--seed S] [--sr RATE] [--rss on|off]\n");
            return 2;
        }
    }
    Eng *g = nullptr;
    AllocCount created = allocations_in([&] { g = eng_create(sr, 256); });
    if (!g) {
        std::fprintf(stderr, "orv_soak: no engine at %d Hz\n", sr);
        return 2;
    }
    Soak s(seed, g);
    s.setup();

    const long total = (long)(minutes * 60.0 * sr);
    const long warm = total / 20 < sr * 30L ? total / 20 : sr * 30L; // resident memory settles by then
    long done = 0, blocks = 0, rss_warm = 0, worst_growth = 0;
    float peak = 0;
    bool ring = false;
    long ring_left = 0;
    uint64_t pushed = 0, pulled = 0;
    AllocCount start = alloc_count();
    auto t0 = std::chrono::steady_clock::now();

    while (done < total) {
        s.automate();
        int n = s.block_size();
        // now and then a stretch through the input ring instead of eng_process
        if (ring_left <= 0) {
            ring = s.uni() < 0.25;
            ring_left = sr * (1 + s.upto(20));
        }
        if (ring) {
            // the producer runs a little fast or slow: the reader's controller follows
            int m = n + (s.upto(100) == 0 ? (int)s.upto(3) - 1 : 0);
            if (m > 0) {
                s.input(m);
                eng_push_input(s.g, s.in.data(), m);
                pushed += (uint64_t)m;
            }
            eng_pull(s.g, s.out.data(), n);
            pulled += (uint64_t)n;
            s.ring_blocks++;
        } else {
            s.input(n);
            eng_process(s.g, s.in.data(), s.out.data(), n);
        }
        ring_left -= n;
        for (int i = 0; i < 2 * n; i++) {
            float y = s.out[i];
            if (!std::isfinite(y) || std::fabs(y) > 1.0f) {
                std::fprintf(stderr, "orv_soak: sample %g at frame %ld (block %ld), seed %llu\n", y, done + i / 2,
                             blocks, (unsigned long long)seed);
                return 1;
            }
            if (std::fabs(y) > peak) peak = std::fabs(y);
        }
        if (ld(s.g->meters.nan_resets) != 0) {
            std::fprintf(stderr, "orv_soak: recovery at frame %ld (block %ld), seed %llu\n", done, blocks,
                         (unsigned long long)seed);
            for (int k = 0; k < P_COUNT; k++) std::fprintf(stderr, "  p[%d] = %g\n", k, s.p[k]);
            return 1;
        }
        if (ld(s.g->slots.xf[SLOT_DELAY].spill) || ld(s.g->slots.xf[SLOT_REVERB].spill)) s.spill_blocks++;
        if (s.g->slots.xf[SLOT_DELAY].force || s.g->slots.xf[SLOT_REVERB].force) s.forced++;
        done += n;
        blocks++;
        if (rss_warm == 0 && done >= warm) rss_warm = rss_kib();
        if (rss_warm && blocks % 4096 == 0) {
            long growth = rss_kib() - rss_warm;
            if (growth > worst_growth) worst_growth = growth;
        }
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    AllocCount end = alloc_count();
    long growth = rss_kib() - rss_warm;
    if (growth > worst_growth) worst_growth = growth;

    double audio_min = (double)done / sr / 60.0;
    std::printf("orv_soak: seed %llu, %.2f min of audio at %d Hz in %.1f s (%.0fx real time)\n",
                (unsigned long long)seed, audio_min, sr, wall, audio_min * 60.0 / wall);
    std::printf("  %ld blocks, %ld parameter updates, %ld switches (%ld of on/off), %ld blocks via the ring\n",
                blocks, s.changes, s.switched, s.bypasses, s.ring_blocks);
    std::printf("  %ld blocks with a spilling tail, %ld with a forced one; output peak %.4f\n", s.spill_blocks,
                s.forced, peak);
    std::printf("  ring: %llu frames pushed, %llu pulled, %d underruns, %d overflows\n",
                (unsigned long long)pushed, (unsigned long long)pulled, ld(s.g->ring.rs_under), ld(s.g->ring.rs_over));
    std::printf("  allocations: %llu by eng_create, %llu after it; anonymous resident growth after warm-up %ld KiB\n",
                (unsigned long long)created.calls, (unsigned long long)(end.calls - start.calls),
                worst_growth);
    std::printf("  nan_resets %d\n", ld(s.g->meters.nan_resets));
    bool ok = end.calls == start.calls && (!rss_check || worst_growth <= 16);
    eng_destroy(s.g);
    if (!ok) {
        std::fprintf(stderr, "orv_soak: memory grew\n");
        return 1;
    }
    return 0;
}
