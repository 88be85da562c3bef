// The chain's latency: reported from the settings that cause it alone, and every dry, idle and
// bypassed path delayed by it, so that the output is the input that many frames late whatever
// the bypass and the types, and a switch of either never moves the sound in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/params.hpp"
#include "live/live.hpp"
#include "test_helpers.hpp"

namespace {

// The oversampled drive's delay, measured against the plain path in the drive's own tests:
// 22 frames at four times the rate, 19 at twice (from 64 kHz).
int quality_latency(int sr) { return sr < 64000 ? 22 : 19; }

struct Step {
    int block;           // from this block of the run on
    int slot;
    float value;
};

// n frames of x (interleaved) through a new engine on the parameters p, in blocks of `block`,
// with the steps' changes at their blocks; the statuses after every block into lat and drv.
std::vector<float> render(int sr, const float *p0, const std::vector<float> &x, int block, const std::vector<Step> &steps,
                          std::vector<float> *lat = nullptr, std::vector<float> *drv = nullptr) {
    EngPtr g(eng_create(sr, block));
    float p[P_ALL_COUNT];
    std::memcpy(p, p0, sizeof p);
    eng_reset(g.get(), p, P_ALL_COUNT);
    std::vector<float> y = x;
    const int n = (int)x.size() / 2;
    for (int at = 0, b = 0; at < n; at += block, b++) {
        bool moved = false;
        for (const Step &s : steps)
            if (s.block == b) p[s.slot] = s.value, moved = true;
        if (moved) eng_set_params_n(g.get(), p, P_ALL_COUNT);
        eng_process(g.get(), &y[2 * (size_t)at], &y[2 * (size_t)at], std::min(block, n - at));
        float s[STATUS_COUNT];
        eng_status(g.get(), s, STATUS_COUNT);
        if (lat) lat->push_back(s[STATUS_LATENCY]);
        if (drv) drv->push_back(s[STATUS_DRV_LATENCY]);
    }
    return y;
}

// Every slot but the drive off: the chain is then the drive and the on/off blend alone.
void quiet_chain(float *p) {
    std::memcpy(p, PARAM_DEFAULTS, sizeof(float) * P_ALL_COUNT);
    p[P_DLY_TYPE] = DLY_OFF;
}

TEST(Latency, ReportedFromTheQualitySwitchAloneAtEveryRate) {
    // One engine per rate, walked through every drive type (an unknown one too), bypass and
    // trails, with the quality switch off and on: after every block both the total and the
    // drive's share read the quality's latency, never 0 for a type or a bypass.
    const float types[] = {DRV_OFF, DRV_DRIVE, DRV_FUZZ, DRV_CRUSH, 7};
    for (int sr : {44100, 48000, 96000, 192000}) {
        float p[P_ALL_COUNT];
        quiet_chain(p);
        std::vector<Step> steps;
        int b = 0;
        for (float q : {0.0f, 1.0f})
            for (float type : types)
                for (float on : {1.0f, 0.0f})
                    for (float trails : {1.0f, 0.0f}) {
                        steps.push_back({b, P_DRV_QUALITY, q});
                        steps.push_back({b, P_DRV_TYPE, type});
                        steps.push_back({b, P_ON, on});
                        steps.push_back({b, P_TRAILS, trails});
                        b += 3;
                    }
        std::vector<float> lat, drv;
        render(sr, p, noise(2 * 64 * (size_t)b, 0.3f, 1), 64, steps, &lat, &drv);
        for (int k = 0; k < b; k++) {
            const float want = k < b / 2 ? 0.0f : (float)quality_latency(sr);
            ASSERT_EQ(lat[k], want) << sr << " Hz, block " << k;
            ASSERT_EQ(drv[k], want) << sr << " Hz, block " << k;
        }
    }
}

TEST(Latency, OutputIsTheLatencyFreeOutputDelayed) {
    // With the drive off or the crusher (which holds samples at tone 0.5), the quality switch
    // changes nothing but the latency: the output with it on is the output with it off, the
    // quality's latency later, sample for sample, while the effect is bypassed and brought back
    // with trails on and off, and the first frames are silence. The only difference allowed is
    // where trails off silences the slots: the frames still inside the drive then weigh the
    // on/off follower squared, below 1e-8 of the input.
    struct Case {
        const char *name;
        float type, trails;
        int block;
    } cases[] = {
        {"drive off, trails on", DRV_OFF, 1, 64},
        {"drive off, trails off", DRV_OFF, 0, 64},
        {"crusher, trails on", DRV_CRUSH, 1, 100},
        {"crusher, trails off", DRV_CRUSH, 0, 7},
    };
    const int sr = 48000, n = 48000, S = quality_latency(sr);
    const std::vector<float> x = noise(2 * (size_t)n, 0.5f, 2);
    for (const Case &c : cases) {
        float p[P_ALL_COUNT];
        quiet_chain(p);
        p[P_DRV_TYPE] = c.type;
        p[P_DRV_AMT] = 0.6f; // the crusher keeps 2^7.8 steps per unit: far from the identity
        p[P_DRV_TONE] = 0.5f;
        p[P_TRAILS] = c.trails;
        const int b = 48000 / 10 / c.block; // blocks per 0.1 s
        const std::vector<Step> bypass = {{2 * b, P_ON, 0}, {5 * b, P_ON, 1}, {5 * b + 1, P_ON, 0}, {7 * b, P_ON, 1}};
        std::vector<float> plain = render(sr, p, x, c.block, bypass);
        p[P_DRV_QUALITY] = 1;
        std::vector<float> late = render(sr, p, x, c.block, bypass);
        for (int i = 0; i < 2 * S; i++) ASSERT_EQ(late[i], 0.0f) << c.name << " sample " << i;
        float worst = 0;
        for (int i = 0; i < 2 * (n - S); i++) worst = std::max(worst, std::fabs(late[i + 2 * S] - plain[i]));
        EXPECT_LE(worst, c.trails > 0 ? 0.0f : 1e-8f) << c.name;
    }
}

// The lag (0 .. 40 frames) at which b best matches a over frames from .. to, and the relative
// error there.
std::pair<int, double> best_lag(const std::vector<float> &a, const std::vector<float> &b, int from, int to) {
    int best = -1;
    double least = INFINITY;
    for (int d = 0; d <= 40; d++) {
        double e = 0, s = 0;
        for (int i = from; i < to; i++) {
            const double u = b[2 * (size_t)(i + d)] - a[2 * (size_t)i];
            e += u * u, s += (double)a[2 * (size_t)i] * a[2 * (size_t)i];
        }
        if (e / s < least) least = e / s, best = d;
    }
    return {best, std::sqrt(least)};
}

TEST(Latency, SwitchingTypeOrBypassNeverMovesTheSignal) {
    // A quiet 200 + 730 Hz pair (the shapers near their linear part) through one stream that
    // switches drive type and bypass every quarter second, with the quality switch off and on.
    // In each quarter, once its crossfades are over, the stream with quality on matches the one
    // without at the quality's latency and no other lag. A frame's shift leaves 8 % of the pair;
    // the oversampled paths differ from the plain ones by well under 1 % (the fuzz's clip is
    // averaged over each step, an eighth of a frame late), hence the bound of 2 %.
    const int sr = 48000, quarter = sr / 4, S = quality_latency(sr);
    struct Part {
        float type, on;
    } parts[] = {{DRV_DRIVE, 1}, {DRV_OFF, 1}, {DRV_FUZZ, 1}, {DRV_FUZZ, 0}, {DRV_CRUSH, 1},
                 {DRV_CRUSH, 0}, {DRV_OFF, 0}, {DRV_DRIVE, 0}, {DRV_DRIVE, 1}};
    const int count = (int)(sizeof parts / sizeof parts[0]), n = count * quarter + 64;
    std::vector<float> x(2 * (size_t)n);
    for (int i = 0; i < n; i++)
        x[2 * i] = x[2 * i + 1] = (float)(0.006 * std::sin(2 * M_PI * 200 * i / sr) + 0.004 * std::sin(2 * M_PI * 730 * i / sr));
    float p[P_ALL_COUNT];
    quiet_chain(p);
    p[P_DRV_TONE] = 1;
    std::vector<Step> steps;
    const int block = 125; // blocks per quarter: 96
    for (int k = 0; k < count; k++) {
        steps.push_back({k * quarter / block, P_DRV_TYPE, parts[k].type});
        steps.push_back({k * quarter / block, P_ON, parts[k].on});
    }
    std::vector<float> plain = render(sr, p, x, block, steps);
    p[P_DRV_QUALITY] = 1;
    std::vector<float> late = render(sr, p, x, block, steps);
    for (int k = 0; k < count; k++) {
        auto [lag, err] = best_lag(plain, late, k * quarter + quarter / 2, (k + 1) * quarter - 64);
        EXPECT_EQ(lag, S) << "type " << parts[k].type << ", on " << parts[k].on;
        EXPECT_LT(err, 0.02) << "type " << parts[k].type << ", on " << parts[k].on;
    }
}

TEST(Latency, ResetStartsSettledOnTheLatency) {
    // A host's reset with the quality on: the status reads the latency before any audio, and the
    // first block already comes that late, bypassed as well.
    EngPtr g(eng_create(48000, 64));
    float p[P_ALL_COUNT];
    quiet_chain(p);
    p[P_DRV_QUALITY] = 1;
    p[P_ON] = 0;
    eng_reset(g.get(), p, P_ALL_COUNT);
    float s[STATUS_COUNT];
    eng_status(g.get(), s, STATUS_COUNT);
    EXPECT_EQ(s[STATUS_LATENCY], 22.0f);
    std::vector<float> x(2 * 64, 0.0f);
    x[0] = x[1] = 0.5f;
    eng_process(g.get(), x.data(), x.data(), 64);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(x[2 * i], i == 22 ? 0.5f : 0.0f) << i;
        EXPECT_EQ(x[2 * i + 1], i == 22 ? 0.5f : 0.0f) << i;
    }
}

