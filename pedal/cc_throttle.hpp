// Parameter changes from MIDI, thinned to at most one engine update per interval: the MIDI
// reader stores the latest value of each slot (never blocking), a consumer takes them all
// together. Last value wins; nothing is queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "orv.h"

static_assert(P_ALL_COUNT < 64, "the pending set is one 64-bit mask; its top bit wakes the consumer to stop");

// Latest-value mailbox: one slot per parameter and a mask of slots written since the last take.
struct CcMailbox {
    std::atomic<float> value[P_ALL_COUNT] = {};
    std::atomic<uint64_t> pending{0};
};

// Producer side, any thread, lock-free: the slot's newest value.
void mailbox_put(CcMailbox &m, int param, float value);

struct CcThrottle {
    CcMailbox box;
    double gap_s = 0.005;  // least time between two takes
    double last_s = -1e30; // time of the last take
    // thread runner (throttle_start/stop)
    std::thread thread;
    std::atomic<bool> stop{false};
};

// Consumer side, one thread: when at least gap_s has passed since the last take and something
// is pending, copies the pending slots into out[P_ALL_COUNT] (others untouched) and returns their
// mask; else 0. *next_s (if not null) gets the earliest time a take can succeed.
uint64_t throttle_take(CcThrottle &t, double now_s, float *out, double *next_s);

// Runs the consumer on its own thread on the monotonic clock: apply(values, mask) is called
// with the slots taken (values holds P_ALL_COUNT floats, only masked ones fresh), at most once per
// gap_s. It sleeps while nothing is pending.
void throttle_start(CcThrottle &t, std::function<void(const float *values, uint64_t mask)> apply);
// Stops and joins the thread; pending values are dropped. Safe without a start.
void throttle_stop(CcThrottle &t);
