#include "presets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "param_names.hpp"

#include "factory_presets.inc"

namespace {

std::string at(const std::string &file, const toml::source_region &r) {
    return file + ":" + std::to_string(r.begin.line) + ": ";
}

std::string names_of(const OrvParamInfo &e) {
    std::string s;
    for (int v = 0; v < e.n_values; v++) s += std::string(v ? ", " : "") + e.values[v];
    return s;
}

// One "symbol = value" into p: a known symbol, a number within the slot's range (whole for a
// named slot) or one of its names.
bool assign(const toml::key &k, const toml::node &v, const std::string &file, float *p, std::string *why) {
    int slot = -1;
    for (int i = 0; i < orv_param_count(); i++)
        if (k.str() == orv_param_info(i)->symbol) slot = i;
    if (slot < 0) {
        *why = at(file, k.source()) + param_unknown(std::string(k.str()));
        return false;
    }
    const OrvParamInfo &e = *orv_param_info(slot);
    if (const auto *s = v.as_string()) {
        for (int j = 0; j < e.n_values; j++)
            if (s->get() == e.values[j]) {
                p[slot] = (float)j;
                return true;
            }
    } else if (v.is_number()) {
        double d = v.value<double>().value_or(NAN);
        bool whole = e.n_values == 0 || d == std::floor(d);
        if (std::isfinite(d) && d >= e.min && d <= e.max && whole) {
            p[slot] = (float)d;
            return true;
        }
    }
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", (double)e.min, (double)e.max);
    *why = at(file, v.source()) + "bad value for " + e.symbol + ": expected " +
           (e.n_values ? "one of " + names_of(e) : "a number from " + std::string(range));
    return false;
}

bool assign_all(const toml::table &t, const std::string &file, float *p, std::string *why) {
    param_defaults(p);
    for (auto &&[k, v] : t)
        if (!assign(k, v, file, p, why)) return false;
    return true;
}

bool parse(const std::string &text, const std::string &file, toml::table *t, std::string *why) {
    try {
        *t = toml::parse(text, file);
        return true;
    } catch (const toml::parse_error &err) {
        *why = at(file, err.source()) + std::string(err.description());
        return false;
    }
}

} // namespace

bool preset_parse(const std::string &text, const std::string &file, std::vector<Preset> *out, std::string *why) {
    toml::table t;
    if (!parse(text, file, &t, why)) return false;
    out->clear();
    // a table keeps its keys sorted: put them back in the file's order
    std::vector<std::pair<const toml::key *, const toml::node *>> entries;
    for (auto &&[k, v] : t) entries.emplace_back(&k, &v);
    std::sort(entries.begin(), entries.end(),
              [](auto &a, auto &b) { return a.first->source().begin.line < b.first->source().begin.line; });
    for (auto [kp, vp] : entries) {
        const toml::key &k = *kp;
        const toml::node &v = *vp;
        const toml::table *body = v.as_table();
        if (!body) {
            *why = at(file, k.source()) + "'" + std::string(k.str()) + "' is not a [preset] table";
            return false;
        }
        Preset pr;
        pr.name = k.str();
        if (!assign_all(*body, file, pr.p, why)) return false;
        out->push_back(pr);
    }
    return true;
}

const std::vector<Preset> &preset_factory() {
    static const std::vector<Preset> all = [] {
        std::vector<Preset> v;
        std::string why;
        if (!preset_parse(FACTORY_TEXT, FACTORY_FILE, &v, &why)) { // a test keeps this from happening
            std::fprintf(stderr, "%s\n", why.c_str());
            v.clear();
        }
        return v;
    }();
    return all;
}

bool preset_load(const std::string &which, float *p, std::string *why) {
    bool path = which.find('/') != std::string::npos ||
                (which.size() > 5 && which.compare(which.size() - 5, 5, ".toml") == 0);
    if (!path) {
        std::string names;
        for (const Preset &pr : preset_factory()) {
            if (pr.name == which) {
                std::copy(pr.p, pr.p + P_ALL_COUNT, p);
                return true;
            }
            names += (names.empty() ? "" : ", ") + pr.name;
        }
        *why = std::string(FACTORY_FILE) + ": no preset '" + which + "'; factory presets: " + names;
        return false;
    }
    std::ifstream f(which, std::ios::binary);
    if (!f) {
        *why = which + ": cannot read the preset file";
        return false;
    }
    std::stringstream text;
    text << f.rdbuf();
    toml::table t;
    return parse(text.str(), which, &t, why) && assign_all(t, which, p, why);
}
