// Capture files: what the loader refuses and why, and a network's output worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "amp/model.hpp"

namespace {

// One array of two layers, 2 channels, K = 2: 2 + 2 x (2*2*2 + 2 + 2 + 2*2 + 2) + 2 + 1 + 1 = 42
// weights.
const char *TINY_CFG = R"({"layers": [{"input_size": 1, "condition_size": 1, "head_size": 1, "channels": 2,
    "kernel_size": 2, "dilations": [1, 2], "activation": "Tanh", "gated": false, "head_bias": true}],
    "head_scale": 0.02})";

// A JSON array of n copies of the literal v; n = 0 gives "[]", which the float32 case below
// replaces with 42 copies of 1e39.
std::string weights(int n, const char *v = "0.1") {
    std::string s = "[";
    for (int i = 0; i < n; i++) s += std::string(i ? "," : "") + v;
    return s + "]";
}

// The whole capture text around cfg, with n weights of 0.1; TINY_CFG needs exactly 42.
std::string file(const std::string &cfg, int n, const char *arch = "WaveNet", const char *version = "0.5.4") {
    return std::string(R"({"version": ")") + version + R"(", "architecture": ")" + arch + R"(", "config": )" + cfg +
           R"(, "weights": )" + weights(n) + "}";
}

// Inserts key_value just before "kernel_size", so it lands inside the first layer's object; that
// is why the expected messages name config.layers[0].
std::string with(const char *key_value) {
    std::string c = TINY_CFG;
    c.insert(c.find("\"kernel_size\""), std::string(key_value) + ", ");
    return c;
}

// Empty on success, otherwise the loader's message.
std::string load_error(const std::string &text) {
    AmpModel m;
    std::string err;
    return amp_parse(text.data(), text.size(), m, err) ? "" : err;
}

TEST(AmpLoad, TinyFileLoads) { EXPECT_EQ(load_error(file(TINY_CFG, 42)), ""); }

struct Bad {
    const char *name;
    std::string text;
    const char *error; // the message, or its start when it ends in "..."
};

TEST(AmpLoad, RefusesMalformedFilesNamingTheFault) {
    // 200 opening brackets, past the 64-level nesting limit that the expected message names.
    std::string deep(200, '[');
    const Bad cases[] = {
        {"one weight short", file(TINY_CFG, 41), "weights: 41 numbers, the config needs 42"},
        {"one weight over", file(TINY_CFG, 43), "weights: 43 numbers, the config needs 42"},
        {"unknown architecture", file(TINY_CFG, 42, "Foo"), "architecture \"Foo\" is not supported"},
        {"ConvNet", file(TINY_CFG, 42, "ConvNet"), "architecture \"ConvNet\" is not supported"},
        {"newer minor", file(TINY_CFG, 42, "WaveNet", "0.9.0"), "version 0.9.0 is newer than this player reads"},
        {"newer major", file(TINY_CFG, 42, "WaveNet", "1.0.0"), "version 1.0.0 is newer than this player reads"},
        {"older", file(TINY_CFG, 42, "WaveNet", "0.4.9"), "version 0.4.9 is older than this player reads"},
        {"bad version", file(TINY_CFG, 42, "WaveNet", "0.5"), "version \"0.5\" is not of the form X.Y.Z"},
        {"not JSON", "{\"version\": ", "not JSON: ..."},
        {"array root", "[1, 2]", "the file is not a JSON object"},
        {"deep JSON", deep, "JSON nested deeper than 64 levels"},
        {"no weights key", R"({"version": "0.5.0", "architecture": "WaveNet", "config": {}})", "\"weights\" is missing"},
        {"a billion channels", file(with("\"bottleneck\": 1000000000"), 42),
         "config.layers[0].bottleneck 1e+09 is out of range (1 .. 64)"},
        {"huge dilation", file(R"({"layers": [{"input_size": 1, "condition_size": 1, "head_size": 1, "channels": 2,
            "kernel_size": 2, "dilations": [100000000], "activation": "Tanh", "head_bias": true}], "head_scale": 1})", 1),
         "config.layers[0].dilations 1e+08 is out of range (1 .. 8192)"},
        {"LSTM 10^9 wide", file(R"({"input_size": 1, "hidden_size": 1000000000, "num_layers": 1})", 1, "LSTM"),
         "config.hidden_size 1e+09 is out of range (1 .. 256)"},
        {"10^8 taps", file(R"({"receptive_field": 100000000, "bias": false})", 1, "Linear"),
         "config.receptive_field 1e+08 is out of range (1 .. 8192)"},
        {"float32 overflow", file(TINY_CFG, 0).replace(file(TINY_CFG, 0).rfind("[]"), 2, weights(42, "1e39")),
         "weights[0] is not a finite float32"},
        {"FiLM", file(with("\"conv_pre_film\": {\"active\": true, \"shift\": true}"), 42),
         "FiLM (conv_pre_film) is not supported"},
        {"grouped", file(with("\"groups_input\": 2"), 42),
         "grouped convolutions (config.layers[0].groups_input) are not supported"},
        {"condition DSP", file(std::string(TINY_CFG).insert(1, "\"condition_dsp\": {}, "), 42),
         "condition_dsp is not supported"},
        {"post-stack head", file(std::string(TINY_CFG).insert(1, "\"head\": {\"channels\": 2}, "), 42),
         "the post-stack head is not supported"},
        {"unknown activation", file(std::string(TINY_CFG).replace(std::string(TINY_CFG).find("\"Tanh\""), 6, "\"Swish\""), 42),
         "activation \"Swish\" is not supported"},
        {"string as width", file(with("\"bottleneck\": \"8\""), 42), "config.layers[0].bottleneck is not a number"},
        {"container out of order",
         R"({"version": "0.7.0", "architecture": "SlimmableContainer", "weights": [], "config": {"submodels": [
            {"max_value": 1, "model": )" + file(TINY_CFG, 42) + R"(}, {"max_value": 0.5, "model": )" +
             file(TINY_CFG, 42) + "}]}}",
         "config.submodels: max_value must rise"},
        {"container member broken",
         R"({"version": "0.7.0", "architecture": "SlimmableContainer", "weights": [], "config": {"submodels": [
            {"max_value": 1, "model": )" + file(TINY_CFG, 40) + "}]}}",
         "config.submodels[0]: weights: 40 numbers, the config needs 42"},
    };
    for (const Bad &c : cases) {
        std::string err = load_error(c.text);
        std::string want = c.error;
        // Only the part before "..." is fixed; for "not JSON: ..." that is "not JSON: ", whatever
        // detail follows it.
        if (want.ends_with("..."))
            EXPECT_EQ(err.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << c.name;
        else
            EXPECT_EQ(err, want) << c.name;
    }
}

