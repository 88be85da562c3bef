// The engine record: one record per owner, held by value, and the lock that the chain, the
// input ring's reader and clearing share.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "effects/amp_stage.hpp"
#include "effects/cab.hpp"
#include "effects/delay.hpp"
#include "effects/drive.hpp"
#include "effects/eq.hpp"
#include "effects/gate.hpp"
#include "effects/modulation.hpp"
#include "effects/reverb.hpp"
#include "engine/cab_load.hpp"
#include "engine/chain.hpp"
#include "engine/readout.hpp"
#include "engine/ring.hpp"
#include "engine/slot.hpp"
#include "orv.h"
#include "prim/dsp.hpp"
#include "prim/pimutex.hpp"
#include "prim/relaxed.hpp"

// Highest rate accepted: beyond it the reverb and delay memories would grow without bound.
constexpr int MAX_RATE = 768000;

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

// Parameter vectors on their way from hosts to the chain, past the engine lock: a triple
// buffer. A host fills `back` and swaps it for the middle one; the next block swaps the middle
// for `front` and copies it whole, so a vector takes effect complete, at a block boundary, and
// the newest wins. Neither side ever waits for the other. `post` orders hosts among themselves
// and is never taken on the audio path; `front` belongs to the engine lock's holder.
template <size_t N> struct ParamMail {
    static constexpr unsigned FRESH = 4; // in `mid`: the middle is newer than the front
    float v[3][N];
    float last[N]; // the newest whole vector posted: a post of the first n slots keeps the rest
    std::mutex post;
    int back = 0, front = 2;
    std::atomic<unsigned> mid{1}; // the middle's index, | FRESH
};

// Everything the signal path owns. The host's handle adds live I/O to it (live/live.hpp).
struct Engine {
    int sr;
    int block; // at most MAX_BLOCK
    float p[P_ALL_COUNT];
    ParamMail<sizeof p / sizeof p[0]> mail;
    ChainState chain;
    GateState gate;
    DriveState drive;
    AmpState amp;
    CabState cab;
    ModState mod;
    DelayState delay;
    ReverbState reverb;
    EqState eq;
    Slots slots;
    CabStore cabs; // the responses cab plays, and their hand-over
    Meters meters;
    Ring ring;
    Work work;
    PiMutex lock; // a real-time thread waiting for it lends its priority to the holder
};

// Allocates the memories of a zero-filled engine and sets its defaults; false when a memory
// cannot be had (engine_release then frees what was).
bool engine_init(Engine *g, int sr, int block);
void engine_release(Engine *g);

// A new engine's state again, as engine_init leaves it, on the memories it has (silenced) and
// with the default parameters. Live I/O must not run. Takes the lock.
void engine_reset(Engine *g);

// Every follower (on/off, gains, mixes, depths, times) at its parameter's target and every
// slot settled on its type: the next block sounds as if the parameters had always been set.
// The caller holds the lock.
void engine_snap(Engine *g);

// Posts a whole parameter vector (as many floats as `p` holds) for the next block; null changes
// nothing. Takes no engine lock: a host preempted here never holds up the audio thread.
void engine_set_params(Engine *g, const float *p);
// The same for the first n slots, n held to 0 .. P_ALL_COUNT; the rest keep their values.
void engine_set_params_n(Engine *g, const float *p, int n);

// At a block's start, the lock held: the newest posted vector, if any, into `p`.
void params_take(Engine *g);
// After `p` was set in place (a reset), the lock held: later posts of the first n slots keep
// the rest of `p`.
void params_settle(Engine *g);

// clear_tails under the lock: the host's clear.
void engine_clear(Engine *g);

// Silences every memory that can ring on: delay lines, chorus ring, reverb network.
// The caller holds the lock.
void clear_tails(Engine *g);

// A type slot read as an int, defined for every float: NaN is 0, beyond int saturates.
int key_of(float v);
