// Live start and device control: every call here is a request the I/O threads pick up at
// their next pass; none of them touches a device, except the stop, which wakes blocked I/O.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "live/alsa.hpp"
#include "live/live.hpp"

int set_rt(int prio) {
    sched_param sp{};
    sp.sched_priority = prio;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
}

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void nap(Eng *g, long us) {
    // Short slices, so a stop never waits out a whole pause.
    while (us > 0 && ld(g->io.run)) {
        long s = us < 10000 ? us : 10000;
        usleep((useconds_t)s);
        us -= s;
    }
}

void copy_text(char *dst, size_t cap, const char *src) {
    std::memset(dst, 0, cap);
    if (src) std::strncpy(dst, src, cap - 1);
}

// Readers hold a pointer to the live text and may read it at any moment. Every byte is a
// relaxed atomic store and the last one stays the terminator, so a read never leaves the buffer;
// a read during a change may mix two texts. A finished text is published by a release of the
// count, which the getters acquire: a text complete before the call is read whole.
void txt_put(std::atomic<unsigned> &seq, char *dst, size_t cap, const char *src) {
    bool ended = false;
    for (size_t i = 0; i < cap; i++) {
        char c = ended || i + 1 == cap ? '\0' : src[i];
        ended = ended || c == '\0';
        std::atomic_ref<char>(dst[i]).store(c, std::memory_order_relaxed);
    }
    seq.fetch_add(1, std::memory_order_release);
}

const char *txt_live(const std::atomic<unsigned> &seq, const char *text) {
    (void)seq.load(std::memory_order_acquire);
    return text;
}

void close_stream(void *&h, std::atomic<void *> &pub, std::atomic<int> &waking) {
    if (!h) return;
    void *old = h;
    h = nullptr;
    pub.store(nullptr, std::memory_order_seq_cst);
    // Sleep, never yield: a real-time thread's yield does not let the waker, a thread of lower
    // priority that may share this core, finish its drop.
    while (waking.load(std::memory_order_seq_cst)) {
        timespec ts{0, 100000};
        nanosleep(&ts, nullptr);
    }
    A.drop(old);
    A.close(old);
}

namespace {

// Drops whichever handle the thread has published, so a read or write blocked on a device
// that no longer moves returns. The thread closes its handles itself and waits for this.
// With `pending`, only while it is set: a switch's wake must never reach the device the capture
// thread opens once it has taken the switch over (it clears the flag before it closes).
void wake(std::atomic<void *> &pub, std::atomic<int> &waking, const std::atomic<int> *pending = nullptr) {
    waking.fetch_add(1, std::memory_order_seq_cst);
    void *h = !pending || pending->load(std::memory_order_seq_cst) ? pub.load(std::memory_order_seq_cst) : nullptr;
    if (h) A.drop(h);
    waking.fetch_sub(1, std::memory_order_seq_cst);
}

timespec after_ms(long ms) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    long ns = t.tv_nsec + ms * 1000000L;
    t.tv_sec += ns / 1000000000L;
    t.tv_nsec = ns % 1000000000L;
    return t;
}

bool before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Engines whose thread could not be joined stay referenced here, deliberately kept for the
// life of the process (the thread may still touch them).
std::atomic<Eng *> kept[64];
std::atomic<int> kept_n;

} // namespace

void update_target(Eng *g) {
    int cp = ld(g->io.cap_period);
    long long per = cp > 0 ? cp : 256;
    int want = ld(g->io.want_frames);
    long long margin = want <= 512 ? 64 : (want <= 1024 ? 192 : 512);
    long long t = per + margin + g->block;
    st(g->ring.target, (int)(t > INT_MAX ? INT_MAX : (t < INT_MIN ? INT_MIN : t)));
}


void wake_switch(Eng *g) { wake(g->io.ch_pub, g->io.ch_waking, &g->io.cap_switch); }

bool live_stop(Eng *g) {
    if (!g->io.live_threads) return true;
    st(g->io.run, 0);
    bool play = g->io.live_threads & 1, cap = g->io.live_threads & 2;
    const timespec deadline = after_ms(1000);
    for (;;) {
        if (play) wake(g->io.ph_pub, g->io.ph_waking);
        if (cap) wake(g->io.ch_pub, g->io.ch_waking);
        timespec slice = after_ms(20);
        if (play && pthread_timedjoin_np(g->io.pth, nullptr, &slice) == 0) play = false;
        if (cap && pthread_timedjoin_np(g->io.cth, nullptr, &slice) == 0) cap = false;
        if (!play && !cap) break;
        if (!before(after_ms(0), deadline)) break;
    }
    g->io.live_threads = 0;
    if (!play && !cap) return true;
    if (play) pthread_detach(g->io.pth);
    if (cap) pthread_detach(g->io.cth);
    int k = kept_n.fetch_add(1);
    if (k < 64) kept[k].store(g);
    return false;
}

