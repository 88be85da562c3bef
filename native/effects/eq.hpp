// The equaliser slot: low shelf, peaking mid and high shelf in series.
#pragma once

#include "prim/dsp.hpp"

enum EqKind { EQ_LOW_SHELF = 0, EQ_PEAK = 1, EQ_HIGH_SHELF = 2, EQ_COUNT };

struct EqState {
    Biquad eq[3];      // low, mid, high
    float eq_set_v[7]; // the band parameters designed for; -999 forces a design
};

// Designs one band into b's five coefficients (audio EQ cookbook): kind 0 low shelf, 1 peaking,
// 2 high shelf. f corner or centre in Hz (clamped to [20, 0.45 sr]), gdb gain in dB, q the
// peak's quality (clamped to [0.2, 10]; the shelves have a fixed slope of 1 and ignore it),
// sr in Hz. b's state, fc and on are left untouched.
void eq_coef(Biquad *b, int kind, float f, float gdb, float q, float sr);

// Clears the bands and forces their design at the next block.
void eq_recover(EqState *es);

// n frames of L/R in place through the bands whose gain is not nil; key 0 leaves them alone.
void eq_block(EqState *es, const float *p, int srate, float *L, float *R, int n, int key);
