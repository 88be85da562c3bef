/*
 * Keeps the amp captures and cabinet responses under the state folder's amps/ and cabs/: name
 * rules, reads capped by a per-kind limit, loading into an engine, metadata, SHA-256 digests and
 * the listing. FileIndex caches each file's entry by size and modification time, so index_get and
 * files_json rehash only files that changed. Uploads arrive as hidden temporaries that
 * file_install flushes and then gives their name, and files_clean removes any left behind. Changes
 * to a folder's names end with fsync_dir, so they hold after a power cut.
 */
#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "disk.hpp"
#include "sha256.hpp"
#include "state.hpp"

using nlohmann::json;

namespace {

// Case-blind, so "Clean.NAM" counts as ending in .nam.
bool ends_with(const std::string &s, const char *tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// Upload temporaries are ".upload.XXXXXX": hidden, so no listing shows them.
constexpr const char *TEMP_PREFIX = ".upload.";

std::string path_of(const std::string &state_dir, FileKind k, const std::string &name) {
    return files_dir(state_dir, k) + "/" + name;
}

// The weights a capture holds, summed over sub-models, and its class by that count: the
// trainer's standard sizes sit near 14k, 6.5k, 3k and 0.8k weights.
const char *size_class(size_t weights) {
    // Each band lies between two standard sizes: 6,500 weights is at least 4,500 and under 9,000,
    // so lite; 14,000 gives standard, 3,000 feather, 800 nano.
    if (weights < 1500) return "nano";
    if (weights < 4500) return "feather";
    if (weights < 9000) return "lite";
    if (weights < 20000) return "standard";
    return "large";
}

// Sub-models' read-outs for a container; the weight count for the rest.
void model_meta(const json &m, json &out) {
    // A container gets one class per sub-model in sizes, in their order; an entry without a model
    // object is skipped, and a model without a weights array counts as 0 weights, so nano.
    if (m.value("architecture", "") == "SlimmableContainer" && m.contains("config") && m["config"].is_object() &&
        m["config"].contains("submodels") && m["config"]["submodels"].is_array()) {
        json sizes = json::array();
        for (const json &s : m["config"]["submodels"]) {
            if (!s.is_object() || !s.contains("model") || !s["model"].is_object()) continue;
            const json &w = s["model"].value("weights", json::array());
            sizes.push_back(size_class(w.is_array() ? w.size() : 0));
        }
        out["size_class"] = "container";
        out["sizes"] = sizes;
        return;
    }
    // Anything else is counted as one model; no weights array gives 0 weights and nano.
    const json w = m.value("weights", json::array());
    out["weights"] = w.is_array() ? w.size() : 0;
    out["size_class"] = size_class(w.is_array() ? w.size() : 0);
}

} // namespace

std::string files_dir(const std::string &state_dir, FileKind k) {
    return state_dir + (k == FILE_AMP ? "/amps" : "/cabs");
}

bool file_name_ok(FileKind k, const std::string &name, std::string *why) {
    std::string rule;
    // A file name first keeps the preset name rule, whose text explains a refusal.
    if (!preset_name_ok(name, &rule)) {
        *why = "\"" + name + "\" is not a file name: " + rule;
        return false;
    }
    if (k == FILE_AMP && !ends_with(name, ".nam")) {
        *why = "a capture's name ends in .nam";
        return false;
    }
    size_t dot = name.rfind('.');
    // A cab name needs a dot that is neither first nor last: "ir.wav" passes; ".wav", "ir." and
    // "ir" do not.
    if (k == FILE_CAB && (dot == std::string::npos || dot == 0 || dot + 1 == name.size())) {
        *why = "a cabinet response's name has an extension, such as .wav";
        return false;
    }
    return true;
}

int cab_builtin_parse(const std::string &name) {
    const OrvParamInfo *e = orv_param_info(P_CAB_TYPE);
    // The cab type's value names past CAB_FILE are the built-in cabinets, so a match returns its
    // index, which files_set also uses as the type parameter's value.
    for (int i = CAB_FILE + 1; i < e->n_values; i++)
        if (name == e->values[i]) return i;
    return -1;
}

const char *cab_builtin_name(int cab_type) {
    const OrvParamInfo *e = orv_param_info(P_CAB_TYPE);
    // The inverse of cab_builtin_parse; null for CAB_FILE, anything below it, or anything past the
    // list.
    return cab_type > CAB_FILE && cab_type < e->n_values ? e->values[cab_type] : nullptr;
}

bool file_read(const std::string &path, size_t limit, std::string *bytes, std::string *why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ENOENT ? "the file is missing" : sys_error("cannot read it");
        return false;
    }
    struct stat sb{};
    bool ok = fstat(fd, &sb) == 0;
    // The size comes from fstat before any read; the message rounds down to whole MiB, so a limit
    // of 8388608 bytes reads "over 8 MiB".
    if (ok && (uint64_t)sb.st_size > limit) {
        close(fd);
        *why = "the file is over " + std::to_string(limit >> 20) + " MiB";
        return false;
    }
    bytes->clear();
    if (ok) bytes->resize((size_t)sb.st_size);
    size_t done = 0;
    while (ok && done < bytes->size()) {
        ssize_t r = read(fd, bytes->data() + done, bytes->size() - done);
        // An interrupted read is retried; a read returning 0 or an error ends the loop, and bytes
        // keeps only what came in.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += (size_t)r;
    }
    if (!ok) *why = sys_error("cannot read it");
    bytes->resize(done);
    close(fd);
    return ok;
}

