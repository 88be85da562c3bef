// Reading a capture file: JSON text to a checked, sized, pre-warmed model. Host thread only.
// Every size is bounded before anything is allocated from it.
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "amp/model.hpp"

using Json = nlohmann::json;

namespace {

// Checked by amp_parse against the text length before any parsing, so a longer text is refused
// without being scanned.
constexpr size_t MAX_FILE = 32u << 20;
// Counted by prescan over opening brackets outside strings; the 65th level of nesting fails before
// the JSON parser ever recurses into it.
constexpr int MAX_DEPTH = 64;
// Bounds every width read with get_int, which also caps how large the scratch and state sizes
// computed in lay_out can get.
constexpr int MAX_WIDTH = 64;       // channels, bottleneck, head widths (community files reach 32)
constexpr int MAX_LAYERS = 64;      // per array
constexpr int MAX_ARRAYS = 8;
constexpr int MAX_KERNEL = 64;
constexpr int MAX_DILATION = 8192;
// Checked against the running sum of dil * (K - 1) over every layer and head in all arrays, not
// per array.
constexpr int MAX_RECEPTIVE = 65536; // frames of history across a whole network
constexpr int MAX_LSTM_WIDTH = 256;
constexpr int MAX_LSTM_LAYERS = 8;
// The most taps a Linear model may have; parse_linear_shape resizes taps to at most this many.
constexpr int MAX_FIR = 8192;
constexpr int MAX_SUBS = 8;
// 4,194,304 weights: the most any one model may need, and also the most summed over all sub-models
// of a container; prescan allows this many commas plus 100000 for the rest of the file.
constexpr int64_t MAX_WEIGHTS = 1 << 22;

// The only error thrown on purpose while parsing; amp_parse copies what into err, and a container
// rethrows a sub-model's Fault with the sub-model's place prefixed.
struct Fault {
    std::string what;
};

[[noreturn]] void fail(const std::string &s) { throw Fault{s}; }

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Output past 255 characters is cut off by vsnprintf, so long names in messages arrive truncated
// rather than overflowing b.
std::string fmt(const char *f, ...) {
    char b[256];
    va_list a;
    va_start(a, f);
    vsnprintf(b, sizeof b, f, a);
    va_end(a);
    return b;
}

// Nesting depth and value count, read before the parser builds anything.
void prescan(const char *t, size_t n) {
    // depth goes up on [ and {, down on ] and }, all outside strings; an unbalanced text is left
    // for the JSON parser to refuse.
    int depth = 0;
    int64_t commas = 0;
    bool str = false;
    for (size_t i = 0; i < n; i++) {
        char c = t[i];
        if (str) {
            // A backslash skips the next character, so an escaped quote such as \" does not end
            // the string.
            if (c == '\\') i++;
            else if (c == '"') str = false;
            continue;
        }
        if (c == '"') str = true;
        else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH) fail(fmt("JSON nested deeper than %d levels", MAX_DEPTH));
        } else if (c == ']' || c == '}') depth--;
        else if (c == ',' && ++commas > MAX_WEIGHTS + 100000) fail("too many values in the file");
    }
}

// A key that holds null counts as absent, both here and in need.
bool has(const Json &o, const char *k) { return o.is_object() && o.contains(k) && !o.at(k).is_null(); }

const Json &need(const Json &o, const char *k, const std::string &where) {
    // The message names the path, e.g. config.layers[0]: "channels" is missing.
    if (!has(o, k)) fail(where + ": \"" + k + "\" is missing");
    return o.at(k);
}

// Numbers are read as double and must be whole and in lo..hi; 3.0 gives 3, 2.5 fails. The negated
// comparison also refuses NaN.
int as_int(const Json &v, const std::string &name, int lo, int hi) {
    if (!v.is_number()) fail(name + " is not a number");
    double d = v.get<double>();
    if (!(d >= lo && d <= hi) || d != std::floor(d)) fail(fmt("%s %g is out of range (%d .. %d)", name.c_str(), d, lo, hi));
    return (int)d;
}

// The name in a message is where plus the key, e.g. config.layers[1].channels.
int get_int(const Json &o, const char *k, const std::string &where, int lo, int hi) {
    return as_int(need(o, k, where), where + "." + k, lo, hi);
}

