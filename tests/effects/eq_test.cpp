// Equaliser slot: measured responses against the cookbook transfer functions evaluated in double
// precision, the gain each band promises, the dead zone, the bit-wise design cache, keys, block sizes.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "live/live.hpp"
#include "test_helpers.hpp"
#include "engine/chain.hpp"
#include "effects/eq.hpp"
#include "orv.h"

namespace {

struct Bands {
    float low = 0, lowf = 100, mid = 0, midf = 1000, q = 1, high = 0, highf = 5000;
};

void set_bands(Eng *g, const Bands &b) {
    g->p[P_EQ_LOW] = b.low;
    g->p[P_EQ_LOWF] = b.lowf;
    g->p[P_EQ_MID] = b.mid;
    g->p[P_EQ_MIDF] = b.midf;
    g->p[P_EQ_Q] = b.q;
    g->p[P_EQ_HIGH] = b.high;
    g->p[P_EQ_HIGHF] = b.highf;
}

EngPtr make(int sr, const Bands &b, int type = 1) {
    EngPtr g(eng_create(sr, 128));
    g->p[P_DLY_TYPE] = 0;
    g->p[P_EQ_TYPE] = (float)type;
    set_bands(g.get(), b);
    return g;
}

void run(Eng *g, std::vector<float> &l, std::vector<float> &r, int key, int bs) {
    int n = (int)l.size();
    for (int o = 0; o < n; o += bs) eq_slot(g, l.data() + o, r.data() + o, std::min(bs, n - o), key);
}

void noise(std::vector<float> &l, std::vector<float> &r, int n, unsigned seed = 1) {
    l.resize(n);
    r.resize(n);
    unsigned s = seed;
    auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        return (float)((double)(s >> 8) / 16777216.0 - 0.5);
    };
    for (int i = 0; i < n; i++) {
        l[i] = next();
        r[i] = next();
    }
}

