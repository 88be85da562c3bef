// The reverb block's loudness compensation: a longer decay builds up more energy in the
// tank, so the input is turned down by a per-type curve over the decay setting.
#pragma once

extern const float REV_DEC_PTS[5];    // decay values the curves are given at
extern const float REV_COMP_DB[4][5]; // input gain, dB; row = ReverbType, row 0 = none

// Linear input gain for a reverb type at a decay in 0..1 (already clamped). Types
// outside 0..3 take row 0 (unity gain).
float rev_gain(int type, float d);