double as_num(const Json &v, const std::string &name) {
    if (!v.is_number()) fail(name + " is not a number");
    double d = v.get<double>();
    // Refuses infinities and NaN, so every float taken from the config is finite.
    if (!std::isfinite(d)) fail(name + " is not finite");
    return d;
}

bool as_bool(const Json &v, const std::string &name) {
    if (!v.is_boolean()) fail(name + " is not true or false");
    return v.get<bool>();
}

// Weights, front to back; every read is bounds-checked against the count checked earlier.
struct Reader {
    // w is borrowed from the caller's vector and at is the cursor; take and one do not compare at
    // with n. Any change to what a read_* function consumes needs the same change to the count its
    // parse_*_shape returns, since parse_model checks only that the file holds exactly that count.
    const float *w;
    size_t n, at = 0;
    void take(std::vector<float> &dst, size_t k) {
        dst.resize(k);
        for (size_t j = 0; j < k; j++) dst[j] = w[at++];
    }
    float one() { return w[at++]; }
};

void check_version(const Json &root) {
    const Json &v = root.at("version");
    if (!v.is_string()) fail("version is not a string");
    std::string s = v.get<std::string>();
    unsigned a, b, c;
    char tail;
    // sscanf returning 3 means nothing follows X.Y.Z; find_first_not_of refuses the spaces and
    // signs that %u would accept. "0.5" gives 2 fields and fails.
    if (s.size() > 32 || std::sscanf(s.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3 || s.find_first_not_of("0123456789.") != std::string::npos)
        fail("version \"" + s.substr(0, 32) + "\" is not of the form X.Y.Z");
    // Together with the next line this accepts only 0.5.x through 0.7.x: 0.4.9 is too old, 0.8.0
    // and 1.0.0 too new.
    if (a == 0 && b < 5) fail("version " + s + " is older than this player reads");
    if (a > 0 || b > 7) fail("version " + s + " is newer than this player reads");
}

// ---- activations

Act parse_act(const Json &v, const std::string &where, int width) {
    Act a;
    std::string name;
    const Json *obj = nullptr;
    if (v.is_string()) name = v.get<std::string>();
    else if (v.is_object()) {
        obj = &v;
        const Json &t = need(v, "type", where);
        if (!t.is_string()) fail(where + ".type is not a string");
        name = t.get<std::string>();
    } else fail(where + " is not an activation");
    static const struct {
        const char *name;
        int kind;
    } names[] = {{"Tanh", ACT_TANH},       {"Hardtanh", ACT_HARDTANH},   {"Fasttanh", ACT_FASTTANH},
                 {"ReLU", ACT_RELU},       {"LeakyReLU", ACT_LEAKYRELU}, {"PReLU", ACT_PRELU},
                 {"Sigmoid", ACT_SIGMOID}, {"SiLU", ACT_SILU},           {"Hardswish", ACT_HARDSWISH},
                 {"LeakyHardtanh", ACT_LEAKYHARDTANH}, {"LeakyHardTanh", ACT_LEAKYHARDTANH},
                 {"Softsign", ACT_SOFTSIGN}};
    // Both spellings of LeakyHardtanh map to the same kind; no name appears twice, so the match
    // found is the only one.
    bool found = false;
    for (auto &e : names)
        if (name == e.name) a.kind = e.kind, found = true;
    // The unknown name is cut to 40 characters in the message.
    if (!found) fail("activation \"" + name.substr(0, 40) + "\" is not supported");
    // Only the object form can carry parameters; a bare name keeps Act's own values for them.
    if (obj) {
        if (has(*obj, "negative_slope")) a.slope = (float)as_num(obj->at("negative_slope"), where + ".negative_slope");
        if (a.kind == ACT_PRELU && has(*obj, "negative_slopes")) {
            const Json &s = obj->at("negative_slopes");
            // Per-channel slopes are taken only for PReLU, and must number exactly width, e.g. 16
            // values for a bottleneck of 16.
            if (!s.is_array() || (int)s.size() != width)
                fail(fmt("%s.negative_slopes: needs %d values", where.c_str(), width));
            for (auto &x : s) a.slopes.push_back((float)as_num(x, where + ".negative_slopes"));
        }
        if (has(*obj, "min_val")) a.lo = (float)as_num(obj->at("min_val"), where + ".min_val");
        if (has(*obj, "max_val")) a.hi = (float)as_num(obj->at("max_val"), where + ".max_val");
        if (has(*obj, "min_slope")) a.lo_slope = (float)as_num(obj->at("min_slope"), where + ".min_slope");
        if (has(*obj, "max_slope")) a.hi_slope = (float)as_num(obj->at("max_slope"), where + ".max_slope");
    }
    return a;
}

// A key that holds one value for every layer or a list of one per layer.
const Json &per_layer(const Json &v, int l, int n, const std::string &name) {
    if (!v.is_array()) return v;
    if ((int)v.size() != n) fail(fmt("%s: %d entries for %d layers", name.c_str(), (int)v.size(), n));
    return v[l];
}

// ---- WaveNet

const char *const FILMS[] = {"conv_pre_film",       "conv_post_film",       "input_mixin_pre_film",
                             "input_mixin_post_film", "activation_pre_film", "activation_post_film",
                             "layer1x1_post_film",  "head1x1_post_film"};

// A FiLM key is refused only when it is true or an object whose "active" is true; {"active":
// false} or any other value lets the file through.
bool active(const Json &v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_object()) return v.contains("active") && v.at("active").is_boolean() && v.at("active").get<bool>();
    return false;
}

