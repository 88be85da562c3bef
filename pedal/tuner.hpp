// Tuner: the pitch of a mono buffer (the chain's input from eng_scope) as note, cents and Hz.
#pragma once

#include <string>

#include "orv.h"

struct TunerReading {
    bool found = false; // false: silence, noise or no steady pitch
    float hz = 0;
    float cents = 0;    // from the nearest equal-tempered note, -50 .. 50
    int midi = 0;       // that note's number (69 = A4)
    std::string note;   // its name: "A2", "C#3"
};

struct Tuner; // pitch detector state; one per thread

// A tuner for sample rate sr (8000 .. 192000); null on failure. Reads up to max_n samples;
// 7168, the most eng_scope gives, is 149 ms at 48 kHz: the finest reading.
Tuner *tuner_create(int sr, int max_n);
void tuner_destroy(Tuner *t);

// The pitch of the n most recent samples, oldest first (n up to max_n; about 4096 at 48 kHz
// reaches down to 41 Hz). Not real-time safe, fine on a host thread.
TunerReading tuner_detect(Tuner *t, const float *mono, int n);

// The pitch of the chain's input now: the most recent max_n frames from eng_scope, as mono.
TunerReading tuner_read(Tuner *t, Eng *g);

// Interleaved stereo (as eng_scope gives) to mono: the mean of left and right.
void tuner_mono(const float *stereo, int frames, float *mono);

// The nearest note to hz with A4 = 440 Hz: fills midi, note and cents; false for hz <= 0.
bool tuner_note(float hz, TunerReading *r);

// Tuner mute: a gain that falls to 0 while muted and rises back to 1 after, linearly over
// MUTE_FADE_S. A host steps it every few milliseconds and sends outgain x gain; the engine ramps
// outgain across each block, so the fade has no step anywhere.
constexpr double MUTE_FADE_S = 0.05;
float mute_step(float gain, bool muted, double dt_s);
