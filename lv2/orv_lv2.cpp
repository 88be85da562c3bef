// The engine as an LV2 plugin: the host's ports feed the parameter vector, audio runs through
// the engine's chain in pieces of at most 1024 frames, on the host's planar buffers. No feature
// is required: the file properties need the host's URID map, and its worker to load files.
#include <lv2/patch/patch.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/chain.hpp"
#include "live/live.hpp"
#include "plugin.hpp"

namespace {

const int PIECE = 1024; // the most frames the chain takes per call

void map_uris(Plugin *self, LV2_URID_Map *map) {
    auto m = [map](const char *uri) { return map->map(map->handle, uri); };
    Uris &u = self->u;
    u.atom_Object = m(LV2_ATOM__Object);
    u.atom_Blank = m(LV2_ATOM__Blank);
    u.atom_Path = m(LV2_ATOM__Path);
    u.atom_URID = m(LV2_ATOM__URID);
    u.atom_Sequence = m(LV2_ATOM__Sequence);
    u.patch_Set = m(LV2_PATCH__Set);
    u.patch_Get = m(LV2_PATCH__Get);
    u.patch_property = m(LV2_PATCH__property);
    u.patch_value = m(LV2_PATCH__value);
    u.file[FILE_AMP] = m(ORV_LV2_AMP_FILE);
    u.file[FILE_CAB] = m(ORV_LV2_CAB_FILE);
    self->map = map;
    lv2_atom_forge_init(&self->forge, map);
}

LV2_Handle instantiate(const LV2_Descriptor *, double rate, const char *, const LV2_Feature *const *features) {
    if (!(rate >= 1 && rate <= 2147483647.0)) return nullptr;
    Eng *g = eng_create((int)std::lround(rate), PIECE);
    if (!g) return nullptr;
    Plugin *self = new (std::nothrow) Plugin();
    if (!self) {
        eng_destroy(g);
        return nullptr;
    }
    self->g = g;
    self->sr = (int)std::lround(rate);
    for (int i = 0; i < P_ALL_COUNT; i++) self->p[i] = orv_param_info(i)->def;
    LV2_Log_Log *log = nullptr;
    for (int i = 0; features && features[i]; i++) {
        const char *uri = features[i]->URI;
        if (std::strcmp(uri, LV2_URID__map) == 0) map_uris(self, static_cast<LV2_URID_Map *>(features[i]->data));
        else if (std::strcmp(uri, LV2_WORKER__schedule) == 0) self->worker = static_cast<LV2_Worker_Schedule *>(features[i]->data);
        else if (std::strcmp(uri, LV2_LOG__log) == 0) log = static_cast<LV2_Log_Log *>(features[i]->data);
    }
    if (self->map) lv2_log_logger_init(&self->log, self->map, log);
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
    else if (port == PORT_CONTROL) self->control = static_cast<const LV2_Atom_Sequence *>(data);
    else if (port == PORT_NOTIFY) self->notify = static_cast<LV2_Atom_Sequence *>(data);
}

// Forgets everything the instance heard; the first run then starts from the host's values.
void activate(LV2_Handle h) { static_cast<Plugin *>(h)->fresh = true; }

void run(LV2_Handle h, uint32_t frames) {
    Plugin *self = static_cast<Plugin *>(h);
    patch_begin(self);
    patch_read(self);
    work_collect_tick(self, frames);
    if (!self->in[0] || !self->in[1] || !self->out[0] || !self->out[1]) {
        patch_write(self);
        return;
    }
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
    patch_write(self);
}

const void *extension_data(const char *uri) {
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &STATE_INTERFACE;
    if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &WORK_INTERFACE;
    return nullptr;
}

void cleanup(LV2_Handle h) {
    Plugin *self = static_cast<Plugin *>(h);
    eng_destroy(self->g);
    delete self;
}

const LV2_Descriptor DESCRIPTOR = {ORV_LV2_URI, instantiate, connect_port, activate, run, nullptr, cleanup, extension_data};

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    return index == 0 ? &DESCRIPTOR : nullptr;
}
