#include "control.hpp"

#include "engine_io.hpp"
#include "values.hpp"

using nlohmann::json;

namespace {

Reply error(int status, std::string why) {
    Reply r;
    r.status = status;
    r.body = {{"error", std::move(why)}};
    return r;
}

Reply state_reply(Pedal &pd, bool changed) {
    Reply r;
    if (changed) {
        pedal_sync(pd);
        pd.unsaved = true;
    }
    r.state_changed = changed;
    r.body = state_json(pd.state);
    return r;
}

Reply presets_reply(Pedal &pd, bool state_changed) {
    Reply r = state_reply(pd, state_changed);
    r.presets_changed = true;
    r.body = presets_json(pd.book);
    return r;
}

Reply load(Pedal &pd, const std::string &name) {
    const SoundPreset *pr = book_find(pd.book, name);
    if (!pr) return error(404, "no preset \"" + name + "\"");
    state_load(pd.state, *pr);
    return state_reply(pd, true);
}

bool user_name_free(const PresetBook &b, const std::string &name, std::string *why) {
    if (!preset_name_ok(name)) {
        *why = "\"" + name + "\" is not a preset name: 1 to 64 bytes, no '/', not starting with '.'";
        return false;
    }
    if (book_is_factory(b, name)) {
        *why = "\"" + name + "\" is a factory preset: choose another name";
        return false;
    }
    return true;
}

Reply module(Pedal &pd, const Request &q, const std::function<json(Pedal &, const Request &, int *)> &fn) {
    if (!fn) return error(501, std::string(req_type_name(q.kind)) + " is not available in this build");
    Reply r;
    json before = state_json(pd.state);
    r.body = fn(pd, q, &r.status);
    r.state_changed = state_json(pd.state) != before;
    if (r.state_changed) {
        pedal_sync(pd);
        pd.unsaved = true;
    }
    return r;
}

} // namespace

void pedal_sync(Pedal &pd) {
    std::vector<float> v;
    state_engine_vector(pd.state, v);
    if (v == pd.sent) return;
    engine_apply(pd.g, v);
    pd.sent = std::move(v);
}

json state_json(const PedalState &s) {
    json params = json::object();
    for (int i = 0; i < (int)s.p.size(); i++)
        if (i == P_ON) params["on"] = s.bypass ? 0 : 1;
        else if (pedal_param(i)->n_values > 0) params[pedal_param(i)->symbol] = (int)s.p[i];
        else params[pedal_param(i)->symbol] = pedal_json_number(s.p[i]);
    return {{"params", params},
            {"preset", s.preset.empty() ? json(nullptr) : json(s.preset)},
            {"modified", s.modified},
            {"bypass", s.bypass},
            {"tuner", s.tuner},
            {"mute", s.mute},
            {"division", division_name(s.division)}};
}

json presets_json(const PresetBook &b) {
    json list = json::array();
    for (const SoundPreset &pr : b.factory) list.push_back({{"name", pr.name}, {"factory", true}});
    for (const SoundPreset &pr : b.user) list.push_back({{"name", pr.name}, {"factory", false}});
    return {{"presets", list}, {"setlist", book_setlist(b)}};
}

json status_json(Pedal &pd) {
    auto n = [](float v) { return pedal_json_number(v); };
    return {{"status", engine_status(pd.g)},
            {"capture_level", {n(pd.levels[0]), n(pd.levels[1]), n(pd.levels[2])}},
            {"devices", engine_devices(pd.g)},
            {"file_problems", pd.store.problems},
            {"clients", pd.clients}};
}

bool pedal_select(Pedal &pd, int n) {
    std::vector<std::string> list = book_setlist(pd.book);
    if (n < 0 || n >= (int)list.size()) return false;
    return load(pd, list[(size_t)n]).status == 200;
}

