#include "param_names.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

const char *const NAMES[P_COUNT] = {
    "on",       "time",     "fb",       "mix",       "mode",     "width",    "hicut",     "locut",
    "moddepth", "modrate",  "trails",   "ingain",    "outgain",  "route",    "drv_type",  "drv_amt",
    "drv_tone", "drv_level", "mod_type", "mod_rate", "mod_depth", "mod_mix", "dly_type",  "rev_type",
    "rev_decay", "rev_pre", "rev_damp", "rev_mod",   "rev_mix",  "eq_type",  "eq_low",    "eq_lowf",
    "eq_mid",   "eq_midf",  "eq_q",     "eq_high",   "eq_highf",
};

const float DEFAULTS[P_COUNT] = {1, 0.375f, 0.4f, 0.3f, 0, 1, 8000, 80, 0, 0.5f, 1, 1, 1, 0, 0, 0, 0, 1, 0,
                                 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Named values of the slots that take an enumeration or a switch, index = value.
struct Names {
    int slot;
    const char *values[7];
};
const Names ENUMS[] = {
    {P_ON, {"off", "on"}},
    {P_TRAILS, {"off", "on"}},
    {P_MODE, {"stereo", "pingpong", "mono"}},
    {P_ROUTE, {"stereo", "l", "r", "sum"}},
    {P_DRV_TYPE, {"off", "drive", "fuzz", "crush"}},
    {P_MOD_TYPE, {"off", "chorus", "phaser", "tremolo", "pan", "vibrato"}},
    {P_DLY_TYPE, {"off", "digital", "tape", "analog"}},
    {P_REV_TYPE, {"off", "room", "plate", "hall"}},
    {P_EQ_TYPE, {"off", "on"}},
};

std::string lower(std::string s) {
    for (char &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

const Names *enum_of(int slot) {
    for (const Names &e : ENUMS)
        if (e.slot == slot) return &e;
    return nullptr;
}

std::string all_names() {
    std::string s;
    for (int i = 0; i < P_COUNT; i++) s += std::string(i ? " " : "") + NAMES[i];
    return s;
}

std::string values_of(const Names &e) {
    std::string s;
    for (int v = 0; v < 7 && e.values[v]; v++) s += std::string(v ? ", " : "") + e.values[v];
    return s;
}

} // namespace

const char *param_name(int slot) { return slot >= 0 && slot < P_COUNT ? NAMES[slot] : nullptr; }

void param_defaults(float *p) { std::memcpy(p, DEFAULTS, sizeof DEFAULTS); }

bool param_assign(float *p, const std::string &text, std::string *why) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
        *why = "expected name=value, got '" + text + "'";
        return false;
    }
    std::string name = lower(text.substr(0, eq)), value = text.substr(eq + 1);
    if (name.rfind("p_", 0) == 0) name = name.substr(2);
    int slot = -1;
    for (int i = 0; i < P_COUNT; i++)
        if (name == NAMES[i]) slot = i;
    if (slot < 0) {
        *why = "unknown parameter '" + text.substr(0, eq) + "'; valid names: " + all_names();
        return false;
    }
    const Names *e = enum_of(slot);
    if (e) {
        std::string v = lower(value);
        for (int k = 0; k < 7 && e->values[k]; k++)
            if (v == e->values[k]) {
                p[slot] = (float)k;
                return true;
            }
    }
    char *end = nullptr;
    float f = std::strtof(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !std::isfinite(f)) {
        *why = "bad value '" + value + "' for " + NAMES[slot] + ": expected a finite number" +
               (e ? " or one of " + values_of(*e) : std::string());
        return false;
    }
    p[slot] = f;
    return true;
}
