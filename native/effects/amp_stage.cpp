// The amp stage's block and the hand-over of models between host and audio threads.
#include "effects/amp_stage.hpp"

#include <cmath>
#include <cstring>

#include "orv.h"

// A sentinel passed by address. The code never frees it (free_model skips it) and never plays it:
// wherever the stage takes it up, it becomes a null, silent voice.
AmpModel AMP_UNLOAD;

namespace {

constexpr float GAIN_DB_MAX = 24.0f;
constexpr float NORM_TARGET_DB = -18.0f;

// The level is clamped to ±24 dB, which gives a gain between about 0.063 and 15.85.
float db_gain(float db) { return std::pow(10.0f, clamp_nan_lo(db, -GAIN_DB_MAX, GAIN_DB_MAX) / 20.0f); }

// Eases from 0 to 1 with zero slope at both ends, so 0.5 maps to 0.5 and 0.25 maps to about 0.156.
float smoothstep(float x) { return x * x * (3.0f - 2.0f * x); }

AmpModel *net(const AmpVoice &v) { return v.sub >= 0 ? &v.m->subs[v.sub] : v.m; }

// Returns −1 for a null model and for any kind other than a container.
int pick(const AmpModel *m, const float *p) { return m && m->kind == MODEL_CONTAINER ? amp_pick(*m, p[P_AMP_SIZE]) : -1; }

float norm_of(const AmpModel *m, const float *p) {
    // A NaN norm switch fails the >= comparison and leaves the gain at 1. A loudness of −12 dB
    // gives 10^(−6/20) ≈ 0.5.
    if (!m || !m->has_loudness || !(p[P_AMP_NORM] >= 0.5f)) return 1.0f;
    return std::pow(10.0f, (float)(NORM_TARGET_DB - m->loudness) / 20.0f);
}

// Places the model in the first empty retired slot. A null model counts as given back. The call
// returns false only when all four slots are taken.
bool give_back(AmpState *a, AmpModel *m) {
    if (!m) return true;
    for (auto &r : a->retired) {
        AmpModel *none = nullptr;
        if (r.compare_exchange_strong(none, m, std::memory_order_release)) return true;
    }
    return false;
}

bool room_to_give_back(AmpState *a) {
    for (auto &r : a->retired)
        if (!r.load(std::memory_order_acquire)) return true;
    return false;
}

void free_model(AmpModel *m) {
    if (m && m != &AMP_UNLOAD) delete m;
}

// One voice over n frames of a->x into y, its loudness gain ramped to its target.
void play(AmpVoice &v, const float *p, const float *x, float *y, int n) {
    if (!v.m) {
        std::memset(y, 0, sizeof(float) * n);
        return;
    }
    amp_play(*net(v), x, y, n);
    // The gain steps so that the last frame lands on the target. Going from 1 to 0.5 over 4 frames
    // gives 0.875, 0.75, 0.625, 0.5.
    const float to = norm_of(v.m, p), from = v.norm_s, d = (to - from) / (float)n;
    for (int i = 0; i < n; i++) y[i] *= from + d * (float)(i + 1);
    v.norm_s = to;
}

} // namespace

void amp_collect(AmpState *a) {
    // Exchanging each slot with null frees its model and opens the slot for the next give-back.
    for (auto &r : a->retired) free_model(r.exchange(nullptr, std::memory_order_acquire));
}

void amp_post(AmpState *a, AmpModel *m) {
    // A model that was posted but not yet picked up is replaced here and freed.
    free_model(a->pending.exchange(m, std::memory_order_acq_rel));
    amp_collect(a);
}

void amp_release(AmpState *a) {
    free_model(a->pending.exchange(nullptr));
    amp_collect(a);
    // Old and cur share one model while a container's sizes crossfade, so the model is freed only
    // once.
    if (a->old.m != a->cur.m) free_model(a->old.m);
    free_model(a->cur.m);
    a->cur = a->old = AmpVoice{nullptr, -1, 1};
}

