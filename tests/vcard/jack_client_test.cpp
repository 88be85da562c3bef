// The engine as a JACK client on a private dummy-backend server: a probe client of the test's
// own plays a known signal into a loop and records what comes back. JACK's graph moves samples
// without touching them, so through the native client the loop must be bit-exact and as long as
// the same loop through jack_thru, a client nobody here wrote.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>

#include "jack_server.hpp"
#include "live/jack.hpp"
#include "live_fixture.hpp"

using namespace live_test;

namespace {

// Ports out_1, out_2 play sig (left) and sig * -0.5 (right) from the first cycle on; in_1, in_2
// record. Frame f of the probe's timeline is out[f] and in[f] in one cycle.
struct Probe {
    void *client = nullptr;
    void *port[4] = {}; // out_1, out_2, in_1, in_2
    std::vector<float> sig, rec_l, rec_r;
    std::atomic<long> pos{0};

    static int process(uint32_t n, void *arg) {
        Probe &p = *static_cast<Probe *>(arg);
        auto buf = [&](int k) { return static_cast<float *>(J.port_get_buffer(p.port[k], n)); };
        float *ol = buf(0), *orr = buf(1), *il = buf(2), *ir = buf(3);
        long f0 = p.pos.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < n; i++) {
            size_t f = (size_t)f0 + i;
            float s = f < p.sig.size() ? p.sig[f] : 0.0f;
            ol[i] = s;
            orr[i] = s * -0.5f;
            if (f < p.rec_l.size()) {
                p.rec_l[f] = il[i];
                p.rec_r[f] = ir[i];
            }
        }
        p.pos.store(f0 + (long)n, std::memory_order_release);
        return 0;
    }
    Probe(const char *name, std::vector<float> s) : sig(std::move(s)), rec_l(sig.size()), rec_r(sig.size()) {
        int status = 0;
        client = J.client_open(name, JACK_NO_START_SERVER, &status);
        if (!client) return;
        const char *names[4] = {"out_1", "out_2", "in_1", "in_2"};
        for (int k = 0; k < 4; k++) port[k] = J.port_register(client, names[k], JACK_AUDIO, k < 2 ? JACK_PORT_OUT : JACK_PORT_IN, 0);
        J.set_process_callback(client, process, this);
        J.activate(client);
    }
    ~Probe() {
        if (!client) return;
        J.deactivate(client);
        J.client_close(client);
    }
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    // Through `via`'s ports: out_k to via_in[k], via_out[k] to in_k.
    void loop_through(const std::string &via_in1, const std::string &via_in2, const std::string &via_out1,
                      const std::string &via_out2) {
        std::string me = J.get_client_name(client);
        J.connect(client, (me + ":out_1").c_str(), via_in1.c_str());
        J.connect(client, (me + ":out_2").c_str(), via_in2.c_str());
        J.connect(client, via_out1.c_str(), (me + ":in_1").c_str());
        J.connect(client, via_out2.c_str(), (me + ":in_2").c_str());
    }
    bool done(double seconds) {
        return wait_for([&] { return pos.load(std::memory_order_acquire) >= (long)sig.size(); }, seconds);
    }
};

// Noise at -12 dBFS: no two stretches alike, so a lag that fits is the lag.
std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.25f, 0.25f);
    std::vector<float> v(n);
    for (float &x : v) x = u(rng);
    return v;
}

// The lag (0 .. max) at which rec matches sig bit for bit over [from, end), or -1.
long exact_lag(const Probe &p, size_t from, long max) {
    for (long lag = 0; lag <= max; lag++) {
        bool same = true;
        for (size_t f = from; f < p.sig.size() && same; f++)
            same = p.rec_l[f] == p.sig[f - (size_t)lag] && p.rec_r[f] == p.sig[f - (size_t)lag] * -0.5f;
        if (same) return lag;
    }
    return -1;
}

