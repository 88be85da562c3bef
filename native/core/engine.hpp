// The engine record: one record per owner, held by value in one allocation.
#pragma once

#include <atomic>
#include <mutex>

#include "core/chain.hpp"
#include "core/dsp.hpp"
#include "core/params.hpp"
#include "core/readout.hpp"
#include "core/relaxed.hpp"
#include "core/slot.hpp"
#include "effects/delay.hpp"
#include "effects/drive.hpp"
#include "effects/eq.hpp"
#include "effects/modulation.hpp"
#include "effects/reverb.hpp"
#include "live/live.hpp"
#include "live/ring.hpp"
#include "orv.h"

constexpr int STATUS_COUNT = 33;

// The planar buffers a block travels through, one sample per frame.
struct Work {
    alignas(64) float L[MAX_BLOCK];
    alignas(64) float R[MAX_BLOCK];
    alignas(64) float DL[MAX_BLOCK]; // dry signal
    alignas(64) float DR[MAX_BLOCK];
    alignas(64) float ON[MAX_BLOCK]; // on/off follower
    alignas(64) float XL[MAX_BLOCK]; // a crossfading slot's input
    alignas(64) float XR[MAX_BLOCK];
    alignas(64) float XG[MAX_BLOCK]; // its input gain
};

struct Eng {
    int sr;
    int block; // at most MAX_BLOCK
    float p[P_COUNT];
    ChainState chain;
    DriveState drive;
    ModState mod;
    DelayState delay;
    ReverbState reverb;
    EqState eq;
    Slots slots;
    Meters meters;
    Ring ring;
    Work work;
    LiveIo io;
    std::mutex lock;
};

// Silences every memory that can ring on: delay lines, chorus ring, reverb network.
// The caller holds the lock.
void clear_tails(Eng *g);

// A type slot read as an int, defined for every float: NaN is 0, beyond int saturates.
int key_of(float v);
