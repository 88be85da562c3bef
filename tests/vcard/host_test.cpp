// A host using a live engine while its threads run on the virtual card: processing on a
// thread of its own, destroying it with every thread on one core, and reading the load meter.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdio>

#include "engine/params.hpp"
#include "live/live.hpp"
#include "live_fixture.hpp"

using namespace live_test;

namespace {

TEST(Host, ProcessOnAnotherThreadNeverReachesThePlayedBlocks) {
    // Nothing is captured: every played block is the near-silence pattern. The host's blocks
    // are a constant 0.75, which the chain (every slot off) passes unchanged; none of it may
    // reach the device.
    Live e(48000, 128);
    std::string out = bus_for("out");
    ASSERT_EQ(eng_start(e.g, vdev(out, "ELASTIC=1").c_str(), nullptr, 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing(); }, 3));
    uint64_t from = card().stats(out).recorded;
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0}, wrong{0};
    std::thread host([&] {
        std::vector<float> in(2 * 1024, 0.75f), res(2 * 1024);
        for (int k = 0; !stop; k++) {
            int n = k % 2 ? 1024 : 64;
            eng_process(e.g, in.data(), res.data(), n);
            for (int i = 0; i < 2 * n; i++) wrong += res[i] != 0.75f;
            calls++;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    sleep_s(1.5);
    stop = true;
    host.join();
    std::vector<float> y;
    std::vector<int64_t> t;
    card().record(out, from, y, t);
    ASSERT_GT(y.size(), 48000u);
    size_t loud = 0;
    for (float v : y) loud += std::fabs(v) > 2.0f / 32767;
    EXPECT_EQ(loud, 0u) << "frames of the host's blocks were played";
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(calls.load(), 1000);
}

// Pins the calling thread, and the threads it creates from then on, to one CPU.
struct OneCpu {
    cpu_set_t old{};
    bool ok = false;
    OneCpu() {
        if (sched_getaffinity(0, sizeof old, &old) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &old)) {
                CPU_SET(c, &one);
                break;
            }
        ok = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCpu() {
        if (ok) sched_setaffinity(0, sizeof old, &old);
    }
};

TEST(Host, StopOnOneCoreWithRealTimeThreadsEndsWithinItsBound) {
    // The I/O threads at FIFO priority share the host's only core. The stop drops each blocked
    // stream to wake its thread, which preempts the host inside that drop and goes to close
    // the stream it was woken on: it must wait for the host's drop to finish by sleeping. A
    // real-time thread that yields instead never lets the host back on the core.
    OneCpu pin;
    ASSERT_TRUE(pin.ok);
    Live e;
    std::string play = vdev(bus_for("out"), "ELASTIC=1,STALL=150");
    std::string cap = vdev(bus_for("in"), "SRC=sine,ELASTIC=1,STALL=150");
    ASSERT_EQ(eng_start(e.g, play.c_str(), cap.c_str(), 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing() && e.capturing(); }, 3));
    if (e.status(STATUS_RT_PLAY) != 1 || e.status(STATUS_RT_CAP) != 1) GTEST_SKIP() << "real-time scheduling refused";
    sleep_s(0.4); // both devices have stopped; each thread is blocked on its own
    auto t0 = Clock::now();
    bool joined = live_stop(e.g);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // Waking two blocked threads and joining them takes milliseconds. A yielding thread holds
    // the core until the kernel's real-time throttling (by default 95 % of each second) lets
    // the host back, about 0.95 s; without throttling, for ever, and the stop gives up after 1 s.
    EXPECT_TRUE(joined) << "a thread was left running, and its engine is kept for good";
    EXPECT_LT(took, 0.5);
    std::printf("[ stop     ] one core, real-time threads: stopped in %.1f ms\n", took * 1e3);
    if (!joined) e.g = nullptr; // the thread may still touch it
}

TEST(Host, LoadMeterStaysWithinOneAndRisesWithTheChainsCost) {
    Live e(48000, 256);
    ASSERT_EQ(eng_start(e.g, vdev(bus_for("out"), "ELASTIC=1").c_str(), nullptr, 256), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing(); }, 3));
    bool inside = true;
    // The meter's mean over half a second, after it has followed the chain for as long
    // (it moves by 5 % of the difference a block, about a tenth of a second at this size).
    auto settled = [&] {
        sleep_s(0.5);
        double sum = 0;
        for (int i = 0; i < 50; i++) {
            float v = e.status(STATUS_LOAD);
            inside = inside && v >= 0 && v <= 1;
            sum += v;
            sleep_s(0.01);
        }
        return sum / 50;
    };
    double off = settled();
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    p[P_DRV_TYPE] = DRV_FUZZ;
    p[P_MOD_TYPE] = MOD_CHORUS;
    p[P_DLY_TYPE] = DLY_TAPE;
    p[P_REV_TYPE] = REV_HALL;
    p[P_EQ_TYPE] = 1;
    eng_set_params(e.g, p);
    double on = settled();
    EXPECT_TRUE(inside);
    EXPECT_GT(off, 0.0);
    EXPECT_GT(on, off) << "every slot on costs more than every slot off";
    std::printf("[ load     ] block 256 at 48 kHz: every slot off %.4f, every slot on %.4f\n", off, on);
}

} // namespace
