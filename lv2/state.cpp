// The file properties in the host's saved state. Saving copies each file into the state's own
// folder when the host offers one (state:makePath), so a session or preset moved to another
// machine takes its files along; the path stored is the host's abstract form of it
// (state:mapPath). Restoring maps it back and loads the file on the calling thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin.hpp"

namespace {

template <class T> const T *feature(const LV2_Feature *const *features, const char *uri) {
    for (int i = 0; features && features[i]; i++)
        if (std::strcmp(features[i]->URI, uri) == 0) return static_cast<const T *>(features[i]->data);
    return nullptr;
}

void free_path(const LV2_State_Free_Path *fp, char *p) {
    if (fp) fp->free_path(fp->handle, p);
    else std::free(p);
}

// src copied to dst through a temporary beside it, flushed to the disk before and after the
// rename, so dst is whole or untouched. The same file twice (a state saved where it was restored
// from) is left as it is.
bool copy_file(const std::string &src, const std::string &dst) {
    char *a = realpath(src.c_str(), nullptr), *b = realpath(dst.c_str(), nullptr);
    const bool same = a && b && std::strcmp(a, b) == 0;
    std::free(a), std::free(b);
    if (same) return true;
    const std::string part = dst + ".part";
    FILE *in = std::fopen(src.c_str(), "rb");
    if (!in) return false;
    FILE *out = std::fopen(part.c_str(), "wb");
    bool ok = out != nullptr;
    char buf[65536];
    size_t n;
    while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = std::fwrite(buf, 1, n, out) == n;
    ok = ok && !std::ferror(in);
    std::fclose(in);
    if (out) {
        ok = ok && std::fflush(out) == 0 && fsync(fileno(out)) == 0;
        ok = std::fclose(out) == 0 && ok;
    }
    ok = ok && std::rename(part.c_str(), dst.c_str()) == 0;
    if (!ok) {
        std::remove(part.c_str());
        return false;
    }
    const size_t slash = dst.rfind('/');
    const int dir = open(slash == std::string::npos ? "." : dst.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) fsync(dir), close(dir);
    return true;
}

// The state's copy of path, or path itself when the host makes no files or the copy fails.
std::string keep_copy(const LV2_State_Make_Path *mp, const LV2_State_Free_Path *fp, int kind, const std::string &path) {
    if (!mp) return path;
    const size_t slash = path.rfind('/');
    const std::string name = std::string(kind == FILE_AMP ? "amp/" : "cab/") + path.substr(slash == std::string::npos ? 0 : slash + 1);
    char *made = mp->path(mp->handle, name.c_str());
    if (!made) return path;
    std::string dst = made;
    free_path(fp, made);
    const size_t dir = dst.rfind('/');
    if (dir != std::string::npos) mkdir(dst.substr(0, dir).c_str(), 0777); // an existing folder is fine
    return copy_file(path, dst) ? dst : path;
}

LV2_State_Status save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle sh, uint32_t,
                      const LV2_Feature *const *features) {
    Plugin *self = static_cast<Plugin *>(h);
    if (!self->map) return LV2_STATE_SUCCESS;
    const auto *map_path = feature<LV2_State_Map_Path>(features, LV2_STATE__mapPath);
    const auto *make_path = feature<LV2_State_Make_Path>(features, LV2_STATE__makePath);
    const auto *free_fp = feature<LV2_State_Free_Path>(features, LV2_STATE__freePath);
    for (int k = 0; k < FILE_KINDS; k++) {
        const std::string path = path_get(self->path[k]);
        if (path.empty()) continue; // nothing stored: restored, the stage plays no file
        const std::string kept = keep_copy(make_path, free_fp, k, path);
        char *abstract = map_path ? map_path->abstract_path(map_path->handle, kept.c_str()) : strdup(kept.c_str());
        if (!abstract) return LV2_STATE_ERR_UNKNOWN;
        const LV2_State_Status st = store(sh, self->u.file[k], abstract, std::strlen(abstract) + 1, self->u.atom_Path,
                                          LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
        if (map_path) free_path(free_fp, abstract);
        else std::free(abstract);
        if (st != LV2_STATE_SUCCESS) return st;
    }
    return LV2_STATE_SUCCESS;
}

// Each stage gets the state's file, or none. A file that cannot be loaded leaves its stage
// without one but keeps its path, so that saving again does not lose it; the reason is logged.
LV2_State_Status restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle sh, uint32_t,
                         const LV2_Feature *const *features) {
    Plugin *self = static_cast<Plugin *>(h);
    if (!self->map) return LV2_STATE_SUCCESS;
    const auto *map_path = feature<LV2_State_Map_Path>(features, LV2_STATE__mapPath);
    const auto *free_fp = feature<LV2_State_Free_Path>(features, LV2_STATE__freePath);
    for (int k = 0; k < FILE_KINDS; k++) {
        size_t size = 0;
        uint32_t type = 0, flags = 0;
        const char *v = static_cast<const char *>(retrieve(sh, self->u.file[k], &size, &type, &flags));
        std::string path;
        if (v && type == self->u.atom_Path && size > 0 && std::memchr(v, 0, size) == v + size - 1 && size > 1) {
            if (map_path) {
                char *abs = map_path->absolute_path(map_path->handle, v);
                if (abs) path = abs, free_path(free_fp, abs);
            } else {
                path = v;
            }
        }
        char why[512] = "";
        const bool fits = path.size() < PATH_CAP;
        if (!fits) std::snprintf(why, sizeof why, "%s", "path too long");
        if (path.empty() || !fits || !load_file(self->g, k, path.c_str(), why, sizeof why)) {
            if (!path.empty() && self->log.log) lv2_log_error(&self->log, "orv: %s: %s\n", path.c_str(), why);
            if (k == FILE_AMP) eng_load_amp(self->g, nullptr, 0, nullptr, 0);
            else eng_load_cab(self->g, nullptr, 0, 0, 0, nullptr, 0);
        }
        if (fits) path_put(self->path[k], path.data(), path.size());
        else path_put(self->path[k], "", 0);
        self->tell[k] = true;
    }
    eng_amp_collect(self->g);
    return LV2_STATE_SUCCESS;
}

} // namespace

const LV2_State_Interface STATE_INTERFACE = {save, restore};
