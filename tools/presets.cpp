#include "presets.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <toml++/toml.h>

#include "param_names.hpp"

#include "factory_presets.inc"

namespace {

std::string at(const std::string &file, const toml::source_region &r) {
    return file + ":" + std::to_string(r.begin.line) + ": ";
}

// One "symbol = value" into p: a known symbol, a number within the slot's range (whole for a
// named slot) or one of its names.
bool assign(const toml::key &k, const toml::node &v, const std::string &file, float *p, std::string *why,
            PresetFiles *files) {
    // the capture's and the cabinet's files, names the host resolves and loads
    if (k.str() == "amp" || k.str() == "cab") {
        const auto *s = v.as_string();
        if (s && !s->get().empty()) {
            if (files) (k.str() == "amp" ? files->amp : files->cab) = s->get();
            return true;
        }
        *why = at(file, v.source()) + "bad value for " + std::string(k.str()) + ": expected a file name in quotes";
        return false;
    }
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
        // a double past float's range has no float to convert to: it is refused as it stands
        if (std::fabs(d) <= (double)FLT_MAX && orv_param_check(slot, (float)d)) {
            p[slot] = (float)d;
            return true;
        }
    }
    *why = at(file, v.source()) + "bad value for " + e.symbol + ": expected " + param_expect(slot);
    return false;
}

bool assign_all(const toml::table &t, const std::string &file, float *p, std::string *why,
                PresetFiles *files = nullptr) {
    param_defaults(p);
    for (auto &&[k, v] : t)
        if (!assign(k, v, file, p, why, files)) return false;
    return true;
}

// Screens text for what the TOML library we build against cannot take safely. toml++ 3.3.0
// (Debian's) decides whether a character outside ASCII is whitespace with a generated table
// that reaches __builtin_unreachable for most code points from U+00A1 to U+0499, U+2C5E to
// U+3057 and U+FB26 to U+FEFE: undefined behaviour wherever the parser asks, e.g. after a
// line-ending backslash in a multi-line string or at the start of a document ("\xcc\xaa").
// Upstream: marzer/tomlplusplus issues #190 and #295, fixed by pull request #305. Until the
// distribution ships the fix, a text holding such a code point, or one that is not UTF-8 at
// all, is refused before parsing. The rule below mirrors that table: the ranges are its
// 1018-wide blocks 0, 11 and 63 from U+00A0, less the three whitespace characters they hold.
bool screen(const std::string &text, const std::string &file, std::string *why) {
    auto refuse = [&](size_t at, const std::string &what) {
        long line = 1 + std::count(text.begin(), text.begin() + (long)at, '\n');
        *why = file + ":" + std::to_string(line) + ": " + what;
        return false;
    };
    const auto *b = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0, n = text.size(); i < n;) {
        unsigned char c = b[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        int len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (!len || i + (size_t)len > n) return refuse(i, "not UTF-8 text");
        char32_t cp = c & (0x7F >> len);
        for (int k = 1; k < len; k++) {
            if ((b[i + (size_t)k] & 0xC0) != 0x80) return refuse(i, "not UTF-8 text");
            cp = cp << 6 | (b[i + (size_t)k] & 0x3F);
        }
        bool shortest = len == 2 || (len == 3 && cp >= 0x800) || (len == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
        if (!shortest || (cp >= 0xD800 && cp <= 0xDFFF)) return refuse(i, "not UTF-8 text");
        if (cp >= 0xA0 && cp <= 0xFEFF && cp != 0xA0 && cp != 0x3000 && cp != 0xFEFF) {
            unsigned block = (unsigned)(cp - 0xA0) / 0x3FA;
            if (block == 0 || block == 11 || block == 63) {
                char u[16];
                std::snprintf(u, sizeof u, "U+%04X", (unsigned)cp);
                return refuse(i, std::string("character ") + u + " is not accepted in a preset file");
            }
        }
        i += (size_t)len;
    }
    return true;
}

bool parse(const std::string &text, const std::string &file, toml::table *t, std::string *why) {
    if (!screen(text, file, why)) return false;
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

// A file a preset names: as given when absolute, else next to the preset, else in
// $XDG_DATA_HOME/orv/<folder> (~/.local/share when unset); the first place when none has it, so
// a message names where it was looked for.
static std::string resolve_file(const std::string &name, const std::string &preset, const char *folder) {
    if (name.empty() || name[0] == '/') return name;
    const size_t slash = preset.rfind('/');
    const std::string here = (slash == std::string::npos ? std::string() : preset.substr(0, slash + 1)) + name;
    struct stat sb;
    if (::stat(here.c_str(), &sb) == 0) return here;
    std::string data;
    if (const char *x = std::getenv("XDG_DATA_HOME"); x && *x) data = x;
    else if (const char *h = std::getenv("HOME"); h && *h) data = std::string(h) + "/.local/share";
    if (!data.empty()) {
        const std::string shared = data + "/orv/" + folder + "/" + name;
        if (::stat(shared.c_str(), &sb) == 0) return shared;
    }
    return here;
}

static bool load_sound(const std::string &which, float *p, std::string *why, PresetFiles *files) {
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
    // Only a regular file or a pipe, and only so much of it: a folder opens as an empty stream,
    // and a device may never end.
    struct stat sb;
    if (::stat(which.c_str(), &sb) != 0 || !(S_ISREG(sb.st_mode) || S_ISFIFO(sb.st_mode))) {
        *why = which + ": not a readable preset file";
        return false;
    }
    std::ifstream f(which, std::ios::binary);
    std::string text(PRESET_MAX_BYTES + 1, '\0');
    f.read(text.data(), (std::streamsize)text.size());
    if (!f && !f.eof()) {
        *why = which + ": cannot read the preset file";
        return false;
    }
    text.resize((size_t)f.gcount());
    if (text.size() > PRESET_MAX_BYTES) {
        *why = which + ": larger than a preset file can be (" + std::to_string(PRESET_MAX_BYTES) + " bytes)";
        return false;
    }
    PresetFiles names;
    if (!preset_read(text, which, p, why, &names)) return false;
    if (files) *files = {resolve_file(names.amp, which, "amps"), resolve_file(names.cab, which, "cabs")};
    return true;
}

bool preset_read(const std::string &text, const std::string &file, float *p, std::string *why,
                 PresetFiles *files) {
    toml::table t;
    return parse(text, file, &t, why) && assign_all(t, file, p, why, files);
}

bool preset_load(const std::string &which, float *p, std::string *why, PresetFiles *files) {
    // a preset is the sound: the on switch is the player's bypass, which loading leaves be
    const float on = p[P_ON];
    if (files) *files = {};
    const bool ok = load_sound(which, p, why, files);
    p[P_ON] = on;
    return ok;
}
