// Each effect type on its own, settled, in 128-frame blocks at 48 kHz, through its block
// function as the slot calls it; and each on the silence after a loud passage against itself on
// signal. Each block also writes the chorus ring as the chain does (well under 1 ns a frame).
#include <cstring>
#include <string>

#include "bench_util.hpp"
#include "prim/denormal.hpp"
#include "engine/chain.hpp"

namespace {

using namespace bench;

constexpr int BLOCK = 128;

struct Set {
    int slot;
    float v;
};

struct Effect {
    const char *name;
    SectionFn fn;
    int key;
    std::vector<Set> params;
};

const std::vector<Set> DELAY = {{P_TIME, 0.375f}, {P_FB, 0.4f}, {P_MIX, 0.3f}};
const std::vector<Set> MOD = {{P_MOD_RATE, 1}, {P_MOD_DEPTH, 0.7f}, {P_MOD_MIX, 0.5f}};
const std::vector<Set> REVERB = {{P_REV_DECAY, 0.6f}, {P_REV_DAMP, 0.3f}, {P_REV_MOD, 0.3f}, {P_REV_MIX, 0.3f}};

std::vector<Set> with(std::vector<Set> a, std::vector<Set> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Effect EFFECTS[] = {
    {"drive", drive_slot, DRV_DRIVE, {{P_DRV_AMT, 0.6f}, {P_DRV_TONE, 0.5f}}},
    {"fuzz", drive_slot, DRV_FUZZ, {{P_DRV_AMT, 0.6f}, {P_DRV_TONE, 0.5f}}},
    {"crush", drive_slot, DRV_CRUSH, {{P_DRV_AMT, 0.6f}, {P_DRV_TONE, 0.5f}}},
    {"chorus", mod_slot, MOD_CHORUS, MOD},
    {"phaser", mod_slot, MOD_PHASER, MOD},
    {"tremolo", mod_slot, MOD_TREMOLO, MOD},
    {"pan", mod_slot, MOD_PAN, MOD},
    {"vibrato", mod_slot, MOD_VIBRATO, MOD},
    {"delay_digital", delay_slot, DLY_DIGITAL * 4 + MODE_STEREO, DELAY},
    {"delay_tape", delay_slot, DLY_TAPE * 4 + MODE_STEREO, with(DELAY, {{P_MODDEPTH, 0.3f}})},
    {"delay_analog", delay_slot, DLY_ANALOG * 4 + MODE_STEREO, DELAY},
    {"reverb_room", reverb_slot, REV_ROOM, REVERB},
    {"reverb_plate", reverb_slot, REV_PLATE, REVERB},
    {"reverb_hall", reverb_slot, REV_HALL, REVERB},
    {"eq",
     eq_slot,
     1,
     {{P_EQ_LOW, 4},
      {P_EQ_LOWF, 120},
      {P_EQ_MID, -3},
      {P_EQ_MIDF, 800},
      {P_EQ_Q, 1.2f},
      {P_EQ_HIGH, 2},
      {P_EQ_HIGHF, 5000}}},
};

// One engine running one effect on its own, as the slot calls it, writing the chorus ring as the
// chain does; settled on a second of signal and, for a silent one, then SILENCE_S of silence.
struct Runner {
    const Effect &fx;
    EngPtr g = engine(BLOCK);
    const Signal &sig;
    int at = 0;
    bool quiet;

    Runner(const Effect &f, const Signal &s, bool silent) : fx(f), sig(s), quiet(false) {
        for (const Set &p : fx.params) g->p[p.slot] = p.v;
        for (int i = 0; i < SR; i += BLOCK) block(); // a second to settle smoothers and fill lines
        quiet = silent;
        if (quiet)
            for (int i = 0; i < SILENCE_S * SR; i += BLOCK) block();
    }
    void block() {
        unsigned cw = g->mod.cw;
        for (int i = 0; i < BLOCK; i++) {
            unsigned k = (cw + (unsigned)i) & (CHORUS_LEN - 1);
            g->mod.cl[k] = g->work.L[i] = quiet ? 0.0f : sig.l[(size_t)(at + i)];
            g->mod.cr[k] = g->work.R[i] = quiet ? 0.0f : sig.r[(size_t)(at + i)];
        }
        fx.fn(g.get(), g->work.L, g->work.R, BLOCK, fx.key);
        g->mod.cw = (cw + BLOCK) & (CHORUS_LEN - 1);
        at = (at + BLOCK) % (SR - BLOCK);
        benchmark::DoNotOptimize(g->work.L);
        benchmark::DoNotOptimize(g->work.R);
        benchmark::ClobberMemory();
    }
};

// The effect's cost on a guitar-like signal.
void BM_Effect(benchmark::State &state, const Effect &fx) {
    DenormalGuard ftz; // as on every real-time entry point
    const Signal sig = guitar(SR);
    Runner r(fx, sig, false);
    FrameClock clock;
    for (auto _ : state) r.block();
    clock.finish(state, BLOCK);
}

// Two runners in alternating batches of 8 blocks: each one's time per stereo frame, and b's over a's.
void batches(benchmark::State &state, Runner &a, Runner &b, const char *name_a, const char *name_b,
             const char *ratio) {
    const int BATCH = 8;
    paired(
        state,
        [&] {
            for (int k = 0; k < BATCH; k++) a.block();
        },
        [&] {
            for (int k = 0; k < BATCH; k++) b.block();
        },
        BATCH * BLOCK, BATCH * BLOCK, name_a, name_b, ratio);
}

// The effect on the silence after a loud passage against the same effect on signal, in alternating
// batches of 8 blocks: silent_x is the silent cost over the loud one.
void BM_EffectSilence(benchmark::State &state, const Effect &fx) {
    DenormalGuard ftz;
    const Signal sig = guitar(SR);
    Runner loud(fx, sig, false), silent(fx, sig, true);
    batches(state, loud, silent, "loud_ns", "silent_ns", "silent_x");
}

// Drive and fuzz at amount 0.9, plain and oversampled (drv_quality), in alternating batches:
// plain_ns and quality_ns per stereo frame, and their ratio.
void BM_DriveQuality(benchmark::State &state, int type) {
    DenormalGuard ftz;
    const Signal sig = guitar(SR);
    const std::vector<Set> set = {{P_DRV_AMT, 0.9f}, {P_DRV_TONE, 0.5f}};
    const Effect plain{"plain", drive_slot, type, set};
    const Effect os{"quality", drive_slot, type == DRV_FUZZ ? DRV_KEY_FUZZ_OS : DRV_KEY_DRIVE_OS, set};
    Runner a(plain, sig, false), b(os, sig, false);
    batches(state, a, b, "plain_ns", "quality_ns", "quality_x");
}
BENCHMARK_CAPTURE(BM_DriveQuality, drive, (int)DRV_DRIVE);
BENCHMARK_CAPTURE(BM_DriveQuality, fuzz, (int)DRV_FUZZ);

const bool registered = [] {
    for (const Effect &fx : EFFECTS)
        benchmark::RegisterBenchmark(("BM_Effect/" + std::string(fx.name)).c_str(),
                                     [&fx](benchmark::State &st) { BM_Effect(st, fx); });
    for (const Effect &fx : EFFECTS)
        benchmark::RegisterBenchmark(("BM_EffectSilence/" + std::string(fx.name)).c_str(),
                                     [&fx](benchmark::State &st) { BM_EffectSilence(st, fx); });
    return true;
}();

} // namespace
