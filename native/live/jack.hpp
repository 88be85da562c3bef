// Live I/O as a JACK client: JACK's process callback runs the chain on JACK's own thread, both
// directions on the server's one clock, so there is no input ring and no drift to follow.
// libjack is bound at run time, like ALSA.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

struct Eng;

// The libjack functions the client calls, declared here: JACK's headers are not needed to build.
struct JackApi {
    void *(*client_open)(const char *name, int options, int *status, ...);
    int (*client_close)(void *client);
    int (*set_process_callback)(void *client, int (*cb)(uint32_t nframes, void *arg), void *arg);
    void (*on_shutdown)(void *client, void (*cb)(void *arg), void *arg);
    int (*set_buffer_size_callback)(void *client, int (*cb)(uint32_t nframes, void *arg), void *arg);
    int (*set_sample_rate_callback)(void *client, int (*cb)(uint32_t nframes, void *arg), void *arg);
    int (*set_xrun_callback)(void *client, int (*cb)(void *arg), void *arg);
    void *(*port_register)(void *client, const char *name, const char *type, unsigned long flags,
                           unsigned long buffer_size);
    void *(*port_get_buffer)(void *port, uint32_t nframes);
    const char *(*port_name)(const void *port);
    void *(*port_by_name)(void *client, const char *name);
    const char **(*port_get_connections)(const void *port);
    void (*port_get_latency_range)(void *port, int mode, uint32_t range[2]);
    int (*activate)(void *client);
    int (*deactivate)(void *client);
    const char **(*get_ports)(void *client, const char *name_re, const char *type_re, unsigned long flags);
    int (*connect)(void *client, const char *src, const char *dst);
    void (*free)(void *p);
    uint32_t (*get_sample_rate)(void *client);
    uint32_t (*get_buffer_size)(void *client);
    float (*cpu_load)(void *client);
    char *(*get_client_name)(void *client);
};

extern JackApi J;

// libjack's codes for what the client asks.
constexpr int JACK_NO_START_SERVER = 0x01;
constexpr unsigned long JACK_PORT_IN = 0x1, JACK_PORT_OUT = 0x2, JACK_PORT_PHYSICAL = 0x4;
constexpr int JACK_CAPTURE_LATENCY = 0, JACK_PLAYBACK_LATENCY = 1;
constexpr const char *JACK_AUDIO = "32 bit float mono audio";

// Binds "libjack.so.0": 1 when every function is there, else 0. Tried once per process.
int jack_load();

constexpr int JACK_LINKS_CAP = 2048; // a client's connections as text, "own\tother\n" per link

// The client and the thread that keeps it: opens it, notices the server going and comes back.
// `guard` orders the keeper and host reads of the connections; the process callback never
// takes it.
struct JackIo {
    pthread_t keeper;
    int started;
    std::mutex guard;
    void *client;
    void *port[4]; // in_1, in_2, out_1, out_2
    char name[64];
    int auto_connect; // connect to the system's first ports at the next open
    std::atomic<int> lost;      // set by the server's shutdown notice
    std::atomic<int> rate;      // the server's rate; the callback plays silence while it is not the engine's
    std::atomic<int> frames;    // the server's buffer size
    std::atomic<int> refused;   // blocks the callback played silent because a host held the engine
    std::atomic<int> latency[2]; // JACK's capture and playback latency at the first physical ports
    char links[JACK_LINKS_CAP]; // the connections to restore: the wanted ones, then the last seen
};

// Opens the client `name` (null or empty: "orv") and activates it. links: null connects to the
// system's first capture and playback ports; otherwise "own\tother" lines to restore, empty for
// none. 1 when the client runs, else 0 with the reason in the engine's error text.
int jack_start(Eng *g, const char *name, const char *links);
// Closes the client and stops the keeper; a no-op when none runs.
void jack_stop(Eng *g);
// The client's current connections (the last seen while the server is away) into out, cap
// bytes; returns the text's length, which may exceed cap - 1 when it was cut.
int jack_links(Eng *g, char *out, int cap);

// The process callback's work on n frames, on the engine's buffers; the tests drive it without
// a server. Returns 0 when the chain ran, 1 when the block went out silent.
int jack_run(Eng *g, const float *in_l, const float *in_r, float *out_l, float *out_r, int n);