bool bits_equal(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool coefs_equal(const Biquad &a, const Biquad &b) {
    const float x[5] = {a.b0, a.b1, a.b2, a.a1, a.a2}, y[5] = {b.b0, b.b1, b.b2, b.a1, b.a2};
    return std::memcmp(x, y, sizeof x) == 0;
}

// The cookbook's transfer functions in double precision, in its own general form (shelf slope S,
// peaking Q), written independently of the single-precision design.
using cd = std::complex<double>;
struct Rbj {
    double b0, b1, b2, a0, a1, a2;
    cd at(double f, double fs) const {
        cd z1 = std::polar(1.0, -2 * M_PI * f / fs), z2 = z1 * z1;
        return (b0 + b1 * z1 + b2 * z2) / (a0 + a1 * z1 + a2 * z2);
    }
};
Rbj rbj(int kind, double f, double gdb, double q, double fs) {
    f = std::clamp(f, 20.0, 0.45 * fs);
    q = std::clamp(q, 0.2, 10.0);
    double A = std::pow(10.0, gdb / 40), w0 = 2 * M_PI * f / fs, cs = std::cos(w0), sn = std::sin(w0);
    if (kind == EQ_PEAK) {
        double al = sn / (2 * q);
        return {1 + al * A, -2 * cs, 1 - al * A, 1 + al / A, -2 * cs, 1 - al / A};
    }
    const double S = 1;
    double al = sn / 2 * std::sqrt((A + 1 / A) * (1 / S - 1) + 2), r = 2 * std::sqrt(A) * al;
    if (kind == EQ_LOW_SHELF)
        return {A * ((A + 1) - (A - 1) * cs + r), 2 * A * ((A - 1) - (A + 1) * cs), A * ((A + 1) - (A - 1) * cs - r),
                (A + 1) + (A - 1) * cs + r,       -2 * ((A - 1) + (A + 1) * cs),     (A + 1) + (A - 1) * cs - r};
    return {A * ((A + 1) + (A - 1) * cs + r), -2 * A * ((A - 1) + (A + 1) * cs), A * ((A + 1) + (A - 1) * cs - r),
            (A + 1) - (A - 1) * cs + r,       2 * ((A - 1) - (A + 1) * cs),      (A + 1) - (A - 1) * cs - r};
}

// The three bands in series as the equaliser should apply them (bands in the dead zone skipped).
cd expected(const Bands &b, double f, double fs) {
    cd h = 1;
    if (std::fabs(b.low) >= 0.05f) h *= rbj(EQ_LOW_SHELF, b.lowf, b.low, 0, fs).at(f, fs);
    if (std::fabs(b.mid) >= 0.05f) h *= rbj(EQ_PEAK, b.midf, b.mid, b.q, fs).at(f, fs);
    if (std::fabs(b.high) >= 0.05f) h *= rbj(EQ_HIGH_SHELF, b.highf, b.high, 0, fs).at(f, fs);
    return h;
}

// Impulse response of one channel through eq_block, a quarter second long: the slowest band
// tested (a 20 Hz shelf) has decayed far below float resolution by then.
std::vector<float> impulse_response(Eng *g, int ch) {
    int n = g->sr / 4;
    std::vector<float> l(n, 0.0f), r(n, 0.0f);
    (ch == 0 ? l : r)[0] = 1.0f;
    run(g, l, r, 1, 1024);
    return ch == 0 ? l : r;
}

// The spectrum of a measured impulse response at one frequency.
cd dft(const std::vector<float> &h, double f, double fs) {
    cd acc = 0, ph = 1, step = std::polar(1.0, -2 * M_PI * f / fs);
    for (size_t i = 0; i < h.size(); i++) {
        acc += (double)h[i] * ph;
        ph *= step;
        if ((i & 1023) == 1023) ph = std::polar(1.0, -2 * M_PI * f / fs * (double)(i + 1)); // no drift
    }
    return acc;
}

double db(cd h) { return 20 * std::log10(std::abs(h)); }

// How far a single-precision design may stray from the exact cookbook response, in dB. The
// design works with cos(w0) in single precision, and the gains depend on 1 - cos(w0); its
// rounding (2^-24 near 1) is amplified by 1 / (1 - cos w0), which grows as (sr / f)^2 for low
// corners. The factor 5 covers the few roundings that add up (measured: 0.9 to 3.4).
double design_tol_db(double f, double fs) {
    f = std::clamp(f, 20.0, 0.45 * fs);
    return 5 * 8.686 * std::ldexp(1.0, -24) / (1 - std::cos(2 * M_PI * f / fs));
}
double design_tol_db(const Bands &b, double fs) {
    double t = 0.005;
    if (std::fabs(b.low) >= 0.05f) t += design_tol_db(b.lowf, fs);
    if (std::fabs(b.mid) >= 0.05f) t += design_tol_db(b.midf, fs);
    if (std::fabs(b.high) >= 0.05f) t += design_tol_db(b.highf, fs);
    return t;
}

// The response of the equaliser's own single-precision coefficients, evaluated in double.
cd designed(const Eng *g, double f, double fs) {
    cd h = 1;
    const float gains[3] = {g->p[P_EQ_LOW], g->p[P_EQ_MID], g->p[P_EQ_HIGH]};
    for (int k = 0; k < 3; k++) {
        if (std::fabs(gains[k]) < 0.05f) continue;
        const Biquad &q = g->eq.eq[k];
        h *= Rbj{q.b0, q.b1, q.b2, 1, q.a1, q.a2}.at(f, fs);
    }
    return h;
}

} // namespace

TEST(Eq, KeyOffLeavesBuffersAndStateUntouched) {
    Bands b;
    b.low = 6;
    auto g = make(48000, b);
    std::vector<float> l, r;
    noise(l, r, 300);
    run(g.get(), l, r, 1, 300);
    Biquad saved[3];
    std::memcpy(saved, g->eq.eq, sizeof saved);
    float cache[7];
    std::memcpy(cache, g->eq.eq_set_v, sizeof cache);
    g->p[P_EQ_LOW] = -3; // a change that a running equaliser would pick up
    std::vector<float> l0 = l, r0 = r;
    eq_slot(g.get(), l.data(), r.data(), (int)l.size(), 0);
    EXPECT_TRUE(bits_equal(l, l0));
    EXPECT_TRUE(bits_equal(r, r0));
    EXPECT_EQ(std::memcmp(saved, g->eq.eq, sizeof saved), 0);
    EXPECT_EQ(std::memcmp(cache, g->eq.eq_set_v, sizeof cache), 0);
}

