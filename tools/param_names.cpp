/*
 * Turns command-line text into parameter slots and values, using the library's parameter table for
 * names, enumerators, defaults and range checks. param_assign splits "name=value" at the first
 * '=', finds the slot with param_slot, then converts the value with param_value. A value is either
 * one of the slot's enumerator names, stored as its index, or a number that orv_param_check
 * accepts. Failures return false with a message built by param_expect or param_unknown.
 */
#include "param_names.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

std::string lower(std::string s) {
    for (char &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

std::string all_names() {
    std::string s;
    for (int i = 0; i < orv_param_count(); i++) s += std::string(i ? " " : "") + orv_param_info(i)->symbol;
    return s;
}

std::string values_of(const OrvParamInfo &e) {
    std::string s;
    for (int v = 0; v < e.n_values; v++) s += std::string(v ? ", " : "") + e.values[v];
    return s;
}

} // namespace

const char *param_name(int slot) {
    const OrvParamInfo *e = orv_param_info(slot);
    return e ? e->symbol : nullptr;
}

void param_defaults(float *p) {
    for (int i = 0; i < orv_param_count(); i++) p[i] = orv_param_info(i)->def;
}

int param_slot(const std::string &name) {
    std::string n = lower(name);
    // The prefix test only matches at position 0: "P_DRV_TYPE" lowercases to "p_drv_type" and
    // becomes "drv_type".
    if (n.rfind("p_", 0) == 0) n = n.substr(2);
    for (int i = 0; i < orv_param_count(); i++)
        if (n == orv_param_info(i)->symbol) return i;
    return -1;
}

// The fewest digits that read back as v: 2.7, not 2.70000005.
std::string shortest(float v) {
    char t[32];
    // For 2.7f, 6 digits print "2.7", which reads back equal, so the loop stops; 9 digits suffice
    // for any finite float.
    for (int digits = 6; digits <= 9; digits++) {
        std::snprintf(t, sizeof t, "%.*g", digits, (double)v);
        if (std::strtof(t, nullptr) == v) break;
    }
    return t;
}

std::string param_expect(int slot) {
    // slot must be a valid slot, since the entry is dereferenced unchecked.
    const OrvParamInfo &e = *orv_param_info(slot);
    std::string range = shortest(e.min) + " to " + shortest(e.max) + (*e.unit ? " " : "") + e.unit;
    if (e.n_values) return "one of " + values_of(e) + " or a whole number from " + range;
    return std::string("a finite number from ") + range;
}

bool param_value(int slot, const std::string &value, float *out, std::string *why) {
    const OrvParamInfo &e = *orv_param_info(slot);
    // Names match case-insensitively; "plate" at index 2 yields 2.0.
    std::string v = lower(value);
    for (int k = 0; k < e.n_values; k++)
        if (v == e.values[k]) {
            *out = (float)k;
            return true;
        }
    char *end = nullptr;
    float f = std::strtof(value.c_str(), &end);
    // strtof leaves end on the terminator for "", so without the empty test an empty value would
    // pass as 0.
    if (value.empty() || *end != '\0' || !orv_param_check(slot, f)) {
        *why = "bad value '" + value + "' for " + e.symbol + ": expected " + param_expect(slot);
        return false;
    }
    *out = f;
    return true;
}

std::string param_unknown(const std::string &name) {
    return "unknown parameter '" + name + "'; valid names: " + all_names();
}

bool param_assign(float *p, const std::string &text, std::string *why) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
        *why = "expected name=value, got '" + text + "'";
        return false;
    }
    int slot = param_slot(text.substr(0, eq));
    if (slot < 0) {
        *why = param_unknown(text.substr(0, eq));
        return false;
    }
    // *out is written only on success, so p[slot] keeps its old value on failure.
    return param_value(slot, text.substr(eq + 1), &p[slot], why);
}
