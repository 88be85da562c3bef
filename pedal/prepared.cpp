/*
 * Keeps amp captures and cab responses prepared, one map per file kind keyed by file name, each
 * entry tagged with the size and nanosecond modification time its file had when prepared. ready
 * reuses an entry only while the file still stats the same, otherwise drops it and prepares anew;
 * prepared_play hands the ready entry to the engine, prepared_keep prunes each map to a wanted set
 * and prepares the rest, and prepared_free releases every capture.
 */
#include "prepared.hpp"

#include <sys/stat.h>

#include "sha256.hpp"

namespace {

bool stat_of(const std::string &path, uint64_t *size, int64_t *mtime) {
    struct stat sb{};
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    *size = (uint64_t)sb.st_size;
    *mtime = (int64_t)sb.st_mtim.tv_sec * 1000000000 + sb.st_mtim.tv_nsec;
    return true;
}

void drop(PreparedFile &f) {
    eng_amp_free(f.amp);
    f.amp = nullptr;
}

// Reads and prepares one file into f; false with *why.
bool prepare(Eng *g, const std::string &path, FileKind k, PreparedFile &f, std::string *why) {
    if (!stat_of(path, &f.size, &f.mtime_ns)) {
        *why = "the file is missing";
        return false;
    }
    std::string bytes;
    if (!file_read(path, FILE_LIMIT[k], &bytes, why)) return false;
    f.sha = sha256_hex(bytes.data(), bytes.size());
    if (k == FILE_AMP) {
        char err[256] = "";
        f.amp = eng_amp_prepare(g, bytes.data(), bytes.size(), err, sizeof err);
        if (!f.amp) *why = std::string("not a capture the amp stage can play: ") + err;
        return f.amp != nullptr;
    }
    // A response must decode and hold at least one frame; a decode with zero frames fails with its
    // own reason.
    if (!cab_decode(path, &f.cab, why)) return false;
    if (f.cab.frames == 0) *why = "the file holds no sound";
    return f.cab.frames > 0;
}

// The ready entry for name, prepared now if it is absent or its file changed; null with *why.
PreparedFile *ready(Prepared &pr, Eng *g, const std::string &state_dir, FileKind k, const std::string &name,
                    std::string *why) {
    std::string rule;
    if (!file_name_ok(k, name, &rule)) {
        *why = "not a file name";
        return nullptr;
    }
    const std::string path = files_dir(state_dir, k) + "/" + name;
    auto it = pr.by[k].find(name);
    uint64_t size = 0;
    int64_t mtime = 0;
    // Reused only while the file still stats as a regular file with the stored size and time;
    // otherwise it is prepared anew.
    if (it != pr.by[k].end() && stat_of(path, &size, &mtime) && size == it->second.size &&
        mtime == it->second.mtime_ns)
        return &it->second;
    // The stale entry goes first, so a failed preparation leaves no entry for the name.
    if (it != pr.by[k].end()) {
        drop(it->second);
        pr.by[k].erase(it);
    }
    PreparedFile f;
    if (!prepare(g, path, k, f, why)) {
        drop(f);
        return nullptr;
    }
    return &(pr.by[k][name] = std::move(f));
}

} // namespace

bool prepared_play(Prepared &pr, Eng *g, const std::string &state_dir, FileKind k, const std::string &name,
                   std::string *sha, std::string *why) {
    PreparedFile *f = ready(pr, g, state_dir, k, name, why);
    if (!f) return false;
    *sha = f->sha;
    if (k == FILE_AMP) {
        bool ok = eng_amp_use(g, f->amp) == 0;
        if (!ok) *why = "out of memory";
        eng_amp_collect(g);
        return ok;
    }
    char err[256] = "";
    int code = eng_load_cab(g, f->cab.ir.data(), f->cab.frames, f->cab.channels, f->cab.rate, err, sizeof err);
    if (code != 0) *why = cab_fault(code, err);
    return code == 0;
}

void prepared_keep(Prepared &pr, Eng *g, const std::string &state_dir, const std::set<std::string> keep[2]) {
    for (FileKind k : {FILE_AMP, FILE_CAB}) {
        for (auto it = pr.by[k].begin(); it != pr.by[k].end();) {
            if (keep[k].count(it->first)) {
                ++it;
                continue;
            }
            drop(it->second);
            it = pr.by[k].erase(it);
        }
        std::string why;
        // Reasons are discarded: a file that fails here is simply absent and is prepared again,
        // with its reason, when played.
        for (const std::string &name : keep[k]) ready(pr, g, state_dir, k, name, &why);
    }
}

void prepared_free(Prepared &pr) {
    for (auto &m : pr.by)
        for (auto &[name, f] : m) drop(f);
    for (auto &m : pr.by) m.clear();
}
