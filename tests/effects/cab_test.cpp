// The cabinet: the convolver against sums worked out another way, the stage's zero latency,
// crossfades, loudness, resampling, refused input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "effects/cab.hpp"
#include "effects/cab_builtin.hpp"
#include "engine/cab_load.hpp"
#include "engine/engine.hpp"
#include "engine/params.hpp"
#include "orv.h"
#include "prim/conv.hpp"
#include "test_helpers.hpp"

namespace {

// A response like a cabinet's: noise under a decaying envelope, different per seed.
std::vector<float> test_ir(int len, unsigned seed) {
    std::vector<float> h = noise((size_t)len, 1.0f, seed);
    for (int i = 0; i < len; i++) h[i] *= std::exp(-4.0f * (float)i / (float)len);
    return h;
}

// Runs c over x (2 planar channels, n frames) in calls of `block` frames; block 0 draws each
// call's size at random from 1 .. 300.
void run_blocks(Conv *c, const std::vector<float> &xl, const std::vector<float> &xr, std::vector<float> &yl,
                std::vector<float> &yr, int block) {
    const int n = (int)xl.size();
    yl.assign(n, 0), yr.assign(n, 0);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(1, 300);
    for (int i = 0; i < n;) {
        int m = block ? block : pick(rng);
        if (m > n - i) m = n - i;
        conv_run(c, xl.data() + i, xr.data() + i, yl.data() + i, yr.data() + i, m);
        i += m;
    }
}

// Sparse input (impulses at random frames, so every phase against every partition boundary
// occurs) and its exact response, summed as shifted copies of h in double.
struct Sparse {
    std::vector<float> x;
    std::vector<double> y;
};
Sparse sparse(const std::vector<float> &h, int n, unsigned seed) {
    Sparse s{std::vector<float>(n), std::vector<double>(n)};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> at(0, n - 1);
    std::uniform_real_distribution<float> amp(-1, 1);
    for (int k = 0; k < 40; k++) s.x[at(rng)] += amp(rng);
    for (int t = 0; t < n; t++)
        if (s.x[t] != 0)
            for (int j = 0; j < (int)h.size() && t + j < n; j++) s.y[t + j] += (double)s.x[t] * h[j];
    return s;
}

double err_db(const std::vector<float> &y, const std::vector<double> &ref) {
    double e = 0, r = 0;
    for (size_t i = 0; i < y.size(); i++) e += (y[i] - ref[i]) * (y[i] - ref[i]), r += ref[i] * ref[i];
    return 10 * std::log10(e / r);
}

struct ConvDel {
    void operator()(Conv *c) const { conv_free(c); }
};
using ConvPtr = std::unique_ptr<Conv, ConvDel>;

} // namespace

// Every block size, and sizes that change from call to call, give the convolution itself:
// a short IR (head and first level), a medium one (three levels) and a long one (every level,
// the largest partition included), mono and stereo. Float transforms of up to 16384 points
// keep the error near -135 dB; -120 dB leaves room and still catches any misplaced partition,
// which costs tens of dB.
TEST(Conv, MatchesTheSumAtEveryBlockSize) {
    const int blocks[] = {1, 7, 32, 48, 64, 100, 128, 1000, 4096, 0};
    struct Case {
        int len, channels;
    } cases[] = {{100, 1}, {3000, 2}, {70000, 1}, {70000, 2}};
    for (const Case &cs : cases) {
        std::vector<float> hl = test_ir(cs.len, 1), hr = test_ir(cs.len, 2);
        const float *rows[2] = {hl.data(), hr.data()};
        ConvPtr c(conv_create(rows, cs.channels, cs.len));
        ASSERT_TRUE(c);
        const int n = cs.len + 2 * CONV_MAX_N + 3000;
        // the right input differs from the left; a mono IR feeds both
        Sparse l = sparse(hl, n, 5), r = sparse(cs.channels == 2 ? hr : hl, n, 6);
        for (int b : blocks) {
            conv_reset(c.get());
            std::vector<float> yl, yr;
            run_blocks(c.get(), l.x, r.x, yl, yr, b);
            EXPECT_LT(err_db(yl, l.y), -120) << "len " << cs.len << " ch " << cs.channels << " block " << b;
            EXPECT_LT(err_db(yr, r.y), -120) << "len " << cs.len << " ch " << cs.channels << " block " << b;
        }
    }
}