void amp_restart(AmpState *a, const float *p) {
    AmpModel *m = a->pending.exchange(nullptr, std::memory_order_acquire);
    if (a->old.m != a->cur.m) free_model(a->old.m);
    a->old = AmpVoice{nullptr, -1, 1};
    if (m) {
        free_model(a->cur.m);
        // A posted AMP_UNLOAD becomes a silent voice.
        a->cur = AmpVoice{m == &AMP_UNLOAD ? nullptr : m, -1, 1};
    }
    amp_collect(a);
    a->cur.sub = pick(a->cur.m, p);
    a->cur.norm_s = norm_of(a->cur.m, p);
    a->fade = 1;
    a->primed = 0;
    a->latency.store(a->cur.m ? amp_latency(*net(a->cur)) : 0, std::memory_order_relaxed);
    amp_recover(a);
}

void amp_recover(AmpState *a) {
    if (a->cur.m) amp_rewarm(*net(a->cur));
    if (a->old.m) amp_rewarm(*net(a->old));
}

void amp_block(AmpState *a, const float *p, int sr, float *L, float *R, int n) {
    const float in_t = db_gain(p[P_AMP_IN]), out_t = db_gain(p[P_AMP_OUT]);
    if (!a->primed) {
        a->in_s = in_t;
        a->out_s = out_t;
        a->primed = 1;
        // With nothing playing and nothing fading, the fade is marked done so that a pending model
        // can be picked up.
        if (a->fade <= 0 && !a->old.m && !a->cur.m) a->fade = 1;
    }
    // a new capture, or a container's other size, once the last fade is over
    if (a->fade >= 1 && room_to_give_back(a)) {
        if (AmpModel *m = a->pending.exchange(nullptr, std::memory_order_acq_rel)) {
            a->old = a->cur;
            m = m == &AMP_UNLOAD ? nullptr : m;
            a->cur = AmpVoice{m, pick(m, p), norm_of(m, p)};
            a->fade = 0;
            a->latency.store(m ? amp_latency(*net(a->cur)) : 0, std::memory_order_relaxed);
        } else if (a->cur.m && pick(a->cur.m, p) != a->cur.sub) {
            a->old = a->cur;
            a->cur.sub = pick(a->cur.m, p);
            amp_rewarm(*net(a->cur));
            a->fade = 0;
        }
    }
    float *x = a->x;
    const float din = (in_t - a->in_s) / (float)n, dout = (out_t - a->out_s) / (float)n;
    // The input becomes the mean of both channels, scaled by the input gain, which ramps to its
    // target over the block.
    for (int i = 0; i < n; i++) x[i] = 0.5f * (L[i] + R[i]) * (a->in_s + din * (float)(i + 1));
    float *y = a->yb;
    play(a->cur, p, x, y, n);
    if (a->fade < 1) {
        play(a->old, p, x, a->ya, n);
        // The fade advances by this much per frame. At 48000 Hz, 0.03 s gives 1/1440, so a fade
        // spans 1440 frames across blocks.
        const float step = 1.0f / (AMP_FADE_S * (float)sr);
        float f = a->fade;
        for (int i = 0; i < n; i++) {
            f = f + step < 1 ? f + step : 1;
            const float k = smoothstep(f);
            y[i] = a->ya[i] + k * (y[i] - a->ya[i]);
        }
        a->fade = f;
        if (f >= 1) {
            if (a->old.m != a->cur.m) give_back(a, a->old.m); // room was checked when the fade began
            a->old = AmpVoice{nullptr, -1, 1};
        }
    }
    // Both channels get the same mono result, scaled by the output gain ramped over the block.
    for (int i = 0; i < n; i++) L[i] = R[i] = y[i] * (a->out_s + dout * (float)(i + 1));
    a->in_s = in_t;
    a->out_s = out_t;
}
