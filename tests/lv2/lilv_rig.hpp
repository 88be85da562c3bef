// A small LV2 host on lilv for the file properties' tests: URIDs, a log that keeps the errors, the
// plugin's worker on a thread of its own, one instance with its atom ports, state saved and
// restored through lilv, and the test files (signals, captures, responses).
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orv_lv2.hpp"

namespace fs = std::filesystem;

// Each failed check prints one FAIL line and adds one here; a check never stops the run, so this
// holds every failure so far.
inline int failures = 0;
inline void check(bool ok, const std::string &what) {
    if (!ok) {
        std::printf("FAIL: %s\n", what.c_str());
        failures++;
    }
}

// ---- the host: URIDs, log, worker

inline std::mutex uri_lock;
// Guarded by uri_lock, since the worker thread and the audio thread can both map URIs while a test
// runs.
inline std::map<std::string, LV2_URID> uri_ids;
// Slot 0 is a placeholder, so the first URI mapped gets 1, the second 2, and so on; LV2 keeps URID
// 0 for "no URID".
inline std::vector<std::string> uri_names{""};
// A known URI returns its id. A new one is appended, and its id is its index: with only the
// placeholder present, the first new URI gets 2 - 1 = 1.
inline LV2_URID map_uri(LV2_URID_Map_Handle, const char *uri) {
    std::lock_guard hold(uri_lock);
    auto it = uri_ids.find(uri);
    if (it != uri_ids.end()) return it->second;
    uri_names.push_back(uri);
    return uri_ids[uri] = (LV2_URID)uri_names.size() - 1;
}
// Ids that were never handed out give nullptr.
inline const char *unmap_uri(LV2_URID_Unmap_Handle, LV2_URID id) {
    std::lock_guard hold(uri_lock);
    return id < uri_names.size() ? uri_names[id].c_str() : nullptr;
}
// One map and one unmap for every instance in the process, so URIDs agree across instances and
// lilv's state calls.
inline LV2_URID_Map map_feature_data{nullptr, map_uri};
inline LV2_URID_Unmap unmap_feature_data{nullptr, unmap_uri};
inline LV2_URID urid(const char *uri) { return map_uri(nullptr, uri); }

inline std::mutex log_lock;
inline std::vector<std::string> logged; // error lines, from any thread
// The message is formatted before the lock is taken and cut to 1023 characters. Only lines of type
// Error are kept; every other type is dropped, and the call returns 0 either way.
inline int log_vprintf(LV2_Log_Handle, LV2_URID type, const char *fmt, va_list ap) {
    char s[1024];
    std::vsnprintf(s, sizeof s, fmt, ap);
    std::lock_guard hold(log_lock);
    if (type == urid(LV2_LOG__Error)) logged.push_back(s);
    return 0;
}
// The variadic form, forwarding to log_vprintf.
inline int log_printf(LV2_Log_Handle h, LV2_URID type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = log_vprintf(h, type, fmt, ap);
    va_end(ap);
    return r;
}
inline LV2_Log_Log log_data{nullptr, log_printf, log_vprintf};
// How many error lines have been kept so far, from all threads.
inline size_t errors_logged() {
    std::lock_guard hold(log_lock);
    return logged.size();
}

// The plugin's worker on a thread of its own; replies go back to the audio thread after a run.
struct Worker {
    // Guards jobs, replies, busy and quit.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> jobs, replies;
    // busy is set while a job runs outside the lock, so drain cannot see an empty queue between a
    // job's pop and its end.
    bool busy = false, quit = false;
    LV2_Handle handle = nullptr;
    const LV2_Worker_Interface *iface = nullptr;
    std::thread t;
    LV2_Worker_Schedule schedule{this, schedule_work};

