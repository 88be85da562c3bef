// MIDI bindings: midi.toml's text both ways, and events to hits.
#include "bindings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <toml++/toml.h>

#include "orv.h"
#include "param_names.hpp"

namespace {

// Indexed by action number in both directions (bind_action_name and bind_action_parse), so each
// name must sit at its action's index; read_bind's error text repeats the same list.
const char *const ACTION_NAMES[ACT_COUNT] = {"bypass", "tap", "next", "previous", "tuner"};

// The "file:line: " prefix of every error message, taken from the start of the node's region.
std::string at(const std::string &file, const toml::source_region &r) {
    return file + ":" + std::to_string(r.begin.line) + ": ";
}

// Switches and enumerations take whole values only: read_bound rejects fractions for them, and
// binding_value maps the controller onto equal bands instead of a continuous sweep.
bool whole_kind(int param) {
    int k = orv_param_info(param)->kind;
    return k == PK_SWITCH || k == PK_ENUM;
}

// A MIDI channel as the file writes it, 1 .. 16, to 0 .. 15.
bool read_channel(const toml::node &v, int *out) {
    // value_exact accepts only an integer node, so channel = 10.0 fails while channel = 10 stores
    // 9.
    auto c = v.value_exact<int64_t>();
    if (!c || *c < 1 || *c > 16)
        return false;
    *out = static_cast<int>(*c - 1);
    return true;
}

// min or max of a parameter binding: a number in the slot's range (whole for a switch or
// enumeration) or an enumerator's name.
bool read_bound(int param, const toml::node &v, float *out) {
    // A string bound becomes the enumerator's index by exact name match. A numeric bound must be
    // finite, inside the parameter's own min..max, and whole for a whole kind; value<double> also
    // converts integer nodes, so min = 2 reads like min = 2.0.
    const OrvParamInfo &e = *orv_param_info(param);
    if (const auto *s = v.as_string()) {
        for (int j = 0; j < e.n_values; j++)
            if (s->get() == e.values[j]) {
                *out = static_cast<float>(j);
                return true;
            }
        return false;
    }
    if (!v.is_number())
        return false;
    double d = v.value<double>().value_or(NAN);
    if (!std::isfinite(d) || d < e.min || d > e.max || (whole_kind(param) && d != std::floor(d)))
        return false;
    *out = static_cast<float>(d);
    return true;
}

// First pass records each key's node and checks cc, note and channel at once; the checks after it
// need the whole table, such as whether param or action is present. Errors for a missing key point
// at the table itself. On failure *out is left untouched.
bool read_bind(const toml::table &t, const std::string &file, Binding *out, std::string *why) {
    Binding b;
    const toml::node *control = nullptr, *param = nullptr, *action = nullptr, *lo = nullptr, *hi = nullptr,
                     *momentary = nullptr;
    for (auto &&[k, node] : t) {
        const toml::node &v = node; // a lambda may not capture a structured binding (C++17)
        std::string key(k.str());
        auto fail = [&](const std::string &msg) {
            *why = at(file, v.source()) + msg;
            return false;
        };
        if (key == "cc" || key == "note") {
            if (control)
                return fail("a binding has one of cc or note");
            auto n = v.value_exact<int64_t>();
            if (!n || *n < 0 || *n > 127)
                return fail(key + " must be a whole number from 0 to 127");
            b.source = key == "cc" ? SRC_CC : SRC_NOTE;
            b.number = static_cast<int>(*n);
            control = &v;
        } else if (key == "channel") {
            if (!read_channel(v, &b.channel))
                return fail("channel must be a whole number from 1 to 16");
        } else if (key == "param") {
            param = &v;
        } else if (key == "action") {
            action = &v;
        } else if (key == "min") {
            lo = &v;
        } else if (key == "max") {
            hi = &v;
        } else if (key == "momentary") {
            momentary = &v;
        } else {
            *why = at(file, k.source()) + "unknown key '" + key +
                   "' in a binding (cc, note, channel, param, min, max, action, momentary)";
            return false;
        }
    }
    auto fail_at = [&](const toml::node *v, const std::string &msg) {
        *why = at(file, v ? v->source() : t.source()) + msg;
        return false;
    };
    if (!control)
        return fail_at(nullptr, "a binding needs cc or note");
    // True when both or neither are present: exactly one of them is required.
    if (!param == !action)
        return fail_at(param, "a binding has one of param or action");
    if (param) {
        const auto *s = param->as_string();
        b.param = s ? param_slot(s->get()) : -1;
        if (b.param < 0)
            return fail_at(param, s ? param_unknown(s->get()) : "param must be a parameter's name");
        if (b.source == SRC_NOTE)
            return fail_at(control, "a note binds an action, not a parameter");
        if (momentary)
            return fail_at(momentary, "momentary goes with action = \"bypass\" only");
        const OrvParamInfo &e = *orv_param_info(b.param);
        // Without min or max the binding sweeps the parameter's full range.
        b.lo = e.min;
        b.hi = e.max;
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", static_cast<double>(e.min), static_cast<double>(e.max));
        std::string expect = std::string(whole_kind(b.param) ? "a whole number from " : "a number from ") + range;
        if (lo && !read_bound(b.param, *lo, &b.lo))
            return fail_at(lo, "bad min for " + std::string(e.symbol) + ": expected " + expect);
        if (hi && !read_bound(b.param, *hi, &b.hi))
            return fail_at(hi, "bad max for " + std::string(e.symbol) + ": expected " + expect);
    } else {
        const auto *s = action->as_string();
        b.action = s ? bind_action_parse(s->get()) : -1;
        if (b.action < 0)
            return fail_at(action, "unknown action (bypass, tap, next, previous, tuner)");
        // Range bounds have no meaning for an action.
        if (lo || hi)
            return fail_at(lo ? lo : hi, "min and max go with param only");
        if (momentary) {
            auto m = momentary->value_exact<bool>();
            if (!m)
                return fail_at(momentary, "momentary must be true or false");
            // momentary = false is accepted for any action; only true is limited to bypass.
            if (*m && b.action != ACT_BYPASS)
                return fail_at(momentary, "momentary goes with action = \"bypass\" only");
            b.momentary = *m;
        }
    }
    *out = b;
    return true;
}

// A negative wanted channel matches every channel.
bool channel_ok(int want, int got) { return want < 0 || want == got; }

// %.9g gives enough digits for a float to read back to the same bits. A whole value such as 1
// prints as "1" and gets ".0"; nan and inf contain an n and are left as they are.
std::string num(float v) {
    char s[32];
    std::snprintf(s, sizeof s, "%.9g", static_cast<double>(v));
    std::string t = s;
    if (t.find_first_of(".eEn") == std::string::npos) // keep TOML's float type
        t += ".0";
    return t;
}

} // namespace

