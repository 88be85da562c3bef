/*
 * Keeps the pedal's files on disk under one folder: presets/ with one TOML file per user preset,
 * setlist.toml, state.toml, midi.toml and the access token. Text is parsed with toml++ into
 * nlohmann::json while recording each dotted key's source line, so later checks can report
 * file:line errors. Every write goes through write_atomic (temporary file, fsync, rename, folder
 * fsync). store_open must run first: it sets the folder the other calls build their paths from and
 * removes leftover temporaries. On load, files that fail to parse are renamed aside as .broken and
 * noted in st.problems rather than stopping the start.
 */
#include "store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "disk.hpp"
#include "files.hpp"
#include "presets.hpp"
#include "values.hpp"

using nlohmann::json;

namespace {

// The folder part of a path: "a/b.toml" gives "a", "/x" gives "/" and a bare "x" gives ".".
std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

bool make_dir(const std::string &dir, std::string *why) {
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
    // a parent missing: make it first (the default folder is ~/.local/state/orv)
    if (errno == ENOENT && dir.find('/') != std::string::npos && folder_of(dir) != dir) {
        // The recursion stops at the root, because folder_of("/") is "/" itself, and at a bare
        // name with no slash.
        if (!make_dir(folder_of(dir), why)) return false;
        if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
    }
    *why = sys_error(dir);
    return false;
}

// Temporary files are ".NAME.tmp.XXXXXX": hidden, so no listing takes them for presets.
bool is_temp(const std::string &name) {
    // Matches the mkostemp pattern from write_atomic: ".p.tmp.AbC123" has 13 bytes, ".tmp" begins
    // 11 from the end and a dot sits 7 from the end, before the six random characters.
    return name.size() > 12 && name[0] == '.' && name.compare(name.size() - 11, 4, ".tmp") == 0 &&
           name[name.size() - 7] == '.';
}

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list; "." and ".." are included, and callers
    // filter names themselves.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
    }
    // Sorted, so names come in name order whatever order the filesystem gives.
    std::sort(names.begin(), names.end());
    return names;
}

// Moves a broken file aside as NAME.broken (NAME.broken.2, ... when taken) and reports it.
void set_aside(Store &st, const std::string &path, const std::string &why) {
    std::string to = path + ".broken";
    // Picks the first name not present, trying .broken.2 up to .broken.999.
    for (int k = 2; access(to.c_str(), F_OK) == 0 && k < 1000; k++) to = path + ".broken." + std::to_string(k);
    std::string note = why;
    if (rename(path.c_str(), to.c_str()) == 0) {
        std::string ignored;
        // A folder fsync makes the rename last; its failure is ignored, since the problem is
        // reported either way.
        fsync_dir(folder_of(path), &ignored);
        note += " (moved aside to " + to + ")";
    } else note += " (" + sys_error("could not move it aside") + ")";
    // Problems are kept for the caller to show and also echoed to stderr.
    st.problems.push_back(note);
    std::fprintf(stderr, "orv-pedal: %s\n", note.c_str());
}

std::string number_text(float v) {
    char s[32];
    // to_chars without a format gives the shortest text that reads back as the same float, e.g.
    // 0.1f becomes "0.1".
    auto r = std::to_chars(s, s + sizeof s, v);
    std::string t(s, r.ptr);
    // TOML reads "1e-05" as a float, "3" as an integer: both are numbers to the reader
    return t;
}