void check_groups(const Json &o, const char *k, const std::string &where) {
    // An absent groups key is fine; any value but 1 is refused.
    if (has(o, k) && as_int(o.at(k), where + "." + k, 1, 1 << 20) != 1)
        fail("grouped convolutions (" + where + "." + k + ") are not supported");
}

// Fills wn.arrays and returns the number of weights the file must hold, counted in exactly the
// order read_wavenet consumes them.
int64_t parse_wavenet_shape(const Json &cfg, WaveNet &wn) {
    const std::string W = "config";
    if (has(cfg, "condition_dsp")) fail("condition_dsp is not supported");
    if (has(cfg, "head")) fail("the post-stack head is not supported");
    if (has(cfg, "in_channels") && get_int(cfg, "in_channels", W, 1, 1 << 20) != 1)
        fail("in_channels other than 1 is not supported");
    if (has(cfg, "out_channels") && get_int(cfg, "out_channels", W, 1, 1 << 20) != 1)
        fail("out_channels other than 1 is not supported");
    // head_scale must be present, but the value used is the last weight in the array, which is why
    // count starts at 1.
    need(cfg, "head_scale", W);
    const Json &arrs = need(cfg, "layers", W);
    if (!arrs.is_array() || arrs.empty() || arrs.size() > MAX_ARRAYS)
        fail(fmt("config.layers: 1 to %d layer arrays needed", MAX_ARRAYS));
    int64_t count = 1; // head_scale
    // Kept across arrays, so the limit applies to the whole network.
    int64_t receptive = 0;
    for (size_t ai = 0; ai < arrs.size(); ai++) {
        const Json &a = arrs[ai];
        const std::string A = fmt("config.layers[%d]", (int)ai);
        if (!a.is_object()) fail(A + " is not an object");
        for (const char *f : FILMS)
            if (has(a, f) && active(a.at(f))) fail(std::string("FiLM (") + f + ") is not supported");
        if (has(a, "slimmable")) fail("slimmable layer arrays are not supported");
        check_groups(a, "groups_input", A);
        check_groups(a, "groups_input_mixin", A);
        WnArray r;
        r.in_size = get_int(a, "input_size", A, 1, MAX_WIDTH);
        if (get_int(a, "condition_size", A, 1, MAX_WIDTH) != 1) fail(A + ": condition_size other than 1 is not supported");
        r.C = get_int(a, "channels", A, 1, MAX_WIDTH);
        // Without a bottleneck key the layers are as wide as the channels.
        r.B = has(a, "bottleneck") ? get_int(a, "bottleneck", A, 1, MAX_WIDTH) : r.C;
        const Json &dil = need(a, "dilations", A);
        if (!dil.is_array() || dil.empty() || dil.size() > MAX_LAYERS)
            fail(fmt("%s.dilations: 1 to %d layers needed", A.c_str(), MAX_LAYERS));
        const int L = (int)dil.size();
        const Json *ks = nullptr;
        if (has(a, "kernel_sizes")) {
            ks = &a.at("kernel_sizes");
            if (!ks->is_array() || (int)ks->size() != L) fail(fmt("%s.kernel_sizes: needs %d entries", A.c_str(), L));
        } else need(a, "kernel_size", A);
        const Json &act = need(a, "activation", A);
        // layer1x1
        bool l1 = true;
        if (has(a, "layer1x1")) {
            const Json &o = a.at("layer1x1");
            if (!o.is_object()) fail(A + ".layer1x1 is not an object");
            if (has(o, "active")) l1 = as_bool(o.at("active"), A + ".layer1x1.active");
            check_groups(o, "groups", A + ".layer1x1");
        }
        // With layer1x1 off nothing maps the B-wide output back to C channels, so B must equal C.
        if (!l1 && r.B != r.C) fail(A + ": without layer1x1 the bottleneck must equal the channels");
        bool h1 = false;
        int h1_out = r.B;
        // Both spellings are read; "head1x1" wins when both are present.
        const char *h1key = has(a, "head1x1") ? "head1x1" : has(a, "head_1x1") ? "head_1x1" : nullptr;
        if (h1key) {
            const Json &o = a.at(h1key);
            if (!o.is_object()) fail(A + "." + h1key + " is not an object");
            if (has(o, "active")) h1 = as_bool(o.at("active"), A + "." + h1key + ".active");
            if (h1) {
                h1_out = get_int(o, "out_channels", A + "." + h1key, 1, MAX_WIDTH);
                check_groups(o, "groups", A + "." + h1key);
            }
        }
        // H is the channel count of the head accumulator: head1x1's out_channels when it is on,
        // else B.
        r.H = h1 ? h1_out : r.B;
        // head rechannel
        if (has(a, "head")) {
            const Json &h = a.at("head");
            if (!h.is_object()) fail(A + ".head is not an object");
            r.head_out = get_int(h, "out_channels", A + ".head", 1, MAX_WIDTH);
            r.head_K = get_int(h, "kernel_size", A + ".head", 1, MAX_KERNEL);
            r.head_bias = as_bool(need(h, "bias", A + ".head"), A + ".head.bias");
            if (has(h, "head_dilation")) r.head_dil = get_int(h, "head_dilation", A + ".head", 1, MAX_DILATION);
        } else {
            r.head_out = get_int(a, "head_size", A, 1, MAX_WIDTH);
            r.head_bias = as_bool(need(a, "head_bias", A), A + ".head_bias");
        }
        // how arrays chain
        if (ai == 0 && r.in_size != 1) fail(A + ": input_size must be 1");
        // Arrays chain: a later array's input is the previous array's C channels, and it adds to
        // the previous head's head_out channels, e.g. C 16 head_size 8 then input_size 16 with H
        // 8.
        if (ai > 0) {
            const WnArray &p = wn.arrays.back();
            if (r.in_size != p.C)
                fail(fmt("%s: input_size %d, the previous array has %d channels", A.c_str(), r.in_size, p.C));
            if (r.H != p.head_out)
                fail(fmt("%s: takes a head of %d channels, the previous array gives %d", A.c_str(), r.H, p.head_out));
        }
        // The last head is the model's output, so it must be mono.
        if (ai + 1 == arrs.size() && r.head_out != 1) fail(A + ": the last head must have 1 channel");

        // The 1x1 rechannel from in_size to C channels, matching read_conv(rd, r.rech_w, r.C,
        // r.in_size, 1).
        count += (int64_t)r.C * r.in_size;
        for (int l = 0; l < L; l++) {
            const std::string Ly = fmt("%s layer %d", A.c_str(), l);
            WnLayer y;
            y.dil = as_int(dil[l], A + ".dilations", 1, MAX_DILATION);
            y.K = ks ? as_int((*ks)[l], A + ".kernel_sizes", 1, MAX_KERNEL)
                     : as_int(a.at("kernel_size"), A + ".kernel_size", 1, MAX_KERNEL);
            y.gating = GATING_NONE;
            if (has(a, "gating_mode")) {
                const Json &g = per_layer(a.at("gating_mode"), l, L, A + ".gating_mode");
                std::string s = g.is_string() ? g.get<std::string>() : "";
                if (s == "none") y.gating = GATING_NONE;
                else if (s == "gated") y.gating = GATING_GATED;
                else if (s == "blended") y.gating = GATING_BLENDED;
                else fail(A + ".gating_mode: \"" + s.substr(0, 40) + "\" is not none, gated or blended");
            } else if (has(a, "gated") && as_bool(a.at("gated"), A + ".gated"))
                y.gating = GATING_GATED;
            y.act = parse_act(per_layer(act, l, L, A + ".activation"), A + ".activation", r.B);
            if (y.gating != GATING_NONE) {
                y.sec.kind = ACT_SIGMOID;
                if (has(a, "secondary_activation")) {
                    const Json &s = per_layer(a.at("secondary_activation"), l, L, A + ".secondary_activation");
                    if (!s.is_null()) y.sec = parse_act(s, A + ".secondary_activation", r.B); // null: Sigmoid
                }
            }
            y.l1 = l1;
            y.h1 = h1;
            // A nonzero gating doubles the conv's outputs: Z rows are split into the value and
            // gate halves.
            const int Z = y.gating ? 2 * r.B : r.B;
            // The conv is Z*C*K plus Z biases plus Z input-mixin weights; ungated C = B = 16, K =
            // 3 gives 768 + 32 = 800, and layer1x1 adds 16*16 + 16 = 272.
            count += (int64_t)Z * r.C * y.K + Z + Z;
            if (l1) count += (int64_t)r.C * r.B + r.C;
            if (h1) count += (int64_t)r.H * r.B + r.H;
            // A layer with dilation 512 and kernel 3 adds 1024 frames of history.
            receptive += (int64_t)y.dil * (y.K - 1);
            (void)Ly;
            r.layers.push_back(std::move(y));
        }
        count += (int64_t)r.head_out * r.H * r.head_K + (r.head_bias ? r.head_out : 0);
        receptive += (int64_t)r.head_dil * (r.head_K - 1);
        if (receptive > MAX_RECEPTIVE) fail(fmt("receptive field over %d frames", MAX_RECEPTIVE));
        wn.arrays.push_back(std::move(r));
    }
    return count;
}

