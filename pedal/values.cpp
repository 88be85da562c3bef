/*
 * Maps parameter slots between symbols, JSON values and the library's table. pedal_param_from_json
 * turns a JSON string, boolean or number into a double and sends it through pedal_param_ok, which
 * ends in orv_param_check; when that refuses it, accepts builds the message. pedal_param_table
 * serves every slot's entry as JSON, its floats printed through pedal_json_number.
 */
#include "values.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

int pedal_param_count() { return orv_param_count(); }

const OrvParamInfo *pedal_param(int slot) { return orv_param_info(slot); }

int pedal_param_slot(const std::string &symbol) {
    for (int i = 0; i < pedal_param_count(); i++)
        if (symbol == pedal_param(i)->symbol) return i;
    return -1;
}

bool pedal_param_ok(int slot, double v) {
    // the library's one rule; a double the float cannot hold is out of every range
    return std::isfinite(v) && std::fabs(v) < 3e38 && orv_param_check(slot, (float)v) == 1;
}

namespace {

// Enumerated slots list their names and then the index range, so three names give "one of a, b, c
// (or 0 to 2)"; other slots give their numeric range printed with %g.
std::string accepts(const OrvParamInfo &e) {
    if (e.n_values > 0) {
        std::string s = "one of ";
        for (int k = 0; k < e.n_values; k++) s += std::string(k ? ", " : "") + e.values[k];
        return s + " (or 0 to " + std::to_string(e.n_values - 1) + ")";
    }
    char range[80];
    std::snprintf(range, sizeof range, "a number from %g to %g", (double)e.min, (double)e.max);
    return range;
}

} // namespace

bool pedal_param_from_json(int slot, const nlohmann::json &v, float *out, std::string *why) {
    const OrvParamInfo *e = pedal_param(slot);
    if (!e) {
        *why = "no parameter slot " + std::to_string(slot);
        return false;
    }
    // d starts as NaN, so an unknown name, a boolean for a slot that is not a switch, or any other
    // JSON type fails pedal_param_ok below.
    double d = NAN;
    if (v.is_string()) {
        const std::string &s = v.get_ref<const std::string &>();
        for (int k = 0; k < e->n_values; k++)
            if (s == e->values[k]) d = k;
    } else if (v.is_boolean() && e->kind == PK_SWITCH) {
        d = v.get<bool>() ? 1 : 0;
    } else if (v.is_number()) {
        d = v.get<double>();
    }
    if (!pedal_param_ok(slot, d)) {
        *why = std::string("bad value for ") + e->symbol + ": " + (v.is_discarded() ? "nothing" : v.dump()) +
               "; expected " + accepts(*e);
        return false;
    }
    *out = (float)d;
    return true;
}

// to_chars with no precision writes the shortest digits that read back as the float, and strtod
// turns those digits into the nearest double. The buffer's last byte is held back for the
// terminator.
double pedal_json_number(float v) {
    char s[32];
    auto r = std::to_chars(s, s + sizeof s - 1, v);
    *r.ptr = '\0';
    return std::strtod(s, nullptr);
}

nlohmann::json pedal_param_table() {
    nlohmann::json t = nlohmann::json::array();
    for (int i = 0; i < pedal_param_count(); i++) {
        const OrvParamInfo &e = *pedal_param(i);
        static const char *const KINDS[] = {"switch", "enum", "linear", "log"};
        nlohmann::json values = nlohmann::json::array();
        for (int k = 0; k < e.n_values; k++) values.push_back(e.values[k]);
        t.push_back({{"name", e.symbol},
                     {"label", e.label},
                     {"unit", e.unit},
                     {"min", pedal_json_number(e.min)},
                     {"max", pedal_json_number(e.max)},
                     {"default", pedal_json_number(e.def)},
                     {"kind", e.kind >= 0 && e.kind < 4 ? KINDS[e.kind] : "linear"},
                     {"values", values},
                     {"group", e.group ? e.group : "global"}});
    }
    return t;
}