std::string quoted(const std::string &s) {
    // Escapes quote and backslash with a backslash: a"b is written as "a\"b".
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// "name = value" lines for the slots that differ from the defaults.
std::string sound_lines(const std::vector<float> &p) {
    std::string t;
    for (int i = 0; i < (int)p.size() && i < pedal_param_count(); i++) {
        const OrvParamInfo &e = *pedal_param(i);
        // Defaults are left out, so a file holds only what differs, and keys that are missing read
        // back as the defaults in sound_from.
        if (i == P_ON || p[i] == e.def) continue;
        // A parameter with a list of values is written by value name when its value truncates to a
        // valid index: 2.0 with three values writes quoted values[2]; anything else falls back to
        // a number.
        int k = (int)p[i];
        t += std::string(e.symbol) + " = ";
        t += e.n_values > 0 && k >= 0 && k < e.n_values ? quoted(e.values[k]) : number_text(p[i]);
        t += "\n";
    }
    return t;
}

std::string at_line(const std::string &file, int line) { return file + ":" + std::to_string(line) + ": "; }

int line_of(const std::vector<std::pair<std::string, int>> &lines, const std::string &key) {
    for (auto &[k, l] : lines)
        if (k == key) return l;
    return 1;
}

// A table of slot values (over the defaults) into p; "on" is refused, as in presets.
bool sound_from(const json &t, const std::string &file, const std::vector<std::pair<std::string, int>> &lines,
                const std::string &prefix, std::vector<float> &p, std::string *why) {
    // Starts from the defaults, matching sound_lines, which leaves them out.
    p.resize(pedal_param_count());
    for (int i = 0; i < pedal_param_count(); i++) p[i] = pedal_param(i)->def;
    for (auto &[k, v] : t.items()) {
        int slot = pedal_param_slot(k);
        std::string err;
        // P_ON is refused because bypass is stored apart; pedal_param_from_json fills err itself
        // when the value does not fit the slot.
        if (slot < 0 || slot == P_ON) err = "unknown parameter \"" + k + "\"";
        else if (!pedal_param_from_json(slot, v, &p[slot], &err)) {
        }
        // Stops at the first bad key, giving the line recorded for prefix plus that key.
        if (!err.empty()) {
            *why = at_line(file, line_of(lines, prefix + k)) + err;
            return false;
        }
    }
    return true;
}

void to_json_rec(const toml::node &n, const std::string &prefix, json *out,
                 std::vector<std::pair<std::string, int>> *lines) {
    if (const toml::table *t = n.as_table()) {
        *out = json::object();
        for (auto &&[k, v] : *t) {
            std::string name(k.str());
            // Each key's path is recorded with its source line: key b inside table a is recorded
            // as "a.b".
            lines->emplace_back(prefix + name, (int)k.source().begin.line);
            to_json_rec(v, prefix + name + ".", &(*out)[name], lines);
        }
    } else if (const toml::array *a = n.as_array()) {
        *out = json::array();
        // Arrays push a null placeholder and fill it in place; elements share the array's own
        // prefix, so keys inside them are recorded under it.
        for (const toml::node &e : *a) {
            out->push_back(nullptr);
            to_json_rec(e, prefix, &out->back(), lines);
        }
    } else if (const auto *s = n.as_string()) {
        *out = s->get();
    } else if (const auto *b = n.as_boolean()) {
        *out = b->get();
    } else if (const auto *i = n.as_integer()) {
        *out = i->get();
    } else if (const auto *f = n.as_floating_point()) {
        *out = f->get();
    } else {
        *out = nullptr; // dates and times: no value the pedal takes
    }
}

} // namespace

// Writes next to the target, so the final rename stays within one filesystem and replaces the file
// in one step: readers see the old text or the new, never a partial one.
bool write_atomic(const std::string &path, const std::string &text, int mode, std::string *why) {
    const std::string dir = folder_of(path);
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the base name.
    const std::string base = path.substr(path.rfind('/') + 1);
    std::string tmp = dir + "/." + base + ".tmp.XXXXXX";
    // mkostemp replaces the six X's and creates the file exclusively; fchmod then sets the wanted
    // mode before any data is in it.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = sys_error(path);
        return false;
    }
    bool ok = fchmod(fd, (mode_t)mode) == 0;
    // Loops over partial writes and retries EINTR; a write of zero bytes counts as a failure, so
    // the loop cannot spin.
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += (size_t)w;
    }
    // The data reaches the disk before the rename; without this a crash could leave the new name
    // with missing content.
    ok = ok && fsync(fd) == 0;
    if (!ok) *why = sys_error(path);
    // close can report a delayed write error, so it is checked too, but only the first error is
    // kept in *why.
    if (close(fd) != 0 && ok) {
        ok = false;
        *why = sys_error(path);
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        *why = sys_error(path);
    }
    if (!ok) {
        // On any failure the temporary is removed and the target is left untouched.
        unlink(tmp.c_str());
        return false;
    }
    // The folder is synced so that the rename itself survives a crash.
    return fsync_dir(dir, why);
}

