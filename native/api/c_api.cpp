// The C interface: every exported function, each handing over to the layer that owns the work.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <new>

#include "engine/cab_load.hpp"
#include "engine/chain.hpp"
#include "engine/engine.hpp"
#include "engine/params.hpp"
#include "engine/readout.hpp"
#include "engine/ring.hpp"
#include "live/jack.hpp"
#include "live/live.hpp"
#include "orv.h"
#include "prim/alloc.hpp"

// Wraps one AmpModel that has been parsed and prepared, so the caller can hold it apart from any
// engine, hand it to engines through eng_amp_use and release it only through eng_amp_free.
struct OrvAmp {
    AmpModel m; // parsed, pre-warmed and prepared for the engine that made it
};

extern "C" {

ORV_API int orv_version(void) { return 10; }

ORV_API int orv_param_count(void) { return P_ALL_COUNT; }

// An index outside 0 to P_ALL_COUNT-1 gives null, and orv_param_check depends on that null to
// report 0.
ORV_API const OrvParamInfo *orv_param_info(int index) {
    return index >= 0 && index < P_ALL_COUNT ? &PARAMS[index] : nullptr;
}

// Gives 1 only when the index names a parameter and param_accepts approves the value, so an
// unknown index counts as rejected and is never dereferenced.
ORV_API int orv_param_check(int index, float value) {
    const OrvParamInfo *e = orv_param_info(index);
    return e && param_accepts(*e, value) ? 1 : 0;
}

// The engine is built with placement new in aligned zeroed memory, so every teardown path must
// call the destructor and then std::free, never delete. A rate of 0 or less, or above MAX_RATE, is
// refused before any allocation. The block size is left to engine_init. If engine_init fails, the
// partial state is released first, and live_init runs only on an engine that initialised fully.
ORV_API Eng *eng_create(int sr, int block) {
    if (sr <= 0 || sr > MAX_RATE) return nullptr;
    void *mem = zalloc_aligned(alignof(Eng), sizeof(Eng)); // the work buffers are 64-byte aligned
    if (!mem) return nullptr;
    Eng *g = new (mem) Eng();
    if (!engine_init(g, sr, block)) {
        engine_release(g);
        g->~Eng();
        std::free(g);
        return nullptr;
    }
    live_init(g);
    return g;
}

ORV_API void eng_destroy(Eng *g) {
    if (!g) return;
    // JACK is stopped before the live threads, and the engine is released only after live_stop
    // reports that they have ended.
    jack_stop(g);
    if (!live_stop(g)) return; // a thread that could not be joined may still touch it
    engine_release(g);
    g->~Eng();
    std::free(g);
}

ORV_API void eng_set_params(Eng *g, const float *p) { engine_set_params(g, p); }
ORV_API void eng_set_params_n(Eng *g, const float *p, int n) { engine_set_params_n(g, p, n); }

ORV_API void eng_clear(Eng *g) { engine_clear(g); }

// Parameters stay untouched and 0 is returned unless live_renew succeeds. Under the engine lock,
// at most the smaller of n and the size of g->p is copied, so n=5 copies five values and a null p
// keeps the current ones. params_settle and then engine_snap run whether or not anything was
// copied.
ORV_API int eng_reset(Eng *g, const float *p, int n) {
    if (!live_renew(g)) return 0;
    std::lock_guard hold(g->lock);
    const int count = (int)(sizeof g->p / sizeof g->p[0]);
    if (p)
        for (int i = 0; i < n && i < count; i++) g->p[i] = p[i];
    params_settle(g);
    engine_snap(g);
    return 1;
}

ORV_API int eng_load_cab(Eng *g, const float *ir, int frames, int channels, int rate, char *err, size_t err_len) {
    return cab_load(g, ir, frames, channels, rate, err, err_len);
}

ORV_API int eng_load_amp(Eng *g, const char *text, size_t len, char *err, size_t err_len) {
    // The error text is emptied first, so on success the caller reads an empty string.
    if (err && err_len) err[0] = 0;
    if (!g) return -1;
    // Null text posts the shared AMP_UNLOAD marker rather than a parsed model, and it counts as
    // success.
    if (!text) {
        amp_post(&g->amp, &AMP_UNLOAD);
        return 0;
    }
    AmpModel *m = new (std::nothrow) AmpModel;
    // When the allocation itself fails, this preset message is the one reported. -2 covers both
    // allocation and parse or prepare failure, and snprintf truncates the message to err_len.
    std::string why = "out of memory";
    if (!m || !amp_parse(text, len, *m, why) || !amp_prepare(*m, g->sr, why)) {
        delete m;
        if (err && err_len) std::snprintf(err, err_len, "%s", why.c_str());
        return -2;
    }
    // amp_post takes the model, so it is not deleted here.
    amp_post(&g->amp, m);
    return 0;
}

ORV_API void eng_amp_collect(Eng *g) {
    if (g) amp_collect(&g->amp);
}

// Returns a model owned by the caller, prepared for this engine's rate, or null with a reason. The
// message moves from "no engine or no text" to "out of memory" only once the wrapper exists, so
// each failure stage reports its own cause.
ORV_API OrvAmp *eng_amp_prepare(Eng *g, const char *text, size_t len, char *err, size_t err_len) {
    if (err && err_len) err[0] = 0;
    std::string why = "no engine or no text";
    OrvAmp *a = g && text ? new (std::nothrow) OrvAmp : nullptr;
    if (a) why = "out of memory";
    if (!a || !amp_parse(text, len, a->m, why) || !amp_prepare(a->m, g->sr, why)) {
        delete a;
        if (err && err_len) std::snprintf(err, err_len, "%s", why.c_str());
        return nullptr;
    }
    return a;
}

ORV_API int eng_amp_use(Eng *g, const OrvAmp *a) {
    if (!g || !a) return -1;
    // The caller's model is copied rather than posted, so the same OrvAmp stays valid and can be
    // used again after this call. The copy is prepared again at g->sr, and every failure returns
    // -1 without a message.
    AmpModel *m = new (std::nothrow) AmpModel;
    if (!m) return -1;
    std::string why;
    try {
        amp_copy(a->m, *m);
    } catch (const std::bad_alloc &) {
        delete m;
        return -1;
    }
    if (!amp_prepare(*m, g->sr, why)) {
        delete m;
        return -1;
    }
    amp_post(&g->amp, m);
    return 0;
}

ORV_API void eng_amp_free(OrvAmp *a) { delete a; }

ORV_API void eng_process(Eng *g, const float *in, float *out, int n) { process_interleaved(g, in, out, n); }

ORV_API void eng_push_input_at(Eng *g, const float *x, int n, double t) { ring_push_at(g, x, n, t); }
// Same as eng_push_input_at, with the frames stamped at the current monotonic time.
ORV_API void eng_push_input(Eng *g, const float *x, int n) { ring_push_at(g, x, n, mono_now()); }
ORV_API int eng_pull_at(Eng *g, float *out, int n, double t) { return pull_block(g, out, n, t); }
ORV_API int eng_pull(Eng *g, float *out, int n) { return pull_block(g, out, n, mono_now()); }
ORV_API void eng_set_target(Eng *g, int frames) { st(g->ring.target, frames); }
ORV_API void eng_set_drift_mode(Eng *g, int mode) { ring_set_drift_mode(g, mode); }

ORV_API int eng_scope(Eng *g, int which, float *out, int n) { return scope_read(g, which, out, n); }

ORV_API int eng_status(Eng *g, float *o, int max) {
    // A max of 0 or less returns at once, without reading any status.
    if (max <= 0) return 0;
    // For example, a max of 100 copies only STATUS_COUNT values, and the count copied is returned.
    float v[STATUS_COUNT] = {}; // each owner fills its own slots
    status_read(g, v);
    live_status(g, v);
    int m = max < STATUS_COUNT ? max : STATUS_COUNT;
    for (int i = 0; i < m; i++) o[i] = v[i];
    return m;
}

ORV_API void eng_cap_level(Eng *g, float *o) { live_cap_level(g, o); }

ORV_API int eng_start(Eng *g, const char *play_devs, const char *cap_devs, int frames) {
    return live_start(g, play_devs, cap_devs, frames);
}
ORV_API void eng_set_buffer(Eng *g, int frames) { st(g->io.want_frames, frames); }
ORV_API void eng_set_capture(Eng *g, const char *cap_devs) { live_set_capture(g, cap_devs); }
ORV_API void eng_set_cap_format(Eng *g, int fmt, int rate) { live_set_cap_format(g, fmt, rate); }
// Gives 0 while no capture is open, whatever format was last stored.
ORV_API int eng_cap_format(Eng *g) { return ld(g->io.cap_open) ? ld(g->io.cap_fmt) : 0; }

ORV_API int eng_start_jack(Eng *g, const char *name, const char *links) { return jack_start(g, name, links); }
ORV_API int eng_jack_links(Eng *g, char *out, int cap) { return jack_links(g, out, cap); }
// JACK takes precedence over ALSA threads, and an empty string means neither backend is running.
ORV_API const char *eng_backend(Eng *g) { return g->jack.started ? "jack" : g->io.live_threads ? "alsa" : ""; }

ORV_API const char *eng_device(Eng *g) { return txt_live(g->io.play_dev_seq, g->io.play_dev); }
ORV_API const char *eng_cap_device(Eng *g) { return txt_live(g->io.cap_dev_seq, g->io.cap_dev); }
ORV_API const char *eng_error(Eng *g) { return txt_live(g->io.err_seq, g->io.err); }
ORV_API const char *eng_cap_error(Eng *g) { return txt_live(g->io.cap_err_seq, g->io.cap_err); }

} // extern "C"
