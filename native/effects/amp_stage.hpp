// The amp stage: plays a loaded capture on the mono mix, into both channels. Models arrive from
// a host thread through one atomic pointer, are picked up at a block's start and crossfaded in,
// and go back to a host thread to be freed.
#pragma once

#include <atomic>

#include "amp/model.hpp"
#include "prim/dsp.hpp"

// Seconds of the crossfade between captures, and between a container's sizes.
constexpr float AMP_FADE_S = 0.03f;
constexpr int AMP_RETIRED = 4;

struct AmpVoice {
    AmpModel *m;  // null: silence
    int sub;      // a container's sub-model playing, else -1
    float norm_s; // its loudness gain, as last applied
};

struct AmpState {
    std::atomic<AmpModel *> pending;           // from a host: a model, AMP_UNLOAD or null
    std::atomic<AmpModel *> retired[AMP_RETIRED]; // to a host, to be freed
    AmpVoice cur, old;
    float fade;      // 0 .. 1 from `old` to `cur`; 1 when none runs
    float in_s, out_s; // gains as last applied
    int primed;      // gains have been set once
    std::atomic<int> latency; // frames, of the capture playing (read by the status)
    alignas(64) float x[MAX_BLOCK];
    alignas(64) float ya[MAX_BLOCK];
    alignas(64) float yb[MAX_BLOCK];
};

// Posted to unload: the stage fades to silence.
extern AmpModel AMP_UNLOAD;

// Host thread: hands a prepared model (or &AMP_UNLOAD) to the next block; frees a model that was
// posted earlier and never picked up, and whatever the stage has given back.
void amp_post(AmpState *a, AmpModel *m);
// Host thread: frees what the stage has given back.
void amp_collect(AmpState *a);
// Frees every model; nothing runs the stage.
void amp_release(AmpState *a);
// The lock held, nothing running: the newest posted model in place, fades done, every state
// pre-warmed again and the gains at their targets from the next block on.
void amp_restart(AmpState *a, const float *p);
// After a non-finite value: the playing models' state pre-warmed again.
void amp_recover(AmpState *a);

// n frames of L/R in place; sr the engine's rate.
void amp_block(AmpState *a, const float *p, int sr, float *L, float *R, int n);