TEST(AmpLoad, FailedLoadLeavesNothing) {
    AmpModel m;
    std::string err, ok = file(TINY_CFG, 42), bad = file(TINY_CFG, 41);
    ASSERT_TRUE(amp_parse(ok.data(), ok.size(), m, err));
    // Parsed into the same model that just loaded: a refusal must leave it empty rather than still
    // holding the earlier network.
    EXPECT_FALSE(amp_parse(bad.data(), bad.size(), m, err));
    EXPECT_TRUE(m.state.empty());
}

// One layer, one channel, K = 2: y[t] = s·(hw·tanh(w0·r·x[t-1] + w1·r·x[t] + b + mx·x[t]) + hb), the
// residual 1x1 feeding nothing after the last layer. Worked in double from the same weights.
TEST(AmpRun, OneChannelWaveNetMatchesItsFormula) {
    // The weights sit in the file in this order: rechannel r, conv taps w0 (on x[t-1]) and w1,
    // conv bias b, input mix mx, residual 1x1 l1 and its bias l1b, head weight hw and bias hb,
    // then the scale s; l1 and l1b are read but never reach the output.
    const double r = 0.7, w0 = -0.4, w1 = 1.3, b = 0.05, mx = 0.2, l1 = 0.9, l1b = -0.1, hw = 1.5, hb = 0.01,
                 s = 0.25;
    char text[1024];
    std::snprintf(text, sizeof text,
                  R"({"version": "0.5.4", "architecture": "WaveNet", "config": {"layers": [{"input_size": 1,
        "condition_size": 1, "head_size": 1, "channels": 1, "kernel_size": 2, "dilations": [1],
        "activation": "Tanh", "gated": false, "head_bias": true}], "head_scale": 1},
        "weights": [%g, %g, %g, %g, %g, %g, %g, %g, %g, %g]})",
                  r, w0, w1, b, mx, l1, l1b, hw, hb, s);
    AmpModel m;
    std::string err;
    ASSERT_TRUE(amp_parse(text, std::strlen(text), m, err)) << err;
    // Cold history: the tap before the first sample is 0, matching prev at t = 0 below.
    amp_cold(m);
    std::vector<float> x(300), y(300);
    // Peaks reach about 1.1, well into tanh's curved part.
    for (int i = 0; i < 300; i++) x[i] = (float)(0.8 * std::sin(0.05 * i) + 0.3 * std::sin(0.31 * i));
    amp_run(m, x.data(), y.data(), 300);
    for (int t = 0; t < 300; t++) {
        double prev = t ? x[t - 1] : 0.0;
        // At t = 0 this is 0.25 * (1.5 * tanh(1.3*0.7*x[0] + 0.05 + 0.2*x[0]) + 0.01), since the
        // x[t-1] term is 0.
        double want = s * (hw * std::tanh(w0 * r * prev + w1 * r * x[t] + b + mx * x[t]) + hb);
        // float32 weights and sums of four terms: a few units in the last place of values near 0.4
        ASSERT_NEAR(y[t], want, 2e-6) << t;
    }
}

