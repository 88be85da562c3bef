// CC throttle: a flood of values through the mailbox, taken with injected times.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "cc_throttle.hpp"

namespace {

// An expression pedal sweeping: a value every 0.3 ms for 200 ms, taken by a consumer that
// polls every 0.7 ms (both rates out of step with the 5 ms gap).
TEST(CcThrottle, FloodTakenAtMostEvery5MsLastValueWins) {
    CcThrottle t;
    std::vector<std::pair<double, float>> puts; // time, value
    for (int i = 0; i < 667; i++)
        puts.push_back({i * 0.0003, static_cast<float>(i % 128) / 127.0f});
    size_t next_put = 0;
    double last_take = -1;
    int takes = 0;
    float out[P_ALL_COUNT] = {};
    for (double now = 0; now < 0.25; now += 0.0007) {
        while (next_put < puts.size() && puts[next_put].first <= now) {
            mailbox_put(t.box, P_MIX, puts[next_put].second);
            next_put++;
        }
        uint64_t mask = throttle_take(t, now, out, nullptr);
        if (!mask)
            continue;
        EXPECT_EQ(mask, uint64_t{1} << P_MIX);
        if (last_take >= 0) {
            EXPECT_GE(now - last_take, 0.005 - 1e-12) << "take at " << now;
        }
        // the value is the newest one put so far
        EXPECT_EQ(out[P_MIX], puts[next_put - 1].second) << "take at " << now;
        last_take = now;
        takes++;
    }
    EXPECT_EQ(out[P_MIX], puts.back().second); // the flood's last value arrives
    EXPECT_GE(takes, 35);                       // and takes kept coming, about one per 5.6 ms
    EXPECT_LE(takes, 41);
}

TEST(CcThrottle, SeveralSlotsTakenTogether) {
    CcThrottle t;
    float out[P_ALL_COUNT];
    for (float &v : out)
        v = -7;
    EXPECT_EQ(throttle_take(t, 0, out, nullptr), 0u); // nothing pending
    mailbox_put(t.box, P_FB, 0.1f);
    mailbox_put(t.box, P_TIME, 0.5f);
    mailbox_put(t.box, P_FB, 0.3f);
    mailbox_put(t.box, P_ALL_COUNT, 1.0f);   // not a slot: dropped
    mailbox_put(t.box, P_MIX, NAN);      // not a value: dropped
    EXPECT_EQ(throttle_take(t, 1.0, out, nullptr), (uint64_t{1} << P_FB) | (uint64_t{1} << P_TIME));
    EXPECT_EQ(out[P_FB], 0.3f);
    EXPECT_EQ(out[P_TIME], 0.5f);
    EXPECT_EQ(out[P_MIX], -7); // untouched
    mailbox_put(t.box, P_FB, 0.9f);
    double next = 0;
    EXPECT_EQ(throttle_take(t, 1.004, out, &next), 0u);
    EXPECT_DOUBLE_EQ(next, 1.005);
    EXPECT_NE(throttle_take(t, 1.005, out, nullptr), 0u);
    EXPECT_EQ(out[P_FB], 0.9f);
}

// The real thread: the producer never waits, applies are spaced, the last value lands, stop
// joins promptly whether idle or not. The k-th apply's take came at least k gaps after the
// start; the call itself may come any time later (a busy or emulated machine preempts), so
// that bound is exact where one between neighbouring calls would not be.
TEST(CcThrottle, ThreadAppliesSpacedAndStops) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    CcThrottle t;
    std::mutex m;
    std::vector<clock::time_point> at;
    std::atomic<float> last{-1};
    throttle_start(t, [&](const float *v, uint64_t mask) {
        if (mask & (uint64_t{1} << P_MIX))
            last.store(v[P_MIX]);
        std::lock_guard<std::mutex> lock(m);
        at.push_back(clock::now());
    });
    for (int i = 0; i <= 20000; i++) { // a sweep over about 30 ms: unthrottled, it would apply ~20 times
        mailbox_put(t.box, P_MIX, static_cast<float>(i));
        if (i % 1000 == 999)
            std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    for (int k = 0; k < 500 && last.load() != 20000.0f; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(last.load(), 20000.0f);
    throttle_stop(t);
    std::lock_guard<std::mutex> lock(m);
    for (size_t k = 1; k < at.size(); k++)
        EXPECT_GE(std::chrono::duration<double>(at[k] - start).count(), (double)k * t.gap_s - 1e-6) << k;
    throttle_stop(t); // twice is fine
    CcThrottle idle;
    throttle_start(idle, [](const float *, uint64_t) {});
    throttle_stop(idle); // stops while asleep with nothing pending
}

} // namespace