// Input alike in both channels, then not, then alike again (a stereo stretch inside a mono
// feed): each channel is still its own convolution, whether or not the right channel's work is
// taken from the left's, at block sizes that cut the stretches' edges at every phase.
TEST(Conv, MonoFedStretchesMatchTheSum) {
    struct Case {
        int len, channels;
    } cases[] = {{100, 1}, {3000, 1}, {70000, 1}, {70000, 2}};
    for (const Case &cs : cases) {
        std::vector<float> hl = test_ir(cs.len, 1), hr = test_ir(cs.len, 2);
        const float *rows[2] = {hl.data(), hr.data()};
        ConvPtr c(conv_create(rows, cs.channels, cs.len));
        ASSERT_TRUE(c);
        const int n = cs.len + 4 * CONV_MAX_N;
        Sparse l = sparse(hl, n, 5), r{l.x, {}};
        // a few impulses on the right only, in the second quarter
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> at(n / 4, n / 2);
        for (int k = 0; k < 5; k++) r.x[at(rng)] += 0.5f;
        const std::vector<float> &h = cs.channels == 2 ? hr : hl;
        r.y.assign(n, 0);
        for (int t = 0; t < n; t++)
            if (r.x[t] != 0)
                for (int j = 0; j < cs.len && t + j < n; j++) r.y[t + j] += (double)r.x[t] * h[j];
        for (int b : {1, 32, 100, 0}) {
            conv_reset(c.get());
            std::vector<float> yl, yr;
            run_blocks(c.get(), l.x, r.x, yl, yr, b);
            EXPECT_LT(err_db(yl, l.y), -120) << "len " << cs.len << " ch " << cs.channels << " block " << b;
            EXPECT_LT(err_db(yr, r.y), -120) << "len " << cs.len << " ch " << cs.channels << " block " << b;
        }
    }
}

// Dense noise through a short IR against the plain sum, and a reset forgetting the past:
// the same input after a reset gives the same output as on a new convolver.
TEST(Conv, DenseInputAndResetForgetsThePast) {
    std::vector<float> h = test_ir(700, 3);
    const float *rows[1] = {h.data()};
    ConvPtr c(conv_create(rows, 1, 700));
    std::vector<float> xl = noise(5000, 1, 8), xr = noise(5000, 1, 9), yl, yr, y2l, y2r;
    run_blocks(c.get(), xr, xl, yl, yr, 77); // a past that must not leak into the next run
    conv_reset(c.get());
    run_blocks(c.get(), xl, xr, yl, yr, 0);
    std::vector<float> ref(5000);
    conv_direct(h.data(), 700, xl.data(), ref.data(), 5000);
    EXPECT_LT(err_db(yl, std::vector<double>(ref.begin(), ref.end())), -120);
    ConvPtr fresh(conv_create(rows, 1, 700));
    run_blocks(fresh.get(), xl, xr, y2l, y2r, 0);
    EXPECT_EQ(0, std::memcmp(yl.data(), y2l.data(), yl.size() * sizeof(float)));
}

namespace {

// An engine where only the cabinet acts: delay (on by default) off, everything else at rest.
std::vector<float> cab_params(int type) {
    std::vector<float> p(PARAM_DEFAULTS, PARAM_DEFAULTS + P_ALL_COUNT);
    p[P_DLY_TYPE] = DLY_OFF;
    p[P_CAB_TYPE] = (float)type;
    return p;
}

std::vector<float> process(Eng *g, const std::vector<float> &in, int block) {
    std::vector<float> out(in.size());
    const int frames = (int)in.size() / 2;
    for (int i = 0; i < frames; i += block) {
        int m = frames - i < block ? frames - i : block;
        eng_process(g, in.data() + 2 * i, out.data() + 2 * i, m);
    }
    return out;
}

} // namespace

