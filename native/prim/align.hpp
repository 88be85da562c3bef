// Lines that hold a path back by a stage's latency, so that a dry or bypassed signal leaves
// together with the processed one it is mixed or swapped with.
#pragma once

#include <cstring>

#include "prim/dsp.hpp"

// The longest latency a line makes up, frames; the ring holds a whole block beyond it, so that a
// block is written before any of it is read.
constexpr int ALIGN_MAX = 1024;
constexpr int ALIGN_LEN = 2048;
static_assert(ALIGN_LEN >= MAX_BLOCK + ALIGN_MAX && (ALIGN_LEN & (ALIGN_LEN - 1)) == 0);

// A change of latency slides from the old tap to the new one over 10 ms: a jump of even a few
// frames would click.
constexpr float ALIGN_FADE_S = 0.01f;

// C channels of history, read lat frames late. Zero-filled is a line holding silence.
template <int C> struct Align {
    float ring[C][ALIGN_LEN];
    unsigned w;        // frames written, wrapping
    int lat;           // the tap, frames late
    int from;          // the tap faded away from while fade_left > 0
    int fade_left, fade_len;
    int used;          // written since the last clear: a clear line takes a new latency at once
};

// The latency from the next block on, held to 0 .. ALIGN_MAX; a line in use fades to it.
template <int C> void align_set(Align<C> &a, int lat, int srate) {
    lat = lat < 0 ? 0 : (lat > ALIGN_MAX ? ALIGN_MAX : lat);
    if (lat == a.lat) return;
    if (!a.used) {
        a.lat = lat;
        a.fade_left = 0;
        return;
    }
    a.from = a.lat; // a fade under way restarts from the tap it was heading for
    a.lat = lat;
    int len = (int)(ALIGN_FADE_S * (float)srate);
    a.fade_len = a.fade_left = len > 1 ? len : 1;
}

// Silence in the whole history, the latency taken at once.
template <int C> void align_clear(Align<C> &a) {
    if (a.used) std::memset(a.ring, 0, sizeof a.ring);
    a.used = 0;
    a.fade_left = 0;
}

// The latency at once, with no fade: for a line whose stage starts settled.
template <int C> void align_snap(Align<C> &a, int lat) {
    a.lat = lat < 0 ? 0 : (lat > ALIGN_MAX ? ALIGN_MAX : lat);
    a.fade_left = 0;
}

// Whether the next run reads history rather than the block itself: a tap late, or a fade from one.
template <int C> bool align_late(const Align<C> &a) { return a.lat > 0 || a.fade_left > 0; }

// n frames (at most MAX_BLOCK) of x[0 .. C) into the history; with `read`, replaced in place by
// the frames lat late.
template <int C> void align_run(Align<C> &a, float *const *x, int n, bool read = true) {
    const unsigned M = ALIGN_LEN - 1, w = a.w;
    for (int c = 0; c < C; c++)
        for (int i = 0; i < n; i++) a.ring[c][(w + (unsigned)i) & M] = x[c][i];
    a.w = w + (unsigned)(n > 0 ? n : 0);
    a.used = 1;
    if (!read || (a.lat == 0 && a.fade_left == 0)) return;
    const unsigned lat = (unsigned)a.lat, from = (unsigned)a.from;
    const int left = a.fade_left, len = a.fade_len;
    for (int c = 0; c < C; c++) {
        const float *r = a.ring[c];
        float *y = x[c];
        int k = left;
        for (int i = 0; i < n; i++) {
            const unsigned at = w + (unsigned)i;
            float v = r[(at - lat) & M];
            if (k > 0) {
                const float g = (float)k / (float)len; // the old tap's share, down to 1 / len
                v = v + g * (r[(at - from) & M] - v);
                k--;
            }
            y[i] = v;
        }
    }
    a.fade_left = left > n ? left - n : 0;
}

// Stereo in place.
inline void align_run2(Align<2> &a, float *L, float *R, int n, bool read = true) {
    float *x[2] = {L, R};
    align_run(a, x, n, read);
}
