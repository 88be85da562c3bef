/*
 * Serves the pedal's requests: pedal_handle switches on the Request kind, reads or changes the
 * Pedal (sound state, preset book, store, MIDI bindings) and answers with a Reply holding a status
 * and a JSON body. Any change to the sound state ends in state_reply, which pushes the engine
 * vector through pedal_sync, follows the amp and cab files and marks the state unsaved. Requests
 * that write the store first change a copy (`next`) and commit it to pd only after the write
 * succeeds, so a failed write leaves the pedal as it was. pedal_midi_event turns one MIDI event
 * into parameter values and Requests that the caller applies afterwards.
 */
#include "control.hpp"

#include <chrono>

#include "engine_io.hpp"
#include "values.hpp"

using nlohmann::json;

Reply reply_error(int status, std::string why) {
    Reply r;
    r.status = status;
    r.body = {{"error", std::move(why)}};
    return r;
}

namespace {

// When changed, the engine is synced, the amp and cab files are followed and the state is flagged
// unsaved. The body is always the full state, so an unchanged request still reports the current
// values.
Reply state_reply(Pedal &pd, bool changed) {
    Reply r;
    if (changed) {
        pedal_sync(pd);
        pedal_follow_files(pd);
        pd.unsaved = true;
    }
    r.state_changed = changed;
    r.body = state_json(pd.state);
    return r;
}

// The body becomes the preset list, but state_changed and the sync still come from state_reply.
Reply presets_reply(Pedal &pd, bool state_changed) {
    Reply r = state_reply(pd, state_changed);
    r.presets_changed = true;
    r.body = presets_json(pd.book);
    return r;
}

// An unknown name gives 404. A preset without an amp or cab file expects an empty hash for it. A
// load always counts as a change, even when the same preset is already active.
Reply load(Pedal &pd, const std::string &name) {
    const SoundPreset *pr = book_find(pd.book, name);
    if (!pr) return reply_error(404, "no preset \"" + name + "\"");
    state_load(pd.state, *pr);
    pedal_expect_file(pd, FILE_AMP, pr->amp.empty() ? "" : pr->amp_sha);
    pedal_expect_file(pd, FILE_CAB, pr->cab.empty() ? "" : pr->cab_sha);
    return state_reply(pd, true);
}

// Only the name rule and the factory names are checked. An existing user preset of that name does
// not fail here.
bool user_name_free(const PresetBook &b, const std::string &name, std::string *why) {
    std::string rule;
    if (!preset_name_ok(name, &rule)) {
        *why = "\"" + name + "\" is not a preset name: " + rule;
        return false;
    }
    if (book_is_factory(b, name)) {
        *why = "\"" + name + "\" is a factory preset: choose another name";
        return false;
    }
    return true;
}

// pd.clock, when set, replaces the monotonic clock. Both give seconds.
double now_s(Pedal &pd) {
    if (pd.clock) return pd.clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Reply midi_reply(Pedal &pd) {
    Reply r;
    r.body = midi_json(pd.midi);
    return r;
}

} // namespace

// pd.sent holds the last vector given to the engine. An identical vector is not sent again, so
// repeated syncs without a change cost only the comparison.
void pedal_sync(Pedal &pd) {
    std::vector<float> v;
    state_engine_vector(pd.state, pd.mute_gain, v);
    if (v == pd.sent) return;
    engine_apply(pd.g, v);
    pd.sent = std::move(v);
}

json state_json(const PedalState &s) {
    // A built-in cabinet's name wins over a cab file. With neither, "cab" is null.
    const char *builtin = cab_builtin_name((int)s.p[P_CAB_TYPE]);
    json cab = builtin ? json(builtin) : s.cab.empty() ? json(nullptr) : json(s.cab);
    json params = json::object();
    // P_ON is reported as "on" from bypass, not from its stored value. Enumerated and switch slots
    // are given as integers.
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
            {"division", tap_division_name(s.division)},
            {"amp", s.amp.empty() ? json(nullptr) : json(s.amp)},
            {"cab", cab}};
}

json presets_json(const PresetBook &b) {
    json list = json::array();
    for (const SoundPreset &pr : b.factory) list.push_back({{"name", pr.name}, {"factory", true}});
    for (const SoundPreset &pr : b.user) list.push_back({{"name", pr.name}, {"factory", false}});
    return {{"presets", list}, {"setlist", book_setlist(b)}};
}

