// The noise gate in front of the drive: keyed on the input after the input gain, one gain for
// both channels, with hysteresis and a hold so that a decaying note closes it once.
#pragma once

#include <atomic>

// Thresholds at or below this (and NaN) switch the gate off.
constexpr float GATE_OFF_DB = -96.0f;

struct GateState {
    float env;               // peak follower of the key, linear
    float pos;               // 0 closed .. 1 open, the gain being its smoothstep
    int open;                // the detector's verdict
    int hold_left;           // frames the key may yet stay under the closing level
    std::atomic<float> gain; // the gain at the end of the last block (read by the status)
};

// Open, as with the gate off.
void gate_init(GateState *gt);

// n frames of L/R scaled by the gate, keyed on kl/kr, with the parameter vector p at rate
// srate. Off and fully open it returns at once and leaves L/R alone.
void gate_block(GateState *gt, const float *p, int srate, const float *kl, const float *kr, float *L, float *R, int n);