bool read_text(const std::string &path, std::string *text, bool *missing, std::string *why) {
    std::ifstream f(path, std::ios::binary);
    *missing = false;
    // missing is true only for ENOENT, so callers can treat an absent file as normal and report
    // other failures.
    if (!f) {
        *missing = errno == ENOENT;
        *why = sys_error(path);
        return false;
    }
    std::stringstream s;
    s << f.rdbuf();
    *text = s.str();
    return true;
}

bool toml_to_json(const std::string &text, const std::string &file, json *out,
                  std::vector<std::pair<std::string, int>> *lines, std::string *why) {
    // toml::parse throws toml::parse_error on bad text, which is turned into a file:line message.
    try {
        toml::table t = toml::parse(text, file);
        to_json_rec(t, "", out, lines);
        return true;
    } catch (const toml::parse_error &e) {
        *why = at_line(file, (int)e.source().begin.line) + std::string(e.description());
        return false;
    }
}

namespace {

// A preset's files: each by name, with the digest it had when the preset was saved.
std::string file_lines(const SoundPreset &pr) {
    std::string t;
    // A digest line is written only together with its file name, so a preset never records a
    // digest for no file.
    if (!pr.amp.empty()) t += "amp = " + quoted(pr.amp) + "\n";
    if (!pr.amp.empty() && !pr.amp_sha.empty()) t += "amp_sha256 = " + quoted(pr.amp_sha) + "\n";
    if (!pr.cab.empty()) t += "cab = " + quoted(pr.cab) + "\n";
    if (!pr.cab.empty() && !pr.cab_sha.empty()) t += "cab_sha256 = " + quoted(pr.cab_sha) + "\n";
    return t;
}

bool is_hex64(const std::string &s) {
    // isxdigit accepts upper-case digits too, so a digest written in capitals still loads.
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit((unsigned char)c); });
}

// Takes the file keys out of a preset's table into pr; false with *why for a bad one.
bool files_from(json &t, const std::string &file, const std::vector<std::pair<std::string, int>> &lines,
                const std::string &prefix, std::string *amp, std::string *cab, std::string *amp_sha,
                std::string *cab_sha, std::string *why) {
    // One table drives all four keys: sha picks the check, and out == amp picks which kind of file
    // name to check against.
    struct Key {
        const char *key;
        std::string *out;
        bool sha;
    } keys[] = {{"amp", amp, false}, {"cab", cab, false}, {"amp_sha256", amp_sha, true}, {"cab_sha256", cab_sha, true}};
    for (const Key &k : keys) {
        auto it = t.find(k.key);
        if (it == t.end()) continue;
        std::string rule;
        if (!it->is_string() || (k.sha ? !is_hex64(it->get<std::string>())
                                       : !file_name_ok(k.out == amp ? FILE_AMP : FILE_CAB, it->get<std::string>(), &rule))) {
            *why = at_line(file, line_of(lines, prefix + k.key)) + "\"" + k.key + "\" must be " +
                   (k.sha ? "a SHA-256 in hex" : "a file name");
            return false;
        }
        *k.out = it->get<std::string>();
        // Keys that were taken are erased, so sound_from, which runs next on the same table, sees
        // only parameter keys and does not refuse these as unknown parameters.
        t.erase(it);
    }
    return true;
}

} // namespace

