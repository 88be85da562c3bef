// The engine as an LV2 plugin: the host's ports feed the parameter vector, audio runs through
// the engine's chain in pieces of at most 1024 frames, on the host's planar buffers. No feature
// is required.
#include <lv2/core/lv2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/chain.hpp"
#include "live/live.hpp"
#include "orv_lv2.hpp"

namespace {

const int PIECE = 1024; // the most frames the chain takes per call

struct Plugin {
    Eng *g = nullptr;
    const float *in[2] = {nullptr, nullptr};
    float *out[2] = {nullptr, nullptr};
    const float *ctl[P_ALL_COUNT] = {};
    float *in_peak = nullptr, *out_peak = nullptr, *latency = nullptr;
    float p[P_ALL_COUNT]; // the vector last handed to the engine
    bool fresh = true; // activated, not yet run: the first run starts the engine anew
};

LV2_Handle instantiate(const LV2_Descriptor *, double rate, const char *, const LV2_Feature *const *) {
    if (!(rate >= 1 && rate <= 2147483647.0)) return nullptr;
    Eng *g = eng_create((int)std::lround(rate), PIECE);
    if (!g) return nullptr;
    Plugin *self = new (std::nothrow) Plugin();
    if (!self) {
        eng_destroy(g);
        return nullptr;
    }
    self->g = g;
    for (int i = 0; i < P_ALL_COUNT; i++) self->p[i] = orv_param_info(i)->def;
    return self;
}

void connect_port(LV2_Handle h, uint32_t index, void *data) {
    Plugin *self = static_cast<Plugin *>(h);
    int port = (int)index;
    if (port == PORT_IN_L || port == PORT_IN_R) self->in[port - PORT_IN_L] = static_cast<const float *>(data);
    else if (port == PORT_OUT_L || port == PORT_OUT_R) self->out[port - PORT_OUT_L] = static_cast<float *>(data);
    else if (port >= PORT_PARAM0 && port < PORT_PARAM0 + P_COUNT) self->ctl[port - PORT_PARAM0] = static_cast<const float *>(data);
    else if (port == PORT_IN_PEAK) self->in_peak = static_cast<float *>(data);
    else if (port == PORT_OUT_PEAK) self->out_peak = static_cast<float *>(data);
    else if (port >= PORT_EXT0 && port < PORT_LATENCY) self->ctl[P_COUNT + port - PORT_EXT0] = static_cast<const float *>(data);
    else if (port == PORT_LATENCY) self->latency = static_cast<float *>(data);
}

// Forgets everything the instance heard; the first run then starts from the host's values.
void activate(LV2_Handle h) { static_cast<Plugin *>(h)->fresh = true; }

void run(LV2_Handle h, uint32_t frames) {
    Plugin *self = static_cast<Plugin *>(h);
    if (!self->in[0] || !self->in[1] || !self->out[0] || !self->out[1]) return;
    // the engine copies the vector under its lock: only when a control has moved
    bool moved = false;
    for (int i = 0; i < P_ALL_COUNT; i++)
        if (self->ctl[i] && std::memcmp(self->ctl[i], &self->p[i], sizeof(float)) != 0) {
            self->p[i] = *self->ctl[i];
            moved = true;
        }
    if (self->fresh) {
        // from the first sample on with the host's values: no glide in from the defaults
        eng_reset(self->g, self->p, P_ALL_COUNT);
        self->fresh = false;
    } else if (moved) {
        eng_set_params_n(self->g, self->p, P_ALL_COUNT);
    }

    for (uint32_t at = 0; at < frames;) {
        int n = (int)std::min<uint32_t>(frames - at, PIECE);
        process_planar(self->g, self->in[0] + at, self->in[1] + at, self->out[0] + at, self->out[1] + at, n);
        at += (uint32_t)n;
    }
    // the meters straight from the engine (it is built into the plugin): no whole status read
    Eng *g = self->g;
    if (self->in_peak) *self->in_peak = std::max(ld(g->meters.in_pk[0]), ld(g->meters.in_pk[1]));
    if (self->out_peak) *self->out_peak = std::max(ld(g->meters.out_pk[0]), ld(g->meters.out_pk[1]));
    if (self->latency) *self->latency = (float)ld(g->chain.latency);
}

void cleanup(LV2_Handle h) {
    Plugin *self = static_cast<Plugin *>(h);
    eng_destroy(self->g);
    delete self;
}

const LV2_Descriptor DESCRIPTOR = {ORV_LV2_URI, instantiate, connect_port, activate, run, nullptr, cleanup, nullptr};

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    return index == 0 ? &DESCRIPTOR : nullptr;
}