bool cab_decode(const std::string &path, CabData *out, std::string *why) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        *why = std::string("not a sound file libsndfile reads (") + sf_strerror(nullptr) + ")";
        return false;
    }
    // Ten seconds at the highest rate the library takes: the loader refuses longer ones anyway,
    // and a header that claims more costs nothing beyond this.
    const sf_count_t most = 10 * 768000 + 1;
    // The channel count is checked from the header before any sample is read.
    if (info.channels < 1 || info.channels > 2) {
        sf_close(f);
        *why = "a cabinet response has 1 or 2 channels, this file has " + std::to_string(info.channels);
        return false;
    }
    std::vector<float> ir;
    std::vector<float> piece(8192 * (size_t)info.channels);
    sf_count_t got = 0;
    for (;;) {
        // Frames come 8192 at a time, interleaved, so each piece adds k * channels floats.
        sf_count_t k = sf_readf_float(f, piece.data(), 8192);
        if (k <= 0) break;
        ir.insert(ir.end(), piece.begin(), piece.begin() + k * info.channels);
        got += k;
        // Reading stops once past most, and frames is capped at most, 7,680,001.
        if (got > most) break;
    }
    sf_close(f);
    out->ir = std::move(ir);
    out->frames = (int)std::min<sf_count_t>(got, most);
    out->channels = info.channels;
    out->rate = info.samplerate;
    return true;
}

std::string cab_fault(int code, const char *err) {
    switch (code) {
    case CAB_ERR_EMPTY: return "the file holds no sound";
    case CAB_ERR_TOO_LONG: return "the response is longer than 10 seconds";
    case CAB_ERR_NOT_FINITE: return "the file holds values that are not numbers";
    case CAB_ERR_CHANNELS: return "a cabinet response has 1 or 2 channels";
    case CAB_ERR_RATE: return "the sample rate is outside 8 to 768 kHz";
    case CAB_ERR_SILENT: return "the response is silent";
    default: return err[0] ? err : "the cabinet stage could not take it";
    }
}

namespace {

bool load_into(Eng *g, FileKind k, const std::string &path, std::string *sha, std::string *why) {
    std::string bytes;
    if (!file_read(path, FILE_LIMIT[k], &bytes, why)) return false;
    // The digest is taken from the bytes as read, before their contents are checked, so a refused
    // file still gets one.
    if (sha) *sha = sha256_hex(bytes.data(), bytes.size());
    char err[256] = "";
    if (k == FILE_AMP) {
        if (eng_load_amp(g, bytes.data(), bytes.size(), err, sizeof err) != 0) {
            *why = std::string("not a capture the amp stage can play: ") + err;
            return false;
        }
        return true;
    }
    CabData d;
    // A cabinet is decoded again from the path by libsndfile; the bytes above serve only the size
    // limit and the digest.
    if (!cab_decode(path, &d, why)) return false;
    if (d.frames == 0) { // a null response would unload the stage, not refuse the file
        *why = cab_fault(CAB_ERR_EMPTY, "");
        return false;
    }
    // A non-zero code becomes plain words through cab_fault.
    int code = eng_load_cab(g, d.ir.data(), d.frames, d.channels, d.rate, err, sizeof err);
    if (code != 0) *why = cab_fault(code, err);
    return code == 0;
}

} // namespace

