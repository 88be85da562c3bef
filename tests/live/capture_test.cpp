// The capture thread's per-read steps without a device: decoding, metering and the rate
// converter.
#include <gtest/gtest.h>

#include <cmath>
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