    // The job's bytes are copied, so the plugin may reuse its buffer as soon as this returns. The
    // notify wakes the worker thread.
    static LV2_Worker_Status schedule_work(LV2_Worker_Schedule_Handle h, uint32_t size, const void *data) {
        Worker *w = static_cast<Worker *>(h);
        const uint8_t *d = static_cast<const uint8_t *>(data);
        std::lock_guard hold(w->m);
        w->jobs.emplace_back(d, d + size);
        w->cv.notify_all();
        return LV2_WORKER_SUCCESS;
    }
    // Called from work on the worker thread. The reply only waits in the queue; nothing is
    // signalled, because deliver picks replies up after each run.
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle h, uint32_t size, const void *data) {
        Worker *w = static_cast<Worker *>(h);
        const uint8_t *d = static_cast<const uint8_t *>(data);
        std::lock_guard hold(w->m);
        w->replies.emplace_back(d, d + size);
        return LV2_WORKER_SUCCESS;
    }
    void start(LV2_Handle h, const LV2_Worker_Interface *i) {
        handle = h, iface = i;
        // The thread returns only when quit is set and no jobs are left, so jobs queued before
        // quitting still run.
        t = std::thread([this] {
            std::unique_lock hold(m);
            for (;;) {
                cv.wait(hold, [this] { return quit || !jobs.empty(); });
                if (jobs.empty()) return;
                std::vector<uint8_t> job = std::move(jobs.front());
                jobs.pop_front();
                busy = true;
                // The lock is released during work because respond and schedule_work both take m;
                // holding it would deadlock.
                hold.unlock();
                iface->work(handle, respond, this, (uint32_t)job.size(), job.data());
                hold.lock();
                busy = false;
                // Wakes drain, which waits for an empty queue and an idle worker.
                cv.notify_all();
            }
        });
    }
    // On the audio thread after a run.
    void deliver() {
        // Replies are swapped out under the lock and handed to the plugin without it. Replies that
        // arrive meanwhile wait for the next deliver.
        std::deque<std::vector<uint8_t>> ready;
        {
            std::lock_guard hold(m);
            ready.swap(replies);
        }
        for (auto &r : ready) iface->work_response(handle, (uint32_t)r.size(), r.data());
    }
    // Returns once every scheduled job has run. Their replies may still sit in the queue until the
    // next deliver.
    void drain() {
        std::unique_lock hold(m);
        cv.wait(hold, [this] { return jobs.empty() && !busy; });
    }
    ~Worker() {
        // No thread runs when start was never called, for instance with the worker left out or no
        // worker interface.
        if (!t.joinable()) return;
        {
            std::lock_guard hold(m);
            quit = true;
            cv.notify_all();
        }
        t.join();
    }
};

// Loads every bundle lilv finds on LV2_PATH. plugin stays null when the plugin URI is not among
// them.
struct Host {
    LilvWorld *world = lilv_world_new();
    const LilvPlugin *plugin = nullptr;
    Host() {
        lilv_world_load_all(world);
        LilvNode *uri = lilv_new_uri(world, ORV_LV2_URI);
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
    }
    ~Host() { lilv_world_free(world); }
};

// A patch:Set answer the plugin sent: which property, the path, in which block.
struct Answer {
    // 0 for the amp file, 1 for the cabinet file, -1 for any other property.
    int kind;
    std::string path;
    // Counted as in Instance::blocks before the increment, so it is the 0-based index of the block
    // whose notify carried the answer.
    long block;
};

// One instance with its ports, its worker and its two atom buffers, run in 64-frame blocks.
struct Instance {
    static const int BLOCK = 64;
    Worker w;
    LV2_Feature map_f{LV2_URID__map, &map_feature_data}, log_f{LV2_LOG__log, &log_data};
    LV2_Feature work_f{LV2_WORKER__schedule, &w.schedule};
    // Null-terminated. Slot 2 can be overwritten with nullptr, which ends the list before the
    // worker feature.
    const LV2_Feature *features[4] = {&map_f, &log_f, &work_f, nullptr};
    LilvInstance *in = nullptr;
    // Covers every control port up to the latency port, which the constructor connects one by one.
    float ctl[PORT_LATENCY + 1] = {};
    float l[BLOCK] = {}, r[BLOCK] = {}, ol[BLOCK] = {}, orr[BLOCK] = {};
    // LV2 atoms are 64-bit aligned, hence the alignment of both atom buffers.
    alignas(8) uint8_t cbuf[ATOM_BUFFER_MIN], nbuf[ATOM_BUFFER_MIN];
    struct Msg {
        // For other kinds, 0 is the amp file and any other value the cabinet file, as
        // write_control forges them.
        int kind; // -1: patch:Get of everything
        std::string path;
        LV2_URID type;
    };
    std::vector<Msg> outbox;
    std::vector<Answer> answers;
    long blocks = 0;

