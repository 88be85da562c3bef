// The capture thread: reads one period at a time from the first usable device of a list,
// decodes it to float stereo, meters it, converts it to the engine rate and feeds the ring.
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "live/alsa.hpp"
#include "live/live.hpp"

namespace {

void set_cap_err(Eng *g, const char *text) { txt_put(g->io.cap_err_seq, g->io.cap_err, sizeof g->io.cap_err, text); }

// 24-bit two's complement in the low bits of v, sign-extended.
inline int32_t sext24(uint32_t v) { return (int32_t)((v & 0xFFFFFFu) ^ 0x800000u) - 0x800000; }

} // namespace

void c_close(Eng *g) {
    close_stream(g->io.ch, g->io.ch_pub, g->io.ch_waking);
    st(g->io.cap_open, 0);
}

int c_open(Eng *g) {
    char list[512];
    copy_text(list, sizeof list, g->io.cap_devs);
    char msg[160];
    char *save = nullptr;
    for (char *dev = strtok_r(list, "\n", &save); dev; dev = strtok_r(nullptr, "\n", &save)) {
        // The preferred format and rate, then 16-bit at that rate, then 16-bit at ours.
        const int tries[3][2] = {{ld(g->io.cap_fmt_want), ld(g->io.cap_rate_want)},
                                 {PCM_S16_LE, ld(g->io.cap_rate_want)},
                                 {PCM_S16_LE, g->sr}};
        bool abandoned = false;
        for (int t = 0; t < 3 && !abandoned; t++) {
            bool seen = false;
            for (int e = 0; e < t; e++)
                seen = seen || (tries[e][0] == tries[t][0] && tries[e][1] == tries[t][1]);
            if (seen) continue;
            const int fmt = tries[t][0], rate = tries[t][1];
            for (int chans = 2; chans >= 1; chans--) {
                void *h = nullptr;
                int rc = A.open(&h, dev, PCM_CAPTURE, 0);
                if (rc < 0) { // the device itself is unusable: its other tries would fail too
                    std::snprintf(msg, sizeof msg, "%s: %s", dev, A.strerror(rc));
                    set_cap_err(g, msg);
                    abandoned = true;
                    break;
                }
                rc = A.setp(h, fmt, PCM_RW_INTERLEAVED, (unsigned)chans, (unsigned)rate, 1, 6000);
                if (rc < 0) {
                    std::snprintf(msg, sizeof msg, "%s fmt %d %dch %d Hz: %s", dev, fmt, chans, rate,
                                  A.strerror(rc));
                    set_cap_err(g, msg);
                    A.close(h);
                    continue;
                }
                unsigned long buffer = 0, period = 0;
                A.getp(h, &buffer, &period);
                g->io.ch = h;
                g->io.ch_pub.store(h, std::memory_order_seq_cst);
                st(g->io.cap_period, (period >= 1 && period <= 512) ? (int)period : 128);
                st(g->io.cap_channels, chans);
                st(g->io.cap_rate, rate);
                st(g->io.cap_fmt, fmt);
                st(g->io.cap_buffer, (int)buffer);
                g->io.rs_pos = 0;
                g->io.rs_have = 0;
                bump(g->io.cap_opens);
                txt_put(g->io.cap_dev_seq, g->io.cap_dev, sizeof g->io.cap_dev, dev);
                set_cap_err(g, "");
                A.start(h);
                return 1;
            }
        }
    }
    return 0;
}

namespace {

// Sample i of raw bytes b in ALSA format fmt, scaled to [-1, 1).
inline float decode_at(const unsigned char *b, int fmt, size_t i) {
    switch (fmt) {
    case PCM_S24_3LE: {
        const unsigned char *s = b + 3 * i;
        return (float)sext24((uint32_t)s[0] | (uint32_t)s[1] << 8 | (uint32_t)s[2] << 16) * 0x1p-23f;
    }
    case PCM_S24_LE: { // 24 bits in the low three bytes of a word; the top byte carries nothing
        const unsigned char *s = b + 4 * i;
        return (float)sext24((uint32_t)s[0] | (uint32_t)s[1] << 8 | (uint32_t)s[2] << 16) * 0x1p-23f;
    }
    case PCM_S32_LE: {
        // A float holds 24 significant bits: the nearest float to each of the top 64 codes is
        // 1.0 itself. Those take the largest float below 1 instead, less than one step of it
        // (2^-24) away, so every code decodes to its nearest value within [-1, 1), the order of
        // codes holds, and no quiet code loses a bit, as cutting every code to 24 bits would.
        const unsigned char *s = b + 4 * i;
        uint32_t u = (uint32_t)s[0] | (uint32_t)s[1] << 8 | (uint32_t)s[2] << 16 | (uint32_t)s[3] << 24;
        return std::fmin((float)(int32_t)u * 0x1p-31f, 0x1.fffffep-1f);
    }
    default: {
        const unsigned char *s = b + 2 * i;
        return (float)(int16_t)(uint16_t)(s[0] | s[1] << 8) * 0x1p-15f;
    }
    }
}

} // namespace

float cap_sample(const Eng *g, int i) { return decode_at(g->io.cbuf, ld(g->io.cap_fmt), (size_t)i); }

