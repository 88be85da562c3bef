// Helpers for live tests on the virtual card: the card's test interface, an engine with live
// I/O that is destroyed with a bounded wait, and polling with deadlines.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"
#include "vcard.hpp"

namespace live_test {

using Clock = std::chrono::steady_clock;

// The plugin stays loaded for the whole test process: its buses outlive every stream.
struct Card {
    void *lib = dlopen(VCARD_PLUGIN, RTLD_NOW);
    vcard_stats_fn stats_fn = lib ? (vcard_stats_fn)dlsym(lib, "vcard_stats") : nullptr;
    vcard_record_fn record_fn = lib ? (vcard_record_fn)dlsym(lib, "vcard_record") : nullptr;
    vcard_clicks_fn clicks_fn = lib ? (vcard_clicks_fn)dlsym(lib, "vcard_clicks") : nullptr;

    VcardStats stats(const std::string &bus) const {
        VcardStats s{};
        if (stats_fn) stats_fn(bus.c_str(), &s);
        return s;
    }
    // Recorded frames from `from` on, left channel as float (full scale 1.0) and times in ns.
    void record(const std::string &bus, uint64_t from, std::vector<float> &left, std::vector<int64_t> &t) const {
        left.clear();
        t.clear();
        std::vector<int32_t> lr(2 * 65536);
        std::vector<int64_t> tt(65536);
        for (;;) {
            long n = record_fn(bus.c_str(), from, 65536, lr.data(), tt.data());
            for (long i = 0; i < n; i++) {
                left.push_back((float)lr[2 * i] * 0x1p-31f);
                t.push_back(tt[i]);
            }
            from += (uint64_t)n;
            if (n < 65536) break;
        }
    }
};

inline Card &card() {
    static Card c;
    return c;
}

// "vcard:BUS=<bus>,<args>"
inline std::string vdev(const std::string &bus, const std::string &args = "") {
    return "vcard:BUS=" + bus + (args.empty() ? "" : "," + args);
}

// A bus name no other test uses, short enough that device names stay whole in the engine.
inline std::string bus_for(const char *what) {
    static int serial = 0;
    const ::testing::TestInfo *ti = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string n = std::string(ti->name()).substr(0, 16) + std::to_string(++serial) + "_" + what;
    for (char &c : n)
        if (!isalnum((unsigned char)c)) c = '_';
    return n;
}

inline bool wait_for(const std::function<bool()> &ok, double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ok();
}

inline void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// An engine whose chain passes its input unchanged (every slot off), with live I/O.
struct Live {
    Eng *g;
    explicit Live(int sr = 48000, int block = 128) : g(eng_create(sr, block)) {
        float p[P_COUNT];
        std::memcpy(p, PARAM_DEFAULTS, sizeof p);
        p[P_DLY_TYPE] = 0;
        eng_set_params(g, p);
    }
    ~Live() { stop(); }
    Live(const Live &) = delete;
    Live &operator=(const Live &) = delete;

    // Destroys the engine; returns how long that took, in seconds.
    double stop() {
        if (!g) return 0;
        auto t0 = Clock::now();
        eng_destroy(g);
        g = nullptr;
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
    float status(int slot) const {
        float o[STATUS_COUNT];
        eng_status(g, o, STATUS_COUNT);
        return o[slot];
    }
    bool playing() const { return status(STATUS_PLAY_OPEN) == 1; }
    bool capturing() const { return status(STATUS_CAP_OPEN) == 1; }
    // Empty pulls and xruns so far: each mutes the input and fades it back in, as a switch does.
    float upsets() const {
        return status(STATUS_RING_UNDER) + status(STATUS_RING_OVER) + status(STATUS_UNDERRUNS) +
               status(STATUS_CAP_XRUNS);
    }
};

} // namespace live_test
