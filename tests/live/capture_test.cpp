// The capture thread's per-read steps without a device: decoding, metering and the rate
// converter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "live/live.hpp"

namespace {

struct Decode {
    const char *name;
    int fmt;
    std::vector<unsigned char> bytes; // sample 0
    float want;
};

TEST(CapSample, DecodesEachFormatAtItsEdges) {
    const Decode cases[] = {
        {"16-bit minimum", 2, {0x00, 0x80}, -1.0f},
        {"16-bit maximum", 2, {0xFF, 0x7F}, 32767.0f / 32768.0f},
        {"24-in-32 minimum, top byte ignored", 6, {0x00, 0x00, 0x80, 0x7F}, -1.0f},
        {"24-in-32 maximum, top byte ignored", 6, {0xFF, 0xFF, 0x7F, 0x80}, 1.0f - 0x1p-23f},
        {"24-in-32 minus one step", 6, {0xFF, 0xFF, 0xFF, 0x00}, -0x1p-23f},
        {"packed 24 minimum", 32, {0x00, 0x00, 0x80}, -1.0f},
        {"packed 24 maximum", 32, {0xFF, 0xFF, 0x7F}, 1.0f - 0x1p-23f},
        {"32-bit minimum", 10, {0x00, 0x00, 0x00, 0x80}, -1.0f},
        {"32-bit small", 10, {0x00, 0x01, 0x00, 0x00}, 256.0f * 0x1p-31f},
        {"unknown format reads 16-bit", 99, {0x00, 0x40}, 0.5f},
    };
    Eng *g = eng_create(48000, 128);
    for (const Decode &c : cases) {
        std::memset(g->io.cbuf, 0xAA, sizeof g->io.cbuf);
        st(g->io.cap_fmt, c.fmt);
        // Put the pattern at sample 1 too, to check the stride.
        size_t w = c.bytes.size();
        std::memcpy(g->io.cbuf, c.bytes.data(), w);
        std::memcpy(g->io.cbuf + w, c.bytes.data(), w);
        EXPECT_EQ(cap_sample(g, 0), c.want) << c.name;
        EXPECT_EQ(cap_sample(g, 1), c.want) << c.name;
    }
    eng_destroy(g);
}

// Sample 0 of cbuf holds `code` in the format's bytes, little end first.
float decode_one(Eng *g, int width, uint32_t code) {
    for (int k = 0; k < width; k++) g->io.cbuf[k] = (unsigned char)(code >> (8 * k));
    return cap_sample(g, 0);
}

// Every 16- and 24-bit code decodes exactly to code / 2^(bits-1): in [-1, 1), in order.
TEST(CapSample, EveryNarrowCodeIsExact) {
    struct Format {
        int fmt, width, bits;
    } formats[] = {{2, 2, 16}, {32, 3, 24}, {6, 4, 24}};
    Eng *g = eng_create(48000, 128);
    std::memset(g->io.cbuf, 0, sizeof g->io.cbuf);
    for (const Format &f : formats) {
        st(g->io.cap_fmt, f.fmt);
        const int64_t half = int64_t(1) << (f.bits - 1);
        long wrong = 0;
        for (int64_t code = -half; code < half; code++) {
            float want = (float)((double)code / (double)half); // exact: at most 24 significant bits
            wrong += decode_one(g, f.width, (uint32_t)code & (uint32_t)(2 * half - 1)) != want;
        }
        EXPECT_EQ(wrong, 0) << "format " << f.fmt;
    }
    eng_destroy(g);
}

// 32-bit codes: each decodes to the float nearest code / 2^31 among those in [-1, 1), so never
// to +1.0, and a larger code never decodes lower. Swept with a stride prime to every power of
// two, plus every code within 4096 of either end and of zero.
TEST(CapSample, ThirtyTwoBitCodesTakeTheNearestValueBelowOne) {
    Eng *g = eng_create(48000, 128);
    std::memset(g->io.cbuf, 0, sizeof g->io.cbuf);
    st(g->io.cap_fmt, 10);
    std::vector<int64_t> codes;
    for (int64_t c = INT32_MIN; c <= INT32_MAX; c += 65521) codes.push_back(c);
    for (int64_t e : {int64_t(INT32_MIN), int64_t(0), int64_t(INT32_MAX) - 4095})
        for (int64_t c = e; c < e + 4096; c++) codes.push_back(c);
    std::sort(codes.begin(), codes.end());
    const float top = std::nextafter(1.0f, 0.0f);
    long far = 0, backwards = 0;
    float last = -2;
    for (int64_t c : codes) {
        float got = decode_one(g, 4, (uint32_t)(int32_t)c);
        double exact = (double)c / 2147483648.0;
        // nearest within range: neither float neighbour that is still in range lies closer
        double err = std::fabs((double)got - exact);
        float down = std::nextafter(got, -2.0f), up = std::nextafter(got, 2.0f);
        bool nearest = got >= -1.0f && got <= top && (down < -1.0f || std::fabs((double)down - exact) >= err) &&
                       (up > top || std::fabs((double)up - exact) >= err);
        far += !nearest;
        backwards += got < last;
        last = got;
    }
    EXPECT_EQ(far, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(decode_one(g, 4, 0x7FFFFFFFu), top);
    EXPECT_EQ(decode_one(g, 4, 0x80000000u), -1.0f);
    eng_destroy(g);
}

TEST(CapDecode, MonoFeedsBothChannelsAndCountsTwice) {
    Eng *g = eng_create(48000, 128);
    st(g->io.cap_fmt, 2);
    st(g->io.cap_channels, 1);
    const int16_t s[4] = {0, 8192, -16384, 0};
    std::memcpy(g->io.cbuf, s, sizeof s);
    float pk = cap_decode(g, 4);
    EXPECT_EQ(pk, 0.5f);
    for (int j = 0; j < 4; j++) {
        EXPECT_EQ(g->io.fbuf[2 * j], s[j] / 32768.0f);
        EXPECT_EQ(g->io.fbuf[2 * j + 1], s[j] / 32768.0f);
    }
    float lv[3];
    eng_cap_level(g, lv);
    EXPECT_EQ(lv[0], 0.5f);
    EXPECT_EQ(lv[1], 0.5f);
    EXPECT_EQ(lv[2], 4.0f); // two non-zero samples, each counted on both channels
    eng_cap_level(g, lv);
    EXPECT_EQ(lv[0], 0.0f);
    EXPECT_EQ(lv[2], 0.0f);
    eng_destroy(g);
}

TEST(CapDecode, StereoMetersEachChannel) {
    Eng *g = eng_create(48000, 128);
    st(g->io.cap_fmt, 2);
    st(g->io.cap_channels, 2);
    const int16_t s[4] = {4096, 0, -8192, -32768}; // L 0.125, -0.25; R 0, -1
    std::memcpy(g->io.cbuf, s, sizeof s);
    EXPECT_EQ(cap_decode(g, 2), 1.0f);
    float lv[3];
    eng_cap_level(g, lv);
    EXPECT_EQ(lv[0], 0.25f);
    EXPECT_EQ(lv[1], 1.0f);
    EXPECT_EQ(lv[2], 3.0f);
    eng_destroy(g);
}

// Feeds reads of a ramp (frame j has value j on both channels) through the converter.
struct Converter {
    Eng *g;
    long fed = 0;
    std::vector<float> out; // left channel of every output frame
    Converter(int cap_rate, int sr) : g(eng_create(sr, 128)) { st(g->io.cap_rate, cap_rate); }
    ~Converter() { eng_destroy(g); }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    int read(int r) {
        for (int j = 0; j < r; j++) g->io.fbuf[2 * j] = g->io.fbuf[2 * j + 1] = (float)(fed + j);
        fed += r;
        int m = rs_convert(g, r);
        for (int k = 0; k < m; k++) out.push_back(g->io.obuf[2 * k]);
        return m;
    }
};

TEST(RsConvert, InterpolatesLinearlyOneInputFrameBehind) {
    Converter c(44100, 48000);
    const double step = 44100.0 / 48000.0;
    for (int k = 0; k < 20; k++) {
        int m = c.read(128);
        EXPECT_TRUE(m == 139 || m == 140) << m;
        EXPECT_GE(c.g->io.rs_pos, 0.0);
        EXPECT_LT(c.g->io.rs_pos, step);
    }
    // Output frame k sits at input position k * step; frame j of the input is at j + 1 and
    // the first read's own first frame stands in before it. Values up to 2560 carry
    // float rounding of a few ulps.
    for (size_t k = 0; k < c.out.size(); k++) {
        double want = std::max(0.0, (double)k * step - 1.0);
        ASSERT_NEAR(c.out[k], want, 1e-3) << "frame " << k;
    }
    EXPECT_NEAR((double)c.out.size(), 20 * 128 / step, 1.0);
}

TEST(RsConvert, OutputBeyondItsBufferNeverReadsOutsideTheRead) {
    // 8 kHz into 192 kHz: a read of 512 frames would give 12288 frames, six times the buffer.
    Converter c(8000, 192000);
    std::memset(c.g->io.cbuf, 0xFF, sizeof c.g->io.cbuf); // NaN if read as floats
    for (int j = 2 * 512; j < 2048; j++) c.g->io.fbuf[j] = std::nanf("");
    for (int k = 0; k < 4; k++) {
        int first = (int)c.out.size();
        EXPECT_EQ(c.read(512), 2048);
        EXPECT_GE(c.g->io.rs_pos, 0.0);
        for (size_t i = (size_t)first; i < c.out.size(); i++) {
            ASSERT_TRUE(std::isfinite(c.out[i])) << "read outside the current read and its history";
            // Values come from this read (fed - 512 .. fed - 1) or the frame before it.
            ASSERT_GE(c.out[i], (float)(c.fed - 513 > 0 ? c.fed - 513 : 0));
            ASSERT_LE(c.out[i], (float)(c.fed - 1));
        }
    }
}

} // namespace
