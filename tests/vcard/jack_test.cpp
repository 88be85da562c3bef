// A smoke test through JACK's dummy backend and ALSA's JACK plugin: the engine plays into a
// pass-through client and captures from it, so what it plays comes back as its input. JACK's
// clock is loose and the plugin drops periods, so only the loop itself is checked.
#include <unistd.h>

#include <algorithm>

#include "jack_server.hpp"
#include "live_fixture.hpp"

using namespace live_test;

namespace {

TEST(Jack, PlaybackLoopsBackIntoCaptureThroughJack) {
    bool plugin = false;
    for (const char *dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib", "/usr/lib64"})
        plugin = plugin || access((std::string(dir) + "/alsa-lib/libasound_module_pcm_jack.so").c_str(), R_OK) == 0;
    if (!on_path("jackd") || !on_path("jack_thru") || !on_path("jack_lsp") || !plugin)
        GTEST_SKIP() << "jackd2 or ALSA's JACK plugin (libasound2-plugins) not installed";
    // A server of our own, never one the clients would start by themselves.
    const std::string server = "orv_test_" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    Child jackd({"jackd", "--no-realtime", "-n", server, "-d", "dummy", "-r", "48000", "-p", "256"});
    ASSERT_GT(jackd.pid, 0);
    ASSERT_TRUE(wait_for([&] { return has_port("system:playback_1"); }, 10)) << "JACK's dummy server did not come up";
    Child thru({"jack_thru", "orv_thru"});
    ASSERT_TRUE(wait_for([&] { return has_port("orv_thru:output_2"); }, 10)) << "the pass-through client did not come up";

    Live e(48000, 256);
    // Nothing goes in, so the engine plays its near-silence pattern (+1, -1, ... in 16-bit
    // steps): that is what must come back.
    float p[P_COUNT];
    std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    p[P_DLY_TYPE] = 0;
    p[P_INGAIN] = 0;
    eng_set_params(e.g, p);
    ASSERT_EQ(eng_start(e.g, "orvjack_play", "orvjack_cap", 1024), 1);
    ASSERT_TRUE(wait_for([&] { return e.playing() && e.capturing(); }, 5))
        << eng_error(e.g) << " / " << eng_cap_error(e.g);
    float lv[3];
    eng_cap_level(e.g, lv);
    float blocks = e.status(STATUS_BLOCKS), frames = e.status(STATUS_CAP_FRAMES);
    float peak = 0, nonzero = 0;
    auto t_end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < t_end) {
        sleep_s(0.1);
        eng_cap_level(e.g, lv);
        peak = std::max(peak, std::max(lv[0], lv[1]));
        nonzero += lv[2];
    }
    EXPECT_GT(e.status(STATUS_BLOCKS), blocks + 100);
    EXPECT_GT(e.status(STATUS_CAP_FRAMES), frames + 48000);
    EXPECT_GT(nonzero, 0) << "nothing came back through JACK";
    EXPECT_NEAR(peak, 1.0f / 32768, 1e-6f) << "the pattern came back at another level";
    std::printf("[ jack     ] %g blocks, %g frames captured, %g non-zero, peak %g, underruns %g, capture "
                "errors %g\n",
                e.status(STATUS_BLOCKS) - blocks, e.status(STATUS_CAP_FRAMES) - frames, nonzero, peak,
                e.status(STATUS_UNDERRUNS), e.status(STATUS_CAP_XRUNS));
    EXPECT_LT(e.stop(), 1.5); // the engine goes before JACK does
}

} // namespace
