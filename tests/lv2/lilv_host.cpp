// A small LV2 host on lilv. Finds orv through LV2_PATH and checks two things no stock host shows:
//  presets   every factory preset, loaded through lilv, sets the plugin's ports to the vector
//            the tools read from the same file (within the ranges, where the engine clamps);
//  trails    bypass through the "enabled" port mid-stream: with trails the delay's echoes ring
//            on, without them the output falls silent after the fade.
#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orv_lv2.hpp"
#include "presets.hpp"

namespace {

int failures = 0;
void check(bool ok, const std::string &what) {
    if (!ok) {
        std::printf("FAIL: %s\n", what.c_str());
        failures++;
    }
}

std::map<std::string, LV2_URID> uris;
LV2_URID map_uri(LV2_URID_Map_Handle, const char *uri) {
    auto it = uris.find(uri);
    if (it != uris.end()) return it->second;
    LV2_URID id = (LV2_URID)uris.size() + 1;
    uris[uri] = id;
    return id;
}

struct Host {
    LilvWorld *world = lilv_world_new();
    const LilvPlugin *plugin = nullptr;
    LV2_URID_Map map{nullptr, map_uri};
    LV2_Feature map_feature{LV2_URID__map, &map};
    const LV2_Feature *features[2] = {&map_feature, nullptr};
    Host() {
        lilv_world_load_all(world);
        LilvNode *uri = lilv_new_uri(world, ORV_LV2_URI);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
    }
    ~Host() { lilv_world_free(world); }
};

struct Values {
    const LilvPlugin *plugin;
    float ports[PORT_COUNT];
};
void set_value(const char *symbol, void *data, const void *value, uint32_t size, uint32_t type) {
    (void)size, (void)type;
    Values *v = static_cast<Values *>(data);
    for (int i = 0; i < P_ALL_COUNT; i++)
        if (std::strcmp(symbol, orv_param_info(i)->symbol) == 0) v->ports[param_port(i)] = *(const float *)value;
}

void presets(Host &h) {
    for (const Preset &pr : preset_factory()) {
        std::string uri = orv_preset_uri(pr.name);
        LilvNode *node = lilv_new_uri(h.world, uri.c_str());
        lilv_world_load_resource(h.world, node);
        LilvState *state = lilv_state_new_from_world(h.world, &h.map, node);
        check(state != nullptr, "preset " + pr.name + " loads");
        if (state) {
            Values v{h.plugin, {}};
            std::fill(v.ports, v.ports + PORT_COUNT, NAN);
            lilv_state_restore(state, nullptr, set_value, &v, 0, nullptr);
            for (int i = 0; i < P_ALL_COUNT; i++) {
                const OrvParamInfo &e = *orv_param_info(i);
                float want = std::clamp(pr.p[i], e.min, e.max);
                check(v.ports[param_port(i)] == want, pr.name + ": " + e.symbol + " = " +
                                                            std::to_string(v.ports[param_port(i)]) + ", tools read " +
                                                            std::to_string(pr.p[i]));
            }
            lilv_state_free(state);
        }
        lilv_node_free(node);
    }
}

// Runs an impulse through the plugin, switching it off after 0.1 s; returns the output's
// peak from 1 s (the fade long over) to 2 s, while the 0.375 s echoes would still be ringing.
float bypassed_tail(Host &h, bool trails) {
    const int rate = 48000, block = 64;
    LilvInstance *in = lilv_plugin_instantiate(h.plugin, rate, h.features);
    check(in != nullptr, "instantiate at 48 kHz");
    if (!in) return NAN;
    float ctl[PORT_COUNT];
    for (int i = 0; i < P_ALL_COUNT; i++) ctl[param_port(i)] = orv_param_info(i)->def;
    ctl[PORT_PARAM0 + P_TRAILS] = trails ? 1.0f : 0.0f;
    ctl[PORT_PARAM0 + P_FB] = 0.6f;
    float l[block], r[block], ol[block], orr[block];
    lilv_instance_connect_port(in, PORT_IN_L, l);
    lilv_instance_connect_port(in, PORT_IN_R, r);
    lilv_instance_connect_port(in, PORT_OUT_L, ol);
    lilv_instance_connect_port(in, PORT_OUT_R, orr);
    for (int p = PORT_PARAM0; p < PORT_COUNT; p++) lilv_instance_connect_port(in, (uint32_t)p, &ctl[p]);
    lilv_instance_activate(in);
    float peak = 0;
    for (int at = 0; at < 2 * rate; at += block) {
        std::fill(l, l + block, 0.0f);
        std::fill(r, r + block, 0.0f);
        if (at == 0) l[0] = r[0] = 0.5f;
        if (at >= rate / 10) ctl[PORT_PARAM0 + P_ON] = 0;
        lilv_instance_run(in, block);
        if (at >= rate)
            for (int i = 0; i < block; i++) peak = std::max({peak, std::fabs(ol[i]), std::fabs(orr[i])});
    }
    lilv_instance_deactivate(in);
    lilv_instance_free(in);
    return peak;
}

// A rate the engine refuses gives no instance; one long run is the engine's work in pieces
// of 1024 frames, exactly.
void running(Host &h) {
    check(lilv_plugin_instantiate(h.plugin, 1e9, h.features) == nullptr, "no instance at 1 GHz");
    const int rate = 44100, n = 2500;
    LilvInstance *in = lilv_plugin_instantiate(h.plugin, rate, h.features);
    check(in != nullptr, "instantiate at 44.1 kHz");
    if (!in) return;
    float ctl[PORT_COUNT];
    for (int i = 0; i < P_ALL_COUNT; i++) ctl[param_port(i)] = std::clamp(orv_param_info(i)->def, orv_param_info(i)->min, orv_param_info(i)->max);
    ctl[PORT_PARAM0 + P_REV_TYPE] = REV_HALL;
    ctl[PORT_PARAM0 + P_REV_MIX] = 0.4f;
    std::vector<float> l(n), r(n), ol(n), orr(n);
    for (int i = 0; i < n; i++) l[i] = std::sin(0.01f * (float)i), r[i] = 0.5f * std::cos(0.013f * (float)i);
    lilv_instance_connect_port(in, PORT_IN_L, l.data());
    lilv_instance_connect_port(in, PORT_IN_R, r.data());
    lilv_instance_connect_port(in, PORT_OUT_L, ol.data());
    lilv_instance_connect_port(in, PORT_OUT_R, orr.data());
    for (int p = PORT_PARAM0; p < PORT_COUNT; p++) lilv_instance_connect_port(in, (uint32_t)p, &ctl[p]);
    lilv_instance_activate(in);
    lilv_instance_run(in, n);
    Eng *g = eng_create(rate, 1024);
    float p[P_ALL_COUNT];
    for (int i = 0; i < P_ALL_COUNT; i++) p[i] = ctl[param_port(i)];
    eng_set_params_n(g, p, P_ALL_COUNT);
    std::vector<float> x(2 * n);
    for (int i = 0; i < n; i++) x[2 * i] = l[i], x[2 * i + 1] = r[i];
    for (int at = 0; at < n; at += 1024) eng_process(g, &x[2 * at], &x[2 * at], std::min(1024, n - at));
    bool same = true;
    for (int i = 0; i < n; i++) same = same && x[2 * i] == ol[i] && x[2 * i + 1] == orr[i];
    check(same, "a 2500-frame run equals eng_process in pieces of 1024");
    check(ctl[PORT_OUT_PEAK] > 0.1f && ctl[PORT_IN_PEAK] > 0.5f, "the peak meters move");
    eng_destroy(g);
    lilv_instance_deactivate(in);
    lilv_instance_free(in);
}

} // namespace

int main(int argc, char **argv) {
    std::string what = argc > 1 ? argv[1] : "";
    Host h;
    if (!h.plugin) {
        std::printf("FAIL: %s not found on LV2_PATH\n", ORV_LV2_URI);
        return 1;
    }
    if (what == "presets") presets(h);
    else if (what == "run") running(h);
    else if (what == "trails") {
        float on = bypassed_tail(h, true), off = bypassed_tail(h, false);
        std::printf("peak 1-2 s after bypass: trails on %.3g, trails off %.3g\n", on, off);
        check(on > 0.01f, "echoes ring on after bypass with trails");
        check(off == 0.0f, "silence after bypass without trails");
    } else {
        std::fprintf(stderr, "usage: orv-lilv-host presets|run|trails\n");
        return 2;
    }
    std::printf("%s\n", failures ? "failed" : "ok");
    return failures ? 1 : 0;
}