// The file's order is out, then in, then tap; storage is tap-major with out innermost, so out 2,
// in 3, K 1 puts o = 1, i = 2 at (0*3 + 2)*2 + 1 = 5.
void read_conv(Reader &rd, std::vector<float> &w, int out, int in, int K) {
    w.assign((size_t)out * in * K, 0.f);
    for (int o = 0; o < out; o++)
        for (int i = 0; i < in; i++)
            for (int k = 0; k < K; k++) w[((size_t)k * in + i) * out + o] = rd.one();
}

// Consumes weights in the same order parse_wavenet_shape counted them, recording the widest Z,
// channels and heads met.
void read_wavenet(Reader &rd, WaveNet &wn) {
    for (WnArray &r : wn.arrays) {
        read_conv(rd, r.rech_w, r.C, r.in_size, 1);
        for (WnLayer &y : r.layers) {
            const int Z = y.gating ? 2 * r.B : r.B;
            read_conv(rd, y.conv_w, Z, r.C, y.K);
            rd.take(y.conv_b, Z);
            rd.take(y.mix_w, Z);
            if (y.l1) {
                read_conv(rd, y.l1_w, r.C, r.B, 1);
                rd.take(y.l1_b, r.C);
            }
            if (y.h1) {
                read_conv(rd, y.h1_w, r.H, r.B, 1);
                rd.take(y.h1_b, r.H);
            }
            wn.max_Z = std::max(wn.max_Z, Z);
        }
        read_conv(rd, r.head_w, r.head_out, r.H, r.head_K);
        if (r.head_bias) rd.take(r.head_b, r.head_out);
        else r.head_b.assign(r.head_out, 0.f);
        // max_C and max_H size the scratch in lay_out, so they cover B and head_out as well as C
        // and H.
        wn.max_C = std::max({wn.max_C, r.C, r.B});
        wn.max_H = std::max({wn.max_H, r.H, r.head_out});
    }
    // The last weight is head_scale, the one counted first in parse_wavenet_shape.
    wn.head_scale = rd.one();
}