// One channel that plays tanh(x) itself (rechannel, conv, l1 bias, head, scale: 1, 1, 0 ... 1, 1): the network's tanh across its whole range, and what a
// non-finite sample leaves behind.
TEST(AmpRun, TanhHoldsAcrossItsRange) {
    // With kernel_size 1 and head_bias false there are eight weights; the zeros silence the conv
    // bias, the input mix and the residual 1x1.
    const char *text = R"({"version": "0.5.4", "architecture": "WaveNet", "config": {"layers": [{"input_size": 1,
        "condition_size": 1, "head_size": 1, "channels": 1, "kernel_size": 1, "dilations": [1],
        "activation": "Tanh", "gated": false, "head_bias": false}], "head_scale": 1},
        "weights": [1, 1, 0, 0, 0, 0, 1, 1]})";
    AmpModel m;
    std::string err;
    ASSERT_TRUE(amp_parse(text, std::strlen(text), m, err)) << err;
    std::vector<float> x;
    // Each magnitude at both signs, from far below 1e-7 up to 1e30, where tanh is ±1 in float32.
    for (float v : {1e-30f, 1e-7f, 1e-3f, 0.1f, 0.5f, 0.9f, 1.5f, 3.0f, 8.9f, 9.1f, 20.0f, 1e30f}) {
        x.push_back(v);
        x.push_back(-v);
    }
    // Then 401 evenly spaced points from -10 to 10 in steps of 0.05.
    for (int i = 0; i <= 400; i++) x.push_back(-10.0f + 0.05f * (float)i);
    std::vector<float> y(x.size());
    amp_cold(m);
    amp_run(m, x.data(), y.data(), (int)x.size());
    for (size_t t = 0; t < x.size(); t++) {
        // float32 rounding of the result (6e-8 near 1) and of the exponential it comes from
        // (within 1.2e-7 relative, halved by the quotient's slope): 2e-7 holds with room
        EXPECT_NEAR(y[t], std::tanh((double)x[t]), 2e-7) << x[t];
    }

    // NaN and infinities reach no undefined conversion (the sanitizer stage checks), and a
    // rewarm plays as before them
    float bad[4] = {NAN, INFINITY, -INFINITY, 0.5f}, out[4];
    // before is played from the pre-warmed state and after from a rewarm that follows the bad
    // samples, so equal bits require the rewarm to discard whatever the NaN and infinities left
    // behind.
    amp_prewarm(m);
    float a[1] = {0.25f}, before[1], after[1];
    amp_run(m, a, before, 1);
    amp_rewarm(m);
    amp_run(m, bad, out, 4);
    // Only the NaN sample's output is checked; out[1] to out[3] are not.
    EXPECT_TRUE(std::isnan(out[0]));
    amp_rewarm(m);
    amp_run(m, a, after, 1);
    EXPECT_EQ(before[0], after[0]);
}