    Instance(Host &h, double rate, bool worker = true) {
        // Without the worker the plugin gets no schedule feature at all.
        if (!worker) features[2] = nullptr;
        in = lilv_plugin_instantiate(h.plugin, rate, features);
        check(in != nullptr, "instantiate");
        // The defaults are set even if instantiation failed, so ctl is never read uninitialised.
        for (int i = 0; i < P_ALL_COUNT; i++) ctl[param_port(i)] = orv_param_info(i)->def;
        ctl[param_port(P_DLY_TYPE)] = DLY_OFF; // the plainest chain: its other stages stay off
        if (!in) return;
        lilv_instance_connect_port(in, PORT_IN_L, l);
        lilv_instance_connect_port(in, PORT_IN_R, r);
        lilv_instance_connect_port(in, PORT_OUT_L, ol);
        lilv_instance_connect_port(in, PORT_OUT_R, orr);
        for (int p = PORT_PARAM0; p <= PORT_LATENCY; p++) lilv_instance_connect_port(in, (uint32_t)p, &ctl[p]);
        lilv_instance_connect_port(in, PORT_CONTROL, cbuf);
        lilv_instance_connect_port(in, PORT_NOTIFY, nbuf);
        // The interface is checked even when the worker is left out; the thread starts only when
        // both are there.
        auto *iface = static_cast<const LV2_Worker_Interface *>(lilv_instance_get_extension_data(in, LV2_WORKER__interface));
        check(iface != nullptr, "the worker interface");
        if (iface && worker) w.start(lilv_instance_get_handle(in), iface);
        lilv_instance_activate(in);
    }
    // Drained first, so no job is still running when the instance is deactivated and freed.
    ~Instance() {
        if (!in) return;
        w.drain();
        lilv_instance_deactivate(in);
        lilv_instance_free(in);
    }
    void set(int slot, float v) { ctl[param_port(slot)] = v; }
    // Queued until the next run. The type defaults to atom:Path, and another type can be given to
    // send a value of a different type.
    void set_file(int kind, const std::string &path, LV2_URID type = 0) {
        outbox.push_back({kind, path, type ? type : urid(LV2_ATOM__Path)});
    }
    // A patch:Get with no properties.
    void get() { outbox.push_back({-1, "", 0}); }
    // Deactivate then activate on the same ports, as a host does to reset an instance.
    void restart() {
        lilv_instance_deactivate(in);
        lilv_instance_activate(in);
    }

    void write_control() {
        LV2_Atom_Forge f;
        lv2_atom_forge_init(&f, &map_feature_data);
        lv2_atom_forge_set_buffer(&f, cbuf, sizeof cbuf);
        LV2_Atom_Forge_Frame seq;
        // Each queued message becomes one object at frame 0, in the order queued. The outbox is
        // cleared afterwards, so each message is sent once.
        lv2_atom_forge_sequence_head(&f, &seq, 0);
        for (const Msg &m : outbox) {
            LV2_Atom_Forge_Frame obj;
            lv2_atom_forge_frame_time(&f, 0);
            if (m.kind < 0) {
                lv2_atom_forge_object(&f, &obj, 0, urid(LV2_PATCH__Get));
            } else {
                lv2_atom_forge_object(&f, &obj, 0, urid(LV2_PATCH__Set));
                lv2_atom_forge_key(&f, urid(LV2_PATCH__property));
                lv2_atom_forge_urid(&f, urid(m.kind == 0 ? ORV_LV2_AMP_FILE : ORV_LV2_CAB_FILE));
                lv2_atom_forge_key(&f, urid(LV2_PATCH__value));
                lv2_atom_forge_typed_string(&f, m.type, m.path.c_str(), (uint32_t)m.path.size());
            }
            lv2_atom_forge_pop(&f, &obj);
        }
        lv2_atom_forge_pop(&f, &seq);
        outbox.clear();
        // The notify buffer is handed over as an empty Chunk whose size is its whole capacity,
        // which by the atom convention tells the plugin how much it may write.
        LV2_Atom_Sequence *n = reinterpret_cast<LV2_Atom_Sequence *>(nbuf);
        n->atom.type = urid(LV2_ATOM__Chunk);
        n->atom.size = sizeof nbuf - sizeof(LV2_Atom);
    }
    void read_notify() {
        const LV2_Atom_Sequence *n = reinterpret_cast<const LV2_Atom_Sequence *>(nbuf);
        // Anything but a sequence means the plugin wrote nothing to read.
        if (n->atom.type != urid(LV2_ATOM__Sequence)) return;
        LV2_ATOM_SEQUENCE_FOREACH(n, ev) {
            const LV2_Atom_Object *o = reinterpret_cast<const LV2_Atom_Object *>(&ev->body);
            if (ev->body.type != urid(LV2_ATOM__Object) || o->body.otype != urid(LV2_PATCH__Set)) continue;
            const LV2_Atom *prop = nullptr, *val = nullptr;
            lv2_atom_object_get(o, urid(LV2_PATCH__property), &prop, urid(LV2_PATCH__value), &val, 0);
            // Only patch:Set answers with both keys and a Path-typed value are kept.
            if (!prop || !val || val->type != urid(LV2_ATOM__Path)) continue;
            const LV2_URID p = reinterpret_cast<const LV2_Atom_URID *>(prop)->body;
            answers.push_back({p == urid(ORV_LV2_AMP_FILE) ? 0 : p == urid(ORV_LV2_CAB_FILE) ? 1 : -1,
                               static_cast<const char *>(LV2_ATOM_BODY_CONST(val)), blocks});
        }
    }
    // One block of x (interleaved; null: silence), the output appended to y if given.
    void run(const float *x, std::vector<float> *y = nullptr) {
        // The order: inputs, control atoms, the run, then the notify is read. Worker replies reach
        // the plugin only after that, so their effects show in a later block's notify.
        for (int i = 0; i < BLOCK; i++) l[i] = x ? x[2 * i] : 0.0f, r[i] = x ? x[2 * i + 1] : 0.0f;
        write_control();
        lilv_instance_run(in, BLOCK);
        read_notify();
        w.deliver();
        blocks++;
        if (y)
            for (int i = 0; i < BLOCK; i++) y->push_back(ol[i]), y->push_back(orr[i]);
    }
    void play(const std::vector<float> &x, std::vector<float> *y) {
        // Only whole blocks are played, and a trailing part block is dropped: 200 frames give 3
        // blocks (192 frames), and the last 8 are lost.
        for (size_t at = 0; at + 2 * BLOCK <= x.size(); at += 2 * BLOCK) run(&x[at], y);
    }
    // Sends what is queued, lets the worker finish and collects the answers (three silent blocks).
    void settle() {
        // The first run sends the queue and lets the plugin schedule work. drain waits for it to
        // finish. The second run's deliver hands the replies to the plugin, and the third run
        // reads whatever it sends after them.
        run(nullptr);
        w.drain();
        run(nullptr);
        run(nullptr);
    }
    // The last answer for kind, or "?" when none came.
    std::string last(int kind) const {
        // Searched from the newest answer back.
        for (auto it = answers.rbegin(); it != answers.rend(); ++it)
            if (it->kind == kind) return it->path;
        return "?";
    }
};