// An impulse comes back as the response from its first frame, at every block size: no
// latency. Norm off, level 0 dB, mix 1: the taps themselves (the limiter's knee is above them).
TEST(CabStage, ImpulseGivesTheResponseFromItsFirstFrame) {
    std::vector<float> h = test_ir(3000, 4);
    for (float &v : h) v *= 0.3f;
    for (int block : {1, 32, 100, 1024}) {
        EngPtr g(eng_create(48000, block));
        char err[128];
        ASSERT_EQ(0, eng_load_cab(g.get(), h.data(), 3000, 1, 48000, err, sizeof err)) << err;
        std::vector<float> p = cab_params(CAB_FILE);
        p[P_CAB_NORM] = 0;
        ASSERT_EQ(1, eng_reset(g.get(), p.data(), P_ALL_COUNT));
        std::vector<float> in(2 * 4000, 0.0f);
        in[0] = in[1] = 1;
        std::vector<float> out = process(g.get(), in, block);
        double e = 0, r = 0;
        for (int i = 0; i < 3000; i++) e += std::pow(out[2 * i] - h[i], 2), r += h[i] * h[i];
        EXPECT_LT(10 * std::log10(e / r), -120) << "block " << block;
        EXPECT_NEAR(out[0], h[0], 1e-6f) << "block " << block;
    }
}

