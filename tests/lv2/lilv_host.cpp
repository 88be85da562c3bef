// A small LV2 host on lilv. Finds orv through LV2_PATH and checks two things no stock host shows:
//  presets   every factory preset, loaded through lilv, sets the plugin's ports to the vector
//            the tools read from the same file (within the ranges, where the engine clamps);
//            and the description names the project's licence;
//  trails    bypass through the "enabled" port mid-stream: with trails the delay's echoes ring
//            on, without them the output falls silent after the fade, and nothing of the loop
//            comes back when it is switched on again;
//  activate  an activated instance forgets its history and starts on the host's values;
//  latency   the latency port reads the quality switch's latency whatever the drive type and
//            bypass, and an impulse comes out exactly that late when bypassed or unprocessed.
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
    LilvNode *license = lilv_new_uri(h.world, "http://usefulinc.com/ns/doap#license");
    LilvNodes *named = lilv_plugin_get_value(h.plugin, license);
    const LilvNode *first = named ? lilv_nodes_get_first(named) : nullptr;
    const char *named_uri = first && lilv_node_is_uri(first) ? lilv_node_as_uri(first) : "";
    check(named && lilv_nodes_size(named) == 1 &&
              std::strcmp(named_uri, "https://spdx.org/licenses/GPL-3.0-or-later") == 0,
          std::string("the licence is GPL-3.0-or-later, not '") + named_uri + "'");
    lilv_nodes_free(named);
    lilv_node_free(license);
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
            // a bypassed plugin stays bypassed: the preset does not touch the enabled port
            check(std::isnan(v.ports[PORT_PARAM0 + P_ON]), pr.name + " leaves 'on' alone");
            for (int i = 0; i < P_ALL_COUNT; i++) {
                if (i == P_ON) continue;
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

// One instance at 48 kHz on its own ports, run in blocks of 64 frames.
struct Instance {
    static const int BLOCK = 64;
    LilvInstance *in = nullptr;
    float ctl[PORT_COUNT];
    float l[BLOCK], r[BLOCK], ol[BLOCK], orr[BLOCK];
    explicit Instance(Host &h) {
        in = lilv_plugin_instantiate(h.plugin, 48000, h.features);
        check(in != nullptr, "instantiate at 48 kHz");
        for (int i = 0; i < P_ALL_COUNT; i++) ctl[param_port(i)] = orv_param_info(i)->def;
        if (!in) return;
        lilv_instance_connect_port(in, PORT_IN_L, l);
        lilv_instance_connect_port(in, PORT_IN_R, r);
        lilv_instance_connect_port(in, PORT_OUT_L, ol);
        lilv_instance_connect_port(in, PORT_OUT_R, orr);
        for (int p = PORT_PARAM0; p <= PORT_LATENCY; p++) lilv_instance_connect_port(in, (uint32_t)p, &ctl[p]);
        lilv_instance_activate(in);
    }
    ~Instance() {
        if (!in) return;
        lilv_instance_deactivate(in);
        lilv_instance_free(in);
    }
    void set(int slot, float v) { ctl[param_port(slot)] = v; }
    // n frames of x (interleaved; null: silence), the output appended to y if given
    void run(const float *x, int n, std::vector<float> *y = nullptr) {
        for (int at = 0; at < n && in; at += BLOCK) {
            for (int i = 0; i < BLOCK; i++) {
                l[i] = x ? x[2 * (at + i)] : 0.0f;
                r[i] = x ? x[2 * (at + i) + 1] : 0.0f;
            }
            lilv_instance_run(in, BLOCK);
            if (y)
                for (int i = 0; i < BLOCK; i++) y->push_back(ol[i]), y->push_back(orr[i]);
        }
    }
};

// Runs an impulse through the plugin, switching it off after 0.1 s; returns the output's
// peak from 1 s (the fade long over) to 2 s, while the 0.375 s echoes would still be ringing.
float bypassed_tail(Host &h, bool trails) {
    const int rate = 48000;
    Instance a(h);
    if (!a.in) return NAN;
    a.set(P_TRAILS, trails ? 1.0f : 0.0f);
    a.set(P_FB, 0.6f);
    std::vector<float> x(2 * (size_t)rate / 10, 0.0f), y;
    x[0] = x[1] = 0.5f;
    a.run(x.data(), rate / 10);
    a.set(P_ON, 0);
    a.run(nullptr, rate - rate / 10);
    a.run(nullptr, rate, &y);
    float peak = 0;
    for (float v : y) peak = std::max(peak, std::fabs(v));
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
    for (int p = PORT_PARAM0; p <= PORT_LATENCY; p++) lilv_instance_connect_port(in, (uint32_t)p, &ctl[p]);
    lilv_instance_activate(in);
    lilv_instance_run(in, n);
    Eng *g = eng_create(rate, 1024);
    float p[P_ALL_COUNT];
    for (int i = 0; i < P_ALL_COUNT; i++) p[i] = ctl[param_port(i)];
    eng_reset(g, p, P_ALL_COUNT); // the first run starts on the host's values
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

// A test signal: a decaying plucked-like tone in both channels, then noise.
std::vector<float> signal(int n, unsigned seed) {
    std::vector<float> x(2 * (size_t)n);
    for (int i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        float noise = ((float)(seed >> 8) / 16777216.0f - 0.5f) * 0.2f;
        float tone = 0.4f * std::exp(-3.0f * (float)i / 48000.0f) * std::sin(0.0575f * (float)i);
        x[2 * (size_t)i] = tone + noise;
        x[2 * (size_t)i + 1] = 0.7f * tone - noise;
    }
    return x;
}

// Bypassed with trails off, the loop is forgotten: switched on again over silence, the delay
// gives nothing back (its filters held the loop's last moment, which fed the line again).
void reenable(Host &h) {
    Instance a(h);
    a.set(P_TRAILS, 0);
    a.set(P_TIME, 0.3f);
    a.set(P_FB, 0.4f);
    std::vector<float> x = signal(48000, 1);
    a.run(x.data(), 48000);
    a.set(P_ON, 0);
    a.run(nullptr, 24000);
    a.set(P_ON, 1);
    std::vector<float> y;
    a.run(nullptr, 96000, &y);
    float peak = 0;
    for (float v : y) peak = std::max(peak, std::fabs(v));
    std::printf("re-enabled over silence after a trails-off bypass: peak %.3g\n", peak);
    check(peak == 0.0f, "nothing of the loop comes back after a trails-off bypass");
}

// Settings with memory everywhere: modulated tape delay (flutter), phaser, hall, drive.
void busy(Instance &a) {
    a.set(P_DLY_TYPE, DLY_TAPE);
    a.set(P_MODDEPTH, 0.6f);
    a.set(P_MODRATE, 1.3f);
    a.set(P_MOD_TYPE, MOD_PHASER);
    a.set(P_MOD_RATE, 0.7f);
    a.set(P_MOD_DEPTH, 0.8f);
    a.set(P_MOD_MIX, 0.5f);
    a.set(P_REV_TYPE, REV_HALL);
    a.set(P_REV_MOD, 0.7f);
    a.set(P_REV_MIX, 0.3f);
    a.set(P_DRV_TYPE, DRV_DRIVE);
    a.set(P_DRV_AMT, 0.4f);
}

// After activate, an instance with a long history sounds exactly like a new one; and the first
// run after activate already sounds as the host's values say, with no glide from the defaults.
void activation(Host &h) {
    std::vector<float> x = signal(48000, 7);
    Instance old(h), young(h);
    busy(old);
    old.set(P_EQ_TYPE, 1); // a different history: other types too
    old.run(x.data(), 48000);
    old.set(P_EQ_TYPE, 0);
    old.run(x.data(), 12000);
    busy(young);
    young.run(x.data(), 3000);
    std::vector<float> a, b;
    for (Instance *i : {&old, &young}) {
        lilv_instance_deactivate(i->in);
        lilv_instance_activate(i->in);
    }
    old.run(x.data(), 48000, &a);
    young.run(x.data(), 48000, &b);
    check(a == b, "two instances with different histories give the same output after activate");

    // from frame 0 against after a long silent run-in on the same values: followers settle
    // within a few hundred ulps of their targets, never onto them, hence the tolerance
    // (1e-4 of full scale); without the snap the first 80 ms differ by the whole effect
    Instance cold(h), warm(h);
    for (Instance *i : {&cold, &warm}) {
        i->set(P_DRV_TYPE, DRV_DRIVE);
        i->set(P_DRV_AMT, 0.5f);
        i->set(P_MIX, 0.6f);
        i->set(P_TIME, 0.05f);
        i->set(P_REV_TYPE, REV_ROOM);
        i->set(P_REV_MIX, 0.4f);
        i->set(P_REV_PRE, 0.02f);
        i->set(P_INGAIN, 0.8f);
        i->set(P_OUTGAIN, 1.2f);
    }
    std::vector<float> c, w;
    cold.run(x.data(), 24000, &c);
    warm.run(nullptr, 96000);
    warm.run(x.data(), 24000, &w);
    float worst = 0;
    for (size_t i = 0; i < c.size(); i++) worst = std::max(worst, std::fabs(c[i] - w[i]));
    std::printf("first run against a run-in: largest difference %.3g\n", worst);
    check(worst < 1e-4f, "the first run starts on the host's values");

    // bypassed from the start: the input itself, from the first sample
    Instance off(h);
    off.set(P_ON, 0);
    busy(off);
    std::vector<float> y;
    off.run(x.data(), 4800, &y);
    check(std::equal(y.begin(), y.end(), x.begin()), "bypassed from the start, the output is the input");
}

// An impulse of 0.25 after one block of silence through an instance with drive type `type`,
// bypassed or not, the quality switch as given; the 512 frames from the impulse on (left), and
// the latency port after the run.
struct Pulse {
    std::vector<float> y;
    float reported;
};
Pulse pulse(Host &h, float type, float on, float quality) {
    Instance a(h);
    a.set(P_DLY_TYPE, DLY_OFF);
    a.set(P_DRV_TYPE, type);
    a.set(P_DRV_TONE, 1);
    a.set(P_ON, on);
    a.set(P_DRV_QUALITY, quality);
    std::vector<float> x(2 * 576, 0.0f), y;
    x[2 * 64] = x[2 * 64 + 1] = 0.25f;
    a.run(x.data(), 576, &y);
    Pulse r{{}, a.ctl[PORT_LATENCY]};
    for (int i = 64; i < 576; i++) r.y.push_back(y[2 * (size_t)i]);
    return r;
}

// Where |y| peaks.
int peak_at(const std::vector<float> &y) {
    int at = 0;
    for (int i = 1; i < (int)y.size(); i++)
        if (std::fabs(y[i]) > std::fabs(y[at])) at = i;
    return at;
}

// The lag (0 .. 64) at which b best correlates with a.
int lag_of(const std::vector<float> &a, const std::vector<float> &b) {
    int best = 0;
    double most = -INFINITY;
    for (int d = 0; d <= 64; d++) {
        double s = 0;
        for (size_t i = 0; i + (size_t)d < b.size(); i++) s += (double)a[i] * b[i + (size_t)d];
        if (s > most) most = s, best = d;
    }
    return best;
}

// Every drive type and the bypass, the quality switch off and on, at 48 kHz: the port reads the
// same for all, 22 frames with the switch on (the oversampled path's, measured in the engine's
// own tests) and 0 without. Where nothing shapes the impulse (bypassed, drive off, the crusher at
// tone 1 and amount 0, which keeps 2^15 steps) it comes out whole at exactly that frame; through
// drive and fuzz, whose filters spread it, the output with the switch on is the one without it
// exactly that many frames later. A host that reads the port then lines every state up alike.
void latency(Host &h) {
    struct Case {
        const char *name;
        float type, on;
        bool whole;
    } cases[] = {
        {"bypassed, fuzz", DRV_FUZZ, 0, true}, {"bypassed, drive off", DRV_OFF, 0, true},
        {"drive off", DRV_OFF, 1, true},      {"crush", DRV_CRUSH, 1, true},
        {"drive", DRV_DRIVE, 1, false},       {"fuzz", DRV_FUZZ, 1, false},
    };
    std::printf("%-20s %8s %8s %8s %8s\n", "48 kHz", "reported", "impulse", "reported", "impulse");
    std::printf("%-20s %17s %17s\n", "", "quality off", "quality on");
    for (const Case &c : cases) {
        Pulse off = pulse(h, c.type, c.on, 0), on = pulse(h, c.type, c.on, 1);
        std::printf("%-20s %8.0f %8d %8.0f %8d\n", c.name, off.reported, peak_at(off.y), on.reported, peak_at(on.y));
        check(off.reported == 0.0f, std::string(c.name) + ": no latency reported without the quality switch");
        check(on.reported == 22.0f, std::string(c.name) + ": 22 frames reported with the quality switch");
        if (c.whole) {
            for (int i = 0; i < (int)on.y.size(); i++)
                if (on.y[i] != (i == 22 ? 0.25f : 0.0f)) {
                    check(false, std::string(c.name) + ": the impulse whole at frame 22 and nothing else, frame " +
                                     std::to_string(i) + " is " + std::to_string(on.y[i]));
                    break;
                }
        } else {
            check(lag_of(off.y, on.y) == 22, std::string(c.name) + ": the quality switch's output 22 frames late");
        }
    }

    // One instance switched through every type and the bypass, block by block, with the switch
    // on: the port never moves, so the host never lines the track up again.
    Instance a(h);
    a.set(P_DRV_QUALITY, 1);
    int moves = 0;
    float last = NAN;
    for (int k = 0; k < 64; k++) {
        a.set(P_DRV_TYPE, (float)(k % 4));
        a.set(P_ON, (float)((k / 4) % 2));
        a.set(P_TRAILS, (float)((k / 8) % 2));
        a.run(nullptr, Instance::BLOCK);
        const float now = a.ctl[PORT_LATENCY];
        if (k > 0 && now != last) moves++;
        last = now;
        check(now == 22.0f, "switching types and bypass: the port reads " + std::to_string(now) + " at block " +
                                std::to_string(k));
    }
    std::printf("latency port changes over 64 switches of type and bypass: %d\n", moves);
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
    else if (what == "reenable") reenable(h);
    else if (what == "activate") activation(h);
    else if (what == "latency") latency(h);
    else if (what == "trails") {
        float on = bypassed_tail(h, true), off = bypassed_tail(h, false);
        std::printf("peak 1-2 s after bypass: trails on %.3g, trails off %.3g\n", on, off);
        check(on > 0.01f, "echoes ring on after bypass with trails");
        check(off == 0.0f, "silence after bypass without trails");
    } else {
        std::fprintf(stderr, "usage: orv-lilv-host presets|run|trails|reenable|activate|latency\n");
        return 2;
    }
    std::printf("%s\n", failures ? "failed" : "ok");
    return failures ? 1 : 0;
}