TEST(Eq, FirstBlockDesignsEvenWhenFlat) {
    auto g = make(48000, Bands{});
    EXPECT_EQ(g->eq.eq_set_v[0], -999.0f);
    std::vector<float> l, r;
    noise(l, r, 64);
    std::vector<float> l0 = l, r0 = r;
    run(g.get(), l, r, 1, 64);
    EXPECT_TRUE(bits_equal(l, l0)); // every band in the dead zone
    EXPECT_TRUE(bits_equal(r, r0));
    EXPECT_EQ(std::memcmp(g->eq.eq_set_v, g->p + P_EQ_LOW, sizeof g->eq.eq_set_v), 0);
    for (const Biquad &q : g->eq.eq) {
        EXPECT_NEAR(q.b0, 1.0f, 1e-6f); // 0 dB designs are identities
        EXPECT_EQ(q.fc, 0.0f);
        EXPECT_EQ(q.on, 0);
        EXPECT_EQ(q.z1[0], 0.0f);
    }
}

TEST(Eq, DefaultParametersPassInputUnchanged) {
    EngPtr g(eng_create(48000, 128));
    std::vector<float> l, r;
    noise(l, r, 2048);
    std::vector<float> l0 = l, r0 = r;
    run(g.get(), l, r, 1, 256);
    EXPECT_TRUE(bits_equal(l, l0));
    EXPECT_TRUE(bits_equal(r, r0));
}

// Impulse response to spectrum, against the cookbook in double precision, over a table of
// settings and rates: catches wrong formulas, a rate not applied, bands in the wrong place or
// missing. The measured spectrum must also match the response of the equaliser's own stored
// coefficients closely, which isolates the filtering from the design's rounding.
TEST(Eq, MeasuredResponseMatchesCookbook) {
    struct Case {
        int sr;
        Bands b;
    } cases[] = {
        {48000, {12, 100, 0, 1000, 1, 0, 5000}},
        {48000, {0, 100, -9, 1000, 2, 0, 5000}},
        {48000, {0, 100, 0, 1000, 1, 6, 4000}},
        {44100, {-6, 250, 5, 3000, 0.7f, -8, 8000}},
        {96000, {9, 150, -12, 500, 8, 4, 12000}},
        {44100, {3, 60, 10, 200, 0.3f, -3, 2500}},
        {48000, {0, 100, 6, 2000, 0.05f, 0, 5000}}, // Q below its range: 0.2
        {48000, {0, 100, -6, 2000, 50, 0, 5000}},   // Q above its range: 10
        {48000, {-4, 5, 0, 1000, 1, 5, 30000}},     // corners clamped to 20 Hz and 21.6 kHz
        {96000, {0, 100, 0.05f, 700, 1, -0.05f, 9000}}, // the dead zone's edges are applied
        {48000, {-18, 400, 15, 6000, 4, 12, 15000}},
    };
    const double probes[] = {0, 20, 55, 100, 180, 330, 600, 1000, 1800, 3300, 6000, 10000, 15000, 19000};
    for (const Case &c : cases) {
        double fs = c.sr, tol = design_tol_db(c.b, fs);
        auto g = make(c.sr, c.b);
        for (int ch = 0; ch < 2; ch++) {
            std::vector<float> h = impulse_response(g.get(), ch);
            std::vector<double> fr(std::begin(probes), std::end(probes));
            fr.push_back(0.45 * fs);
            fr.push_back(0.5 * fs);
            fr.push_back(c.b.lowf);
            fr.push_back(c.b.midf);
            fr.push_back(c.b.highf);
            for (double f : fr) {
                if (f > 0.5 * fs) continue;
                cd want = expected(c.b, f, fs), got = dft(h, f, fs), own = designed(g.get(), f, fs);
                EXPECT_NEAR(db(got), db(want), tol) << "sr " << c.sr << " f " << f << " low " << c.b.low
                                                    << " mid " << c.b.mid << " high " << c.b.high;
                // the complex response, phase included, within the same budget (tol dB is a
                // relative magnitude error of tol / 8.686; the rest leaves room for phase)
                EXPECT_LT(std::abs(got - want), 0.3 * tol * std::abs(want)) << "phase, sr " << c.sr << " f " << f;
                // single-precision filtering adds its own rounding, with the same conditioning
                EXPECT_LT(std::abs(got - own), tol / 8.686 * std::abs(own)) << "filtering, sr " << c.sr << " f " << f;
            }
        }
    }
}