TEST(Latency, NonFiniteInputIsGoneTheBlockAfterEvenAsTheLatencyFadesAway) {
    // A block of NaN input comes as the quality goes off: the line fades to no latency over
    // 10 ms, reading the old tap beside the new one, and in the next block the old tap still
    // holds the NaN. As after any non-finite input, the output is finite from the next block on.
    const int sr = 48000, block = 64, blocks = 16;
    float p[P_ALL_COUNT];
    quiet_chain(p);
    p[P_DRV_QUALITY] = 1;
    std::vector<float> x(2 * (size_t)(block * blocks));
    for (size_t i = 0; i < x.size(); i++) x[i] = 0.1f * (float)std::sin(0.01 * (double)i);
    for (int i = 2 * block; i < 3 * block; i++) x[2 * i] = x[2 * i + 1] = NAN;
    std::vector<float> y = render(sr, p, x, block, {{2, P_DRV_QUALITY, 0}});
    for (size_t i = 2 * 3 * block; i < y.size(); i++) ASSERT_TRUE(std::isfinite(y[i])) << "frame " << i / 2;
}

} // namespace

// A capture trained at 48 kHz in a 44.1 kHz engine plays through a rate conversion: its delay is
// part of the latency whether amp_type plays it or not, and the amp slot's dry path is delayed
// to match. The capture is the identity (one FIR tap of 1), so with it playing the output is the
// same signal at the same lag, give or take the conversion's ripple.
TEST(Latency, CaptureAtAnotherRateAddsItsConversionWhateverTheType) {
    const char *identity = R"({"version": "0.5.0", "architecture": "Linear", "sample_rate": 48000,
                               "config": {"receptive_field": 1, "bias": false}, "weights": [1.0]})";
    const int sr = 44100, n = 22050, block = 64;
    std::vector<float> x(2 * (size_t)n);
    for (int i = 0; i < n; i++) x[2 * (size_t)i] = x[2 * (size_t)i + 1] = (float)(0.5 * std::sin(2 * M_PI * 1000.0 * i / sr));
    auto play = [&](float type, int *latency) {
        EngPtr g(eng_create(sr, block));
        char err[128];
        EXPECT_EQ(eng_load_amp(g.get(), identity, std::strlen(identity), err, sizeof err), 0) << err;
        float p[P_ALL_COUNT];
        quiet_chain(p);
        p[P_AMP_TYPE] = type;
        eng_reset(g.get(), p, P_ALL_COUNT);
        std::vector<float> y = x;
        for (int at = 0; at < n; at += block) {
            eng_process(g.get(), &y[2 * (size_t)at], &y[2 * (size_t)at], std::min(block, n - at));
            float s[STATUS_COUNT];
            eng_status(g.get(), s, STATUS_COUNT);
            EXPECT_EQ(s[STATUS_LATENCY], s[STATUS_AMP_LATENCY]);
            if (at == 0) *latency = (int)s[STATUS_LATENCY];
            EXPECT_EQ((int)s[STATUS_LATENCY], *latency) << "block at " << at;
        }
        return y;
    };
    int off_lat = -1, on_lat = -1;
    const std::vector<float> off = play(AMP_OFF, &off_lat), on = play(AMP_CAPTURE, &on_lat);
    ASSERT_GT(off_lat, 0);
    ASSERT_LE(off_lat, sr / 1000); // at most 1 ms
    EXPECT_EQ(on_lat, off_lat);
    for (int i = 0; i < 2 * off_lat; i++) ASSERT_EQ(off[i], 0.0f) << i;
    for (int i = 0; i < 2 * (n - off_lat); i++) ASSERT_EQ(off[i + 2 * off_lat], x[i]) << i;
    // each way the conversion is flat within 0.01 dB (1.2e-3) to 15 kHz: there and back, the 1 kHz
    // tone comes back within 5e-3 of itself at the same lag, once the first 10 ms have passed
    auto [lag, err] = best_lag(off, on, sr / 100, n - 50);
    EXPECT_EQ(lag, 0);
    EXPECT_LT(err, 5e-3);
}