std::string preset_text(const SoundPreset &pr) {
    // The table header is the quoted name, but reading ignores it: the name comes from the file's
    // name.
    return "[" + quoted(pr.name) + "]\n" + file_lines(pr) + sound_lines(pr.p);
}

bool preset_from_text(const std::string &text, const std::string &file, const std::string &name, SoundPreset *out,
                      std::string *why) {
    json t;
    std::vector<std::pair<std::string, int>> lines;
    if (!toml_to_json(text, file, &t, &lines, why)) return false;
    // Exactly one top-level entry, and it must be a table; a key outside the table or a second
    // table is refused.
    if (t.size() != 1 || !t.begin()->is_object()) {
        *why = at_line(file, lines.empty() ? 1 : lines[0].second) + "expected one [preset] table";
        return false;
    }
    out->name = name;
    // A copy, since files_from erases keys from it.
    json body = *t.begin();
    // The header key, whatever it says, is the prefix its keys were recorded under, so errors
    // point to their lines.
    const std::string prefix = t.begin().key() + ".";
    // The sound is not read when a file key is bad.
    return files_from(body, file, lines, prefix, &out->amp, &out->cab, &out->amp_sha, &out->cab_sha, why) &&
           sound_from(body, file, lines, prefix, out->p, why);
}

std::string setlist_text(const std::vector<std::string> &names) {
    std::string t = "# The order of presets that program changes and next/previous select.\nsetlist = [";
    // Writes e.g. setlist = ["a", "b"]; an empty list gives setlist = [].
    for (size_t i = 0; i < names.size(); i++) t += (i ? ", " : "") + quoted(names[i]);
    return t + "]\n";
}

std::string state_text(const PedalState &s) {
    std::string t = "# orv-pedal's state, rewritten as it changes and restored at start.\n";
    // No preset is written as "", which reading takes back as no preset: it passes the shape check
    // but fails preset_name_ok.
    t += "preset = " + quoted(s.preset) + "\n";
    t += std::string("modified = ") + (s.modified ? "true" : "false") + "\n";
    t += std::string("bypass = ") + (s.bypass ? "true" : "false") + "\n";
    t += std::string("mute = ") + (s.mute ? "true" : "false") + "\n";
    t += "division = " + quoted(tap_division_name(s.division)) + "\n";
    if (!s.amp.empty()) t += "amp = " + quoted(s.amp) + "\n";
    if (!s.cab.empty()) t += "cab = " + quoted(s.cab) + "\n";
    // Links are written only once a JACK run has reported them; without the key, a later start
    // reads jack_known as false.
    if (s.jack_known) {
        // [[own port, other port], ...]
        t += "jack_links = [";
        size_t at = 0;
        bool first = true;
        while (at < s.jack_links.size()) {
            // Each line is own, tab, other: "a\tb\nc\td" becomes [["a", "b"], ["c", "d"]]; a line
            // without a tab is skipped, and a last line without a newline ends at the string's
            // end.
            size_t end = s.jack_links.find('\n', at), tab = s.jack_links.find('\t', at);
            if (end == std::string::npos) end = s.jack_links.size();
            if (tab < end) {
                t += std::string(first ? "" : ", ") + "[" + quoted(s.jack_links.substr(at, tab - at)) + ", " +
                     quoted(s.jack_links.substr(tab + 1, end - tab - 1)) + "]";
                first = false;
            }
            at = end + 1;
        }
        t += "]\n";
    }
    // The [sound] table goes last, because in TOML every key after a table header belongs to that
    // table.
    return t + "\n[sound]\n" + sound_lines(s.p);
}