// One click every quarter second; the lag is where the loop's largest sample lands after each.
std::vector<float> clicks(size_t n, int rate) {
    std::vector<float> v(n, 0.0f);
    for (size_t f = (size_t)rate / 2; f < n; f += (size_t)rate / 4) v[f] = 0.5f;
    return v;
}
long click_lag(const Probe &p, int rate) {
    std::vector<long> lags;
    const size_t step = (size_t)rate / 4;
    for (size_t f = (size_t)rate / 2; f + step <= p.sig.size(); f += step) {
        auto it = std::max_element(p.rec_l.begin() + (long)f, p.rec_l.begin() + (long)(f + step),
                                   [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        if (std::fabs(*it) > 0.1f) lags.push_back(it - (p.rec_l.begin() + (long)f));
    }
    if (lags.empty()) return -1;
    std::sort(lags.begin(), lags.end());
    return lags[lags.size() / 2];
}

struct JackClient : ::testing::Test {
    JackServer server;
    void SetUp() override {
        if (!JackServer::installed() || !jack_load()) GTEST_SKIP() << "jackd2 not installed";
    }
    static bool connected(Live &e) { return e.playing() && e.capturing(); }
};

// The loop through the engine against the loop through jack_thru, at the server's first buffer
// size and again after the server changed it.
TEST_F(JackClient, LoopIsBitExactAndNoLongerThanThroughJackThruAcrossABufferChange) {
    ASSERT_TRUE(server.start(64)) << "JACK's dummy server did not come up";
    Child thru({"jack_thru", "orv_thru"});
    ASSERT_TRUE(wait_for([] { return has_port("orv_thru:output_2"); }, 10));
    Live e(48000, 128);
    ASSERT_EQ(eng_start_jack(e.g, "orvloop", ""), 1) << eng_error(e.g);
    EXPECT_STREQ(eng_backend(e.g), "jack");
    EXPECT_STREQ(eng_device(e.g), "jack:orvloop");
    EXPECT_EQ(eng_start(e.g, "default", nullptr, 256), 0) << "a second backend started beside JACK";
    sleep_s(0.3); // the engine's start-up glide to its parameters is over

    for (int period : {64, 128}) {
        SCOPED_TRACE("period " + std::to_string(period));
        if (period != 64) {
            ASSERT_EQ(std::system(("jack_bufsize " + std::to_string(period) + " >/dev/null 2>&1").c_str()), 0);
            ASSERT_TRUE(wait_for([&] { return e.status(STATUS_PLAY_BUFFER) == period; }, 5));
        }
        EXPECT_EQ(e.status(STATUS_PLAY_BUFFER), period);
        const size_t n = 24000; // half a second
        Probe via_orv("orv_probe_a", noise(n, 1)), via_thru("orv_probe_b", noise(n, 2));
        ASSERT_TRUE(via_orv.client && via_thru.client);
        via_orv.loop_through("orvloop:in_1", "orvloop:in_2", "orvloop:out_1", "orvloop:out_2");
        via_thru.loop_through("orv_thru:input_1", "orv_thru:input_2", "orv_thru:output_1", "orv_thru:output_2");
        ASSERT_TRUE(via_orv.done(10) && via_thru.done(10));
        // The connections are made while the probes run: compare from a quarter second on.
        long lag_orv = exact_lag(via_orv, n / 4, 4 * period), lag_thru = exact_lag(via_thru, n / 4, 4 * period);
        EXPECT_GE(lag_orv, 0) << "the loop through the engine is not bit-exact";
        EXPECT_GE(lag_thru, 0);
        EXPECT_EQ(lag_orv, lag_thru) << "the engine adds latency of its own";
        std::printf("[ jack     ] %d frames: loop through the engine %ld frames, through jack_thru %ld\n", period,
                    lag_orv, lag_thru);
    }
    EXPECT_GT(e.status(STATUS_BLOCKS), 100);
    EXPECT_EQ(e.g->jack.refused.load(), 0);
}

// A server that goes away and comes back: the client says so, returns by itself, and has its
// connections back (here the system ports of the default connection).
TEST_F(JackClient, ComesBackAfterTheServerRestartsWithItsConnections) {
    ASSERT_TRUE(server.start(128));
    Live e(48000, 128);
    ASSERT_EQ(eng_start_jack(e.g, nullptr, nullptr), 1) << eng_error(e.g);
    char links[JACK_LINKS_CAP];
    eng_jack_links(e.g, links, sizeof links);
    const std::string wired = "in_1\tsystem:capture_1\nin_2\tsystem:capture_2\nout_1\tsystem:playback_1\n"
                              "out_2\tsystem:playback_2\n";
    EXPECT_EQ(std::string(links), wired);

    server.stop();
    ASSERT_TRUE(wait_for([&] { return !e.playing(); }, 5)) << "the client did not notice the server going";
    ASSERT_TRUE(wait_for([&] { return std::string(eng_error(e.g)).find("reconnecting") != std::string::npos; }, 5));
    eng_jack_links(e.g, links, sizeof links);
    EXPECT_EQ(std::string(links), wired) << "the connections to restore were lost with the server";
    sleep_s(1.5); // a few tries against no server

    ASSERT_TRUE(server.start(128));
    ASSERT_TRUE(wait_for([&] { return connected(e); }, 5)) << eng_error(e.g);
    EXPECT_STREQ(eng_error(e.g), "");
    eng_jack_links(e.g, links, sizeof links);
    EXPECT_EQ(std::string(links), wired);
    float blocks = e.status(STATUS_BLOCKS);
    EXPECT_TRUE(wait_for([&] { return e.status(STATUS_BLOCKS) > blocks + 20; }, 5)) << "the chain does not run";
    EXPECT_LT(e.stop(), 1.5);
}

// An engine made for another rate plays silence and says why, rather than every effect off pitch.
TEST_F(JackClient, RateOtherThanTheEnginesIsSilentAndSaysSo) {
    ASSERT_TRUE(server.start(128));
    Live e(44100, 128);
    ASSERT_EQ(eng_start_jack(e.g, "orvrate", ""), 1) << eng_error(e.g);
    EXPECT_EQ(e.status(STATUS_CAP_RATE), 48000);
    EXPECT_NE(std::string(eng_error(e.g)).find("48000 Hz"), std::string::npos) << eng_error(e.g);
    sleep_s(0.3);
    EXPECT_EQ(e.status(STATUS_BLOCKS), 0);
}

// The round trip a player hears through the graph, for the README: the engine as a client
// against the engine on ALSA devices through ALSA's JACK plugin, both measured by the same
// probe at the server's buffer size. Only the native loop's length is asserted (above); these print.
struct JackRoundTrip : JackClient, ::testing::WithParamInterface<int> {};

TEST_P(JackRoundTrip, AgainstTheAlsaPath) {
    bool plugin = false;
    for (const char *dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib", "/usr/lib64"})
        plugin = plugin || access((std::string(dir) + "/alsa-lib/libasound_module_pcm_jack.so").c_str(), R_OK) == 0;
    if (!plugin) GTEST_SKIP() << "ALSA's JACK plugin (libasound2-plugins) not installed";
    const int period = GetParam();
    ASSERT_TRUE(server.start(period));
    long lag[2] = {-1, -1};
    for (int alsa = 0; alsa < 2; alsa++) {
        Live e(48000, period);
        // the probe first: the ALSA plugin connects to its ports as it opens
        Probe p("orv_probe", clicks(48000 * 3 / 2, 48000));
        ASSERT_TRUE(p.client);
        if (alsa) {
            ASSERT_EQ(eng_start(e.g, "orvprobe_play", "orvprobe_cap", 2 * period), 1) << eng_error(e.g);
        } else {
            ASSERT_EQ(eng_start_jack(e.g, "orvrt", ""), 1) << eng_error(e.g);
            p.loop_through("orvrt:in_1", "orvrt:in_2", "orvrt:out_1", "orvrt:out_2");
        }
        ASSERT_TRUE(p.done(15));
        lag[alsa] = click_lag(p, 48000);
    }
    EXPECT_GE(lag[0], 0);
    std::printf("[ jack     ] round trip at %d frames: JACK client %ld frames (%.2f ms), ALSA through JACK's "
                "plugin %ld frames (%.2f ms)\n",
                period, lag[0], lag[0] / 48.0, lag[1], lag[1] / 48.0);
}

INSTANTIATE_TEST_SUITE_P(JackClient, JackRoundTrip, ::testing::Values(64, 128));

} // namespace