// ---- LSTM and Linear

int64_t parse_lstm_shape(const Json &cfg, Lstm &m) {
    const std::string W = "config";
    // The range 1..1 already refuses any other input_size in get_int.
    if (get_int(cfg, "input_size", W, 1, 1) != 1) fail("LSTM input_size other than 1 is not supported");
    const int H = get_int(cfg, "hidden_size", W, 1, MAX_LSTM_WIDTH);
    const int L = get_int(cfg, "num_layers", W, 1, MAX_LSTM_LAYERS);
    if (has(cfg, "in_channels") && get_int(cfg, "in_channels", W, 1, 1 << 20) != 1)
        fail("in_channels other than 1 is not supported");
    if (has(cfg, "out_channels") && get_int(cfg, "out_channels", W, 1, 1 << 20) != 1)
        fail("out_channels other than 1 is not supported");
    int64_t count = 0;
    for (int l = 0; l < L; l++) {
        LstmLayer y;
        // The first layer reads the mono input, every later one the previous layer's H outputs;
        // all layers share H.
        y.I = l ? H : 1;
        y.H = H;
        // Per layer the four gates' weights over input and hidden, 4H biases, and 2H initial
        // values; H 16, one layer gives 1088 + 64 + 32 = 1184, and the head's H + 1 makes 1201.
        count += (int64_t)4 * H * (y.I + H) + 4 * H + 2 * H;
        m.layers.push_back(y);
    }
    return count + H + 1;
}

