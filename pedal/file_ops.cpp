// The files family of requests, and what a stage's file does when the state names another.
#include "control.hpp"

using nlohmann::json;

namespace {

// Every reply of this family carries the full file list; changed says whether every client must
// also be sent it.
Reply listing(Pedal &pd, bool changed) {
    Reply r;
    r.body = files_json(pd.files, pd.store.dir);
    r.files_changed = changed;
    return r;
}

// file_delete and file_rename begin their message with "no " for a missing file, so those failures
// become 404.
bool errno_missing(const std::string &why) { return why.rfind("no ", 0) == 0; }

bool has_slot(const Request &q, int slot) {
    for (auto &[s, v] : q.values)
        if (s == slot) return true;
    return false;
}

} // namespace

// For amp and cab, each only when the request names it, the stage's type parameter follows the
// name: a built-in cabinet name gives its index and an empty file name, a stored file gives the
// capture or file type, and "" gives type 0. A bad name answers 400, an absent file 404. *changed
// is only ever set here, never cleared, so the caller starts it false.
bool files_set(Pedal &pd, const Request &q, Reply *err, bool *changed) {
    std::vector<std::pair<int, float>> types;
    for (FileKind k : {FILE_AMP, FILE_CAB}) {
        const std::optional<std::string> &want = k == FILE_AMP ? q.amp : q.cab;
        if (!want) continue;
        const int type_slot = k == FILE_AMP ? P_AMP_TYPE : P_CAB_TYPE;
        std::string name = *want, why;
        float type = 0;
        if (k == FILE_CAB && cab_builtin_parse(name) >= 0) {
            type = (float)cab_builtin_parse(name);
            name.clear();
        } else if (!name.empty()) {
            FileEntry e;
            if (!file_name_ok(k, name, &why)) {
                *err = reply_error(400, why);
                return false;
            }
            if (!index_get(pd.files, pd.store.dir, k, name, &e)) {
                *err = reply_error(404, std::string("no ") + file_kind_noun(k) + " \"" + name + "\"");
                return false;
            }
            type = k == FILE_AMP ? (float)AMP_CAPTURE : (float)CAB_FILE;
        }
        // A type the request sets itself among its values is left to the request.
        if (!has_slot(q, type_slot)) types.emplace_back(type_slot, type);
        if (state_set_file(pd.state, k == FILE_AMP, name)) {
            // A digest a preset recorded for the old file says nothing about the new one.
            pd.stage[k].expect_sha.clear();
            *changed = true;
        }
    }
    *changed |= state_set(pd.state, types);
    return true;
}

Reply files_handle(Pedal &pd, const Request &q) {
    std::string why;
    // A negative kind becomes kind 0.
    const FileKind k = (FileKind)(q.file_kind < 0 ? 0 : q.file_kind);
    switch (q.kind) {
    case REQ_FILES:
        return listing(pd, false);
    case REQ_FILE_DELETE:
        // A name no file could carry is answered as absent, 404, rather than as a bad request.
        if (!file_name_ok(k, q.name, &why)) return reply_error(404, std::string("no ") + file_kind_noun(k) + " \"" + q.name + "\"");
        if (!file_delete(pd.store.dir, k, q.name, &why)) return reply_error(errno_missing(why) ? 404 : 500, why);
        index_drop(pd.files, k, q.name);
        return listing(pd, true);
    case REQ_FILE_RENAME: {
        if (!file_name_ok(k, q.name, &why)) return reply_error(404, std::string("no ") + file_kind_noun(k) + " \"" + q.name + "\"");
        if (!file_name_ok(k, q.to, &why)) return reply_error(400, why);
        // A taken new name is 409; a missing old one is 404 through errno_missing.
        if (!file_rename(pd.store.dir, k, q.name, q.to, &why)) return reply_error(errno_missing(why) ? 404 : 409, why);
        // The old entry leaves the index; the new name is read and indexed by index_get when the
        // listing below walks the folder.
        index_drop(pd.files, k, q.name);
        // the stage plays on: only its name changed
        StageFile &st = pd.stage[k];
        Reply r = listing(pd, true);
        // When the state names the renamed file, the state, asked and playing names move with it,
        // so pedal_follow_files sees nothing new and loads nothing.
        if ((k == FILE_AMP ? pd.state.amp : pd.state.cab) == q.name) {
            (k == FILE_AMP ? pd.state.amp : pd.state.cab) = q.to;
            if (st.asked == q.name) st.asked = q.to;
            if (st.playing == q.name) st.playing = q.to;
            pd.unsaved = true;
            r.state_changed = true;
        }
        return r;
    }
    default:
        return reply_error(400, "unknown request");
    }
}

void pedal_follow_files(Pedal &pd) {
    for (FileKind k : {FILE_AMP, FILE_CAB}) {
        const std::string &want = k == FILE_AMP ? pd.state.amp : pd.state.cab;
        StageFile &st = pd.stage[k];
        // Only a name other than the last one asked starts a load; the same name again is left
        // alone, even after its load failed.
        if (want == st.asked) continue;
        st.asked = want;
        st.error.clear();
        st.warning.clear();
        // Without a loader the stage is never marked busy.
        st.busy = (bool)pd.load_file;
        if (pd.load_file) pd.load_file(k, want);
    }
}

void pedal_reload_files(Pedal &pd) {
    // With asked cleared, every stage the state names a file for differs and loads again; a stage
    // with no file ("" on both sides) is skipped.
    for (StageFile &st : pd.stage) st.asked.clear(), st.playing.clear(), st.sha.clear(), st.busy = false;
    pedal_follow_files(pd);
}

void pedal_expect_file(Pedal &pd, FileKind k, const std::string &sha) {
    StageFile &st = pd.stage[k];
    st.expect_sha = sha;
    // The digest is compared here only when no load is coming; otherwise pedal_file_loaded
    // compares it when the answer arrives.
    const std::string &want = k == FILE_AMP ? pd.state.amp : pd.state.cab;
    // the same file stays: no load comes to tell whether it changed
    if (want == st.asked && !st.busy && st.playing == want && !want.empty())
        st.warning = !sha.empty() && sha != st.sha ? std::string("the ") + file_kind_noun(k) + " \"" + want +
                                                         "\" changed since the preset was saved"
                                                   : "";
}

void pedal_file_loaded(Pedal &pd, FileKind k, const std::string &name, bool ok, const std::string &sha,
                       const std::string &why) {
    StageFile &st = pd.stage[k];
    // An answer for a name no longer asked is dropped: ask a.nam, then b.nam, and a.nam's answer
    // finds asked == "b.nam".
    if (name != st.asked) return;
    st.busy = false;
    st.playing = ok ? name : "";
    st.sha = ok ? sha : "";
    st.error = ok ? "" : why;
    st.warning = ok && !st.expect_sha.empty() && st.expect_sha != sha
                     ? std::string("the ") + file_kind_noun(k) + " \"" + name + "\" changed since the preset was saved"
                     : "";
}

json stages_json(const Pedal &pd) {
    json o = json::object();
    for (FileKind k : {FILE_AMP, FILE_CAB}) {
        const StageFile &st = pd.stage[k];
        // Empty texts go out as null.
        auto opt = [](const std::string &s) { return s.empty() ? json(nullptr) : json(s); };
        o[file_kind_name(k)] = {{"name", opt(st.asked)}, {"playing", opt(st.playing)}, {"error", opt(st.error)},
                                {"warning", opt(st.warning)}, {"loading", st.busy}};
    }
    return o;
}