bool file_check(FileKind k, const std::string &path, std::string *why) {
    // An engine of its own tests the file, so the engine that plays is untouched; it is destroyed
    // on either outcome.
    Eng *g = eng_create(48000, 64);
    if (!g) {
        *why = "out of memory";
        return false;
    }
    bool ok = load_into(g, k, path, nullptr, why);
    eng_destroy(g);
    return ok;
}

bool file_load(Eng *g, FileKind k, const std::string &path, std::string *sha, std::string *why) {
    bool ok = load_into(g, k, path, sha, why);
    // eng_amp_collect follows every amp load, whether it worked or not.
    if (k == FILE_AMP) eng_amp_collect(g);
    return ok;
}

json amp_meta(const std::string &text) {
    // Parsed without exceptions: text that is not JSON gives a discarded value, not an object, and
    // an empty object comes back.
    json m = json::parse(text, nullptr, false);
    json out = json::object();
    if (!m.is_object()) return out;
    const json md = m.value("metadata", json::object());
    // Each of these metadata keys appears in the output, null unless it holds a string or a
    // number.
    for (const char *key : {"name", "gear_make", "gear_model", "gear_type", "tone_type", "loudness"})
        out[key] = md.is_object() && md.contains(key) && (md[key].is_string() || md[key].is_number()) ? md[key]
                                                                                                     : json(nullptr);
    out["sample_rate"] = m.contains("sample_rate") && m["sample_rate"].is_number() ? m["sample_rate"] : json(nullptr);
    out["architecture"] = m.value("architecture", json(nullptr));
    model_meta(m, out);
    return out;
}

bool file_entry(const std::string &state_dir, FileKind k, const std::string &name, FileEntry *out, std::string *why) {
    const std::string path = path_of(state_dir, k, name);
    struct stat sb{};
    // Only a regular file counts; a folder or an absent name is reported missing.
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        *why = "the file is missing";
        return false;
    }
    std::string bytes;
    if (!file_read(path, FILE_LIMIT[k], &bytes, why)) return false;
    out->name = name;
    out->size = bytes.size();
    // Nanoseconds since the epoch, the same form index_get compares.
    out->mtime_ns = (int64_t)sb.st_mtim.tv_sec * 1000000000 + sb.st_mtim.tv_nsec;
    out->sha256 = sha256_hex(bytes.data(), bytes.size());
    out->meta = k == FILE_AMP ? amp_meta(bytes) : json::object();
    return true;
}

bool index_get(FileIndex &ix, const std::string &state_dir, FileKind k, const std::string &name, FileEntry *out) {
    struct stat sb{};
    const std::string path = path_of(state_dir, k, name);
    // A name that is gone also leaves the cache, so a later listing holds no entry for it.
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ix.by[k].erase(name);
        return false;
    }
    const int64_t mt = (int64_t)sb.st_mtim.tv_sec * 1000000000 + sb.st_mtim.tv_nsec;
    auto it = ix.by[k].find(name);
    // The same size and modification time reuse the cached digest and metadata without reading the
    // file.
    if (it != ix.by[k].end() && it->second.size == (uint64_t)sb.st_size && it->second.mtime_ns == mt) {
        *out = it->second;
        return true;
    }
    std::string why;
    // A file that cannot be read is left out and not cached, so the next call tries again.
    if (!file_entry(state_dir, k, name, out, &why)) return false;
    ix.by[k][name] = *out;
    return true;
}

void index_put(FileIndex &ix, FileKind k, const FileEntry &e) { ix.by[k][e.name] = e; }
void index_drop(FileIndex &ix, FileKind k, const std::string &name) { ix.by[k].erase(name); }

