// The playback thread: once per engine block it pulls from the input ring, gates, runs the
// chain and writes 16-bit stereo to the first usable device of a list; the blocking write
// paces the loop.
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/chain.hpp"
#include "live/alsa.hpp"
#include "live/live.hpp"
#include "prim/denormal.hpp"

namespace {

void set_err(Eng *g, const char *text) { txt_put(g->io.err_seq, g->io.err, sizeof g->io.err, text); }

// Latency for a buffer of `frames`, defined for every int: negative counts as 0.
unsigned latency_us(int frames, int sr) {
    double us = (double)frames * 1000000.0 / (double)sr;
    if (!(us > 0)) return 0;
    if (us >= 4294967295.0) return 4294967295u;
    return (unsigned)us;
}

} // namespace

void p_close(Eng *g) {
    close_stream(g->io.ph, g->io.ph_pub, g->io.ph_waking);
    st(g->io.play_open, 0);
}

int p_open(Eng *g) {
    char list[256];
    copy_text(list, sizeof list, g->io.play_devs);
    const int want = ld(g->io.want_frames); // once: the host may change it meanwhile
    unsigned us = latency_us(want, g->sr);
    char msg[160];
    char *save = nullptr;
    for (char *dev = strtok_r(list, "\n", &save); dev; dev = strtok_r(nullptr, "\n", &save)) {
        void *h = nullptr;
        int rc = A.open(&h, dev, PCM_PLAYBACK, 0);
        if (rc < 0) {
            std::snprintf(msg, sizeof msg, "%s: %s", dev, A.strerror(rc));
            set_err(g, msg);
            continue;
        }
        rc = A.setp(h, PCM_S16_LE, PCM_RW_INTERLEAVED, 2, (unsigned)g->sr, 1, us);
        if (rc < 0) {
            std::snprintf(msg, sizeof msg, "%s set_params: %s", dev, A.strerror(rc));
            set_err(g, msg);
            A.close(h);
            continue;
        }
        unsigned long buffer = 0, period = 0;
        A.getp(h, &buffer, &period);
        g->io.ph = h;
        g->io.ph_pub.store(h, std::memory_order_seq_cst);
        st(g->io.play_buffer, (int)buffer);
        st(g->io.play_period, (int)period);
        st(g->io.opened_frames, want);
        txt_put(g->io.play_dev_seq, g->io.play_dev, sizeof g->io.play_dev, dev);
        set_err(g, "");
        st(g->io.play_open, 1);
        return 1;
    }
    return 0;
}

int gate(Eng *g, int got, int n) {
    float gn = g->io.in_g;
    if (!got) {
        gn = 0;
        g->io.in_hold = (int)((float)g->sr * 0.015f); // 15 ms of good input stays muted
    } else if (g->io.in_hold > 0) {
        g->io.in_hold -= n;
        gn = 0;
    }
    int sw = ld(g->io.sw_req);
    // Closed too while a handed-over switch waits for the capture thread: the old device is
    // still feeding the ring and must not fade back in. Without a capture thread nobody takes
    // the switch, and the input comes back at once.
    bool taking = ld(g->io.cap_switch) && ld(g->io.cap_alive);
    float tg = (g->io.in_hold > 0 || sw || taking) ? 0.0f : 1.0f;
    float step = 1.0f / ((float)g->sr * 0.02f); // full swing in 20 ms
    if (got || gn != tg) {
        float *L = g->work.L, *R = g->work.R;
        for (int i = 0; i < n; i++) {
            gn += clampf(tg - gn, -step, step);
            L[i] *= gn;
            R[i] *= gn;
        }
    }
    g->io.in_g = gn;
    if (sw && gn <= 0) { // faded out: the capture thread may switch now
        st(g->io.sw_req, 0);
        st(g->io.cap_switch, 1);
        return 1;
    }
    return 0;
}

namespace {

// NaN is silence and infinities are full scale, so no value can make the conversion undefined.
inline float out_sample(float v) { return v != v ? 0.0f : clampf(v, -1.0f, 1.0f); }

} // namespace

void pcm_out(const float *L, const float *R, int16_t *pcm, int n) {
    float pk = 0;
    for (int i = 0; i < n; i++) {
        float l = out_sample(L[i]), r = out_sample(R[i]);
        pcm[2 * i] = (int16_t)std::lrintf(l * 32767.0f);
        pcm[2 * i + 1] = (int16_t)std::lrintf(r * 32767.0f);
        pk = std::fmax(pk, std::fmax(std::fabs(l), std::fabs(r)));
    }
    // A block below one step would go out as digital zero; some converters mute on a run of
    // zeros and click when they wake, so keep the output alive at the smallest amplitude.
    if (pk < 1.0f / 32767.0f) {
        for (int i = 0; i < n; i++) {
            int16_t v = (i & 1) ? -1 : 1;
            pcm[2 * i] = pcm[2 * i + 1] = v;
        }
    }
}

void *writer(void *arg) {
    Eng *g = static_cast<Eng *>(arg);
    st(g->io.rt_play, set_rt(PLAY_PRIO));
    DenormalGuard ftz; // for the thread's life: the chain runs here
    const int n = g->block;
    const double period = (double)n / (double)g->sr;
    char msg[160];
    while (ld(g->io.run)) {
        if (g->io.ph && ld(g->io.want_frames) != ld(g->io.opened_frames)) {
            p_close(g);
            std::lock_guard hold(g->lock);
            update_target(g);
            st(g->ring.priming, 1);
        }
        if (!g->io.ph && !p_open(g)) {
            if (ld(g->io.sw_req)) { // nothing to fade: acknowledge at once
                st(g->io.sw_req, 0);
                st(g->io.cap_switch, 1);
                wake_switch(g);
            }
            nap(g, 500000);
            continue;
        }
        double c0 = cpu_now();
        double t = mono_now(); // the previous write has just returned: this block's transfer time
        int handed;
        {
            std::lock_guard hold(g->lock);
            int got = ring_pull(g, g->work.L, g->work.R, n, t);
            handed = gate(g, got, n);
            fx_block(g, g->work.L, g->work.R, n);
            bump(g->meters.blocks);
            // Converted before the lock goes: a host may run eng_process on L/R meanwhile.
            pcm_out(g->work.L, g->work.R, g->io.pcm, n);
        }
        float ld_now = (float)((cpu_now() - c0) / period);
        st(g->io.load, ld(g->io.load) * 0.95f + ld_now * 0.05f);
        if (handed) wake_switch(g);

        int done = 0;
        while (done < n && g->io.ph) {
            long wr = A.writei(g->io.ph, g->io.pcm + 2 * done, (unsigned long)(n - done));
            if (wr >= 0) {
                done += (int)wr;
                continue;
            }
            bump(g->io.underruns);
            if (A.recover(g->io.ph, (int)wr, 1) < 0) {
                std::snprintf(msg, sizeof msg, "write failed: %s", A.strerror((int)wr));
                set_err(g, msg);
                p_close(g);
            }
        }
    }
    p_close(g);
    return nullptr;
}
