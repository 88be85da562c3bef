// Tap tempo: taps in, a beat interval out, and the delay time it sets. Times are injected (any
// clock in seconds), so no clock is read here.
#pragma once

#include <string>

enum TapDivision { TAP_QUARTER = 0, TAP_DOTTED_EIGHTH, TAP_EIGHTH, TAP_DIVISION_COUNT };

struct Tap {
    double t[5] = {}; // the last taps of the count, oldest first
    int n = 0;        // taps held, 0 .. 5
};

// Longest gap between two taps of one count; a longer one starts a new count.
constexpr double TAP_GAP_S = 2.0;

// Records a tap at t_s. Returns the beat: the mean of the last intervals (up to 4) once the
// count has two taps, else 0. A tap more than TAP_GAP_S after the last, or not after it, starts
// a new count.
double tap_hit(Tap &tap, double t_s);

// The delay time for a beat and division (quarter x1, dotted eighth x0.75, eighth x0.5),
// clamped to the `time` parameter's range.
float tap_time(double beat_s, int division);

// "quarter", "dotted_eighth", "eighth"; null or -1 when unknown.
const char *tap_division_name(int division);
int tap_division_parse(const std::string &name);
