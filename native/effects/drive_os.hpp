// The drive's and fuzz's shaper at four times the rate (twice from 64 kHz up), so that the
// harmonics it makes above the audio band are filtered out instead of folding back into it.
#pragma once

#include "prim/halfband.hpp"

constexpr int OS_CHUNK = 64; // base-rate frames per pass: every buffer stays in the first cache level
constexpr int OS_B1 = 20, OS_B2 = 6; // branch lengths of the first and second doubling (HB_39, HB_11)
constexpr int OS_HW = 2 * OS_B2 - 2; // history the second decimation reads
constexpr int OS_HD = 2 * OS_B1 - 1; // history the first decimation reads, one more for alignment

// One channel's memories, each buffer with its history in front.
struct OsChan {
    float x[OS_B1 - 1 + OS_CHUNK];      // pre-gained input, base rate
    float u[OS_B2 - 1 + 2 * OS_CHUNK];  // twice the rate
    float s[1 + 4 * OS_CHUNK];          // the shaper's input at the top rate, s[0] the one before
    float w[OS_HW + 4 * OS_CHUNK];      // shaped, four times the rate
    float d[OS_HD + 2 * OS_CHUNK];      // shaped, twice the rate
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
// shaper at the raised rate, back to m samples y at the base rate. tb is tanh of the drive's
// bias as the plain path subtracts it.
void os_shape(OsChan *c, int factor, bool fuzz, float tb, const float *v, float *y, int m);