void read_lstm(Reader &rd, Lstm &m) {
    for (LstmLayer &y : m.layers) {
        // The file holds the gate matrix row by row; storage is column-major, element (r, c) at
        // c*rows + r.
        const int cols = y.I + y.H, rows = 4 * y.H;
        y.w.assign((size_t)rows * cols, 0.f);
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++) y.w[(size_t)c * rows + r] = rd.one();
        rd.take(y.b, rows);
        rd.take(y.h0, y.H);
        rd.take(y.c0, y.H);
    }
    // The output head has one weight per unit of the last layer, then one bias.
    rd.take(m.head_w, m.layers.back().H);
    m.head_b = rd.one();
}

int64_t parse_linear_shape(const Json &cfg, Fir &f, bool &bias) {
    const std::string W = "config";
    const int N = get_int(cfg, "receptive_field", W, 1, MAX_FIR);
    bias = as_bool(need(cfg, "bias", W), "config.bias");
    if (has(cfg, "in_channels") && get_int(cfg, "in_channels", W, 1, 1 << 20) != 1)
        fail("in_channels other than 1 is not supported");
    if (has(cfg, "out_channels") && get_int(cfg, "out_channels", W, 1, 1 << 20) != 1)
        fail("out_channels other than 1 is not supported");
    // Only the size is set here; the tap values come from the weights in parse_model.
    f.taps.resize(N); // bounded above
    return N + (bias ? 1 : 0);
}

// ---- state layout

void place(Hist &h, int ch, int look, size_t &off) {
    h.ch = ch;
    h.look = look;
    h.cap = 2 * look + AMP_CHUNK;
    h.pos = look;
    h.off = off;
    h.stride = (size_t)h.cap + AMP_SLACK;
    off += h.stride * ch;
}

