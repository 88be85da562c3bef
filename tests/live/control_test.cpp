// Live control without devices: requests before the start, the start's refusals, and the
// text buffers the host reads while a thread writes them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/engine.hpp"
#include "live/live.hpp"
#include "test_helpers.hpp"

namespace {

struct Fresh : ::testing::Test {
    Eng *g = eng_create(48000, 128);
    void TearDown() override { eng_destroy(g); }
};

TEST_F(Fresh, CaptureFormatOutOfRangeFallsBackToSixteenBitAndEngineRate) {
    struct Case {
        int fmt, rate, want_fmt, want_rate;
    } cases[] = {{7, 44100, 2, 44100}, {32, 4000, 32, 48000}, {6, 192001, 6, 48000},
                 {10, 8000, 10, 8000}, {-1, -1, 2, 48000}};
    for (const Case &c : cases) {
        eng_set_cap_format(g, c.fmt, c.rate);
        EXPECT_EQ(ld(g->pend_fmt), c.want_fmt);
        EXPECT_EQ(ld(g->pend_rate), c.want_rate);
        // Not running: the next open uses it directly.
        EXPECT_EQ(ld(g->cap_fmt_want), c.want_fmt);
        EXPECT_EQ(ld(g->cap_rate_want), c.want_rate);
    }
}

TEST_F(Fresh, SetCaptureBeforeStartWritesTheListDirectly) {
    eng_set_cap_format(g, 32, 44100);
    eng_set_capture(g, "a\nb");
    EXPECT_STREQ(g->cap_devs, "a\nb");
    EXPECT_EQ(ld(g->cap_change), 1);
    EXPECT_EQ(ld(g->sw_req), 0);
    eng_set_capture(g, nullptr);
    EXPECT_STREQ(g->cap_devs, "");
}

TEST_F(Fresh, OverlongListsAreCutAndTerminated) {
    std::string longer(700, 'x');
    eng_set_capture(g, longer.c_str());
    EXPECT_EQ(std::strlen(g->cap_devs), 511u);
    EXPECT_EQ(std::strlen(g->cap_pending), 511u);
    char small[8];
    std::memset(small, 'z', sizeof small);
    copy_text(small, sizeof small, "0123456789");
    EXPECT_STREQ(small, "0123456");
}

TEST_F(Fresh, CaptureFormatIsZeroWhileNoDeviceIsOpen) {
    st(g->cap_fmt, 32);
    EXPECT_EQ(eng_cap_format(g), 0);
    st(g->cap_open, 1);
    EXPECT_EQ(eng_cap_format(g), 32);
    st(g->cap_open, 0);
}

TEST_F(Fresh, StartRefusesANullPlaybackList) {
    EXPECT_EQ(eng_start(g, nullptr, "x", 256), 0);
    EXPECT_EQ(ld(g->run), 0);
    EXPECT_EQ(g->live_threads, 0);
}

TEST(Start, RefusesAnEngineWithoutABlock) {
    Eng *g = eng_create(48000, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(eng_start(g, "default", nullptr, 256), 0);
    EXPECT_EQ(ld(g->run), 0);
    eng_destroy(g);
}

TEST_F(Fresh, TextReadsAreNeverTornWhileAThreadRewritesThem) {
    const std::string a(200, 'a'), b = "bb";
    const std::string a_cut = a.substr(0, 159);
    std::atomic<bool> stop{false};
    std::thread w([&] {
        for (int i = 0; !stop.load(); i++) {
            txt_put(g->err_seq, g->err, sizeof g->err, (i & 1) ? b.c_str() : a.c_str());
            std::this_thread::yield(); // like a device thread: texts change now and then
        }
    });
    for (int i = 0; i < 5000; i++) {
        std::string s = eng_error(g);
        ASSERT_TRUE(s.empty() || s == a_cut || s == b) << s.size();
    }
    stop.store(true);
    w.join();
}

} // namespace

// A refused start says why in the engine's error text.
TEST(Start, RefusalsExplainThemselves) {
    EngPtr g(eng_create(48000, 128));
    ASSERT_TRUE(g);
    EXPECT_EQ(eng_start(g.get(), nullptr, nullptr, 256), 0);
    EXPECT_STREQ(eng_error(g.get()), "no playback device list");
    EngPtr z(eng_create(48000, 0));
    ASSERT_TRUE(z);
    EXPECT_EQ(eng_start(z.get(), "null", nullptr, 256), 0);
    EXPECT_STREQ(eng_error(z.get()), "the engine's block is below 1 frame");
}