// Each band reaches the gain asked for where its design promises: low shelf at DC, peak at its
// centre, high shelf at half the sample rate.
TEST(Eq, EachBandReachesItsGain) {
    for (int sr : {44100, 48000, 96000})
        for (float gdb : {-15.0f, -6.0f, -0.05f, 0.05f, 3.0f, 12.0f}) {
            double fs = sr;
            Bands lo;
            lo.low = gdb;
            lo.lowf = 200;
            Bands mid;
            mid.mid = gdb;
            mid.midf = 1500;
            mid.q = 1.5f;
            Bands hi;
            hi.high = gdb;
            hi.highf = 6000;
            auto gl = make(sr, lo), gm = make(sr, mid), gh = make(sr, hi);
            double at_dc = db(dft(impulse_response(gl.get(), 0), 0, fs));
            double at_centre = db(dft(impulse_response(gm.get(), 1), 1500, fs));
            double at_nyq = db(dft(impulse_response(gh.get(), 0), 0.5 * fs, fs));
            EXPECT_NEAR(at_dc, gdb, 0.005 + design_tol_db(200, fs)) << "low shelf, sr " << sr;
            EXPECT_NEAR(at_centre, gdb, 0.005 + design_tol_db(1500, fs)) << "peak, sr " << sr;
            EXPECT_NEAR(at_nyq, gdb, 0.005 + design_tol_db(6000, fs)) << "high shelf, sr " << sr;
            // and each band leaves the other end of the spectrum nearly alone
            EXPECT_NEAR(db(dft(impulse_response(gl.get(), 1), 0.5 * fs, fs)), 0, 0.005 + design_tol_db(200, fs));
            EXPECT_NEAR(db(dft(impulse_response(gh.get(), 1), 0, fs)), 0, 0.005 + design_tol_db(6000, fs));
        }
}

TEST(Eq, DesignedCoefficientsHaveTheGainAtTheirPoints) {
    // Straight from the five stored coefficients, without running the filter.
    for (int sr : {44100, 48000, 96000})
        for (float gdb : {-12.0f, 4.0f, 18.0f}) {
            Biquad b{};
            double fs = sr;
            eq_coef(&b, EQ_LOW_SHELF, 300, gdb, 1, (float)fs);
            double dc = ((double)b.b0 + b.b1 + b.b2) / (1.0 + b.a1 + b.a2);
            EXPECT_NEAR(20 * std::log10(dc), gdb, 0.005 + design_tol_db(300, fs));
            eq_coef(&b, EQ_HIGH_SHELF, 3000, gdb, 1, (float)fs);
            double ny = ((double)b.b0 - b.b1 + b.b2) / (1.0 - b.a1 + b.a2);
            EXPECT_NEAR(20 * std::log10(ny), gdb, 0.005 + design_tol_db(3000, fs));
            eq_coef(&b, EQ_PEAK, 1000, gdb, 2, (float)fs);
            Rbj mine{b.b0, b.b1, b.b2, 1, b.a1, b.a2};
            EXPECT_NEAR(db(mine.at(1000, fs)), gdb, 0.005 + design_tol_db(1000, fs));
        }
}

TEST(Eq, DesignClampsFrequencyAndQ) {
    for (float sr : {44100.0f, 48000.0f, 96000.0f}) {
        Biquad a{}, b{};
        eq_coef(&a, EQ_LOW_SHELF, 5, 6, 1, sr);
        eq_coef(&b, EQ_LOW_SHELF, 20, 6, 1, sr);
        EXPECT_TRUE(coefs_equal(a, b));
        eq_coef(&a, EQ_HIGH_SHELF, 1e6f, 6, 1, sr);
        eq_coef(&b, EQ_HIGH_SHELF, 0.45f * sr, 6, 1, sr);
        EXPECT_TRUE(coefs_equal(a, b));
        eq_coef(&a, EQ_PEAK, 1000, 6, 0.01f, sr);
        eq_coef(&b, EQ_PEAK, 1000, 6, 0.2f, sr);
        EXPECT_TRUE(coefs_equal(a, b));
        eq_coef(&a, EQ_PEAK, 1000, 6, 99, sr);
        eq_coef(&b, EQ_PEAK, 1000, 6, 10, sr);
        EXPECT_TRUE(coefs_equal(a, b));
        eq_coef(&a, EQ_PEAK, 1000, 6, 3, sr);
        EXPECT_FALSE(coefs_equal(a, b)); // Q does reach the peak
    }
}

