// Host threads that read the scope and set parameters without pause, beside CPU-bound threads
// that keep every core busy: the real-time playback thread must not fall behind its card.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"
#include "live_fixture.hpp"

using namespace live_test;

namespace {

constexpr int RATE = 48000, BLOCK = 32, FRAMES = 128;

// ThreadSanitizer serialises atomic operations on its own locks, which pass on no priority: a
// preempted host thread inside one holds up the audio thread's next atomic. Its timing is the
// sanitizer's, not the library's, so there the flood runs for the race detector alone.
#if defined(__SANITIZE_THREAD__)
constexpr bool TIMING_JUDGED = false;
#elif defined(__has_feature)
constexpr bool TIMING_JUDGED = !__has_feature(thread_sanitizer);
#else
constexpr bool TIMING_JUDGED = true;
#endif

// Threads that run f(stop) until the crowd goes out of scope.
struct Crowd {
    std::atomic<bool> stop{false};
    std::vector<std::thread> t;
    template <class F> void add(int n, F f) {
        for (int i = 0; i < n; i++)
            t.emplace_back([this, f] { f(stop); });
    }
    ~Crowd() {
        stop = true;
        for (auto &x : t) x.join();
    }
};

// What the playback thread did in one window.
struct Window {
    double of_real_time; // blocks played / blocks real time asked for
    float underruns;
};

Window watch(Live &e, double seconds) {
    float b0 = e.status(STATUS_BLOCKS), u0 = e.status(STATUS_UNDERRUNS);
    auto t0 = Clock::now();
    sleep_s(seconds);
    float b1 = e.status(STATUS_BLOCKS), u1 = e.status(STATUS_UNDERRUNS);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return {(b1 - b0) / (s * RATE / BLOCK), u1 - u0};
}

template <class T> T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void hog(std::atomic<bool> &stop) {
    volatile unsigned x = 1;
    while (!stop.load(std::memory_order_relaxed))
        for (int i = 0; i < 4096; i++) x = x * 1664525u + 1013904223u;
}

TEST(Flood, HostCallsNeverHoldUpPlayback) {
    Live e(RATE, BLOCK);
    std::string out = bus_for("out");
    // A strict clock: a late write is an underrun, nothing waits for the engine.
    ASSERT_EQ(eng_start(e.g, vdev(out).c_str(), nullptr, FRAMES), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing(); }, 3));
    if (e.status(STATUS_RT_PLAY) != 1)
        GTEST_SKIP() << "real-time scheduling is refused here (no CAP_SYS_NICE or RLIMIT_RTPRIO): "
                        "a normal-priority playback thread cannot keep time beside CPU-bound threads";
    sleep_s(0.5);

    // Three CPU-bound threads throughout. Windows with and without the host calls alternate,
    // and each side is judged by its median window: the machine's other load (other programs'
    // real-time threads) comes in bursts, which then fall on both sides alike and no single
    // one decides. A mutex held by a preempted host spoils every window of the flood.
    Crowd cpu;
    cpu.add(3, hog);
    std::vector<double> calm_rt, flood_rt;
    std::vector<float> calm_un, flood_un;
    std::atomic<long> scopes{0}, sets{0};
    for (int round = 0; round < 5; round++) {
        Window c = watch(e, 2.5);
        calm_rt.push_back(c.of_real_time);
        calm_un.push_back(c.underruns);
        Crowd hosts;
        hosts.add(2, [&](std::atomic<bool> &stop) {
            std::vector<float> buf(2 * 7168);
            while (!stop.load(std::memory_order_relaxed)) {
                eng_scope(e.g, 1, buf.data(), 7168);
                scopes.fetch_add(1, std::memory_order_relaxed);
            }
        });
        hosts.add(1, [&](std::atomic<bool> &stop) {
            float p[P_COUNT];
            std::memcpy(p, PARAM_DEFAULTS, sizeof p);
            p[P_DLY_TYPE] = 0;
            for (int k = 0; !stop.load(std::memory_order_relaxed); k++) {
                p[P_OUTGAIN] = k % 2 ? 1.0f : 0.99f;
                eng_set_params(e.g, p);
                sets.fetch_add(1, std::memory_order_relaxed);
            }
        });
        Window f = watch(e, 3);
        flood_rt.push_back(f.of_real_time);
        flood_un.push_back(f.underruns);
    }
    std::printf("of real time, underruns per window:\n  calm ");
    for (size_t i = 0; i < calm_rt.size(); i++) std::printf(" %.2f %% %g,", 100 * calm_rt[i], calm_un[i]);
    std::printf("\n  flood");
    for (size_t i = 0; i < flood_rt.size(); i++) std::printf(" %.2f %% %g,", 100 * flood_rt[i], flood_un[i]);
    std::printf("\n  (%ld scope reads, %ld parameter sets)\n", scopes.load(), sets.load());
    EXPECT_GT(scopes.load(), 1000) << "the flood never ran";
    EXPECT_GT(sets.load(), 1000) << "the flood never ran";
    if (!TIMING_JUDGED) return;
    double calm = median(calm_rt), flood = median(flood_rt);
    // Within 1 % of real time, or of what this machine keeps without the flood if that is less.
    EXPECT_GT(flood, std::min(calm, 1.0) - 0.01);
    EXPECT_LT(flood, 1.01);
    // No more underruns than without the flood, give or take the counts' own scatter: the
    // difference of two counts of rare events scatters by the root of twice the count; three
    // of those, and 2 on a calm machine, where a stray one or two are no fault.
    float cu = median(calm_un), fu = median(flood_un);
    EXPECT_LE(fu, cu + 3 * std::sqrt(2 * std::max(cu, 1.0f)) + 2);
}

} // namespace