// All history buffers are placed one after another in m.state, so off ends as its total size;
// called only after the weights are read, since it needs every shape.
void lay_out(AmpModel &m) {
    size_t off = 0, scratch = 0;
    if (m.kind == MODEL_WAVENET) {
        WaveNet &wn = m.wn;
        int64_t rf = 0;
        for (WnArray &r : wn.arrays) {
            for (WnLayer &y : r.layers) {
                place(y.in, r.C, y.dil * (y.K - 1), off);
                rf += y.dil * (y.K - 1);
            }
            place(r.acc, r.H, r.head_dil * (r.head_K - 1), off);
            rf += r.head_dil * (r.head_K - 1);
        }
        // prewarm is one more than the receptive field in frames.
        m.prewarm = (int)(1 + rf);
        // z rows, u, the residual out and the head out
        scratch = (size_t)AMP_CHUNK * (6 * wn.max_C + wn.max_H);
    } else if (m.kind == MODEL_LSTM) {
        for (LstmLayer &y : m.lstm.layers) {
            y.off = off;
            off += 2 * (size_t)y.H;
        }
        // With a given rate of 48000 the prewarm is 24000 frames; without one it is a single
        // frame.
        m.prewarm = m.rate_given ? (int)(0.5 * m.rate) : 1;
        // Sized from the first layer alone, which is enough because all LSTM layers share H.
        scratch = 4 * (size_t)m.lstm.layers[0].H + 2 * (size_t)m.lstm.layers[0].H;
    } else if (m.kind == MODEL_LINEAR) {
        // A Linear model with N taps keeps N - 1 past frames of its one channel.
        place(m.fir.x, 1, (int)m.fir.taps.size() - 1, off);
        m.prewarm = 0;
    }
    m.state.assign(off, 0.f);
    // scratch gets 16 more floats than the sizes above.
    m.scratch.assign(scratch + 16, 0.f);
    amp_cold(m);
}

// Declared ahead because a container's sub-models are parsed by this same function.
void parse_model(const Json &root, AmpModel &m, int nest, size_t &total);

void parse_meta(const Json &root, AmpModel &m) {
    if (has(root, "sample_rate")) {
        double r = as_num(root.at("sample_rate"), "sample_rate");
        // The negated test also refuses NaN; any rate outside 8000 to 384000 fails.
        if (!(r >= 8000 && r <= 384000)) fail(fmt("sample_rate %g is out of range (8000 .. 384000)", r));
        m.rate = r;
        m.rate_given = true;
    }
    if (has(root, "metadata")) {
        const Json &md = root.at("metadata");
        if (!md.is_object()) fail("metadata is not an object");
        if (has(md, "loudness")) {
            double l = as_num(md.at("loudness"), "metadata.loudness");
            // Loudness must lie strictly between -200 and 100.
            if (!(l > -200 && l < 100)) fail(fmt("metadata.loudness %g is out of range", l));
            m.loudness = l;
            m.has_loudness = true;
        }
    }
}