float cap_decode(Eng *g, int r) {
    const bool mono = ld(g->io.cap_channels) == 1;
    const int fmt = ld(g->io.cap_fmt);
    const unsigned char *raw = g->io.cbuf;
    float *f = g->io.fbuf;
    float pk = 0, pl = ld(g->io.lvl_pk[0]), pr = ld(g->io.lvl_pk[1]);
    long nz = 0;
    for (int j = 0; j < r; j++) {
        size_t k = (size_t)j;
        float a = decode_at(raw, fmt, mono ? k : 2 * k);
        float b = mono ? a : decode_at(raw, fmt, 2 * k + 1);
        f[2 * j] = a;
        f[2 * j + 1] = b;
        float aa = std::fabs(a), ab = std::fabs(b);
        pk = std::fmax(pk, std::fmax(aa, ab));
        pl = std::fmax(pl, aa);
        pr = std::fmax(pr, ab);
        nz += (a != 0) + (b != 0);
    }
    // The host may zero the meters meanwhile; such a reset or this update can be lost.
    st(g->io.lvl_pk[0], pl);
    st(g->io.lvl_pk[1], pr);
    st(g->io.lvl_nz, ld(g->io.lvl_nz) + nz);
    return pk;
}

int rs_convert(Eng *g, int r) {
    const float *in = g->io.fbuf;
    float *out = g->io.obuf;
    const double step = (double)ld(g->io.cap_rate) / (double)g->sr;
    double pos = g->io.rs_pos;
    if (!g->io.rs_have) { // first read of a device: its own first frame is the history
        g->io.rs_prev[0] = in[0];
        g->io.rs_prev[1] = in[1];
        g->io.rs_have = 1;
    }
    int m = 0;
    while (pos < r && m < OBUF_FRAMES) {
        int i0 = (int)pos; // pos >= 0 here: see below
        float t = (float)(pos - i0);
        for (int c = 0; c < 2; c++) {
            float prev = i0 == 0 ? g->io.rs_prev[c] : in[2 * (i0 - 1) + c];
            float cur = in[2 * i0 + c];
            out[2 * m + c] = prev + (cur - prev) * t;
        }
        m++;
        pos += step;
    }
    g->io.rs_pos = pos - r;
    // Output cut at the buffer's end leaves the position before this read's last frame; the
    // next read could only reach it through frames no longer held. Drop the rest of this read
    // and continue from its last frame instead.
    if (g->io.rs_pos < 0) g->io.rs_pos = 0;
    g->io.rs_prev[0] = in[2 * (r - 1)];
    g->io.rs_prev[1] = in[2 * (r - 1) + 1];
    return m;
}

void *capturer(void *arg) {
    Eng *g = static_cast<Eng *>(arg);
    st(g->io.rt_cap, set_rt(CAP_PRIO));
    char msg[160];
    while (ld(g->io.run)) {
        if (ld(g->io.cap_change)) {
            c_close(g);
            st(g->io.cap_change, 0);
        }
        if (ld(g->io.cap_switch)) {
            {
                std::lock_guard hold(g->lock);
                std::memcpy(g->io.cap_devs, g->io.cap_pending, sizeof g->io.cap_devs);
                st(g->io.cap_fmt_want, ld(g->io.pend_fmt));
                st(g->io.cap_rate_want, ld(g->io.pend_rate));
                // Cleared before the close: a switch's wake then never reaches the next device.
                g->io.cap_switch.store(0, std::memory_order_seq_cst);
                st(g->ring.priming, 1); // what the old device left in the ring is not played
            }
            c_close(g);
        }
        if (!g->io.cap_devs[0]) {
            nap(g, 100000);
            continue;
        }
        if (!g->io.ch) {
            if (!c_open(g)) {
                nap(g, 1000000);
                continue;
            }
            st(g->io.cap_open, 1);
            std::lock_guard hold(g->lock);
            update_target(g);
            st(g->ring.priming, 1);
        }
        long r = A.readi(g->io.ch, g->io.cbuf, (unsigned long)ld(g->io.cap_period));
        double t = mono_now(); // the period's delivery time
        if (r < 0 && ld(g->io.cap_switch)) continue; // woken for a switch: the next pass takes it
        if (r < 0) {
            bump(g->io.cap_xruns);
            if (A.recover(g->io.ch, (int)r, 1) < 0) {
                std::snprintf(msg, sizeof msg, "read failed: %s", A.strerror((int)r));
                set_cap_err(g, msg);
                c_close(g);
                nap(g, 500000);
            } else {
                A.start(g->io.ch);
            }
            continue;
        }
        st(g->io.cap_reads, ld(g->io.cap_reads) + 1.0);
        if (r == 0) continue;
        int n = (int)r;
        float pk = cap_decode(g, n);
        st(g->io.cap_raw_pk, std::fmax(ld(g->io.cap_raw_pk) * 0.97f, pk));
        st(g->io.cap_frames, ld(g->io.cap_frames) + (double)n);
        if (ld(g->io.cap_rate) == g->sr) {
            ring_push(g, g->io.fbuf, n);
            ring_stamp(g, n, t);
        } else {
            int m = rs_convert(g, n);
            if (m > 0) ring_push(g, g->io.obuf, m);
            ring_stamp(g, m, t);
        }
    }
    c_close(g);
    return nullptr;
}
