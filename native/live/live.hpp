// Live audio I/O owned by an engine: a playback thread and a capture thread on ALSA devices (or
// a JACK client, live/jack.hpp), steered by request fields the host writes and the threads poll.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/engine.hpp"
#include "live/jack.hpp"

constexpr int OBUF_FRAMES = 2048; // frames one capture read may become at the engine rate

// Request fields the host writes, device state the threads publish, and each thread's buffers.
// What the host or another thread reads without the engine lock is a relaxed atomic.
struct LiveIo {
    pthread_t pth, cth;
    int live_threads; // host side: 1 = playback thread created, 2 = capture thread created
    std::atomic<int> run, play_open, cap_open, rt_play, rt_cap, want_frames, opened_frames, cap_change,
        cap_period, cap_channels, play_buffer, play_period, cap_rate, cap_buffer, cap_opens;
    std::atomic<int> sw_req, cap_switch;
    std::atomic<int> cap_alive; // 1 while a capture thread runs to take a handed-over switch
    std::atomic<int> cap_fmt_want, cap_rate_want, pend_fmt, pend_rate, cap_fmt;
    std::atomic<float> load;
    std::atomic<int> underruns, cap_xruns;
    std::atomic<double> cap_frames, cap_reads;
    std::atomic<float> cap_raw_pk;
    std::atomic<float> lvl_pk[2];
    std::atomic<long> lvl_nz;
    void *ph, *ch;
    // The open handles as their wakers see them (a stopping host; the playback thread for a
    // capture switch), and how many wakers are inside a drop on one; a thread closing a
    // handle waits for those drops to finish.
    std::atomic<void *> ph_pub, ch_pub;
    std::atomic<int> ph_waking, ch_waking;
    char play_devs[256];
    char cap_devs[512];
    char cap_pending[512];
    // Texts are rewritten in place by one thread; each finished text bumps its count.
    char play_dev[96], cap_dev[96];
    char err[160], cap_err[160];
    std::atomic<unsigned> err_seq, cap_err_seq, play_dev_seq, cap_dev_seq;
    // playback: input gate and conversion
    float in_g;
    int in_hold;
    int16_t pcm[2 * MAX_BLOCK];
    // capture: raw read, decoded, rate-converted
    double rs_pos;
    float rs_prev[2];
    int rs_have;
    unsigned char cbuf[16384];
    float fbuf[2048];          // one read decoded: up to 1024 stereo frames
    float obuf[2 * OBUF_FRAMES]; // one read rate-converted
};

// The host's handle: the signal path and its live I/O, in one allocation.
struct Eng : Engine {
    LiveIo io;
    JackIo jack; // instead of the device threads, when live I/O runs as a JACK client
};

// Request defaults of a new engine: 16-bit capture at the engine's rate.
void live_init(Eng *g);
// A new engine again (engine_reset, and the live requests and read-outs as live_init leaves
// them); false, with nothing changed, once eng_start has made a thread.
bool live_renew(Eng *g);
// The status slots live I/O owns, each read once without the lock.
void live_status(Eng *g, float *v);

// Starts the playback thread and, if it can be had, the capture thread: 1 when playback runs;
// 0 with the reason in the error text (no list, a block below 1, no ALSA, a thread refused), or
// on a second start, which leaves the running threads and their text alone.
int live_start(Eng *g, const char *play_devs, const char *cap_devs, int frames);
// A new capture list (null = none): faded across by the playback thread while running, else
// taken at once, with the pending format and rate.
void live_set_capture(Eng *g, const char *cap_devs);
// Capture format and rate for the next open; unknown formats read as 16-bit, rates outside
// 8 .. 192 kHz as the engine's.
void live_set_cap_format(Eng *g, int fmt, int rate);
// o[3]: capture peak L, R and non-zero samples since the last call; then reset.
void live_cap_level(Eng *g, float *o);
// Wanted ring fill from the capture period, the requested playback buffer and the block size.
void update_target(Eng *g);

// Stops the engine's I/O threads and closes their devices; true when none were started.
// Neither a sleep nor a device that has stopped moving holds it up for long: a thread still
// blocked after about a second (in an open that does not return) is left running detached,
// and the result is false: the engine's memory must then never be freed.
bool live_stop(Eng *g);

// Thread bodies, started by eng_start with the engine as argument.
void *writer(void *arg);
void *capturer(void *arg);

// Calling thread to FIFO real-time priority prio: 1 when granted, else 0 (and unchanged).
int set_rt(int prio);
// The calling thread's CPU time in seconds.
double cpu_now();
// Sleeps us microseconds in short slices, returning early once `run` is cleared.
void nap(Eng *g, long us);

// A text buffer with one writing thread, read by the host through a pointer it may keep:
// txt_put rewrites it in place (cap bytes, terminated) and publishes it; txt_live returns it.
void txt_put(std::atomic<unsigned> &seq, char *dst, size_t cap, const char *src);
const char *txt_live(const std::atomic<unsigned> &seq, const char *text);
// Copies at most cap - 1 characters of src (null = empty) and terminates; the rest of dst
// is zeroed, so a text never carries bytes of an older, longer one.
void copy_text(char *dst, size_t cap, const char *src);

// Closes a stream handle a stop may be dropping to wake a blocked read or write: withdraws it
// from pub, waits for a wake in progress to finish, then drops and closes it. h becomes null.
void close_stream(void *&h, std::atomic<void *> &pub, std::atomic<int> &waking);
// Drops the capture stream while a handed-over switch is pending, so a read blocked on a
// device that stopped delivering returns and the capture thread can take the switch.
void wake_switch(Eng *g);

// Playback. The gate runs on g->work.L/R after a pull that returned got, and returns 1 when it
// handed a capture switch over; pcm_out converts n planar frames to 16-bit stereo, with the
// near-silence pattern for an all-but-silent block.
int p_open(Eng *g);
void p_close(Eng *g);
int gate(Eng *g, int got, int n);
void pcm_out(const float *L, const float *R, int16_t *pcm, int n);

// Capture. cap_sample decodes sample i of cbuf in the open device's format; cap_decode turns
// r frames of cbuf into fbuf, updates the meters and returns the read's peak; rs_convert
// converts r frames of fbuf to the engine rate into obuf and returns the frame count.
int c_open(Eng *g);
void c_close(Eng *g);
float cap_sample(const Eng *g, int i);
float cap_decode(Eng *g, int r);
int rs_convert(Eng *g, int r);

constexpr int PLAY_PRIO = 50;
constexpr int CAP_PRIO = 52; // above playback: a late read loses input for good