// The first error stops parsing, and *out is replaced only when the whole text is accepted, so a
// bad file leaves the previous bindings in place.
bool bindings_parse(const std::string &text, const std::string &file, Bindings *out, std::string *why) {
    toml::table t;
    try {
        t = toml::parse(text, file);
    } catch (const toml::parse_error &err) {
        *why = at(file, err.source()) + std::string(err.description());
        return false;
    }
    Bindings b;
    for (auto &&[k, v] : t) {
        std::string key(k.str());
        if (key == "channel") {
            if (!read_channel(v, &b.channel)) {
                *why = at(file, v.source()) + "channel must be a whole number from 1 to 16";
                return false;
            }
        } else if (key == "program_change") {
            auto on = v.value_exact<bool>();
            if (!on) {
                *why = at(file, v.source()) + "program_change must be true or false";
                return false;
            }
            b.program_change = *on;
        } else if (key == "bind") {
            const auto *arr = v.as_array();
            if (!arr || !arr->is_array_of_tables()) {
                *why = at(file, v.source()) + "bind must be [[bind]] tables";
                return false;
            }
            for (const auto &e : *arr) {
                Binding one;
                // is_array_of_tables was checked above, so as_table is non-null for every element.
                if (!read_bind(*e.as_table(), file, &one, why))
                    return false;
                b.list.push_back(one);
            }
        } else {
            *why = at(file, k.source()) + "unknown key '" + key + "' (channel, program_change, bind)";
            return false;
        }
    }
    *out = std::move(b);
    return true;
}

// The inverse of bindings_parse: channels are written 1-based and omitted when negative, and a
// param binding always writes both bounds, even when they are the defaults.
std::string bindings_text(const Bindings &b) {
    std::ostringstream s;
    s << "# MIDI bindings of orv-pedal\n";
    if (b.channel >= 0)
        s << "channel = " << b.channel + 1 << "\n";
    s << "program_change = " << (b.program_change ? "true" : "false") << "\n";
    for (const Binding &e : b.list) {
        s << "\n[[bind]]\n" << (e.source == SRC_CC ? "cc = " : "note = ") << e.number << "\n";
        if (e.channel >= 0)
            s << "channel = " << e.channel + 1 << "\n";
        if (e.param >= 0) {
            s << "param = \"" << orv_param_info(e.param)->symbol << "\"\n";
            s << "min = " << num(e.lo) << "\nmax = " << num(e.hi) << "\n";
        } else {
            s << "action = \"" << bind_action_name(e.action) << "\"\n";
            if (e.momentary)
                s << "momentary = true\n";
        }
    }
    return s.str();
}

// Whole kinds: lo = 0, hi = 3 gives count 4 and bands of 32 values; cc = 64 gives band 64 * 4 /
// 128 = 2, so v = 2, and cc = 127 gives 3. With lo = 3, hi = 0 the same cc gives 1. Log kinds
// sweep geometrically from lo at cc 0 to hi at cc 127; other kinds sweep linearly. The final clamp
// keeps the result inside the parameter's range.
float binding_value(int param, float lo, float hi, int cc) {
    const OrvParamInfo *e = orv_param_info(param);
    if (!e)
        return 0;
    cc = std::clamp(cc, 0, 127);
    double v;
    if (whole_kind(param)) {
        // 128 values in equal bands, one per whole value from lo to hi
        int a = static_cast<int>(std::lround(lo)), z = static_cast<int>(std::lround(hi));
        int count = std::abs(z - a) + 1;
        int band = cc * count / 128;
        v = a + (z >= a ? band : -band);
    } else if (e->kind == PK_LOG && lo > 0 && hi > 0) {
        v = lo * std::pow(static_cast<double>(hi) / lo, cc / 127.0);
    } else {
        v = lo + (static_cast<double>(hi) - lo) * cc / 127.0;
    }
    return std::clamp(static_cast<float>(v), e->min, e->max);
}

