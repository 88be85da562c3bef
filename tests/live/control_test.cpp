// Live control without devices: requests before the start, the start's refusals, and the
// text buffers the host reads, through pointers it may keep, while a thread writes them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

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
        EXPECT_EQ(ld(g->io.pend_fmt), c.want_fmt);
        EXPECT_EQ(ld(g->io.pend_rate), c.want_rate);
        // Not running: the next open uses it directly.
        EXPECT_EQ(ld(g->io.cap_fmt_want), c.want_fmt);
        EXPECT_EQ(ld(g->io.cap_rate_want), c.want_rate);
    }
}

TEST_F(Fresh, SetCaptureBeforeStartWritesTheListDirectly) {
    eng_set_cap_format(g, 32, 44100);
    eng_set_capture(g, "a\nb");
    EXPECT_STREQ(g->io.cap_devs, "a\nb");
    EXPECT_EQ(ld(g->io.cap_change), 1);
    EXPECT_EQ(ld(g->io.sw_req), 0);
    eng_set_capture(g, nullptr);
    EXPECT_STREQ(g->io.cap_devs, "");
}

TEST_F(Fresh, OverlongListsAreCutAndTerminated) {
    std::string longer(700, 'x');
    eng_set_capture(g, longer.c_str());
    EXPECT_EQ(std::strlen(g->io.cap_devs), 511u);
    EXPECT_EQ(std::strlen(g->io.cap_pending), 511u);
    char small[8];
    std::memset(small, 'z', sizeof small);
    copy_text(small, sizeof small, "0123456789");
    EXPECT_STREQ(small, "0123456");
}

TEST_F(Fresh, CaptureFormatIsZeroWhileNoDeviceIsOpen) {
    st(g->io.cap_fmt, 32);
    EXPECT_EQ(eng_cap_format(g), 0);
    st(g->io.cap_open, 1);
    EXPECT_EQ(eng_cap_format(g), 32);
    st(g->io.cap_open, 0);
}

TEST_F(Fresh, StartRefusesANullPlaybackList) {
    EXPECT_EQ(eng_start(g, nullptr, "x", 256), 0);
    EXPECT_EQ(ld(g->io.run), 0);
    EXPECT_EQ(g->io.live_threads, 0);
}

TEST(Start, RefusesAnEngineWithoutABlock) {
    Eng *g = eng_create(48000, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(eng_start(g, "default", nullptr, 256), 0);
    EXPECT_EQ(ld(g->io.run), 0);
    eng_destroy(g);
}

// The four texts as a device thread writes them and as the host reads them.
struct Text {
    const char *name;
    const char *(*get)(Eng *);
    std::atomic<unsigned> LiveIo::*seq;
    char *(*buf)(Eng *);
    size_t cap;
};

const Text TEXTS[] = {
    {"error", eng_error, &LiveIo::err_seq, [](Eng *g) { return g->io.err; }, sizeof(LiveIo::err)},
    {"capture error", eng_cap_error, &LiveIo::cap_err_seq, [](Eng *g) { return g->io.cap_err; }, sizeof(LiveIo::cap_err)},
    {"device", eng_device, &LiveIo::play_dev_seq, [](Eng *g) { return g->io.play_dev; }, sizeof(LiveIo::play_dev)},
    {"capture device", eng_cap_device, &LiveIo::cap_dev_seq, [](Eng *g) { return g->io.cap_dev; }, sizeof(LiveIo::cap_dev)},
};

void put(Eng *g, const Text &t, const char *text) { txt_put(g->io.*t.seq, t.buf(g), t.cap, text); }

// What a careful host reads through the pointer: byte by byte up to the terminator, as atomic
// loads (the buffer may change meanwhile).
std::string read_live(const char *p, size_t cap) {
    std::string s;
    for (size_t i = 0; i < cap; i++) {
        char c = std::atomic_ref<char>(const_cast<char *>(p)[i]).load(std::memory_order_relaxed);
        if (!c) return s;
        s += c;
    }
    return s + "<no terminator>";
}

TEST_F(Fresh, AKeptTextPointerShowsWhatAThreadWritesLater) {
    for (const Text &t : TEXTS) {
        SCOPED_TRACE(t.name);
        const char *kept = t.get(g);
        EXPECT_STREQ(kept, "");
        std::thread([&] { put(g, t, "hw:1: Device or resource busy"); }).join();
        EXPECT_STREQ(kept, "hw:1: Device or resource busy");
        EXPECT_EQ(t.get(g), kept);
        std::thread([&] { put(g, t, "x"); }).join();
        EXPECT_STREQ(kept, "x") << "a shorter text leaves nothing of the longer one";
    }
}

TEST_F(Fresh, TwoHostThreadsReadATextWhileAThreadRewritesIt) {
    // Each reader gets the one live buffer; a text read mid-change may mix the two messages,
    // but holds only their bytes and ends within the buffer.
    const std::string a(200, 'a'), b = "bb";
    std::atomic<bool> stop{false};
    std::thread w([&] {
        for (int i = 0; !stop.load(); i++) {
            txt_put(g->io.err_seq, g->io.err, sizeof g->io.err, (i & 1) ? b.c_str() : a.c_str());
            std::this_thread::yield(); // like a device thread: texts change now and then
        }
    });
    std::atomic<long> bad{0};
    auto reader = [&] {
        for (int i = 0; i < 5000; i++) {
            const char *p = eng_error(g);
            if (p != g->io.err) bad++;
            std::string s = read_live(p, sizeof g->io.err);
            if (s.size() > 159 || s.find_first_not_of("ab") != std::string::npos) bad++;
        }
    };
    std::thread r1(reader), r2(reader);
    r1.join();
    r2.join();
    stop.store(true);
    w.join();
    EXPECT_EQ(bad.load(), 0);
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