TEST(Eq, ShelvesIgnoreQ) {
    for (int kind : {EQ_LOW_SHELF, EQ_HIGH_SHELF}) {
        Biquad a{}, b{};
        eq_coef(&a, kind, 800, -7, 0.1f, 48000);
        eq_coef(&b, kind, 800, -7, 9.0f, 48000);
        EXPECT_TRUE(coefs_equal(a, b)) << kind;
    }
}

TEST(Eq, DesignKeepsStateAndOwnerFields) {
    Biquad b{};
    b.z1[0] = 0.1f;
    b.z1[1] = -0.2f;
    b.z2[0] = 0.3f;
    b.z2[1] = -0.4f;
    b.fc = 1234;
    b.on = 7;
    for (int kind : {EQ_LOW_SHELF, EQ_PEAK, EQ_HIGH_SHELF}) {
        eq_coef(&b, kind, 900, 5, 2, 48000);
        EXPECT_EQ(b.z1[0], 0.1f);
        EXPECT_EQ(b.z1[1], -0.2f);
        EXPECT_EQ(b.z2[0], 0.3f);
        EXPECT_EQ(b.z2[1], -0.4f);
        EXPECT_EQ(b.fc, 1234.0f);
        EXPECT_EQ(b.on, 7);
    }
}

TEST(Eq, GainsInsideDeadZonePassInputExactly) {
    for (float g0 : {0.0f, -0.0f, 0.049f, -0.049f, 0.0499f}) {
        Bands b{g0, 100, -g0, 1000, 3, g0, 5000};
        auto g = make(48000, b);
        std::vector<float> l, r;
        noise(l, r, 1000);
        std::vector<float> l0 = l, r0 = r;
        run(g.get(), l, r, 1, 128);
        EXPECT_TRUE(bits_equal(l, l0)) << g0;
        EXPECT_TRUE(bits_equal(r, r0)) << g0;
        for (const Biquad &q : g->eq.eq) EXPECT_EQ(q.z1[0], 0.0f); // never run
    }
}

TEST(Eq, GainsAtDeadZoneEdgeAreApplied) {
    for (int band = 0; band < 3; band++)
        for (float g0 : {0.05f, -0.05f}) {
            Bands b;
            (band == 0 ? b.low : band == 1 ? b.mid : b.high) = g0;
            auto g = make(48000, b);
            std::vector<float> l, r;
            noise(l, r, 1000);
            std::vector<float> l0 = l;
            run(g.get(), l, r, 1, 128);
            EXPECT_FALSE(bits_equal(l, l0)) << "band " << band << " gain " << g0;
            EXPECT_NE(g->eq.eq[band].z1[0], 0.0f);
        }
}

TEST(Eq, NanGainRunsItsBand) {
    Bands b;
    b.mid = std::numeric_limits<float>::quiet_NaN();
    auto g = make(48000, b);
    std::vector<float> l, r;
    noise(l, r, 16);
    run(g.get(), l, r, 1, 16);
    EXPECT_TRUE(std::isnan(l[5]));
}

// A band parked in the dead zone keeps its memory and resumes from it.
TEST(Eq, BandResumesFromStateAfterDeadZone) {
    Bands b;
    b.low = 9;
    b.lowf = 80;
    b.mid = -5;
    auto g = make(48000, b);
    std::vector<float> l, r;
    noise(l, r, 700, 3);
    run(g.get(), l, r, 1, 100);
    Biquad low_before = g->eq.eq[0];
    ASSERT_NE(low_before.z1[0], 0.0f);

    set_bands(g.get(), Bands{0.01f, 80, -5, 1000, 1, 0, 5000}); // low into the dead zone
    noise(l, r, 500, 4);
    run(g.get(), l, r, 1, 100);
    EXPECT_EQ(std::memcmp(g->eq.eq[0].z1, low_before.z1, sizeof low_before.z1), 0);
    EXPECT_EQ(std::memcmp(g->eq.eq[0].z2, low_before.z2, sizeof low_before.z2), 0);

    set_bands(g.get(), b); // back out: same design, old state
    std::vector<float> l2, r2;
    noise(l2, r2, 300, 5);
    std::vector<float> el = l2, er = r2;
    Biquad ref_low = low_before, ref_mid = g->eq.eq[1];
    eq_coef(&ref_mid, EQ_PEAK, 1000, -5, 1, 48000);
    for (size_t i = 0; i < el.size(); i++) {
        el[i] = bq_run(&ref_mid, 0, bq_run(&ref_low, 0, el[i]));
        er[i] = bq_run(&ref_mid, 1, bq_run(&ref_low, 1, er[i]));
    }
    run(g.get(), l2, r2, 1, 100);
    EXPECT_TRUE(bits_equal(l2, el));
    EXPECT_TRUE(bits_equal(r2, er));
}