bool state_from_text(const std::string &text, const std::string &file, PedalState *s, std::string *why) {
    json t;
    std::vector<std::pair<std::string, int>> lines;
    if (!toml_to_json(text, file, &t, &lines, why)) return false;
    // Builds into a fresh state and copies it out only on success, so *s is left as it was on any
    // error.
    PedalState r;
    state_init(r);
    for (auto &[k, v] : t.items()) {
        std::string err;
        // A [sound] table is read over the defaults; a bad value in it returns at once with
        // sound_from's own message rather than through err.
        if (k == "sound") {
            if (!v.is_object()) err = "\"sound\" must be a table";
            else if (!sound_from(v, file, lines, "sound.", r.p, why)) return false;
        } else if (k == "preset") {
            const std::string name = v.is_string() ? v.get<std::string>() : "";
            // A check of shape only: at most 64 bytes, no '/', no leading '.', no control bytes;
            // an empty name passes and, failing preset_name_ok below, names no preset.
            bool file_name = name.size() <= 64 && name.find('/') == std::string::npos && name[0] != '.' &&
                             std::none_of(name.begin(), name.end(), [](char c) { return (unsigned char)c < 0x20; });
            if (!v.is_string() || !file_name) err = "\"preset\" must be a preset name";
            // a name refused since it was saved (one that looks like another) names no preset
            // now: the sound stays
            else if (preset_name_ok(name)) r.preset = name;
        } else if (k == "amp" || k == "cab") {
            std::string rule;
            if (!v.is_string() || !file_name_ok(k == "amp" ? FILE_AMP : FILE_CAB, v.get<std::string>(), &rule))
                err = "\"" + k + "\" must be a file name";
            else (k == "amp" ? r.amp : r.cab) = v.get<std::string>();
        } else if (k == "modified" || k == "bypass" || k == "mute") {
            if (!v.is_boolean()) err = "\"" + k + "\" must be true or false";
            else (k == "modified" ? r.modified : k == "bypass" ? r.bypass : r.mute) = v.get<bool>();
        } else if (k == "division") {
            // A non-string is mapped to -1, so it shares the error of an unknown division name.
            r.division = v.is_string() ? tap_division_parse(v.get<std::string>()) : -1;
            if (r.division < 0) err = "\"division\" must be quarter, dotted_eighth or eighth";
        } else if (k == "jack_links") {
            // Set first and cleared at the first bad pair, which also ends the loop; a non-array
            // is walked as an empty list and then refused.
            r.jack_known = true;
            for (const json &pair : v.is_array() ? v : json::array()) {
                bool ok = pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string();
                std::string own = ok ? pair[0].get<std::string>() : "", other = ok ? pair[1].get<std::string>() : "";
                // Tabs and newlines would break the line format that jack_links is kept in.
                if (!ok || own.find_first_of("\t\n") != std::string::npos ||
                    other.find_first_of("\t\n") != std::string::npos) {
                    r.jack_known = false;
                    break;
                }
                r.jack_links += own + "\t" + other + "\n";
            }
            if (!v.is_array() || !r.jack_known) err = "\"jack_links\" must be a list of [own port, other port] pairs";
        } else err = "unknown key \"" + k + "\"";
        // Any key not listed, or any bad value, fails the whole file with the key's line.
        if (!err.empty()) {
            *why = at_line(file, line_of(lines, k)) + err;
            return false;
        }
    }
    *s = r;
    return true;
}

bool store_open(Store &st, const std::string &dir, std::string *why) {
    st.dir = dir;
    // Each folder's missing parents are created as needed; the first failure stops with its
    // message.
    if (!make_dir(dir, why) || !make_dir(dir + "/presets", why) || !make_dir(dir + "/amps", why) ||
        !make_dir(dir + "/cabs", why))
        return false;
    // Temporaries left by an interrupted write_atomic are removed from the folders that get them:
    // the top folder and presets.
    for (const std::string &sub : {dir, dir + "/presets"})
        for (const std::string &n : list_dir(sub))
            if (is_temp(n)) unlink((sub + "/" + n).c_str());
    return true;
}

