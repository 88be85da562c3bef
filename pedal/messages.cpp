/*
 * Turns an HTTP request or a WebSocket message into one checked Request. Both paths look the
 * operation up in a single route table, by path and method for HTTP or by the "type" field for the
 * WebSocket. They then hand the JSON object to fill, which reads and checks the fields that
 * operation needs. Any failure comes back as a Parsed with ok false, an HTTP status and a message,
 * and the WebSocket path keeps the message's "id" even then.
 */
#include "messages.hpp"

#include <cmath>

#include "bindings.hpp"
#include "files.hpp"
#include "state.hpp"
#include "values.hpp"

using nlohmann::json;

namespace {

// One operation's HTTP method and path, its WebSocket type, and the kind it parses to; a path may
// appear twice with different methods, as /api/params and /api/tuner do.
struct Route {
    const char *method, *path, *ws;
    ReqKind kind;
};

// Every operation by its HTTP route and its WebSocket type.
const Route ROUTES[] = {
    {"GET", "/api/params", "params", REQ_PARAMS},
    {"GET", "/api/state", "state", REQ_STATE},
    {"POST", "/api/params", "set", REQ_SET},
    {"GET", "/api/status", "status", REQ_STATUS},
    {"GET", "/api/scope", "scope", REQ_SCOPE},
    {"GET", "/api/presets", "presets", REQ_PRESETS},
    {"POST", "/api/presets/load", "preset.load", REQ_PRESET_LOAD},
    {"POST", "/api/presets/save", "preset.save", REQ_PRESET_SAVE},
    {"POST", "/api/presets/delete", "preset.delete", REQ_PRESET_DELETE},
    {"POST", "/api/presets/rename", "preset.rename", REQ_PRESET_RENAME},
    {"POST", "/api/presets/next", "preset.next", REQ_PRESET_NEXT},
    {"POST", "/api/presets/previous", "preset.previous", REQ_PRESET_PREVIOUS},
    {"POST", "/api/presets/select", "preset.select", REQ_PRESET_SELECT},
    {"POST", "/api/setlist", "setlist", REQ_SETLIST},
    {"POST", "/api/bypass", "bypass", REQ_BYPASS},
    {"POST", "/api/tap", "tap", REQ_TAP},
    {"POST", "/api/tap/division", "tap.division", REQ_DIVISION},
    {"POST", "/api/tuner", "tuner", REQ_TUNER},
    {"GET", "/api/tuner", "tuner.read", REQ_TUNER_READ},
    {"GET", "/api/midi", "midi", REQ_MIDI},
    {"POST", "/api/midi/learn", "midi.learn", REQ_MIDI_LEARN},
    {"POST", "/api/midi/delete", "midi.delete", REQ_MIDI_DELETE},
    {"GET", "/api/files", "files", REQ_FILES},
    {"POST", "/api/files/delete", "file.delete", REQ_FILE_DELETE},
    {"POST", "/api/files/rename", "file.rename", REQ_FILE_RENAME},
};

// Builds a failed result in which ok stays false and the request is a default one, so a caller
// that needs the id must copy it back.
Parsed fail(int status, std::string why) {
    Parsed r;
    r.status = status;
    r.error = std::move(why);
    return r;
}

// A missing value and a non-string value give the same message.
bool get_string(const json &o, const char *key, std::string *out, std::string *why) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) {
        *why = std::string("\"") + key + "\" must be a string";
        return false;
    }
    *out = it->get<std::string>();
    return true;
}

// A whole number lo .. hi under key; absent leaves *out as it is unless required.
bool get_int(const json &o, const char *key, int lo, int hi, bool required, int *out, std::string *why) {
    auto it = o.find(key);
    if (it == o.end() && !required) return true;
    // Every check runs on the value as a double: 3 and 3.0 pass, while 3.5, "3" and out-of-range
    // numbers fail.
    if (it == o.end() || !it->is_number() || it->get<double>() != std::floor(it->get<double>()) ||
        it->get<double>() < lo || it->get<double>() > hi) {
        *why = std::string("\"") + key + "\" must be a whole number from " + std::to_string(lo) + " to " +
               std::to_string(hi);
        return false;
    }
    *out = (int)it->get<double>();
    return true;
}