json entry_json(FileKind k, const FileEntry &e) {
    // A stored file is never builtin; only captures carry meta.
    json o = {{"name", e.name}, {"kind", file_kind_name(k)}, {"size", e.size}, {"sha256", e.sha256},
              {"builtin", false}};
    if (k == FILE_AMP) o["meta"] = e.meta;
    return o;
}

std::vector<std::string> files_names(const std::string &state_dir, FileKind k) {
    std::vector<std::string> names;
    // A folder that cannot be opened lists nothing; names pass file_name_ok and are sorted, so the
    // order does not follow readdir's.
    if (DIR *d = opendir(files_dir(state_dir, k).c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name, why;
            if (file_name_ok(k, n, &why)) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

json files_json(FileIndex &ix, const std::string &state_dir) {
    json list = json::array();
    const OrvParamInfo *cab = orv_param_info(P_CAB_TYPE);
    // Built-in cabinets come first, then captures, then cabinet files, each kind in name order.
    for (int i = CAB_FILE + 1; i < cab->n_values; i++)
        list.push_back({{"name", cab->values[i]}, {"kind", "cab"}, {"builtin", true}});
    for (FileKind k : {FILE_AMP, FILE_CAB})
        for (const std::string &n : files_names(state_dir, k)) {
            FileEntry e;
            if (index_get(ix, state_dir, k, n, &e)) list.push_back(entry_json(k, e));
        }
    // The limits are the same FILE_LIMIT values file_read enforces on each kind.
    return {{"files", list},
            {"limits", {{"amp", FILE_LIMIT[FILE_AMP]}, {"cab", FILE_LIMIT[FILE_CAB]}}}};
}

bool file_delete(const std::string &state_dir, FileKind k, const std::string &name, std::string *why) {
    const std::string path = path_of(state_dir, k, name);
    // A missing file's message begins with "no ", which files_handle turns into 404.
    if (unlink(path.c_str()) != 0) {
        *why = errno == ENOENT ? std::string("no ") + file_kind_noun(k) + " \"" + name + "\"" : sys_error(name);
        return false;
    }
    // A failed flush fails the delete too, though the file is already gone.
    return fsync_dir(files_dir(state_dir, k), why);
}

bool file_rename(const std::string &state_dir, FileKind k, const std::string &from, const std::string &to,
                 std::string *why) {
    const std::string a = path_of(state_dir, k, from), b = path_of(state_dir, k, to);
    // a link fails where the new name is taken, so no rename replaces a file unseen
    if (link(a.c_str(), b.c_str()) != 0) {
        if (errno == ENOENT) *why = std::string("no ") + file_kind_noun(k) + " \"" + from + "\"";
        else if (errno == EEXIST) *why = "\"" + to + "\" exists already";
        else *why = sys_error(to);
        return false;
    }
    // The new name exists now; removing it again after a failed unlink leaves the file under its
    // old name only.
    if (unlink(a.c_str()) != 0) {
        *why = sys_error(from);
        unlink(b.c_str());
        return false;
    }
    return fsync_dir(files_dir(state_dir, k), why);
}

bool file_install(const std::string &state_dir, FileKind k, const std::string &tmp, const std::string &name,
                  bool overwrite, std::string *why) {
    const std::string to = path_of(state_dir, k, name);
    int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    // The temporary's contents are flushed before it gets its name, so the named file's data
    // reaches the disk before the name does.
    bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) *why = sys_error("cannot write the file");
    // With overwrite, a rename replaces any file of that name in one step.
    if (ok && overwrite && rename(tmp.c_str(), to.c_str()) != 0) ok = false, *why = sys_error("cannot keep the file");
    if (ok && !overwrite) {
        // Without overwrite, a link fails with EEXIST where the name is taken, so an existing file
        // stays.
        if (link(tmp.c_str(), to.c_str()) != 0) {
            ok = false;
            *why = errno == EEXIST ? "\"" + name + "\" exists already (ask to overwrite it)"
                                   : sys_error("cannot keep the file");
        }
    }
    // The temporary is unlinked in every case: after a rename it is already gone, after a link the
    // file keeps its new name.
    unlink(tmp.c_str());
    return ok && fsync_dir(files_dir(state_dir, k), why);
}

std::string file_temp_path(const std::string &state_dir, FileKind k) {
    unsigned char r[8] = {};
    // getrandom supplies 8 bytes, 16 hex digits; if it falls short, a counter fills the first
    // bytes and the rest stay zero, so names still differ within one run.
    if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r) {
        static unsigned counter = 0;
        std::memcpy(r, &++counter, sizeof counter);
    }
    std::string s = files_dir(state_dir, k) + "/" + TEMP_PREFIX;
    static const char *hex = "0123456789abcdef";
    // Each byte gives two hex digits, high nibble first: 0x3f gives "3f".
    for (unsigned char c : r) s += hex[c >> 4], s += hex[c & 15];
    return s;
}

void files_clean(const std::string &state_dir) {
    for (FileKind k : {FILE_AMP, FILE_CAB}) {
        const std::string dir = files_dir(state_dir, k);
        // The folders are made when absent; an error here, such as one already existing, is
        // ignored.
        mkdir(dir.c_str(), 0755);
        if (DIR *d = opendir(dir.c_str())) {
            std::vector<std::string> stale;
            // Names are gathered first and unlinked after the folder is closed, so nothing is
            // removed during the walk.
            while (dirent *e = readdir(d))
                if (std::strncmp(e->d_name, TEMP_PREFIX, std::strlen(TEMP_PREFIX)) == 0) stale.push_back(e->d_name);
            closedir(d);
            for (const std::string &n : stale) unlink((dir + "/" + n).c_str());
        }
    }
}

namespace {

// Percent-decoding, '+' as a space; false for a bad escape.
bool url_decode(const std::string &in, std::string *out) {
    out->clear();
    // Example: "My%20IR+1.wav" decodes to "My IR 1.wav".
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '+') *out += ' ';
        else if (in[i] != '%') *out += in[i];
        else {
            // Two hex digits must follow each %: a "%4" at the end or a "%zz" refuses the whole
            // value.
            if (i + 2 >= in.size() || !std::isxdigit((unsigned char)in[i + 1]) || !std::isxdigit((unsigned char)in[i + 2]))
                return false;
            *out += (char)std::stoi(in.substr(i + 1, 2), nullptr, 16);
            i += 2;
        }
    }
    return true;
}

} // namespace

