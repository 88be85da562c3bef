// The drive's and fuzz's shaper at four times the rate (twice from 64 kHz up), so that the
// harmonics it makes above the audio band are filtered out instead of folding back into it.
#pragma once

#include "prim/halfband.hpp"

constexpr int OS_CHUNK = 64; // base-rate frames per pass: every buffer stays in the first cache level
constexpr int OS_B1 = 20, OS_B2 = 6; // branch lengths of the first and second doubling (HB_39, HB_11)
constexpr int OS_H1 = OS_B1 - 1, OS_H2 = OS_B2 - 1; // history each filter reads

// One channel's memories, each buffer with its history in front. The signal at a raised rate is
// kept as its even (e) and odd (o) phases.
struct OsChan {
    float x[OS_H1 + OS_CHUNK];                      // pre-gained input, base rate
    float u[OS_H2 + 2 * OS_CHUNK];                  // twice the rate (four times only)
    float se[1 + 2 * OS_CHUNK], so[1 + 2 * OS_CHUNK]; // the shaper's input at the top rate
    float we[OS_H2 + 2 * OS_CHUNK], wo[OS_H2 + 2 * OS_CHUNK]; // shaped, four times the rate
    float de[OS_H1 + OS_CHUNK], dd[OS_H1 + OS_CHUNK];        // shaped, twice the rate
    float last; // the last sample at twice the rate, not yet decimated (four times only)
};

struct DriveOs {
    OsChan ch[2];
    int live; // 0: the memories hold nothing of the signal now running and are cleared first
};

// 4 below 64 kHz, else 2.
int os_factor(int srate);

// Frames by which the path delays the signal at rate srate: 22 (four times), 19 (twice).
int os_latency(int srate);

// m <= OS_CHUNK pre-gained samples v of one channel through the drive (fuzz false) or fuzz
// shaper at the raised rate, back to m samples y at the base rate.
void os_shape(OsChan *c, int factor, bool fuzz, const float *v, float *y, int m);