TEST(Eq, UnchangedParametersDoNotRedesign) {
    Bands b{4, 120, -3, 900, 2, 2, 6000};
    auto g = make(48000, b);
    std::vector<float> l, r;
    noise(l, r, 64);
    run(g.get(), l, r, 1, 64);
    g->eq.eq[0].b0 = 42; // a redesign would overwrite this
    run(g.get(), l, r, 1, 64);
    EXPECT_EQ(g->eq.eq[0].b0, 42.0f);
}

TEST(Eq, SignOfZeroRedesignsWithSameResponse) {
    for (int slot = P_EQ_LOW; slot <= P_EQ_HIGHF; slot++) {
        Bands b{0, 120, 0, 900, 2, 0, 6000};
        auto g = make(48000, b);
        g->p[slot] = 0.0f;
        std::vector<float> l, r;
        noise(l, r, 64);
        run(g.get(), l, r, 1, 64);
        Biquad fresh[3];
        std::memcpy(fresh, g->eq.eq, sizeof fresh);
        for (Biquad &q : g->eq.eq) q.b0 = 42;
        g->p[slot] = -0.0f; // equal as numbers, different as bits
        run(g.get(), l, r, 1, 64);
        for (int k = 0; k < 3; k++) EXPECT_TRUE(coefs_equal(g->eq.eq[k], fresh[k])) << "slot " << slot << " band " << k;
        EXPECT_TRUE(std::signbit(g->eq.eq_set_v[slot - P_EQ_LOW]));
    }
}

TEST(Eq, ChangingQRedesignsShelvesIdentically) {
    Bands b{5, 150, 4, 1200, 1, -6, 7000};
    auto g = make(44100, b);
    std::vector<float> l, r;
    noise(l, r, 64);
    run(g.get(), l, r, 1, 64);
    Biquad lo = g->eq.eq[0], pk = g->eq.eq[1], hi = g->eq.eq[2];
    g->eq.eq[0].b0 = g->eq.eq[2].b0 = 42;
    g->p[P_EQ_Q] = 3;
    run(g.get(), l, r, 1, 64);
    EXPECT_TRUE(coefs_equal(g->eq.eq[0], lo));
    EXPECT_TRUE(coefs_equal(g->eq.eq[2], hi));
    EXPECT_FALSE(coefs_equal(g->eq.eq[1], pk));
}

TEST(Eq, StayingNanDoesNotRedesignButRecoveryMarkDoes) {
    Bands b{3, 150, 2, 1000, 1, 1, 5000};
    b.high = std::numeric_limits<float>::quiet_NaN();
    auto g = make(48000, b);
    std::vector<float> l, r;
    noise(l, r, 32);
    run(g.get(), l, r, 1, 32);
    Biquad lo = g->eq.eq[0];
    g->eq.eq[0].b0 = 42;
    noise(l, r, 32);
    run(g.get(), l, r, 1, 32);
    EXPECT_EQ(g->eq.eq[0].b0, 42.0f); // same bits, no design
    g->eq.eq_set_v[0] = -999;
    run(g.get(), l, r, 1, 32);
    EXPECT_TRUE(coefs_equal(g->eq.eq[0], lo));
}

