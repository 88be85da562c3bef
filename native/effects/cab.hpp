// The cabinet stage: a loudspeaker and microphone as an impulse response, with a crossfade
// whenever the response changes, then level, a low and a high cut, and the dry/wet mix.
#pragma once

#include "prim/conv.hpp"
#include "prim/dsp.hpp"

// A change of response crossfades over this long: long enough that the high band hardly moves,
// short enough to feel immediate under the foot.
constexpr float CAB_FADE_S = 0.03f;
// The low cut is off at or below this corner, the high cut at or above this one (Hz).
constexpr float CAB_LOCUT_OFF = 20.0f;
constexpr float CAB_HICUT_OFF = 19000.0f;

struct CabState {
    Conv *cur, *old; // the response playing and the one fading out; null passes the signal as it is
    float fade;      // crossfade position 0 .. 1; 1 (or both null) when settled
    float g_s, g_old; // loudness gains of cur (smoothed per block) and of old
    float mix_s, level_s;
    Biquad lo, hi;    // the cuts, on the wet signal
    alignas(64) float wl[MAX_BLOCK], wr[MAX_BLOCK]; // cur's output
    alignas(64) float ol[MAX_BLOCK], orr[MAX_BLOCK]; // old's output
};

// n frames (at most MAX_BLOCK) of L/R in place towards the response `target` (null: none).
// Returns a convolver the stage has stopped using in this block (the caller retires it), or
// null. A change of target starts once any crossfade in progress has finished.
Conv *cab_block(CabState *cs, Conv *target, const float *p, int srate, float *L, float *R, int n);

// Settles on target at once, without a crossfade, its memory and the cuts silent: a reset.
// Returns the convolvers dropped, as cab_block does (up to two, the second in *also).
Conv *cab_snap(CabState *cs, Conv *target, const float *p, Conv **also);

// Silences the memories of the responses in use and of the cuts.
void cab_recover(CabState *cs);