// With cab_type off, a loaded response changes nothing: the output is bit for bit that of an
// engine that never had one, also after the stage ran and faded out.
TEST(CabStage, OffIsBitIdenticalToNoCabinet) {
    std::vector<float> h = test_ir(2000, 5);
    std::vector<float> in = noise(2 * 48000, 0.5f, 3);
    EngPtr plain(eng_create(48000, 256)), used(eng_create(48000, 256));
    ASSERT_EQ(0, eng_load_cab(used.get(), h.data(), 2000, 1, 48000, nullptr, 0));
    std::vector<float> on = cab_params(CAB_CLOSED_4X12), off = cab_params(CAB_OFF);
    eng_set_params_n(used.get(), on.data(), P_ALL_COUNT);
    std::vector<float> warm = noise(2 * 4800, 0.5f, 4), skip(warm.size());
    eng_process(used.get(), warm.data(), skip.data(), 1024);
    eng_set_params_n(used.get(), off.data(), P_ALL_COUNT);
    // 200 ms to fade out, then the two engines from a shared clear state
    std::vector<float> quiet(2 * 9600, 0.0f);
    process(used.get(), quiet, 256);
    eng_set_params_n(plain.get(), off.data(), P_ALL_COUNT);
    eng_reset(plain.get(), off.data(), P_ALL_COUNT);
    eng_reset(used.get(), off.data(), P_ALL_COUNT);
    std::vector<float> a = process(plain.get(), in, 256), b = process(used.get(), in, 256);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

namespace {

// Energy above 10 kHz in windows of 5 ms (240 frames), window k starting at frame 240 k: an
// 8th-order high-pass (four cascaded Butterworth sections) run over the whole output leaves
// the band above it.
std::vector<double> hf_windows(const std::vector<float> &out) {
    Biquad b[4] = {};
    for (Biquad &q : b) bq_set(&q, 1, 10000, 48000);
    std::vector<double> w;
    double acc = 0;
    for (size_t i = 0; i < out.size() / 2; i++) {
        float x = out[2 * i];
        for (Biquad &q : b) x = bq_run(&q, 0, x);
        acc += (double)x * x;
        if (i % 240 == 239) w.push_back(acc), acc = 0;
    }
    return w;
}

// A bright sawtooth at 110 Hz, band-limited (harmonics to 20 kHz): energy everywhere a click
// would add to.
std::vector<float> saw(int frames) {
    std::vector<float> x(2 * frames);
    for (int i = 0; i < frames; i++) {
        double v = 0;
        for (int k = 1; k * 110 < 20000; k++) v += std::sin(2 * M_PI * 110 * k * i / 48000.0) / k;
        x[2 * i] = x[2 * i + 1] = (float)(0.2 * v);
    }
    return x;
}

} // namespace

// A change while a tone plays: the energy above 10 kHz in any 5 ms during the change stays
// within 3 dB of the louder steady state around it. A cut to an empty convolver measures
// tens of dB; the crossfade's equal gains keep the sum at or below either side. (A change from
// or to `off` is left out: the dry signal's own high band would hide any click.)
TEST(CabStage, ChangeWhilePlayingDoesNotClick) {
    // files with a cabinet's dark high band, so that a click would stand out
    const CabBuiltin &c1 = CAB_BUILTIN[CAB_CLOSED_4X12 - CAB_OPEN_1X12], &c2 = CAB_BUILTIN[CAB_CLOSED_2X12 - CAB_OPEN_1X12];
    struct Case {
        const char *what;
        int from, to;
        bool load; // the change is a new file loaded while CAB_FILE plays
    } cases[] = {{"built-in to built-in", CAB_OPEN_1X12, CAB_CLOSED_4X12, false},
                 {"built-in to file", CAB_BASS_1X15, CAB_FILE, false},
                 {"file to file", CAB_FILE, CAB_FILE, true}};
    const std::vector<float> in = saw(48000);
    for (const Case &c : cases) {
        EngPtr g(eng_create(48000, 64));
        ASSERT_EQ(0, eng_load_cab(g.get(), c1.ir, c1.frames, 1, c1.rate, nullptr, 0));
        std::vector<float> p = cab_params(c.from);
        eng_reset(g.get(), p.data(), P_ALL_COUNT);
        std::vector<float> out(in.size());
        const int at = 24000 + 17; // mid-block
        for (int i = 0; i < 48000; i += 64) {
            if (i <= at && at < i + 64) {
                if (c.load) {
                    ASSERT_EQ(0, eng_load_cab(g.get(), c2.ir, c2.frames, 1, c2.rate, nullptr, 0));
                }
                p[P_CAB_TYPE] = (float)c.to;
                eng_set_params_n(g.get(), p.data(), P_ALL_COUNT);
            }
            eng_process(g.get(), in.data() + 2 * i, out.data() + 2 * i, 64);
        }
        // steady before (after the first response has filled) and after (once the fade and the
        // new response's length have passed)
        const std::vector<double> w = hf_windows(out);
        double steady = 0, change = 0;
        for (int k = 50; k < 100; k++) steady = std::fmax(steady, w[k]);
        for (int k = 150; k < 200; k++) steady = std::fmax(steady, w[k]);
        for (int k = 100; k < 150; k++) change = std::fmax(change, w[k]);
        EXPECT_LT(10 * std::log10(change / steady), 3.0) << c.what;
    }
}

// cab_norm plays a response at one loudness whatever its scale: ten times the taps sound the
// same. Without it, ten times louder (20 dB).
TEST(CabStage, NormMakesScaleInaudible) {
    std::vector<float> h = test_ir(2000, 8), h10 = h;
    for (float &v : h10) v *= 10;
    std::vector<float> in = noise(2 * 8192, 0.05f, 9);
    for (int norm : {1, 0}) {
        std::vector<float> out[2];
        for (int k = 0; k < 2; k++) {
            EngPtr g(eng_create(48000, 256));
            ASSERT_EQ(0, eng_load_cab(g.get(), (k ? h10 : h).data(), 2000, 1, 48000, nullptr, 0));
            std::vector<float> p = cab_params(CAB_FILE);
            p[P_CAB_NORM] = (float)norm;
            p[P_OUTGAIN] = norm ? 1.0f : 0.05f; // below the limiter's knee
            eng_reset(g.get(), p.data(), P_ALL_COUNT);
            out[k] = process(g.get(), in, 256);
        }
        double e0 = 0, e1 = 0;
        for (size_t i = 0; i < in.size(); i++) e0 += out[0][i] * out[0][i], e1 += out[1][i] * out[1][i];
        EXPECT_NEAR(10 * std::log10(e1 / e0), norm ? 0.0 : 20.0, 1e-3) << "norm " << norm;
    }
}

// A 44.1 kHz response played at 48 kHz: the same continuous response sampled at the new rate,
// its taps scaled by 44.1 / 48 so its gain stays. The response is a Gaussian-windowed sinc
// (cut-off 5 kHz, far inside both rates' bands), known at any instant. libsamplerate's best
// sinc is good to about -97 dB; -80 dB is the bound, where a wrong ratio, a shift of even a
// tenth of a frame or a missing gain scale fail by far.
TEST(CabLoad, ResampledResponseMatchesTheContinuousOne) {
    auto h_at = [](double t) {
        const double c = 0.004, x = 2 * M_PI * 5000 * (t - c);
        const double s = std::fabs(x) < 1e-9 ? 1.0 : std::sin(x) / x;
        return s * std::exp(-std::pow((t - c) / 0.0012, 2));
    };
    const int n_in = 441; // 10 ms
    std::vector<float> in(n_in);
    for (int i = 0; i < n_in; i++) in[i] = (float)h_at(i / 44100.0);
    Conv *c = nullptr;
    char err[128];
    ASSERT_EQ(0, cab_prepare(in.data(), n_in, 1, 44100, 48000, &c, err, sizeof err)) << err;
    ConvPtr hold(c);
    // the response's taps: an impulse through the convolver
    std::vector<float> x(600, 0.0f), y(600), y2(600);
    x[0] = 1;
    conv_run(c, x.data(), x.data(), y.data(), y2.data(), 600);
    double e = 0, r = 0;
    for (int i = 0; i < 480; i++) {
        const double want = h_at(i / 48000.0) * 44100.0 / 48000.0;
        e += (y[i] - want) * (y[i] - want), r += want * want;
    }
    EXPECT_LT(10 * std::log10(e / r), -80);
}

// Every malformed response is refused with its code and a message naming the fault, and the
// response that played before plays on.
TEST(CabLoad, MalformedInputIsRefusedAndChangesNothing) {
    const float nan = std::nanf(""), inf = INFINITY;
    std::vector<float> ok(100, 0.1f), bad_nan(100, 0.1f), bad_inf(200, 0.1f), zeros(100, 0.0f);
    bad_nan[37] = nan;
    bad_inf[151] = inf;
    std::vector<float> long_ir(80001, 0.1f); // 10 s and one frame at 8 kHz
    struct Case {
        const char *what;
        const float *ir;
        int frames, channels, rate, code;
        const char *says;
    } cases[] = {
        {"no frames", ok.data(), 0, 1, 48000, CAB_ERR_EMPTY, "empty"},
        {"negative frames", ok.data(), -5, 1, 48000, CAB_ERR_EMPTY, "empty"},
        {"three channels", ok.data(), 33, 3, 48000, CAB_ERR_CHANNELS, "3 channels"},
        {"no channels", ok.data(), 33, 0, 48000, CAB_ERR_CHANNELS, "0 channels"},
        {"rate too low", ok.data(), 100, 1, 7999, CAB_ERR_RATE, "7999 Hz"},
        {"rate too high", ok.data(), 100, 1, 768001, CAB_ERR_RATE, "768001 Hz"},
        {"over 10 s", long_ir.data(), 80001, 1, 8000, CAB_ERR_TOO_LONG, "longer than 10 s"},
        {"NaN", bad_nan.data(), 100, 1, 48000, CAB_ERR_NOT_FINITE, "frame 37"},
        {"infinity, stereo", bad_inf.data(), 100, 2, 48000, CAB_ERR_NOT_FINITE, "frame 75"},
        {"silence", zeros.data(), 100, 1, 48000, CAB_ERR_SILENT, "silent"},
    };
    std::vector<float> in = noise(2 * 2048, 0.3f, 10);
    EngPtr ref(eng_create(48000, 256));
    ASSERT_EQ(0, eng_load_cab(ref.get(), ok.data(), 100, 1, 48000, nullptr, 0));
    std::vector<float> p = cab_params(CAB_FILE);
    eng_reset(ref.get(), p.data(), P_ALL_COUNT);
    const std::vector<float> want = process(ref.get(), in, 256);
    for (const Case &c : cases) {
        EngPtr g(eng_create(48000, 256));
        ASSERT_EQ(0, eng_load_cab(g.get(), ok.data(), 100, 1, 48000, nullptr, 0));
        char err[128] = "untouched";
        EXPECT_EQ(c.code, eng_load_cab(g.get(), c.ir, c.frames, c.channels, c.rate, err, sizeof err)) << c.what;
        EXPECT_NE(nullptr, std::strstr(err, c.says)) << c.what << ": " << err;
        eng_reset(g.get(), p.data(), P_ALL_COUNT);
        std::vector<float> got = process(g.get(), in, 256);
        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float))) << c.what;
    }
    char err[8];
    EXPECT_EQ(CAB_ERR_ENGINE, eng_load_cab(nullptr, ok.data(), 100, 1, 48000, err, sizeof err));
}

// A null response unloads: CAB_FILE then passes the signal as it is.
TEST(CabLoad, NullUnloads) {
    std::vector<float> h = test_ir(500, 11);
    EngPtr g(eng_create(48000, 256));
    ASSERT_EQ(0, eng_load_cab(g.get(), h.data(), 500, 1, 48000, nullptr, 0));
    ASSERT_EQ(0, eng_load_cab(g.get(), nullptr, 0, 0, 0, nullptr, 0));
    std::vector<float> p = cab_params(CAB_FILE);
    eng_reset(g.get(), p.data(), P_ALL_COUNT);
    std::vector<float> in = noise(2 * 1024, 0.3f, 12);
    EXPECT_EQ(in, process(g.get(), in, 256));
}
