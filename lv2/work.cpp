// Loading files on the host's worker thread: a capture read whole and handed to eng_load_amp, a
// response read with libsndfile and handed to eng_load_cab. The engine crossfades to what it is
// given at a block boundary, so the audio never waits for a file. The reply tells the audio thread
// which path plays now.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin.hpp"

namespace {

constexpr off_t AMP_FILE_MAX = 32 << 20; // the most eng_load_amp takes
constexpr int IR_MAX_S = 10;             // the longest response eng_load_cab takes

bool fail(char *why, size_t len, const char *fmt, const char *detail) {
    std::snprintf(why, len, fmt, detail);
    return false;
}

// Regular files only: a directory or a device would stall or confuse the readers.
bool regular(const char *path, struct stat *st, char *why, size_t len) {
    if (stat(path, st) != 0) return fail(why, len, "cannot be opened: %s", std::strerror(errno));
    if (!S_ISREG(st->st_mode)) return fail(why, len, "%s", "is not a regular file");
    return true;
}

bool load_capture(Eng *g, const char *path, char *why, size_t len) {
    struct stat st;
    if (!regular(path, &st, why, len)) return false;
    if (st.st_size > AMP_FILE_MAX) return fail(why, len, "%s", "is larger than 32 MiB");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(why, len, "cannot be opened: %s", std::strerror(errno));
    std::string text;
    char piece[65536];
    ssize_t k;
    // no more than the limit, whatever the size was when it was looked at
    while ((k = read(fd, piece, sizeof piece)) > 0 && (off_t)text.size() <= AMP_FILE_MAX) text.append(piece, (size_t)k);
    const int read_errno = errno;
    close(fd);
    if (k < 0) return fail(why, len, "cannot be read: %s", std::strerror(read_errno));
    if ((off_t)text.size() > AMP_FILE_MAX) return fail(why, len, "%s", "is larger than 32 MiB");
    return eng_load_amp(g, text.data(), text.size(), why, len) == 0;
}

bool load_response(Eng *g, const char *path, char *why, size_t len) {
    struct stat st;
    if (!regular(path, &st, why, len)) return false;
    SF_INFO info{};
    std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> f(sf_open(path, SFM_READ, &info), sf_close);
    if (!f) return fail(why, len, "is not a sound file libsndfile reads: %s", sf_strerror(nullptr));
    if (info.channels < 1 || info.channels > 2 || info.samplerate < 8000 || info.samplerate > 768000)
        return fail(why, len, "%s", "is not mono or stereo at 8 to 768 kHz");
    // one frame past the limit read at most, whatever the header says: the engine names the fault
    const sf_count_t cap = (sf_count_t)IR_MAX_S * info.samplerate + 1;
    std::vector<float> ir((size_t)cap * (size_t)info.channels);
    sf_count_t got = 0, k;
    while (got < cap && (k = sf_readf_float(f.get(), ir.data() + got * info.channels, cap - got)) > 0) got += k;
    return eng_load_cab(g, ir.data(), (int)got, info.channels, info.samplerate, why, len) == 0;
}

LV2_Worker_Status work(LV2_Handle h, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle rh, uint32_t size,
                       const void *data) {
    Plugin *self = static_cast<Plugin *>(h);
    WorkHead head;
    if (size < sizeof head) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&head, data, sizeof head);
    if (head.what == WORK_COLLECT) {
        eng_amp_collect(self->g);
        return LV2_WORKER_SUCCESS;
    }
    if (head.what >= FILE_KINDS || head.len >= PATH_CAP || size != sizeof head + head.len) return LV2_WORKER_ERR_UNKNOWN;
    const std::string path(static_cast<const char *>(data) + sizeof head, head.len);
    char why[512] = "";
    bool ok = path.empty() ? (head.what == FILE_AMP ? eng_load_amp(self->g, nullptr, 0, nullptr, 0)
                                                    : eng_load_cab(self->g, nullptr, 0, 0, 0, nullptr, 0)) == 0
                           : load_file(self->g, (int)head.what, path.c_str(), why, sizeof why);
    if (!ok && self->log.log) lv2_log_error(&self->log, "orv: %s: %s\n", path.c_str(), why);
    // the reply names the path again: the audio thread keeps it for the answers
    struct {
        WorkHead head;
        char path[PATH_CAP];
    } reply;
    reply.head = WorkHead{head.what, ok ? 1u : 0u, ok ? head.len : 0u};
    if (ok) std::memcpy(reply.path, path.data(), head.len);
    return respond(rh, (uint32_t)(sizeof reply.head + reply.head.len), &reply);
}

// On the audio thread, between runs: the path that plays now, and an answer to the host either
// way (after a refusal it names the file still playing).
LV2_Worker_Status work_response(LV2_Handle h, uint32_t size, const void *body) {
    Plugin *self = static_cast<Plugin *>(h);
    WorkHead head;
    if (size < sizeof head) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&head, body, sizeof head);
    if (head.what >= FILE_KINDS || head.len >= PATH_CAP || size != sizeof head + head.len) return LV2_WORKER_ERR_UNKNOWN;
    if (head.ok) {
        path_put(self->path[head.what], static_cast<const char *>(body) + sizeof head, head.len);
        // the replaced capture is freed once its crossfade is long over
        if (head.what == FILE_AMP) self->collect_in = self->sr / 2;
    }
    self->tell[head.what] = true;
    return LV2_WORKER_SUCCESS;
}

} // namespace

bool load_file(Eng *g, int kind, const char *path, char *why, size_t why_len) {
    return kind == FILE_AMP ? load_capture(g, path, why, why_len) : load_response(g, path, why, why_len);
}

void work_collect_tick(Plugin *self, uint32_t frames) {
    if (self->collect_in < 0 || !self->worker) return;
    self->collect_in -= (int)std::min<uint32_t>(frames, 1u << 30);
    if (self->collect_in >= 0) return;
    const WorkHead head{WORK_COLLECT, 0, 0};
    if (self->worker->schedule_work(self->worker->handle, sizeof head, &head) != LV2_WORKER_SUCCESS) self->collect_in = 0;
}

const LV2_Worker_Interface WORK_INTERFACE = {work, work_response, nullptr};