json status_json(Pedal &pd) {
    auto n = [](float v) { return pedal_json_number(v); };
    // The store's problems, extended with the save problem and each stage file that does not play.
    json problems = pd.store.problems;
    if (!pd.save_problem.empty())
        problems.push_back("could not save the state (trying again every second): " + pd.save_problem);
    json warnings = json::array();
    for (FileKind k : {FILE_AMP, FILE_CAB}) {
        const StageFile &st = pd.stage[k];
        if (!st.error.empty())
            problems.push_back(std::string("the ") + file_kind_noun(k) + " \"" + st.asked + "\" does not play: " + st.error);
        if (!st.warning.empty()) warnings.push_back(st.warning);
    }
    return {{"status", engine_status(pd.g)},
            {"capture_level", {n(pd.levels[0]), n(pd.levels[1]), n(pd.levels[2])}},
            {"devices", engine_devices(pd.g)},
            {"file_problems", problems},
            {"file_warnings", warnings},
            {"stages", stages_json(pd)},
            {"clients", pd.clients}};
}

// Moves mute_gain over dt_s toward silence while muting and back toward full gain otherwise, then
// syncs the engine. It returns true while the ramp still has ground to cover. For example, muting
// at gain 0.3 returns true until the gain reaches 0, so the caller keeps stepping while it gets
// true.
bool pedal_mute_step(Pedal &pd, double dt_s) {
    const bool muting = state_muting(pd.state);
    pd.mute_gain = mute_step(pd.mute_gain, muting, dt_s);
    pedal_sync(pd);
    return muting ? pd.mute_gain > 0 : pd.mute_gain < 1;
}

// Null both without a tuner and when the tuner finds no note.
json pedal_tuner_json(Pedal &pd) {
    if (!pd.tuner) return nullptr;
    TunerReading r = tuner_read(pd.tuner, pd.g);
    if (!r.found) return nullptr;
    return {{"note", r.note}, {"cents", pedal_json_number(r.cents)}, {"hz", pedal_json_number(r.hz)}};
}

json midi_json(const Bindings &b) {
    json list = json::array();
    for (const Binding &e : b.list) {
        json o = {{e.source == SRC_CC ? "cc" : "note", e.number}};
        // Channels are stored 0 .. 15 and shown 1 .. 16. Absent means any channel.
        if (e.channel >= 0) o["channel"] = e.channel + 1;
        if (e.param >= 0) {
            o["param"] = pedal_param(e.param)->symbol;
            o["min"] = pedal_json_number(e.lo);
            o["max"] = pedal_json_number(e.hi);
        } else {
            o["action"] = bind_action_name(e.action);
            if (e.action == ACT_BYPASS) o["momentary"] = e.momentary;
        }
        list.push_back(o);
    }
    json learning = nullptr;
    // Null when learn is not armed. Otherwise it is the armed parameter's symbol or the armed
    // action's name.
    if (b.learn.armed)
        learning = b.learn.param >= 0 ? json{{"param", pedal_param(b.learn.param)->symbol}}
                                      : json{{"action", bind_action_name(b.learn.action)}};
    return {{"channel", b.channel >= 0 ? json(b.channel + 1) : json(nullptr)},
            {"program_change", b.program_change},
            {"bindings", list},
            {"learning", learning}};
}