std::string store_state_path(const Store &st) { return st.dir + "/state.toml"; }
std::string store_preset_path(const Store &st, const std::string &name) { return st.dir + "/presets/" + name + ".toml"; }

void store_load(Store &st, PresetBook &b, PedalState *s) {
    b.factory.clear();
    // Factory presets come from preset_factory; their value arrays may be shorter than the table,
    // so the slots past them get defaults.
    for (const Preset &pr : preset_factory()) b.factory.push_back({pr.name, std::vector<float>(std::begin(pr.p), std::end(pr.p))});
    for (SoundPreset &pr : b.factory) {
        pr.p.resize(pedal_param_count());
        // std::size(Preset{}.p) is the length of a factory array: slots from there to the table's
        // end take their defaults.
        for (int i = (int)std::size(Preset{}.p); i < pedal_param_count(); i++) pr.p[i] = pedal_param(i)->def;
    }
    b.user.clear();
    const std::string pdir = st.dir + "/presets";
    for (const std::string &n : list_dir(pdir)) {
        // Only visible files ending in .toml, with a non-empty name before it, are presets;
        // temporaries start with '.' and are skipped.
        if (n.size() <= 5 || n.compare(n.size() - 5, 5, ".toml") != 0 || n[0] == '.') continue;
        const std::string name = n.substr(0, n.size() - 5), path = pdir + "/" + n;
        std::string text, why;
        bool missing = false;
        SoundPreset pr;
        // A user file may not shadow a factory preset or carry a name that preset_name_ok refuses;
        // such files are moved aside rather than loaded.
        if (!preset_name_ok(name) || book_is_factory(b, name)) {
            set_aside(st, path, path + ": the name is taken by a factory preset or is not a plain name");
            continue;
        }
        // A file that cannot be read is reported and left in place, unlike one that reads but
        // fails to parse.
        if (!read_text(path, &text, &missing, &why)) {
            st.problems.push_back(why);
            continue;
        }
        if (!preset_from_text(text, path, name, &pr, &why)) {
            set_aside(st, path, why);
            continue;
        }
        // book_put keeps user sorted whatever order the folder gave.
        book_put(b, std::move(pr));
    }

    b.setlist.clear();
    b.setlist_own = false;
    const std::string slpath = st.dir + "/setlist.toml";
    std::string text, why;
    bool missing = false;
    // A missing set list is normal and leaves the default order; other read errors are reported.
    if (read_text(slpath, &text, &missing, &why)) {
        json t;
        std::vector<std::pair<std::string, int>> lines;
        if (!toml_to_json(text, slpath, &t, &lines, &why)) set_aside(st, slpath, why);
        else {
            auto it = t.find("setlist");
            // The file must hold exactly one key, setlist, an array of strings.
            bool ok = t.size() == 1 && it != t.end() && it->is_array() &&
                      std::all_of(it->begin(), it->end(), [](const json &n) { return n.is_string(); });
            if (!ok) set_aside(st, slpath, at_line(slpath, lines.empty() ? 1 : lines[0].second) +
                                             "expected setlist = [\"preset\", ...]");
            else {
                // Set even when every name is then left out, so an own, empty list stays in force.
                b.setlist_own = true;
                for (const json &n : *it) {
                    std::string name = n.get<std::string>();
                    // Names of presets that no longer exist are dropped with a note; every note
                    // points to the setlist key's line.
                    if (book_find(b, name)) b.setlist.push_back(name);
                    else {
                        std::string note = at_line(slpath, line_of(lines, "setlist")) + "no preset \"" + name + "\": left out";
                        st.problems.push_back(note);
                        std::fprintf(stderr, "orv-pedal: %s\n", note.c_str());
                    }
                }
            }
        }
    } else if (!missing) st.problems.push_back(why);

    const std::string spath = store_state_path(st);
    // With s null the state file is not read at all; text, missing and why are reused from the set
    // list.
    if (s && read_text(spath, &text, &missing, &why)) {
        PedalState r;
        if (!state_from_text(text, spath, &r, &why)) set_aside(st, spath, why);
        else {
            // A saved preset name that no longer exists is dropped, keeping the sound but clearing
            // modified, as there is nothing left to differ from.
            if (!r.preset.empty() && !book_find(b, r.preset)) {
                r.preset.clear();
                r.modified = false;
            }
            *s = r;
        }
    } else if (s && !missing) st.problems.push_back(why);
}