// Learning comes first: an event that completes a learn yields no hits. Hits beyond max are
// dropped; the return value is the number written.
int bindings_match(Bindings &b, const MidiEvent &ev, BindHit *out, int max, bool *learned) {
    bool took = learn_take(b, ev, nullptr);
    if (learned)
        *learned = took;
    if (took || !channel_ok(b.channel, ev.channel))
        return 0;
    int n = 0;
    auto add = [&](BindHit h) {
        if (n < max)
            out[n++] = h;
    };
    if (ev.kind == MIDI_PROGRAM) {
        if (b.program_change)
            add({HIT_PROGRAM, -1, 0, -1, ev.data1});
        return n;
    }
    int source;
    bool press;
    if (ev.kind == MIDI_CC) {
        source = SRC_CC;
        // A CC value of 64 or more counts as pressed, so a continuous controller can also drive a
        // switch.
        press = ev.data2 >= 64;
    } else if (ev.kind == MIDI_NOTE_ON || ev.kind == MIDI_NOTE_OFF) {
        source = SRC_NOTE;
        press = ev.kind == MIDI_NOTE_ON;
    } else {
        return 0;
    }
    for (Binding &e : b.list) {
        if (e.source != source || e.number != ev.data1 || !channel_ok(e.channel, ev.channel))
            continue;
        if (e.param >= 0) {
            // Parameter bindings fire on every matching event, with their value taken from data2.
            add({HIT_PARAM, e.param, binding_value(e.param, e.lo, e.hi, ev.data2), -1, 0});
            continue;
        }
        // a switch acts on its edges only: an expression pedal or a repeated 127 does not
        // retrigger it
        if (press == e.down)
            continue;
        e.down = press;
        // A release yields a hit only for momentary bypass, which then toggles on press and again
        // on release.
        if (press || (e.action == ACT_BYPASS && e.momentary))
            add({HIT_ACTION, -1, 0, e.action, 0});
    }
    return n;
}

bool learn_param(Bindings &b, int param) {
    if (!orv_param_info(param))
        return false;
    // Arming replaces any learn already pending.
    b.learn = Learn{true, param, -1, false};
    return true;
}

bool learn_action(Bindings &b, int action, bool momentary) {
    if (!bind_action_name(action))
        return false;
    b.learn = Learn{true, -1, action, momentary && action == ACT_BYPASS};
    return true;
}

void learn_cancel(Bindings &b) { b.learn = Learn{}; }

// Returns whether the event was consumed by learning. A CC can teach anything; a note-on can teach
// only an action, matching read_bind's rule. The new binding records the event's channel, so it
// answers on that channel only.
bool learn_take(Bindings &b, const MidiEvent &ev, Binding *made) {
    const Learn &l = b.learn;
    if (!l.armed || !channel_ok(b.channel, ev.channel))
        return false;
    bool cc = ev.kind == MIDI_CC, note = ev.kind == MIDI_NOTE_ON;
    if (!(cc || (note && l.action >= 0)))
        return false;
    Binding e;
    e.source = cc ? SRC_CC : SRC_NOTE;
    e.channel = ev.channel;
    e.number = ev.data1;
    if (l.param >= 0) {
        e.param = l.param;
        e.lo = orv_param_info(l.param)->min;
        e.hi = orv_param_info(l.param)->max;
    } else {
        e.action = l.action;
        e.momentary = l.momentary;
        // A CC taught with a value below 64 leaves down false, so its next press is a hit.
        e.down = note || ev.data2 >= 64; // the press that taught it is not also a hit
    }
    // Earlier bindings of the same control are replaced: those on the taught channel and those on
    // every channel are removed first.
    std::erase_if(b.list, [&](const Binding &x) {
        return x.source == e.source && x.number == e.number && channel_ok(x.channel, e.channel);
    });
    b.list.push_back(e);
    b.learn = Learn{};
    if (made)
        *made = e;
    return true;
}

int bindings_remove(Bindings &b, int source, int channel, int number) {
    // A negative channel removes the control on every channel. A specific channel removes only
    // bindings recorded with that channel, not those bound to every channel. Returns how many were
    // removed.
    return static_cast<int>(std::erase_if(b.list, [&](const Binding &x) {
        return x.source == source && x.number == number && (channel < 0 || x.channel == channel);
    }));
}

const char *bind_action_name(int action) {
    // Null for an out-of-range action; learn_action relies on this as its validity check.
    return action >= 0 && action < ACT_COUNT ? ACTION_NAMES[action] : nullptr;
}

int bind_action_parse(const std::string &name) {
    for (int a = 0; a < ACT_COUNT; a++)
        if (name == ACTION_NAMES[a])
            return a;
    return -1;
}