void pedal_midi_event(Pedal &pd, const MidiEvent &ev, std::vector<std::pair<int, float>> *values,
                      std::vector<Request> *requests, bool *learned) {
    // At most 16 hits per event are taken, because bindings_match gets max 16.
    BindHit hits[16];
    *learned = false;
    int n = bindings_match(pd.midi, ev, hits, 16, learned);
    // Bypass and tuner are tracked locally because pd.state does not change until the caller runs
    // the requests. Two bypass hits in one event therefore alternate. For example, with bypass
    // off, two bindings on the same control give on=true, then on=false.
    bool bypass = pd.state.bypass, tuner = pd.state.tuner; // as the requests before leave them
    for (int i = 0; i < n; i++) {
        const BindHit &h = hits[i];
        if (h.kind == HIT_PARAM) {
            values->emplace_back(h.param, h.value);
            continue;
        }
        Request q;
        if (h.kind == HIT_PROGRAM) {
            q.kind = REQ_PRESET_SELECT;
            q.index = h.program;
        } else if (h.action == ACT_BYPASS) {
            q.kind = REQ_BYPASS;
            // The request carries an absolute value, so REQ_BYPASS sets bypass rather than
            // flipping it.
            q.on = bypass = !bypass;
        } else if (h.action == ACT_TUNER) {
            q.kind = REQ_TUNER;
            q.on = tuner = !tuner;
        } else if (h.action == ACT_TAP) q.kind = REQ_TAP;
        else if (h.action == ACT_NEXT) q.kind = REQ_PRESET_NEXT;
        else if (h.action == ACT_PREVIOUS) q.kind = REQ_PRESET_PREVIOUS;
        else continue;
        requests->push_back(q);
    }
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
    case REQ_SET: {
        Reply err;
        bool changed = false;
        // files_set may change pd.state before it fails, so the snapshot restores the state on an
        // error.
        PedalState before = pd.state;
        if (!files_set(pd, q, &err, &changed)) {
            pd.state = before;
            return err;
        }
        // `changed` combines the file change and the value change.
        changed |= state_set(pd.state, q.values);
        return state_reply(pd, changed);
    }
    case REQ_FILES:
    case REQ_FILE_DELETE:
    case REQ_FILE_RENAME:
        return files_handle(pd, q);
    case REQ_STATUS: {
        Reply r;
        r.body = status_json(pd);
        return r;
    }
    case REQ_SCOPE: {
        Reply r;
        r.body = engine_scope(pd.g);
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
        // Steps from the current preset. An empty result means the set list is empty.
        std::string name = book_step(pd.book, pd.state.preset, q.kind == REQ_PRESET_NEXT ? 1 : -1);
        if (name.empty()) return reply_error(404, "the set list is empty");
        return load(pd, name);
    }
    case REQ_PRESET_SAVE: {
        // A factory name gives 403 and an invalid name gives 400.
        if (!user_name_free(pd.book, q.name, &why)) return reply_error(book_is_factory(pd.book, q.name) ? 403 : 400, why);
        SoundPreset pr{q.name, pd.state.p};
        pr.amp = pd.state.amp;
        pr.cab = pd.state.cab;
        // The preset stores P_ON at its default, not the current value.
        pr.p[P_ON] = pedal_param(P_ON)->def;
        // Each file's hash is recorded only when the file index has an entry for it. Otherwise the
        // hash stays empty.
        for (FileKind k : {FILE_AMP, FILE_CAB}) {
            const std::string &name = k == FILE_AMP ? pr.amp : pr.cab;
            FileEntry e;
            if (!name.empty() && index_get(pd.files, pd.store.dir, k, name, &e))
                (k == FILE_AMP ? pr.amp_sha : pr.cab_sha) = e.sha256;
        }
        // The store is written before the book, so a failed save leaves the book and the state
        // unchanged.
        if (!store_save_preset(pd.store, pr, &why)) return reply_error(500, "could not save: " + why);
        book_put(pd.book, std::move(pr));
        // The saved preset becomes the current one, unmodified. That counts as a state change.
        pd.state.preset = q.name;
        pd.state.modified = false;
        return presets_reply(pd, true);
    }
    case REQ_PRESET_DELETE: {
        if (book_is_factory(pd.book, q.name)) return reply_error(403, "\"" + q.name + "\" is a factory preset");
        // A name that breaks the rules also answers 404, as if the preset did not exist.
        if (!preset_name_ok(q.name) || !book_find(pd.book, q.name)) return reply_error(404, "no preset \"" + q.name + "\"");
        PresetBook next = pd.book;
        book_remove(next, q.name);
        if (!store_delete_preset(pd.store, q.name, &why)) return reply_error(500, "could not delete: " + why);
        // The set list is written only when the removal changed it. If that write fails, the file
        // is already gone but pd.book still lists the preset.
        if (next.setlist != pd.book.setlist && !store_save_setlist(pd.store, next, &why))
            return reply_error(500, "deleted, but the set list could not be written: " + why);
        pd.book = std::move(next);
        // Only deleting the current preset clears it, and only then is the state reported changed.
        bool was = pd.state.preset == q.name;
        if (was) {
            pd.state.preset.clear();
            pd.state.modified = false;
        }
        return presets_reply(pd, was);
    }
    case REQ_PRESET_RENAME: {
        if (book_is_factory(pd.book, q.name)) return reply_error(403, "\"" + q.name + "\" is a factory preset");
        if (!preset_name_ok(q.name) || !book_find(pd.book, q.name)) return reply_error(404, "no preset \"" + q.name + "\"");
        if (!user_name_free(pd.book, q.to, &why)) return reply_error(400, why);
        // Factory names were refused by user_name_free, so 409 covers an existing user preset.
        if (book_find(pd.book, q.to)) return reply_error(409, "a preset \"" + q.to + "\" exists already");
        PresetBook next = pd.book;
        book_rename(next, q.name, q.to);
        if (!store_rename_preset(pd.store, q.name, q.to, &why)) return reply_error(500, "could not rename: " + why);
        if (next.setlist != pd.book.setlist && !store_save_setlist(pd.store, next, &why))
            return reply_error(500, "renamed, but the set list could not be written: " + why);
        pd.book = std::move(next);
        bool was = pd.state.preset == q.name;
        if (was) pd.state.preset = q.to;
        return presets_reply(pd, was);
    }
    case REQ_SETLIST: {
        // Every name must exist. Duplicates are not checked. The list becomes the book's own set
        // list.
        for (const std::string &n : q.names)
            if (!book_find(pd.book, n)) return reply_error(400, "no preset \"" + n + "\"");
        PresetBook next = pd.book;
        next.setlist = q.names;
        next.setlist_own = true;
        if (!store_save_setlist(pd.store, next, &why)) return reply_error(500, "could not write the set list: " + why);
        pd.book = std::move(next);
        return presets_reply(pd, false);
    }
    case REQ_BYPASS: {
        // q.on is dereferenced here unchecked, so a REQ_BYPASS request must carry it.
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
        // Each of on and mute is optional. Only the given ones change.
        if (q.on) pd.state.tuner = *q.on;
        if (q.mute) pd.state.mute = *q.mute;
        return state_reply(pd, before.tuner != pd.state.tuner || before.mute != pd.state.mute);
    }
    case REQ_PRESET_SELECT: {
        std::vector<std::string> list = book_setlist(pd.book);
        // An index past the end gives 404 with the count. For example, index 5 with 3 entries
        // answers "the set list has 3 presets".
        if (q.index >= (int)list.size())
            return reply_error(404, "the set list has " + std::to_string(list.size()) + " presets");
        return load(pd, list[(size_t)q.index]);
    }
    case REQ_TAP: {
        double beat = tap_hit(pd.tap, now_s(pd));
        // P_TIME changes only for a positive beat, derived from the beat and the current division.
        bool changed = beat > 0 && state_set(pd.state, {{P_TIME, tap_time(beat, pd.state.division)}});
        return state_reply(pd, changed);
    }
    case REQ_TUNER_READ: {
        if (!pd.tuner) return reply_error(501, "no tuner in this pedal");
        Reply r;
        r.body = pedal_tuner_json(pd);
        return r;
    }
    case REQ_MIDI:
        return midi_reply(pd);
    case REQ_MIDI_LEARN: {
        // Cancel takes precedence over a parameter, which takes precedence over an action. A
        // refused learn is not an error. The reply's "learning" then stays null.
        if (q.cancel) learn_cancel(pd.midi);
        else if (q.midi_param >= 0) learn_param(pd.midi, q.midi_param);
        else learn_action(pd.midi, q.midi_action, q.momentary);
        return midi_reply(pd);
    }
    case REQ_MIDI_DELETE: {
        // Removes from a copy and saves it before committing, so a failed write keeps the old
        // bindings.
        Bindings next = pd.midi;
        if (bindings_remove(next, q.midi_source, q.midi_channel, q.midi_number) == 0)
            return reply_error(404, "no binding of that control");
        if (!store_save_midi(pd.store, next, &why)) return reply_error(500, "could not write the bindings: " + why);
        pd.midi = std::move(next);
        return midi_reply(pd);
    }
    // REQ_COUNT falls through to the 400 "unknown request" reply.
    case REQ_COUNT:
        break;
    }
    return reply_error(400, "unknown request");
}