// ---- test files

// A guitar-like test signal: decaying tones and a little noise, different in each channel.
inline std::vector<float> signal(int n, unsigned seed) {
    // Seeded LCG noise: seed >> 8 keeps 24 bits, and dividing by 2^24 maps them to [0, 1), so the
    // noise lies in [-0.025, 0.025).
    std::vector<float> x(2 * (size_t)n);
    for (int i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = ((float)(seed >> 8) / 16777216.0f - 0.5f) * 0.05f;
        // The tone restarts every 24000 frames (0.5 s at 48 kHz), and each restart decays by
        // exp(-4 t).
        const float t = (float)(i % 24000) / 48000.0f;
        const float tone = 0.5f * std::exp(-4.0f * t) * (std::sin(0.0575f * (float)i) + 0.3f * std::sin(0.173f * (float)i));
        x[2 * (size_t)i] = tone + noise;
        // The right channel gets 0.8 of the tone minus the noise, so the two channels never match.
        x[2 * (size_t)i + 1] = 0.8f * tone - noise;
    }
    return x;
}

// A Linear capture (an FIR) trained at rate, taps given or pseudo-random and decaying.
inline std::string linear_nam(int rate, std::vector<float> taps, unsigned seed = 0) {
    // With no taps given, 48 pseudo-random taps within ±0.75 are made, decaying by exp(-0.1 j):
    // tap 10 is about 0.37 of tap 0's scale.
    if (taps.empty()) {
        for (int j = 0; j < 48; j++) {
            seed = seed * 1664525u + 1013904223u;
            taps.push_back(((float)(seed >> 8) / 16777216.0f - 0.5f) * 1.5f * std::exp(-0.1f * (float)j));
        }
    }
    std::ostringstream s;
    s << "{\"version\": \"0.5.4\", \"architecture\": \"Linear\", \"sample_rate\": " << rate
      << ", \"config\": {\"receptive_field\": " << taps.size() << ", \"bias\": false}, \"weights\": [";
    // Taps are written with the stream's default 6 significant digits, so the weights in the file
    // may differ slightly from the floats given.
    for (size_t i = 0; i < taps.size(); i++) s << (i ? ", " : "") << taps[i];
    s << "]}";
    return s.str();
}