// A Linear capture is an FIR plus a bias: tap j on x[t - j].
TEST(AmpRun, LinearIsItsFir) {
    // receptive_field 3 with bias: three taps, then the bias, four weights in all.
    const char *text = R"({"version": "0.5.0", "architecture": "Linear", "config": {"receptive_field": 3,
        "bias": true}, "weights": [0.5, -0.25, 0.125, 0.0625]})";
    AmpModel m;
    std::string err;
    ASSERT_TRUE(amp_parse(text, std::strlen(text), m, err)) << err;
    // An impulse of 1 at t = 0 and one of 2 at t = 150; every other sample is 0.
    float x[300] = {1}, y[300];
    x[150] = 2; // past a history rewind
    amp_run(m, x, y, 300);
    const float taps[3] = {0.5f, -0.25f, 0.125f};
    for (int t = 0; t < 300; t++) {
        float want = 0.0625f;
        // At t = 151 only j = 1 reaches x[150], so want = 0.0625 - 0.25*2 = -0.4375; t = 0 gives
        // 0.0625 + 0.5 = 0.5625.
        for (int j = 0; j < 3; j++) want += taps[j] * (t - j == 0 ? 1.0f : t - j == 150 ? 2.0f : 0.0f);
        EXPECT_EQ(y[t], want) << t; // sums of powers of two: exact
    }
}

// Reads a shared example capture whole; returns "" when the file cannot be opened, which the
// caller takes to mean it is absent.
std::string shared(const char *name) {
    const char *dir = std::getenv("ORV_SHARED_DIR"); // else beside the source tree
    std::string p = (dir ? std::string(dir) : std::string(ORV_SOURCE_DIR) + "/../shared") + "/nam/models/" + name;
    FILE *f = std::fopen(p.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char b[65536];
    size_t k;
    while ((k = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, k);
    std::fclose(f);
    return s;
}

// A decaying sine, amplitude-modulated by ±30%, peaking below 0.52.
std::vector<float> pluck(int n) {
    std::vector<float> x(n);
    for (int i = 0; i < n; i++) x[i] = (float)(0.4 * std::exp(-i / 4000.0) * std::sin(0.0144 * i) * (1 + 0.3 * std::sin(0.05 * i)));
    return x;
}

// Output must not depend on how the host cuts the stream, and a rewarm must start over exactly.
TEST(AmpRun, BlockSizesAndRewarmGiveTheSameBits) {
    for (const char *name : {"wavenet_a1_standard.nam", "lstm.nam", "A2.nam"}) {
        std::string text = shared(name);
        // Skips the whole test at the first missing file, including names not yet run.
        if (text.empty()) GTEST_SKIP() << "shared example captures absent";
        AmpModel m;
        std::string err;
        ASSERT_TRUE(amp_parse(text.data(), text.size(), m, err)) << err;
        // A container is tested through its last submodel alone.
        AmpModel &run = m.kind == MODEL_CONTAINER ? m.subs.back() : m;
        const int n = 6000;
        std::vector<float> x = pluck(n), ref(n), y(n);
        // The reference: all 6000 samples in one call straight after parsing.
        amp_run(run, x.data(), ref.data(), n);
        for (int block : {1, 7, 64, 256, 1024}) {
            // Back to the starting state before each cut, so each pass must reproduce ref bit for
            // bit.
            amp_rewarm(run);
            // The last piece is shorter when block does not divide 6000: 1 sample for 7, 48 for
            // 64, 112 for 256, 880 for 1024.
            for (int o = 0; o < n; o += block) amp_run(run, x.data() + o, y.data() + o, std::min(block, n - o));
            EXPECT_EQ(0, std::memcmp(y.data(), ref.data(), sizeof(float) * n)) << name << " block " << block;
        }
    }
}

} // namespace