TEST(Eq, EveryNonzeroTypeIsTheSameEqualiser) {
    Bands b{6, 110, -4, 700, 1.4f, 3, 4500};
    std::vector<float> l0, r0;
    noise(l0, r0, 3000);
    std::vector<float> ref_l = l0, ref_r = r0;
    run(make(48000, b, 1).get(), ref_l, ref_r, 1, 128);
    for (int key : {2, 7, -3, INT_MAX, INT_MIN}) {
        std::vector<float> l = l0, r = r0;
        run(make(48000, b, key).get(), l, r, key, 128);
        EXPECT_TRUE(bits_equal(l, ref_l)) << key;
        EXPECT_TRUE(bits_equal(r, ref_r)) << key;
    }
}

TEST(Eq, OutputDoesNotDependOnBlockSize) {
    Bands b{-5, 200, 7, 2500, 3, 4, 9000};
    std::vector<float> l0, r0;
    noise(l0, r0, 5000);
    std::vector<float> ref_l, ref_r;
    for (int bs : {1, 7, 64, 256, 1024}) {
        std::vector<float> l = l0, r = r0;
        run(make(96000, b).get(), l, r, 1, bs);
        if (ref_l.empty()) {
            ref_l = l;
            ref_r = r;
        }
        EXPECT_TRUE(bits_equal(l, ref_l)) << bs;
        EXPECT_TRUE(bits_equal(r, ref_r)) << bs;
    }
}

TEST(Eq, ChannelsAreIndependent) {
    Bands b{6, 110, -4, 700, 1.4f, 3, 4500};
    std::vector<float> l0, r0;
    noise(l0, r0, 2000);
    std::vector<float> l = l0, r = r0;
    run(make(48000, b).get(), l, r, 1, 128);
    std::vector<float> lm = l0, silent(l0.size(), 0.0f);
    run(make(48000, b).get(), lm, silent, 1, 128);
    EXPECT_TRUE(bits_equal(l, lm));
    for (float s : silent) ASSERT_EQ(s, 0.0f);
}

// Through the chain: a non-finite block zeroes the bands and marks the cache; the next block
// designs afresh and the equaliser works again.
TEST(EqChain, RecoversAfterNonFiniteOutput) {
    Bands b{6, 110, -4, 700, 1.4f, 3, 4500};
    auto g = make(48000, b);
    std::vector<float> in(2 * 128, 0.1f), out(2 * 128);
    for (int k = 0; k < 10; k++) eng_process(g.get(), in.data(), out.data(), 128);
    Biquad lo = g->eq.eq[0];
    in[40] = std::numeric_limits<float>::infinity();
    eng_process(g.get(), in.data(), out.data(), 128);
    EXPECT_EQ(ld(g->meters.nan_resets), 1);
    EXPECT_EQ(g->eq.eq_set_v[0], -999.0f);
    EXPECT_EQ(g->eq.eq[0].b0, 0.0f);
    in[40] = 0.1f;
    eng_process(g.get(), in.data(), out.data(), 128);
    EXPECT_TRUE(coefs_equal(g->eq.eq[0], lo));
    EXPECT_EQ(g->eq.eq_set_v[0], 6.0f);
    for (float s : out) ASSERT_TRUE(std::isfinite(s));
    EXPECT_EQ(ld(g->meters.nan_resets), 1);
}

// Through the chain, once the slot has settled the output is the equaliser's own.
TEST(EqChain, SettledSlotOutputIsTheEqualisers) {
    Bands b{4, 150, -3, 900, 1, 2, 6000};
    auto g = make(48000, b), ref = make(48000, b);
    const int bs = 128, blocks = 10;
    std::vector<float> l, r;
    noise(l, r, bs * blocks, 9);
    for (float &x : l) x *= 0.3f;
    for (float &x : r) x *= 0.3f;
    std::vector<float> wl = l, wr = r;
    run(ref.get(), wl, wr, 1, bs);
    std::vector<float> in(2 * bs), out(2 * bs);
    for (int k = 0; k < blocks; k++) {
        for (int i = 0; i < bs; i++) {
            in[2 * i] = l[k * bs + i];
            in[2 * i + 1] = r[k * bs + i];
        }
        eng_process(g.get(), in.data(), out.data(), bs);
        if (k < 4) continue; // fade in: 480 frames
        for (int i = 0; i < bs; i++) {
            ASSERT_LT(std::fabs(wl[k * bs + i]), 0.9f);
            ASSERT_EQ(out[2 * i], wl[k * bs + i]) << "block " << k << " frame " << i;
            ASSERT_EQ(out[2 * i + 1], wr[k * bs + i]);
        }
    }
}
