// The virtual sound card's test interface: counters per bus and the recording of what its
// playback streams played, read by tests through dlsym on the loaded plugin.
#pragma once

#include <cstdint>

struct VcardStats {
    // Index 0 playback, 1 capture: the last stream of that direction opened on the bus.
    int opens[2];      // successful opens
    int starts[2];     // stream starts, the first and every restart after a recovery
    int xruns[2];      // xruns of a strict clock: the stream ran past its data or space
    int injected[2];   // xruns injected on request
    int holds[2];      // elastic holds: the stream fell behind and its clock waited
    double held_ms[2]; // total time the clock waited
    int late[2];       // times the process came late without a hold: capture found more than
                       // two periods waiting, playback found less than one period left
    uint64_t frames[2];   // frames the clock has moved in total
    uint64_t recorded;    // frames in the playback recording so far
    int rate[2], channels[2], format[2];
    unsigned long buffer[2], period[2];
};

extern "C" {
// Fills *out for a bus; 0 when no stream ever opened on it.
typedef int (*vcard_stats_fn)(const char *bus, VcardStats *out);
// Copies recorded frames from..from+n-1 (stereo, full-scale 32-bit) with the monotonic time
// in ns each was played; returns how many were still held (the recording keeps ~10 s).
typedef long (*vcard_record_fn)(const char *bus, uint64_t from, long n, int32_t *lr, int64_t *t_ns);
// The capture times (monotonic ns) of the last clicks a "click" source produced, oldest first.
typedef long (*vcard_clicks_fn)(const char *bus, int64_t *t_ns, long max);
}

// The "counter" source in a format of `width` bits (16, 24 or 32) for capture frame k:
// channel 1 carries k in its top 16 bits, so a reader can tell which frame it holds; channel
// 0 carries k spread over every bit, which catches any byte or sign mistake.
inline int32_t vcard_counter(uint64_t k, int width, int ch) {
    uint32_t k16 = (uint32_t)(k & 0xFFFF);
    uint32_t v = ch ? k16 << (width - 16) : k16 * 0x9E3779B1u;
    if (width < 32) { // sign-extend from the format's width
        uint32_t m = 1u << (width - 1);
        v &= (m << 1) - 1;
        return (int32_t)(v ^ m) - (int32_t)m;
    }
    return (int32_t)v;
}
