// CC throttle: a latest-value mailbox and its paced consumer.
#include "cc_throttle.hpp"

#include <chrono>
#include <cmath>

void mailbox_put(CcMailbox &m, int param, float value) {
    if (param < 0 || param >= P_ALL_COUNT || !std::isfinite(value))
        return;
    m.value[param].store(value, std::memory_order_relaxed);
    // release: a consumer that sees the bit sees this value or a newer one
    m.pending.fetch_or(uint64_t{1} << param, std::memory_order_release);
    m.pending.notify_one();
}

uint64_t throttle_take(CcThrottle &t, double now_s, float *out, double *next_s) {
    double ready = t.last_s + t.gap_s;
    if (next_s)
        *next_s = ready;
    if (now_s < ready || t.box.pending.load(std::memory_order_relaxed) == 0)
        return 0;
    uint64_t mask = t.box.pending.exchange(0, std::memory_order_acquire);
    for (int i = 0; i < P_ALL_COUNT; i++)
        if (mask & (uint64_t{1} << i))
            out[i] = t.box.value[i].load(std::memory_order_relaxed);
    t.last_s = now_s;
    if (next_s)
        *next_s = now_s + t.gap_s;
    return mask;
}

void throttle_start(CcThrottle &t, std::function<void(const float *, uint64_t)> apply) {
    throttle_stop(t);
    t.stop.store(false);
    t.thread = std::thread([&t, apply = std::move(apply)] {
        using clock = std::chrono::steady_clock;
        auto now = [] { return std::chrono::duration<double>(clock::now().time_since_epoch()).count(); };
        float values[P_ALL_COUNT] = {};
        while (!t.stop.load()) {
            t.box.pending.wait(0); // sleeps until a put (or the stop's wake-up)
            if (t.stop.load())
                break;
            double next = 0;
            uint64_t mask = throttle_take(t, now(), values, &next);
            if (mask)
                apply(values, mask);
            else
                std::this_thread::sleep_until(clock::time_point(std::chrono::duration_cast<clock::duration>(
                    std::chrono::duration<double>(next))));
        }
    });
}

void throttle_stop(CcThrottle &t) {
    if (!t.thread.joinable())
        return;
    t.stop.store(true);
    // wake the wait: a bit no slot uses, cleared again after the join
    t.box.pending.fetch_or(uint64_t{1} << 63);
    t.box.pending.notify_one();
    t.thread.join();
    t.box.pending.store(0);
}