Reply pedal_handle(Pedal &pd, const Request &q) {
    std::string why;
    switch (q.kind) {
    case REQ_PARAMS: {
        Reply r;
        r.body = {{"params", pedal_param_table()}};
        return r;
    }
    case REQ_STATE:
        return state_reply(pd, false);
    case REQ_SET:
        return state_reply(pd, state_set(pd.state, q.values));
    case REQ_STATUS: {
        Reply r;
        r.body = status_json(pd);
        return r;
    }
    case REQ_PRESETS: {
        Reply r;
        r.body = presets_json(pd.book);
        return r;
    }
    case REQ_PRESET_LOAD:
        return load(pd, q.name);
    case REQ_PRESET_NEXT:
    case REQ_PRESET_PREVIOUS: {
        std::string name = book_step(pd.book, pd.state.preset, q.kind == REQ_PRESET_NEXT ? 1 : -1);
        if (name.empty()) return error(404, "the set list is empty");
        return load(pd, name);
    }
    case REQ_PRESET_SAVE: {
        if (!user_name_free(pd.book, q.name, &why)) return error(book_is_factory(pd.book, q.name) ? 403 : 400, why);
        SoundPreset pr{q.name, pd.state.p};
        pr.p[P_ON] = pedal_param(P_ON)->def;
        if (!store_save_preset(pd.store, pr, &why)) return error(500, "could not save: " + why);
        book_put(pd.book, std::move(pr));
        pd.state.preset = q.name;
        pd.state.modified = false;
        return presets_reply(pd, true);
    }
    case REQ_PRESET_DELETE: {
        if (book_is_factory(pd.book, q.name)) return error(403, "\"" + q.name + "\" is a factory preset");
        if (!preset_name_ok(q.name) || !book_find(pd.book, q.name)) return error(404, "no preset \"" + q.name + "\"");
        PresetBook next = pd.book;
        book_remove(next, q.name);
        if (!store_delete_preset(pd.store, q.name, &why)) return error(500, "could not delete: " + why);
        if (next.setlist != pd.book.setlist && !store_save_setlist(pd.store, next, &why))
            return error(500, "deleted, but the set list could not be written: " + why);
        pd.book = std::move(next);
        bool was = pd.state.preset == q.name;
        if (was) {
            pd.state.preset.clear();
            pd.state.modified = false;
        }
        return presets_reply(pd, was);
    }
    case REQ_PRESET_RENAME: {
        if (book_is_factory(pd.book, q.name)) return error(403, "\"" + q.name + "\" is a factory preset");
        if (!preset_name_ok(q.name) || !book_find(pd.book, q.name)) return error(404, "no preset \"" + q.name + "\"");
        if (!user_name_free(pd.book, q.to, &why)) return error(400, why);
        if (book_find(pd.book, q.to)) return error(409, "a preset \"" + q.to + "\" exists already");
        PresetBook next = pd.book;
        book_rename(next, q.name, q.to);
        if (!store_rename_preset(pd.store, q.name, q.to, &why)) return error(500, "could not rename: " + why);
        if (next.setlist != pd.book.setlist && !store_save_setlist(pd.store, next, &why))
            return error(500, "renamed, but the set list could not be written: " + why);
        pd.book = std::move(next);
        bool was = pd.state.preset == q.name;
        if (was) pd.state.preset = q.to;
        return presets_reply(pd, was);
    }
    case REQ_SETLIST: {
        for (const std::string &n : q.names)
            if (!book_find(pd.book, n)) return error(400, "no preset \"" + n + "\"");
        PresetBook next = pd.book;
        next.setlist = q.names;
        next.setlist_own = true;
        if (!store_save_setlist(pd.store, next, &why)) return error(500, "could not write the set list: " + why);
        pd.book = std::move(next);
        return presets_reply(pd, false);
    }
    case REQ_BYPASS: {
        bool changed = pd.state.bypass != *q.on;
        pd.state.bypass = *q.on;
        return state_reply(pd, changed);
    }
    case REQ_DIVISION: {
        bool changed = pd.state.division != q.division;
        pd.state.division = q.division;
        return state_reply(pd, changed);
    }
    case REQ_TUNER: {
        PedalState before = pd.state;
        if (q.on) pd.state.tuner = *q.on;
        if (q.mute) pd.state.mute = *q.mute;
        return state_reply(pd, before.tuner != pd.state.tuner || before.mute != pd.state.mute);
    }
    case REQ_TAP:
        return module(pd, q, pd.tap);
    case REQ_TUNER_READ:
        return module(pd, q, pd.tuner_read);
    case REQ_MIDI:
    case REQ_MIDI_LEARN:
    case REQ_MIDI_DELETE:
        return module(pd, q, pd.midi);
    case REQ_COUNT:
        break;
    }
    return error(400, "unknown request");
}
