// The oversampled drive and fuzz: the half-band filters' responses, the alias level of bin-centred
// tones against the plain path, the harmonic content kept, the latency reported and measured,
// and the crossfade between the paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/chain.hpp"
#include "engine/params.hpp"
#include "live/live.hpp"
#include "prim/halfband.hpp"
#include "test_helpers.hpp"

namespace {

using cd = std::complex<double>;

// In-place radix-2 FFT, n a power of two.
void fft(std::vector<cd> &a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        cd wl = std::polar(1.0, -2 * M_PI / (double)len);
        for (size_t i = 0; i < n; i += len) {
            cd w = 1;
            for (size_t k = 0; k < len / 2; k++, w *= wl) {
                cd u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// |H(f)|^2 of an impulse response at f (cycles per sample), summed directly.
double power_at(const std::vector<double> &h, double f) {
    cd s = 0;
    for (size_t k = 0; k < h.size(); k++) s += h[k] * std::polar(1.0, -2 * M_PI * f * (double)k);
    return std::norm(s);
}

// The interpolator's impulse response: an impulse through hb_up, its two phases interleaved.
template <int B> std::vector<double> up_response(const Halfband<B> &f) {
    const int n = 4 * B;
    std::vector<float> x(B - 1 + n, 0.0f), ye(n), yo(n);
    x[B - 1] = 1;
    hb_up(f, x.data() + B - 1, ye.data(), yo.data(), n);
    std::vector<double> r;
    for (int m = 0; m < n; m++) r.push_back(ye[m]), r.push_back(yo[m]);
    return r;
}

// The decimator's: the response to an impulse in each phase, merged back into one sequence.
template <int B> std::vector<double> down_response(const Halfband<B> &f) {
    const int n = 4 * B, h = B - 1;
    std::vector<double> r(2 * n, 0.0);
    for (int ph = 0; ph < 2; ph++) {
        std::vector<float> we(h + n, 0.0f), wo(h + n, 0.0f), y(n);
        (ph ? wo : we)[h] = 1; // input sample 0 (even) or 1 (odd)
        hb_down(f, we.data() + h, wo.data() + h, y.data(), n);
        for (int m = 0; m < n; m++)
            if (2 * m - ph >= 0) r[2 * m - ph] = y[m]; // output m saw the impulse 2m - ph samples ago
    }
    return r;
}

TEST(Halfband, ResponsesMeetTheirDesign) {
    // Both directions of each filter against the design's bands, from the impulse response summed
    // directly at each frequency (normalised to the higher rate). The interpolator's gain of 2
    // restores the level that the zeros between the samples take.
    struct Case {
        const char *name;
        std::vector<double> up, down;
        double pass_edge, stop_edge, ripple, stop_db;
    } cases[] = {
        {"39 taps", up_response(HB_39), down_response(HB_39), 0.18, 0.32, 1e-4, -86},
        {"11 taps", up_response(HB_11), down_response(HB_11), 0.09, 0.41, 5e-4, -68},
    };
    for (const Case &c : cases) {
        for (int dir = 0; dir < 2; dir++) {
            const std::vector<double> &h = dir ? c.down : c.up;
            const double g = dir ? 1 : 2;
            for (double f = 0; f <= c.pass_edge; f += 0.005)
                EXPECT_NEAR(std::sqrt(power_at(h, f)), g, g * c.ripple) << c.name << " dir " << dir << " f " << f;
            for (double f = c.stop_edge; f <= 0.5; f += 0.0025)
                EXPECT_LT(10 * std::log10(power_at(h, f) / (g * g)), c.stop_db) << c.name << " dir " << dir << " f " << f;
            EXPECT_NEAR(std::sqrt(power_at(h, 0.25)), g * 0.5, 1e-3) << c.name; // half-band: -6 dB at the middle
        }
    }
}

// A tone of amplitude 0.5 on an odd FFT bin near f_hz through drive or fuzz at amount 0.9, tone
// 0.5, with the quality switch as given; the last 2^17 frames after half a second of settling.
constexpr int NFFT = 1 << 17;
struct Tone {
    int bin;
    std::vector<double> out; // left channel
};
Tone render_tone(int sr, int type, float amt, float quality, double f_hz) {
    EngPtr g(eng_create(sr, 256));
    float p[P_ALL_COUNT];
    std::memcpy(p, g->p, sizeof p);
    p[P_DLY_TYPE] = 0;
    p[P_DRV_TYPE] = (float)type;
    p[P_DRV_AMT] = amt;
    p[P_DRV_TONE] = 0.5f;
    p[P_DRV_QUALITY] = quality;
    eng_set_params_n(g.get(), p, P_ALL_COUNT);
    Tone t;
    t.bin = (int)std::lround(f_hz * NFFT / sr) | 1; // odd: no aliased harmonic lands on a harmonic
    const int settle = sr / 2, total = settle + NFFT;
    std::vector<float> buf(2 * 256);
    t.out.reserve(NFFT);
    const double w = 2 * M_PI * t.bin / NFFT;
    for (int at = 0; at < total; at += 256) {
        for (int i = 0; i < 256; i++) buf[2 * i] = buf[2 * i + 1] = (float)(0.5 * std::sin(w * (at + i)));
        eng_process(g.get(), buf.data(), buf.data(), 256);
        for (int i = 0; i < 256 && at + i < total; i++)
            if (at + i >= settle) t.out.push_back(buf[2 * i]);
    }
    return t;
}

// Alias level up to f_max (dB against the fundamental): the power outside the DC and harmonic
// bins, under a 4-term Blackman-Harris window (main lobe +-4 bins; 8 are set aside); and the THD
// in percent from the harmonic bins.
struct Spectrum {
    double alias_db, thd_pct;
};
Spectrum analyse(const Tone &t, int sr, double f_max) {
    std::vector<cd> a(NFFT);
    for (int i = 0; i < NFFT; i++) {
        double x = 2 * M_PI * i / NFFT;
        double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        a[i] = t.out[i] * w;
    }
    fft(a);
    const int half = NFFT / 2, guard = 8, top = (int)(f_max * NFFT / sr);
    std::vector<char> kept(half + 1, 0);
    for (int k = 0; k <= guard; k++) kept[k] = 1;
    auto band = [&](int c) {
        double s = 0;
        for (int k = std::max(0, c - guard); k <= std::min(half, c + guard); k++) s += std::norm(a[k]), kept[k] = 1;
        return s;
    };
    double fund = band(t.bin), harm = 0;
    for (int c = 2 * t.bin; c <= half; c += t.bin) harm += band(c);
    double alias = 0;
    for (int k = 0; k <= std::min(top, half); k++)
        if (!kept[k]) alias += std::norm(a[k]);
    return {10 * std::log10(alias / fund + 1e-30), 100 * std::sqrt(harm / fund)};
}

TEST(DriveQuality, AliasLevelUnderCeilingAndHarmonicsKept) {
    // Ceilings on the alias level up to 20 kHz at 48 kHz for amount 0.9; the plain path's own
    // levels lie 30 to 50 dB above them at 3 and 5 kHz. A model of the oversampled path in double
    // precision measures 1.5 (drive, 5 kHz) to 20 dB below each ceiling, as this path does.
    // The THD (all harmonics below Nyquist) stays within half a point of the plain path's.
    struct Case {
        int type;
        double f_hz, ceiling_db;
    } cases[] = {
        {DRV_DRIVE, 1000, -90}, {DRV_DRIVE, 3000, -70}, {DRV_DRIVE, 5000, -55},
        {DRV_FUZZ, 1000, -70},  {DRV_FUZZ, 3000, -50},  {DRV_FUZZ, 5000, -45},
    };
    for (const Case &c : cases) {
        Spectrum plain = analyse(render_tone(48000, c.type, 0.9f, 0, c.f_hz), 48000, 20000);
        Spectrum os = analyse(render_tone(48000, c.type, 0.9f, 1, c.f_hz), 48000, 20000);
        const char *name = c.type == DRV_FUZZ ? "fuzz" : "drive";
        EXPECT_LT(os.alias_db, c.ceiling_db) << name << " " << c.f_hz << " Hz (plain " << plain.alias_db << " dB)";
        if (c.f_hz == 1000) {
            EXPECT_NEAR(os.thd_pct, plain.thd_pct, 0.5) << name;
        }
        std::printf("%s 0.9 %5.0f Hz: alias plain %7.1f dB, oversampled %7.1f dB; THD %5.2f %% / %5.2f %%\n", name,
                    c.f_hz, plain.alias_db, os.alias_db, plain.thd_pct, os.thd_pct);
    }
}

// A quiet 200 Hz sine (the shaper near its linear part) through drive at amount 0, plain and
// oversampled, after settling; left channel.
std::vector<float> quiet_sine(int sr, float quality, float *latency) {
    EngPtr g(eng_create(sr, 128));
    float p[P_ALL_COUNT];
    std::memcpy(p, g->p, sizeof p);
    p[P_DLY_TYPE] = 0;
    p[P_DRV_TYPE] = DRV_DRIVE;
    p[P_DRV_TONE] = 1;
    p[P_DRV_QUALITY] = quality;
    eng_set_params_n(g.get(), p, P_ALL_COUNT);
    const int n = sr / 2;
    std::vector<float> x(2 * (size_t)n);
    for (int i = 0; i < n; i++) x[2 * i] = x[2 * i + 1] = 0.01f * (float)std::sin(2 * M_PI * 200 * i / sr);
    for (int at = 0; at < n; at += 128) eng_process(g.get(), &x[2 * at], &x[2 * at], std::min(128, n - at));
    float s[STATUS_COUNT];
    eng_status(g.get(), s, STATUS_COUNT);
    *latency = s[STATUS_DRV_LATENCY];
    std::vector<float> l(n);
    for (int i = 0; i < n; i++) l[i] = x[2 * i];
    return l;
}

TEST(DriveQuality, ReportedLatencyIsTheMeasuredOne) {
    // The oversampled output matches the plain one shifted by the reported latency, far better
    // than one frame either side: at 200 Hz a frame's shift leaves about 2.6 % of the signal,
    // the filters' passband error well under 0.1 %.
    for (int sr : {44100, 48000, 96000}) {
        float lat0, lat1;
        std::vector<float> a = quiet_sine(sr, 0, &lat0), b = quiet_sine(sr, 1, &lat1);
        EXPECT_EQ(lat0, 0.0f);
        EXPECT_EQ(lat1, sr < 64000 ? 22.0f : 19.0f) << sr;
        EXPECT_LE(lat1, 0.001f * sr) << "at most 1 ms";
        auto err = [&](int d) {
            double e = 0, s = 0;
            for (int i = sr / 4; i < sr / 2 - 64; i++) e += std::pow(b[i + d] - a[i], 2), s += std::pow(a[i], 2);
            return std::sqrt(e / s);
        };
        const int d = (int)lat1;
        EXPECT_LT(err(d), 0.002) << sr;
        EXPECT_GT(err(d - 1), 0.01) << sr;
        EXPECT_GT(err(d + 1), 0.01) << sr;
    }
    // the crusher does not oversample (it aliases by design) but keeps the same latency: its
    // output is the plain one that much later, so a change of type never moves the signal
    EngPtr g(eng_create(48000, 128)), h(eng_create(48000, 128));
    float p[P_ALL_COUNT];
    std::memcpy(p, g->p, sizeof p);
    p[P_DLY_TYPE] = 0;
    p[P_DRV_TYPE] = DRV_CRUSH;
    p[P_DRV_AMT] = 0.7f;
    p[P_DRV_TONE] = 0.5f;
    eng_reset(h.get(), p, P_ALL_COUNT);
    p[P_DRV_QUALITY] = 1;
    eng_reset(g.get(), p, P_ALL_COUNT);
    std::vector<float> x = noise(2 * 4096, 0.5f, 3), y = x;
    for (int at = 0; at < 4096; at += 128) {
        eng_process(g.get(), &x[2 * at], &x[2 * at], 128);
        eng_process(h.get(), &y[2 * at], &y[2 * at], 128);
    }
    EXPECT_TRUE(std::equal(y.begin(), y.end() - 2 * 22, x.begin() + 2 * 22));
    float s[STATUS_COUNT];
    eng_status(g.get(), s, STATUS_COUNT);
    EXPECT_EQ(s[STATUS_DRV_LATENCY], 22.0f);
}

TEST(DriveQuality, OutputDoesNotDependOnBlockSize) {
    // The oversampled path works in chunks of its own; its histories must carry across every
    // block and chunk boundary exactly, at both factors. Through the drive's block function, as
    // the settled slot calls it.
    for (int sr : {48000, 96000})
        for (int key : {DRV_KEY_DRIVE_OS, DRV_KEY_FUZZ_OS}) {
            std::vector<float> ref;
            for (int block : {1, 7, 64, 100, 256, 1024}) {
                auto dv = std::make_unique<DriveState>();
                float p[P_ALL_COUNT];
                std::memcpy(p, PARAM_DEFAULTS, sizeof p);
                p[P_DRV_AMT] = 0.8f;
                const int n = 4096;
                std::vector<float> l = noise(n, 0.5f, 9), r = noise(n, 0.5f, 10);
                for (int at = 0; at < n; at += block)
                    drive_block(dv.get(), p, sr, &l[at], &r[at], std::min(block, n - at), key);
                l.insert(l.end(), r.begin(), r.end());
                if (ref.empty()) ref = l;
                else EXPECT_EQ(l, ref) << "rate " << sr << " key " << key << " block " << block;
            }
        }
}

TEST(DriveQuality, SwitchingPathsCrossfadesWithoutAClick) {
    // A 440 Hz tone through fuzz, the quality switched on and off again mid-note: the largest
    // step between frames across each switch stays within the largest step of the settled tone
    // itself (plus 10 % for the crossfade's sum of two shapes), as at a change of type. Where
    // the type stays (the crusher, no drive, the bypass) the signal slides to its new latency
    // instead: a jump of 22 frames would step by 20 times the tone's own largest step.
    struct Case {
        float type, amt, on;
    } cases[] = {{DRV_FUZZ, 0.3f, 1}, {DRV_FUZZ, 0.9f, 1}, {DRV_CRUSH, 0.3f, 1}, {DRV_OFF, 0, 1}, {DRV_FUZZ, 0.9f, 0}};
    for (const Case &c : cases) {
        const float amt = c.amt;
        EngPtr g(eng_create(48000, 128));
        float p[P_ALL_COUNT];
        std::memcpy(p, g->p, sizeof p);
        p[P_DLY_TYPE] = 0;
        p[P_DRV_TYPE] = c.type;
        p[P_ON] = c.on;
        p[P_DRV_AMT] = amt;
        p[P_DRV_TONE] = 0.5f;
        eng_set_params_n(g.get(), p, P_ALL_COUNT);
        std::vector<float> l;
        float buf[2 * 128];
        for (int b = 0; b < 3 * 375; b++) { // 3 s in blocks of 128
            if (b == 375 || b == 750) {
                p[P_DRV_QUALITY] = b == 375 ? 1.0f : 0.0f;
                eng_set_params_n(g.get(), p, P_ALL_COUNT);
            }
            for (int i = 0; i < 128; i++)
                buf[2 * i] = buf[2 * i + 1] = (float)(0.5 * std::sin(2 * M_PI * 440 * (b * 128 + i) / 48000.0));
            eng_process(g.get(), buf, buf, 128);
            for (int i = 0; i < 128; i++) l.push_back(buf[2 * i]);
        }
        auto max_step = [&](int from, int to) {
            float m = 0;
            for (int i = from + 1; i < to; i++) m = std::max(m, std::fabs(l[i] - l[i - 1]));
            return m;
        };
        const int sw1 = 375 * 128, sw2 = 750 * 128;
        float settled = std::max(max_step(sw1 - 24000, sw1), max_step(sw2 - 24000, sw2));
        // from the step into the switch's first frame on
        EXPECT_LE(max_step(sw1 - 1, sw1 + 2400), 1.1f * settled) << "on, type " << c.type << ", amount " << amt << ", on " << c.on;
        EXPECT_LE(max_step(sw2 - 1, sw2 + 2400), 1.1f * settled) << "off, type " << c.type << ", amount " << amt << ", on " << c.on;
    }
}

} // namespace
