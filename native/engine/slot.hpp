// The effect slot: click-free type changes and tails that ring on after switch-off.
#pragma once

#include <atomic>

#include "prim/align.hpp"

struct Engine;

// An effect's block: processes n frames of L/R in place for effect type key (never 0).
using SectionFn = void (*)(Engine *g, float *L, float *R, int n, int key);

struct Xfade {
    int cur;       // type running; 0 = idle, block passes unchanged
    float f;       // output crossfade position, 0 dry .. 1 effect
    float gin;     // effect input gain position, 0 .. 1
    float quiet;   // seconds the spilling tail has stayed quiet
    float spill_t; // seconds since the spill's input fade completed
    std::atomic<int> spill; // 1 while spilling (read by the status without the lock)
    int force;     // set after 20 s of spill: no more spilling, 1 s output fades
};

// The slots in chain order.
enum SlotIndex { SLOT_DRIVE = 0, SLOT_AMP, SLOT_MOD, SLOT_DELAY, SLOT_REVERB, SLOT_EQ, SLOT_COUNT };
struct Slots {
    Xfade xf[SLOT_COUNT];
    Align<2> drive_dry; // the drive slot's input, as late as the drive makes its output
    Align<2> amp_dry;   // the amp slot's input, as late as the capture's rate conversion
};

// One block of a slot. An effect whose every type delays by a latency passes a line set to it
// as `dry` (else null): what passes the slot unprocessed, idle or crossfading, goes through it,
// so that it leaves the slot in step with the effect's output.
void section(Engine *g, Xfade *x, int key, float fade_s, SectionFn fn, int *prev, float spill_s, Align<2> *dry,
             float *L, float *R, int n);