void store_load_midi(Store &st, Bindings *b) {
    const std::string path = st.dir + "/midi.toml";
    std::string text, why;
    bool missing = false;
    *b = Bindings{};
    // b was reset to Bindings{} first, so a missing or unreadable file leaves default bindings;
    // only a file that reads but fails bindings_parse is moved aside.
    if (!read_text(path, &text, &missing, &why)) {
        if (!missing) st.problems.push_back(why);
        return;
    }
    if (!bindings_parse(text, path, b, &why)) set_aside(st, path, why);
}

bool store_save_midi(Store &st, const Bindings &b, std::string *why) {
    return write_atomic(st.dir + "/midi.toml", bindings_text(b), 0644, why);
}

bool store_save_preset(Store &st, const SoundPreset &pr, std::string *why) {
    return write_atomic(store_preset_path(st, pr.name), preset_text(pr), 0644, why);
}

bool store_delete_preset(Store &st, const std::string &name, std::string *why) {
    // A file that is already missing counts as deleted.
    if (unlink(store_preset_path(st, name).c_str()) != 0 && errno != ENOENT) {
        *why = sys_error(store_preset_path(st, name));
        return false;
    }
    // A folder fsync makes the removal last.
    return fsync_dir(st.dir + "/presets", why);
}

bool store_rename_preset(Store &st, const std::string &from, const std::string &to, std::string *why) {
    // the new file first: a crash in between leaves both, never neither
    std::string text, ignored;
    bool missing = false;
    SoundPreset pr;
    // The old file is read and parsed again under the new name, so the written header carries to;
    // the old file is deleted only after the new one is saved.
    if (!read_text(store_preset_path(st, from), &text, &missing, why)) return false;
    if (!preset_from_text(text, store_preset_path(st, from), to, &pr, why)) return false;
    return store_save_preset(st, pr, why) && store_delete_preset(st, from, why);
}

bool store_save_setlist(Store &st, const PresetBook &b, std::string *why) {
    return write_atomic(st.dir + "/setlist.toml", setlist_text(b.setlist), 0644, why);
}

// Returns the access token, reusing a stored one that is 64 lower-case hex digits, else making and
// storing a new one; empty, with *why, on failure.
std::string store_token(Store &st, std::string *why) {
    const std::string path = st.dir + "/token";
    std::string text;
    bool missing = false;
    // Trailing newlines and spaces are stripped before the check.
    if (read_text(path, &text, &missing, why)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        bool hex = text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
        struct stat sb {};
        if (hex && stat(path.c_str(), &sb) == 0) {
            // A kept token's file loses any group or other permission bits; a failed chmod is not
            // reported.
            if ((sb.st_mode & 077) != 0) chmod(path.c_str(), 0600);
            return text;
        }
    }
    // 32 bytes from getrandom become 64 hex digits, the same shape the reuse check accepts; short
    // reads continue and EINTR is retried.
    unsigned char raw[32];
    for (size_t got = 0; got < sizeof raw;) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *why = sys_error("getrandom");
            return {};
        }
        got += (size_t)n;
    }
    std::string token;
    for (unsigned char c : raw) {
        const char *hexd = "0123456789abcdef";
        token += hexd[c >> 4];
        token += hexd[c & 15];
    }
    // Mode 0600 keeps the token readable only by its owner.
    if (!write_atomic(path, token + "\n", 0600, why)) return {};
    return token;
}