// An absent field leaves *out unset and succeeds; callers that need the field test has_value
// themselves.
bool get_bool(const json &o, const char *key, std::optional<bool> *out, std::string *why) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_boolean()) {
        *why = std::string("\"") + key + "\" must be true or false";
        return false;
    }
    *out = it->get<bool>();
    return true;
}

// The fields of one operation, from the object that carries them (the HTTP body, or the
// WebSocket message itself; params: the object of parameters).
bool fill(Request &q, const json &o, const json &params, std::string *why) {
    switch (q.kind) {
    case REQ_SET:
        // For HTTP the body is itself the parameter object; for the WebSocket it is "params",
        // which is null when missing and fails here.
        if (!params.is_object() || params.empty()) {
            *why = "expected an object of parameters, e.g. {\"time\": 0.5}";
            return false;
        }
        for (auto &[k, v] : params.items()) {
            // amp and cab take file names rather than slots, and null becomes "" for none, so
            // {"amp": null, "time": 0.5} sets amp to "" and adds one slot value.
            if (k == "amp" || k == "cab") {
                if (!v.is_string() && !v.is_null()) {
                    *why = "\"" + k + "\" must be a file name, or null for none";
                    return false;
                }
                (k == "amp" ? q.amp : q.cab) = v.is_null() ? "" : v.get<std::string>();
                continue;
            }
            int slot = pedal_param_slot(k);
            if (slot < 0) {
                *why = "unknown parameter \"" + k + "\"";
                return false;
            }
            float f = 0;
            // pedal_param_from_json checks the value against the parameter's entry in the table
            // and fills *why when the value does not fit.
            if (!pedal_param_from_json(slot, v, &f, why)) return false;
            q.values.emplace_back(slot, f);
        }
        return true;
    case REQ_PRESET_LOAD:
    case REQ_PRESET_SAVE:
    case REQ_PRESET_DELETE:
        return get_string(o, "name", &q.name, why);
    case REQ_PRESET_RENAME:
        return get_string(o, "from", &q.name, why) && get_string(o, "to", &q.to, why);
    case REQ_SETLIST: {
        auto it = o.find("setlist");
        if (it == o.end() || !it->is_array()) {
            *why = "\"setlist\" must be a list of preset names";
            return false;
        }
        // A single non-string entry refuses the whole list.
        for (const json &n : *it) {
            if (!n.is_string()) {
                *why = "\"setlist\" must be a list of preset names";
                return false;
            }
            q.names.push_back(n.get<std::string>());
        }
        return true;
    }
    case REQ_BYPASS:
        // get_bool succeeds when the field is absent, so the has_value test is what makes "on"
        // required.
        if (!get_bool(o, "on", &q.on, why)) return false;
        if (!q.on) *why = "\"on\" must be true or false";
        return q.on.has_value();
    case REQ_TUNER:
        if (!get_bool(o, "on", &q.on, why) || !get_bool(o, "mute", &q.mute, why)) return false;
        // Either field alone is enough; having neither is an error.
        if (!q.on && !q.mute) *why = "expected \"on\" or \"mute\" (true or false)";
        return q.on || q.mute;
    case REQ_DIVISION: {
        std::string d;
        if (!get_string(o, "division", &d, why)) return false;
        q.division = tap_division_parse(d);
        if (q.division < 0) *why = "\"division\" must be quarter, dotted_eighth or eighth";
        return q.division >= 0;
    }
    case REQ_PRESET_SELECT:
        // Required, from 0 to 127, the range of a program change number.
        return get_int(o, "index", 0, 127, true, &q.index, why);
    case REQ_MIDI_LEARN: {
        std::optional<bool> cancel, momentary;
        if (!get_bool(o, "cancel", &cancel, why) || !get_bool(o, "momentary", &momentary, why)) return false;
        q.cancel = cancel.value_or(false);
        q.momentary = momentary.value_or(false);
        std::string name;
        // A param is looked for before an action, so a message with both learns the parameter;
        // cancel on its own is accepted.
        if (o.contains("param")) {
            if (!get_string(o, "param", &name, why)) return false;
            q.midi_param = pedal_param_slot(name);
            if (q.midi_param < 0) *why = "unknown parameter \"" + name + "\"";
            return q.midi_param >= 0;
        }
        if (o.contains("action")) {
            if (!get_string(o, "action", &name, why)) return false;
            q.midi_action = bind_action_parse(name);
            if (q.midi_action < 0) *why = "unknown action \"" + name + "\": bypass, tap, next, previous or tuner";
            return q.midi_action >= 0;
        }
        if (!q.cancel) *why = "expected \"param\" or \"action\" (or \"cancel\": true)";
        return q.cancel;
    }
    case REQ_MIDI_DELETE: {
        bool cc = o.contains("cc"), note = o.contains("note");
        // Equal means both or neither, so exactly one of cc and note must be present.
        if (cc == note) {
            *why = "expected \"cc\" or \"note\"";
            return false;
        }
        q.midi_source = cc ? SRC_CC : SRC_NOTE;
        int ch = 0;
        // The channel is optional: when absent, ch stays 0 and is stored as -1 for any channel;
        // channels 1 to 16 are stored as 0 to 15.
        if (!get_int(o, cc ? "cc" : "note", 0, 127, true, &q.midi_number, why) ||
            !get_int(o, "channel", 1, 16, false, &ch, why))
            return false;
        q.midi_channel = ch - 1;
        return true;
    }
    case REQ_FILE_DELETE:
    case REQ_FILE_RENAME: {
        std::string kind;
        if (!get_string(o, "kind", &kind, why)) return false;
        q.file_kind = file_kind_parse(kind);
        // The kind is checked before the names, so a bad kind is the error reported.
        if (q.file_kind < 0) {
            *why = "\"kind\" must be amp or cab";
            return false;
        }
        if (q.kind == REQ_FILE_DELETE) return get_string(o, "name", &q.name, why);
        return get_string(o, "from", &q.name, why) && get_string(o, "to", &q.to, why);
    }
    // Operations with no fields, such as the reads, next and tap, need nothing from the body.
    default:
        return true;
    }
}

} // namespace