void parse_model(const Json &root, AmpModel &m, int nest, size_t &total) {
    if (!root.is_object()) fail("the file is not a JSON object");
    // contains also accepts a null value; the type checks below refuse it.
    for (const char *k : {"version", "architecture", "config", "weights"})
        if (!root.contains(k)) fail(std::string("\"") + k + "\" is missing");
    check_version(root);
    const Json &arch = root.at("architecture");
    if (!arch.is_string()) fail("architecture is not a string");
    const std::string name = arch.get<std::string>();
    const Json &cfg = root.at("config");
    if (!cfg.is_object()) fail("config is not an object");
    const Json &wj = root.at("weights");
    if (!wj.is_array()) fail("weights is not an array");
    // Read before the architecture, so a container's own sample_rate is known when its sub-models
    // are compared with it.
    parse_meta(root, m);

    int64_t need_n = 0;
    bool fir_bias = false;
    if (name == "WaveNet") {
        m.kind = MODEL_WAVENET;
        need_n = parse_wavenet_shape(cfg, m.wn);
    } else if (name == "LSTM") {
        m.kind = MODEL_LSTM;
        need_n = parse_lstm_shape(cfg, m.lstm);
    } else if (name == "Linear") {
        m.kind = MODEL_LINEAR;
        need_n = parse_linear_shape(cfg, m.fir, fir_bias);
    } else if (name == "SlimmableContainer") {
        // nest rises by one per container, so only one level of nesting is allowed.
        if (nest) fail("a container inside a container is not supported");
        m.kind = MODEL_CONTAINER;
        const Json &subs = need(cfg, "submodels", "config");
        if (!subs.is_array() || subs.empty() || subs.size() > MAX_SUBS)
            fail(fmt("config.submodels: 1 to %d sub-models needed", MAX_SUBS));
        // A container holds no weights of its own; they all live in its sub-models.
        if (!wj.empty()) fail(fmt("weights: %d numbers, the config needs 0", (int)wj.size()));
        m.subs.resize(subs.size());
        for (size_t i = 0; i < subs.size(); i++) {
            const std::string S = fmt("config.submodels[%d]", (int)i);
            if (!subs[i].is_object()) fail(S + " is not an object");
            double mv = as_num(need(subs[i], "max_value", S), S + ".max_value");
            // max_value must rise strictly from one sub-model to the next, and the last must reach
            // at least 1.
            if (i && mv <= m.sub_max.back()) fail("config.submodels: max_value must rise");
            m.sub_max.push_back(mv);
            try {
                parse_model(need(subs[i], "model", S), m.subs[i], nest + 1, total);
            } catch (Fault &f) {
                fail(S + ": " + f.what);
            }
            if (m.subs[i].rate != m.subs[0].rate) fail("config.submodels: sample rates differ");
        }
        if (m.sub_max.back() < 1.0) fail("config.submodels: the last max_value must be at least 1");
        // A container without its own rate takes sub-model 0's rate and whether it was given.
        if (!m.rate_given) m.rate = m.subs[0].rate, m.rate_given = m.subs[0].rate_given;
        else if (m.subs[0].rate != m.rate) fail("config.submodels: sample rate differs from the container's");
        // A container is not laid out itself; each sub-model was laid out by its own parse_model.
        return;
    } else
        fail("architecture \"" + name.substr(0, 40) + "\" is not supported");

    // Both counts are checked before the weight vector below is allocated from them.
    if (need_n > MAX_WEIGHTS) fail(fmt("the config needs %lld weights, more than %lld", (long long)need_n, (long long)MAX_WEIGHTS));
    if ((int64_t)wj.size() != need_n)
        fail(fmt("weights: %lld numbers, the config needs %lld", (long long)wj.size(), (long long)need_n));
    total += (size_t)need_n;
    if (total > (size_t)MAX_WEIGHTS) fail("too many weights in the file");
    std::vector<float> w(wj.size());
    for (size_t i = 0; i < w.size(); i++) {
        if (!wj[i].is_number()) fail(fmt("weights[%zu] is not a number", i));
        double d = wj[i].get<double>();
        // Finiteness is tested after narrowing to float, so 1e39, finite as a double, becomes
        // infinite and fails.
        w[i] = (float)d;
        if (!std::isfinite(w[i])) fail(fmt("weights[%zu] is not a finite float32", i));
    }
    // The weight count recorded is that of this model only, not of the container total.
    m.weights = w.size();
    Reader rd{w.data(), w.size()};
    if (m.kind == MODEL_WAVENET) read_wavenet(rd, m.wn);
    else if (m.kind == MODEL_LSTM) read_lstm(rd, m.lstm);
    else {
        // the file's taps multiply x[t - j]
        for (float &t : m.fir.taps) t = rd.one();
        // The bias, when the config has one, is the last weight.
        m.fir.bias = fir_bias ? rd.one() : 0.f;
    }
    lay_out(m);
}

} // namespace

bool amp_parse(const char *text, size_t len, AmpModel &m, std::string &err) {
    // m is cleared first and again on every failure, so a caller never keeps a half-built model;
    // err is written only on failure.
    m = AmpModel{};
    try {
        if (!text) fail("no text");
        if (len > MAX_FILE) fail(fmt("the file is larger than %zu MiB", MAX_FILE >> 20));
        // Depth and value count are checked on the raw text before the parser builds a tree from
        // it.
        prescan(text, len);
        Json root;
        try {
            root = Json::parse(text, text + len);
        } catch (Json::exception &e) {
            std::string w = e.what();
            // The parser's message loses its bracketed prefix up to the first "] " and is cut to
            // 160 characters.
            size_t c = w.find("] ");
            fail("not JSON: " + (c == std::string::npos ? w : w.substr(c + 2)).substr(0, 160));
        }
        size_t total = 0;
        parse_model(root, m, 0, total);
        // A container prewarms each sub-model, not itself.
        if (m.kind == MODEL_CONTAINER)
            for (AmpModel &s : m.subs) amp_prewarm(s);
        else amp_prewarm(m);
        return true;
    } catch (Fault &f) {
        err = f.what;
    } catch (std::bad_alloc &) {
        err = "out of memory";
    } catch (std::exception &e) {
        err = std::string("unreadable: ") + e.what();
    }
    m = AmpModel{};
    return false;
}