inline void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// A cabinet-like response: a decaying noise burst, channels differing.
inline std::vector<float> response(int frames, int channels, unsigned seed) {
    // Interleaved, frames times channels.
    std::vector<float> h((size_t)frames * channels);
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) {
            seed = seed * 1664525u + 1013904223u;
            h[(size_t)i * channels + c] =
                ((float)(seed >> 8) / 16777216.0f - 0.5f) * std::exp(-8.0f * (float)i / (float)frames);
        }
    // Only the first sample of the first channel is fixed at 0.6.
    h[0] = 0.6f;
    return h;
}

inline bool write_wav(const std::string &path, const std::vector<float> &x, int channels, int rate) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    // 32-bit float WAV.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    // Samples beyond whole frames are dropped, and ok holds only if every frame was written.
    const sf_count_t n = (sf_count_t)(x.size() / channels);
    const bool ok = sf_writef_float(f, x.data(), n) == n;
    sf_close(f);
    return ok;
}

inline std::vector<float> read_wav(const std::string &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    // An empty vector when the file cannot be opened. The channel count and rate are not returned;
    // samples stay interleaved.
    if (!f) return {};
    std::vector<float> x((size_t)info.frames * info.channels);
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    return x;
}

// The shared example captures beside the tree (test inputs, never part of it), or "".
inline std::string shared(const char *name) {
    const char *dir = std::getenv("ORV_SHARED_DIR");
    // ORV_SHARED_DIR, when set, replaces the default directory beside the source tree.
    std::string p = (dir ? std::string(dir) : std::string(ORV_SOURCE_DIR) + "/../shared") + "/nam/models/" + name;
    return fs::exists(p) ? p : "";
}

inline float max_diff(const std::vector<float> &a, const std::vector<float> &b, size_t from = 0) {
    // Vectors of different sizes give INFINITY, so any tolerance check fails; from skips leading
    // samples.
    if (a.size() != b.size()) return INFINITY;
    float d = 0;
    for (size_t i = from; i < a.size(); i++) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

inline std::string real(const std::string &p) {
    std::error_code ec;
    // The canonical path when it resolves; on any error, the path as given.
    fs::path r = fs::canonical(p, ec);
    return ec ? p : r.string();
}

// ---- state through lilv

// A lilv state of the instance's ports and files, saved in dir.
inline bool save_state(Host &h, Instance &a, const std::string &dir) {
    // Hands lilv a pointer into ctl for each parameter symbol. An unknown symbol gets size and
    // type 0 and a null value.
    auto get_value = [](const char *symbol, void *data, uint32_t *size, uint32_t *type) -> const void * {
        Instance *in = static_cast<Instance *>(data);
        for (int i = 0; i < P_ALL_COUNT; i++)
            if (std::strcmp(symbol, orv_param_info(i)->symbol) == 0) {
                *size = sizeof(float);
                *type = urid(LV2_ATOM__Float);
                return &in->ctl[param_port(i)];
            }
        *size = *type = 0;
        return nullptr;
    };
    const LV2_Feature *feats[] = {&a.map_f, nullptr};
    // The scratch, copy and link directories are all dir. The only feature passed is the URID map.
    LilvState *st = lilv_state_new_from_instance(h.plugin, a.in, &map_feature_data, nullptr, dir.c_str(), dir.c_str(),
                                                 dir.c_str(), get_value, &a, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, feats);
    if (!st) return false;
    // Written as dir/state.ttl; lilv returns 0 on success.
    const int rc = lilv_state_save(h.world, &map_feature_data, &unmap_feature_data, st, nullptr, dir.c_str(), "state.ttl");
    lilv_state_free(st);
    return rc == 0;
}

inline bool restore_state(Host &h, Instance &b, const std::string &file) {
    LilvState *st = lilv_state_new_from_file(h.world, &map_feature_data, nullptr, file.c_str());
    if (!st) return false;
    // Writes the saved values into ctl; they reach the plugin on the next run.
    auto set_value = [](const char *symbol, void *data, const void *value, uint32_t, uint32_t) {
        Instance *in = static_cast<Instance *>(data);
        for (int i = 0; i < P_ALL_COUNT; i++)
            if (std::strcmp(symbol, orv_param_info(i)->symbol) == 0) in->ctl[param_port(i)] = *(const float *)value;
    };
    // The instance's own features go with the restore, so the plugin's state code gets the map,
    // the log and, when present, the worker.
    lilv_state_restore(st, b.in, set_value, &b, 0, b.features);
    lilv_state_free(st);
    return true;
}

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    // The whole file as bytes; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(f), {});
}