// A linear search of the table; a kind with no route, such as REQ_COUNT, gets "".
const char *req_type_name(ReqKind k) {
    for (const Route &r : ROUTES)
        if (r.kind == k) return r.ws;
    return "";
}

Parsed parse_http(const std::string &method, const std::string &path, const std::string &body) {
    const Route *route = nullptr;
    bool path_known = false;
    // The whole table is scanned, so a known path with another method gives 405, not 404.
    for (const Route &r : ROUTES)
        if (path == r.path) {
            path_known = true;
            if (method == r.method) route = &r;
        }
    if (!path_known) return fail(404, "no such path: " + path);
    if (!route) return fail(405, "method " + method + " not allowed on " + path);
    Parsed r;
    r.req.kind = route->kind;
    // Only POST reads the body; a GET's body is ignored.
    if (method == "POST") {
        // An empty body counts as {}, so field-less POSTs such as next need none; parsing without
        // exceptions marks bad JSON as discarded.
        json o = json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
        if (o.is_discarded()) return fail(400, "invalid JSON");
        if (!o.is_object()) return fail(400, "expected a JSON object");
        std::string why;
        if (!fill(r.req, o, o, &why)) return fail(400, why);
    }
    r.ok = true;
    return r;
}

Parsed parse_ws(const std::string &text) {
    json o = json::parse(text, nullptr, false);
    if (o.is_discarded()) return fail(400, "invalid JSON");
    if (!o.is_object()) return fail(400, "expected a JSON object");
    Parsed r;
    // The id is taken before anything else can fail, so error replies can still be matched to
    // their message.
    if (auto id = o.find("id"); id != o.end()) r.req.id = *id;
    auto t = o.find("type");
    if (t == o.end() || !t->is_string()) {
        r = fail(400, "expected \"type\"");
        // fail builds a fresh result, so the id is copied in again.
        if (auto id = o.find("id"); id != o.end()) r.req.id = *id;
        return r;
    }
    const std::string type = t->get<std::string>();
    const Route *route = nullptr;
    for (const Route &x : ROUTES)
        if (type == x.ws) route = &x;
    std::string why;
    if (!route) why = "unknown message type \"" + type + "\"";
    else {
        r.req.kind = route->kind;
        auto params = o.find("params");
        // Fields other than the parameters are read from the message's top level, next to type.
        if (!fill(r.req, o, params == o.end() ? json() : *params, &why)) route = nullptr;
    }
    if (!route) {
        // Kept aside because assigning fail's result would drop it.
        json id = r.req.id;
        r = fail(400, why);
        r.req.id = id;
        return r;
    }
    r.ok = true;
    return r;
}