bool upload_query(const std::string &query, FileKind *k, std::string *name, bool *overwrite, std::string *why) {
    std::string kind, raw_name, ow;
    bool seen_kind = false, seen_name = false;
    size_t i = 0;
    // The <= lets a query that is empty or ends in & still yield one last pair, whose empty key
    // matches nothing.
    while (i <= query.size()) {
        size_t amp = query.find('&', i);
        std::string kv = query.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
        size_t eq = kv.find('=');
        // A pair without = has an empty value; a repeated key keeps its last value.
        std::string key = kv.substr(0, eq), value = eq == std::string::npos ? "" : kv.substr(eq + 1), v;
        if (!url_decode(value, &v)) {
            *why = "a bad %-escape in \"" + key + "\"";
            return false;
        }
        if (key == "kind") kind = v, seen_kind = true;
        else if (key == "name") *name = v, seen_name = true;
        else if (key == "overwrite") ow = v;
        if (amp == std::string::npos) break;
        i = amp + 1;
    }
    // Example: "kind=cab&name=ir.wav&overwrite=1" gives the cab kind, the name ir.wav and
    // overwrite on.
    int kk = file_kind_parse(kind);
    if (!seen_kind || kk < 0) {
        *why = "\"kind\" must be amp or cab";
        return false;
    }
    *k = (FileKind)kk;
    if (!seen_name) {
        *why = "\"name\" is missing";
        return false;
    }
    // An absent or empty overwrite means false; only 0, 1, true and false are taken.
    if (ow != "" && ow != "0" && ow != "1" && ow != "true" && ow != "false") {
        *why = "\"overwrite\" must be true or false";
        return false;
    }
    *overwrite = ow == "1" || ow == "true";
    // Last, the name is held to the kind's file name rule.
    return file_name_ok(*k, *name, why);
}
