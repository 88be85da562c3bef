// The reverb's memory: power-of-two delay lines and the figure-eight network's state.
// Lengths come from Dattorro's 1997 plate, given at 29761 Hz and scaled to the engine rate.
#pragma once

constexpr float REF_RATE = 29761.0f; // rate the line lengths are given at, Hz
constexpr float MOD_MAX = 24.0f;     // the tank's excursion at full modulation, samples at REF_RATE
constexpr float HALL_SIZE = 1.7f;    // the largest size factor: the lines are allocated for it
constexpr float PRE_MAX_S = 0.25f;   // longest pre-delay, seconds

struct Line {
    float *buf;
    unsigned mask; // capacity - 1; capacity is a power of two, at least 64
    int len;       // delay the network uses on this line, samples
};

struct Reverb {
    Line pre;     // pre-delay
    Line in[4];   // input diffusers, in signal order
    Line tank[8]; // [0] mod all-pass, [1] delay, [2] all-pass, [3] delay: left; [4..7] the same: right
    unsigned w;   // shared write counter, wraps at 2^32
    unsigned written; // samples written to every line since they were last silent, saturating
    float bw;     // input band-limit state
    float lp[2];  // damping one-poles, left and right half
    float lastL, lastR;
    float precur; // smoothed pre-delay, samples; -1 = not set
    double lph;   // tank LFO phase, cycles
    float size;   // size factor of the current type
    int type;     // type the lengths were computed for; -1 = never sized
    int taps[14]; // output taps: 0..6 left, 7..13 right
};

extern const int DAT_IN[4];
extern const int DAT_TANK[8];
extern const int TAP_L[7][2]; // tank line, offset
extern const int TAP_R[7][2];
extern const float TAP_SIGN[7];

inline float line_rd(const Line *l, unsigned w, int d) { return l->buf[(w - (unsigned)d) & l->mask]; }
inline void line_wr(Line *l, unsigned w, float x) { l->buf[w & l->mask] = x; }

inline float ap(Line *l, unsigned w, float x, float g) {
    float v = line_rd(l, w, l->len);
    float u = x + g * v;
    line_wr(l, w, u);
    return v - g * u;
}

// All-pass at a fractional delay d, read by linear interpolation.
inline float ap_mod(Line *l, unsigned w, float x, float g, float d) {
    int i = (int)d;
    float f = d - (float)i;
    float a = line_rd(l, w, i);
    float b = line_rd(l, w - 1, i);
    float v = a + (b - a) * f;
    float u = x + g * v;
    line_wr(l, w, u);
    return v - g * u;
}

bool line_alloc(Line *l, int maxlen); // false when the buffer cannot be had
void line_free(Line *l);
bool rv_alloc(Reverb *r, int sr);     // false when any line cannot be had
void rv_free(Reverb *r);
void rv_size(Reverb *r, int type, int sr);
void rv_clear(Reverb *r);
float rv_size_factor(int type);
