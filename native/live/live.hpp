// Live audio I/O owned by an engine: a playback thread and a capture thread on ALSA devices,
// steered by request fields the host writes and the threads poll.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct Eng;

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

// Playback. The gate runs on g->L/R after a pull that returned got, and returns 1 when it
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
constexpr int OBUF_FRAMES = 2048;