int live_start(Eng *g, const char *play_devs, const char *cap_devs, int frames) {
    // A second start would orphan running threads; a null list and an empty block are
    // nothing a thread could run on.
    // No thread writes the error text until a start succeeds, so each refusal can say why;
    // a second start leaves the running threads' text alone.
    if (g->io.live_threads || ld(g->io.run)) return 0;
    const char *why = !play_devs ? "no playback device list"
                      : g->block < 1 ? "the engine's block is below 1 frame"
                      : !alsa_load() ? "the ALSA library (libasound.so.2) cannot be loaded"
                                     : nullptr;
    if (why) {
        txt_put(g->io.err_seq, g->io.err, sizeof g->io.err, why);
        return 0;
    }
    copy_text(g->io.play_devs, sizeof g->io.play_devs, play_devs);
    copy_text(g->io.cap_devs, sizeof g->io.cap_devs, cap_devs);
    st(g->io.want_frames, frames);
    update_target(g);
    st(g->io.run, 1);
    if (pthread_create(&g->io.pth, nullptr, writer, g) != 0) {
        st(g->io.run, 0);
        txt_put(g->io.err_seq, g->io.err, sizeof g->io.err, "cannot create the playback thread");
        return 0;
    }
    g->io.live_threads = 1;
    st(g->io.cap_alive, 1); // before the thread runs: a switch handed over meanwhile waits for it
    if (pthread_create(&g->io.cth, nullptr, capturer, g) == 0) g->io.live_threads |= 2;
    else st(g->io.cap_alive, 0);
    return 1;
}

void live_set_capture(Eng *g, const char *cap_devs) {
    std::lock_guard hold(g->lock);
    copy_text(g->io.cap_pending, sizeof g->io.cap_pending, cap_devs);
    if (ld(g->io.run)) {
        st(g->io.sw_req, 1); // the playback thread fades the input out, then hands over
    } else {
        std::memcpy(g->io.cap_devs, g->io.cap_pending, sizeof g->io.cap_devs);
        st(g->io.cap_fmt_want, ld(g->io.pend_fmt));
        st(g->io.cap_rate_want, ld(g->io.pend_rate));
        st(g->io.cap_change, 1);
    }
}

void live_set_cap_format(Eng *g, int fmt, int rate) {
    if (fmt != PCM_S16_LE && fmt != PCM_S24_LE && fmt != PCM_S32_LE && fmt != PCM_S24_3LE) fmt = PCM_S16_LE;
    if (rate < 8000 || rate > 192000) rate = g->sr;
    st(g->io.pend_fmt, fmt);
    st(g->io.pend_rate, rate);
    if (!ld(g->io.run)) {
        st(g->io.cap_fmt_want, fmt);
        st(g->io.cap_rate_want, rate);
    }
}

void live_cap_level(Eng *g, float *o) {
    o[0] = g->io.lvl_pk[0].exchange(0.0f, std::memory_order_relaxed);
    o[1] = g->io.lvl_pk[1].exchange(0.0f, std::memory_order_relaxed);
    o[2] = (float)g->io.lvl_nz.exchange(0, std::memory_order_relaxed);
}

void live_init(Eng *g) {
    st(g->io.pend_fmt, PCM_S16_LE);
    st(g->io.cap_fmt_want, PCM_S16_LE);
    st(g->io.pend_rate, g->sr);
    st(g->io.cap_rate_want, g->sr);
}

bool live_renew(Eng *g) {
    if (g->io.live_threads || ld(g->io.run)) return false;
    engine_reset(g);
    g->io.~LiveIo();
    new (&g->io) LiveIo();
    live_init(g);
    return true;
}

void live_status(Eng *g, float *v) {
    const LiveIo &io = g->io;
    v[STATUS_LOAD] = ld(io.load);
    v[STATUS_UNDERRUNS] = (float)ld(io.underruns);
    v[STATUS_CAP_XRUNS] = (float)ld(io.cap_xruns);
    v[STATUS_CAP_OPEN] = (float)ld(io.cap_open);
    v[STATUS_PLAY_OPEN] = (float)ld(io.play_open);
    v[STATUS_RT_PLAY] = (float)ld(io.rt_play);
    v[STATUS_CAP_PERIOD] = (float)ld(io.cap_period);
    v[STATUS_PLAY_BUFFER] = (float)ld(io.play_buffer);
    v[STATUS_CAP_RATE] = (float)ld(io.cap_rate);
    v[STATUS_CAP_CHANNELS] = (float)ld(io.cap_channels);
    v[STATUS_PLAY_PERIOD] = (float)ld(io.play_period);
    v[STATUS_RT_CAP] = (float)ld(io.rt_cap);
    v[STATUS_CAP_FRAMES] = (float)ld(io.cap_frames);
    v[STATUS_CAP_READS] = (float)ld(io.cap_reads);
    v[STATUS_CAP_RAW_PEAK] = ld(io.cap_raw_pk);
    v[STATUS_CAP_BUFFER] = (float)ld(io.cap_buffer);
    v[STATUS_CAP_OPENS] = (float)ld(io.cap_opens);
}
