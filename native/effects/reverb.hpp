// The reverb slot: room, plate and hall on one figure-eight tank.
#pragma once

#include "prim/dsp.hpp"
#include "effects/reverb_lines.hpp"
#include "orv.h"

struct RevGainK { // the compensation gain for one type and decay
    int valid, type;
    float d, gain;
};
struct RevPassK { // the longest pass for one sizing and modulation depth
    int type, sr; // sr 0: not computed
    float exc;
    int lim;
};

struct ReverbState {
    Reverb rv;
    float rdry_s, rwet_s; // smoothed dry and wet gains
    int rev_prev;         // type last run; 0 = starts from a silent network
    RateK rv_k;
    RevGainK rv_gk;
    RevPassK rv_pk;
};

// The loudness compensation: a longer decay builds up more energy in the tank, so the input
// is turned down by a per-type curve over the decay setting.
extern const float REV_DEC_PTS[5];    // decay values the curves are given at
extern const float REV_COMP_DB[REV_HALL + 1][5]; // input gain, dB; row = ReverbType, row 0 = none

// Linear input gain for a reverb type at a decay in 0..1 (already clamped). Types
// outside 0..3 take row 0 (unity gain).
float rev_gain(int type, float d);

// n frames of L/R in place for reverb type key (0 leaves them alone), with the parameter
// vector p at rate srate.
// The dry and wet gains at their targets, the pre-delay unset: the next block starts without a
// glide.
void reverb_snap(ReverbState *rs, const float *p);

void reverb_block(ReverbState *rs, const float *p, int srate, float *L, float *R, int n, int key);
