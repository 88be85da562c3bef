// The noise gate: plucked notes under hum and noise, the gain traced sample by sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/chain.hpp"
#include "live/live.hpp"
#include "test_helpers.hpp"

namespace {

constexpr int SR = 48000;

// Two plucked notes (110 Hz, eight decaying harmonics, about 0.5 at the peak, a 0.3 s decay)
// at 0.2 s and 2.2 s, in 4.2 s, each fallen below the closing level 1.5 s on; the hum and noise
// beneath them separately.
struct Take {
    std::vector<float> music, hum;
    int onsets[2] = {SR / 5, SR * 11 / 5};
};
Take take() {
    Take t;
    const int n = SR * 21 / 5;
    t.music.assign(n, 0.0f);
    t.hum.resize(n);
    std::vector<float> hiss = noise(n, 0.0005f, 11);
    for (int i = 0; i < n; i++) {
        double s = (double)i / SR;
        // -50 dBFS peak: 60 Hz with its third and fifth harmonics, and a little hiss
        t.hum[i] = (float)(0.0022 * std::sin(2 * M_PI * 60 * s) + 0.0006 * std::sin(2 * M_PI * 180 * s) +
                           0.0003 * std::sin(2 * M_PI * 300 * s)) + hiss[i];
        for (int on : t.onsets)
            if (i >= on) {
                double u = (double)(i - on) / SR, v = 0;
                for (int k = 1; k <= 8; k++) v += std::sin(2 * M_PI * 110 * k * u) / k;
                t.music[i] += (float)(0.5 / 2.72 * v * std::exp(-u / 0.3));
            }
    }
    return t;
}

// The gate's gain per frame for a key (a constant 1 carried through it), in blocks of 128.
std::vector<float> gain_trace(const std::vector<float> &key, float thresh, float release, float hold) {
    GateState gt{};
    gate_init(&gt);
    float p[P_ALL_COUNT] = {};
    p[P_GATE_THRESH] = thresh, p[P_GATE_RELEASE] = release, p[P_GATE_HOLD] = hold;
    std::vector<float> g(key.size(), 1.0f), r(key.size(), 1.0f);
    for (size_t at = 0; at < key.size(); at += 128) {
        int m = (int)std::min<size_t>(128, key.size() - at);
        gate_block(&gt, p, SR, &key[at], &key[at], &g[at], &r[at], m);
    }
    return g;
}

TEST(Gate, PluckedNotesUnderHum) {
    // Threshold -40 dBFS, 10 dB above the hum: each note opens the gate within 1 ms of its
    // onset and closes it once as it decays (no reopening on the ripple of the tail); between
    // the notes the hum is gone (the closed gain is exactly 0, past any -80 dB); closing takes
    // at least 2 ms even at the shortest release.
    Take t = take();
    std::vector<float> in(t.music.size());
    for (size_t i = 0; i < in.size(); i++) in[i] = t.music[i] + t.hum[i];
    for (float release : {0.002f, 0.1f}) {
        std::vector<float> g = gain_trace(in, -40, release, 0.05f);
        // it starts open and closes on the hum before the first note: count from there
        int opens = 0, closes = 0, last_close = -1;
        for (size_t i = t.onsets[0]; i < g.size(); i++) {
            if (g[i - 1] < 1 && g[i] == 1) opens++;
            if (g[i - 1] > 0 && g[i] == 0) closes++, last_close = (int)i;
        }
        EXPECT_EQ(g[t.onsets[0] - 1], 0.0f) << release;
        EXPECT_EQ(closes, 2) << release;
        EXPECT_EQ(opens, 2) << release;
        for (int on : t.onsets) EXPECT_EQ(g[on + SR / 1000], 1.0f) << "open 1 ms after onset " << on;
        // the fade: from the last 1 to the first 0 of the last close
        int last_open = last_close;
        while (last_open > 0 && g[last_open] < 1) last_open--;
        EXPECT_GE(last_close - last_open, SR * 2 / 1000) << release;
        int first_full = t.onsets[1];
        while (g[first_full] < 1) first_full++;
        std::printf("release %.3f s: full gain %d frames after the onset, closing fade %d frames\n", release,
                    first_full - t.onsets[1], last_close - last_open);
        // hum between the notes: the last quarter second before the second onset
        double hum_in = 0, hum_out = 0;
        for (int i = t.onsets[1] - SR / 4; i < t.onsets[1]; i++)
            hum_in += (double)in[i] * in[i], hum_out += std::pow((double)in[i] * g[i], 2);
        EXPECT_LT(10 * std::log10((hum_out + 1e-30) / hum_in), -80) << release;
    }
}

TEST(Gate, NoStepBeyondTheMusicsOwn) {
    // Through the engine (gate before the drive; the delay off): the output never steps between
    // frames by more than the input does, hum and all, at the shortest release.
    Take t = take();
    EngPtr g(eng_create(SR, 128));
    float p[P_ALL_COUNT];
    std::memcpy(p, g->p, sizeof p);
    p[P_DLY_TYPE] = 0;
    p[P_GATE_THRESH] = -40;
    p[P_GATE_RELEASE] = 0.002f;
    p[P_GATE_HOLD] = 0.05f;
    eng_set_params_n(g.get(), p, P_ALL_COUNT);
    const int n = (int)t.music.size();
    std::vector<float> io(2 * (size_t)n);
    for (int i = 0; i < n; i++) io[2 * i] = io[2 * i + 1] = t.music[i] + t.hum[i];
    for (int at = 0; at < n; at += 128) eng_process(g.get(), &io[2 * at], &io[2 * at], std::min(128, n - at));
    float own = 0, out = 0;
    for (int i = 1; i < n; i++) {
        own = std::max(own, std::fabs(t.music[i] + t.hum[i] - t.music[i - 1] - t.hum[i - 1]));
        out = std::max(out, std::fabs(io[2 * i] - io[2 * i - 2]));
    }
    EXPECT_LE(out, own);
    std::printf("largest step between frames: input %.4f, gated output %.4f\n", own, out);
    float s[STATUS_COUNT];
    eng_status(g.get(), s, STATUS_COUNT);
    EXPECT_EQ(s[STATUS_GATE], 0.0f); // closed after the second note's decay
}

TEST(Gate, OffLeavesTheSignalAloneAfterFadingOpen) {
    // Closed, then switched off: it fades open and from then on the output is the input's bits.
    EngPtr g(eng_create(SR, 128)), ref(eng_create(SR, 128));
    float p[P_ALL_COUNT];
    std::memcpy(p, g->p, sizeof p);
    p[P_DLY_TYPE] = 0;
    eng_set_params_n(ref.get(), p, P_ALL_COUNT);
    p[P_GATE_THRESH] = -20;
    eng_set_params_n(g.get(), p, P_ALL_COUNT);
    std::vector<float> x = noise(2 * 128, 0.001f, 5), y;
    for (int b = 0; b < 100; b++) eng_process(g.get(), x.data(), (y = x).data(), 128);
    EXPECT_EQ(y[200], 0.0f);
    p[P_GATE_THRESH] = GATE_OFF_DB;
    eng_set_params_n(g.get(), p, P_ALL_COUNT);
    for (int b = 0; b < 2; b++) eng_process(g.get(), x.data(), (y = x).data(), 128);
    std::vector<float> z = x;
    eng_process(g.get(), x.data(), y.data(), 128);
    eng_process(ref.get(), x.data(), z.data(), 128);
    EXPECT_EQ(y, z);
}

} // namespace
