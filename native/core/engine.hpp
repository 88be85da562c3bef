// The engine record: every piece of state one engine owns, grouped by owner.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/drift.hpp"
#include "core/dsp.hpp"
#include "core/params.hpp"
#include "core/slot.hpp"
#include "effects/reverb_lines.hpp"
#include "orv.h"

constexpr int MAX_BLOCK = 1024;
constexpr unsigned CHORUS_LEN = 4096;  // samples per channel
constexpr unsigned DELAY_LEN = 131072; // samples per channel
constexpr unsigned RING_FRAMES = 16384;
constexpr unsigned SCOPE_FRAMES = 8192;

// Fields the host or another thread reads without the engine lock are relaxed atomics:
// single values, and a read may mix moments, as the status read-out allows.
// Coefficients an effect derives from its parameters and the rate, kept while those inputs stay
// bit-for-bit the same: recomputing them every block costs more than a short block itself.
struct DriveK {
    float amt, tone;
    int type, sr; // sr 0: not computed
    float gain, scale, lpc, hpc, dcc, tb;
};
struct RateK { // per-sample step factors of one-pole followers, from the rate alone
    int sr; // 0: not computed
    float k[4];
};
struct RevGainK { // the reverb's compensation gain for one type and decay
    int valid, type;
    float d, gain;
};
struct RevPassK { // the reverb's longest pass for one sizing and modulation depth
    int type, sr; // sr 0: not computed
    float exc;
    int lim;
};

template <class T> inline T ld(const std::atomic<T> &a) { return a.load(std::memory_order_relaxed); }
template <class T> inline void st(std::atomic<T> &a, T v) { a.store(v, std::memory_order_relaxed); }
// Counters count for the life of the process and wrap from INT_MAX to INT_MIN rather than
// overflow; each has one writer at a time, so a load and a store do.
inline void bump(std::atomic<int> &a) { st(a, (int)((unsigned)ld(a) + 1u)); }

struct Eng {
    // core
    int sr;
    int block; // at most MAX_BLOCK
    float p[P_COUNT];
    float on_s, in_s, out_s;
    int cleared;
    RateK chain_k;

    // drive
    float drv_lp[2], drv_hp[2];
    float drv_dc[2][2];
    float drv_hold[2];
    int drv_cnt;
    DriveK drv_k;

    // modulation; the chain writes the chorus ring, the modulation reads it
    float *cl, *cr;
    unsigned cw;
    double mod_ph;
    float ph_x[2][6], ph_y[2][6];
    float ph_fb[2], ph_a[2];
    float mod_mix_s, mod_depth_s;
    int mod_prev;
    RateK mod_k;

    // delay
    float *dl, *dr;
    unsigned dw;
    std::atomic<float> dcur; // samples; -1 = not set
    double mph, flut;
    float mdepth, dry_s, wet_s;
    float tone_z[2];
    int dly_prev;
    Biquad lp, hp;
    RateK dly_k;

    // equaliser
    Biquad eq[3];
    float eq_set_v[7];

    // scope
    float *sc_in, *sc_out; // interleaved stereo rings of SCOPE_FRAMES
    unsigned sc_w;         // frames written, wrapping

    // reverb
    Reverb rv;
    float rdry_s, rwet_s;
    int rev_prev;
    RateK rv_k;
    RevGainK rv_gk;
    RevPassK rv_pk;

    // input ring: one producer publishes wpos, one consumer reads under the lock
    float *rb;
    std::atomic<uint64_t> wpos;
    double rpos;
    std::atomic<double> ratio;
    std::atomic<double> fill_avg;
    double integ;
    std::atomic<int> priming;
    std::atomic<int> target;
    // the smooth controller: the producer publishes its deliveries, the consumer steers on them
    PushStamp push_stamp;
    DriftLoop drift;
    std::atomic<int> drift_req; // host's choice: 0 the PI controller, 1 the smooth one
    int drift_mode;             // the consumer's, taken over at a pull

    // work buffers, one sample per frame
    alignas(64) float L[MAX_BLOCK];
    alignas(64) float R[MAX_BLOCK];
    alignas(64) float DL[MAX_BLOCK];
    alignas(64) float DR[MAX_BLOCK];
    alignas(64) float ON[MAX_BLOCK];
    alignas(64) float XL[MAX_BLOCK];
    alignas(64) float XR[MAX_BLOCK];
    alignas(64) float XG[MAX_BLOCK];

    // slots in chain order: drive, modulation, delay, reverb, equaliser
    Xfade xf[5];

    // playback conversion
    int16_t pcm[2 * MAX_BLOCK];

    // meters and counters
    std::atomic<float> in_pk[2], out_pk[2];
    std::atomic<float> load;
    std::atomic<int> underruns, cap_xruns, rs_under, rs_over, blocks, nan_resets;

    std::mutex lock;

    // live I/O
    pthread_t pth, cth;
    std::atomic<int> run, play_open, cap_open, rt_play, rt_cap, want_frames, opened_frames, cap_change,
        cap_period, cap_channels, play_buffer, play_period, cap_rate, cap_buffer, cap_opens;
    std::atomic<double> cap_frames, cap_reads;
    std::atomic<float> cap_raw_pk;
    void *ph, *ch;
    char play_devs[256];
    char cap_devs[512];
    char play_dev[96], cap_dev[96];
    char err[160], cap_err[160];
    char cap_pending[512];
    std::atomic<int> sw_req, cap_switch;
    std::atomic<int> cap_alive; // 1 while a capture thread runs to take a handed-over switch
    std::atomic<int> cap_fmt_want, cap_rate_want, pend_fmt, pend_rate, cap_fmt;
    double rs_pos;
    float rs_prev[2];
    int rs_have;
    std::atomic<float> lvl_pk[2];
    std::atomic<long> lvl_nz;
    float in_g;
    int in_hold;
    unsigned char cbuf[16384];
    float fbuf[2048]; // one read decoded: up to 1024 stereo frames
    float obuf[4096]; // one read rate-converted: up to 2048 stereo frames
    int live_threads; // host side: 1 = playback thread created, 2 = capture thread created
    // The open handles as their wakers see them (a stopping host; the playback thread for a
    // capture switch), and how many wakers are inside a drop on one; a thread closing a
    // handle waits for those drops to finish.
    std::atomic<void *> ph_pub, ch_pub;
    std::atomic<int> ph_waking, ch_waking;
    // Texts are rewritten in place by one thread; each finished text bumps its count.
    std::atomic<unsigned> err_seq, cap_err_seq, play_dev_seq, cap_dev_seq;
};

// Silences every memory that can ring on: delay lines, chorus ring, reverb network.
// The caller holds the lock.
void clear_tails(Eng *g);

// A type slot read as an int, defined for every float: NaN is 0, beyond int saturates.
int key_of(float v);
