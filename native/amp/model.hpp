// A loaded amp capture: its networks' weights and the state they run on. Built whole on a host
// thread (amp/load.cpp), then run block by block without allocating (amp/run.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct SRC_STATE_tag;
struct SrcFree {
    void operator()(SRC_STATE_tag *s) const;
};
using SrcPtr = std::unique_ptr<SRC_STATE_tag, SrcFree>;

// Conversion around a network trained at another rate than the engine's: engine rate to the
// model's, the network, back. The way back fills a queue that starts `prime` frames full, so
// every block finds its frames: that is the whole added latency.
struct AmpRate {
    SrcPtr down, up;
    double ratio = 1; // model rate / engine rate
    std::vector<float> mid, mid_out, queue;
    int fill = 0, prime = 0;
};

// Frames a network runs at once; longer calls are cut into pieces of this size.
constexpr int AMP_CHUNK = 128;

enum ActKind {
    ACT_TANH,
    ACT_HARDTANH,
    ACT_FASTTANH,
    ACT_RELU,
    ACT_LEAKYRELU,
    ACT_PRELU,
    ACT_SIGMOID,
    ACT_SILU,
    ACT_HARDSWISH,
    ACT_LEAKYHARDTANH,
    ACT_SOFTSIGN
};

struct Act {
    int kind = ACT_TANH;
    float slope = 0.01f;             // LeakyReLU and a single-slope PReLU
    std::vector<float> slopes;       // PReLU, one per channel
    float lo = -1, hi = 1;           // LeakyHardtanh's knees
    float lo_slope = 0.01f, hi_slope = 0.01f;
};

enum Gating { GATING_NONE, GATING_GATED, GATING_BLENDED };

// Frames past a chunk's end that a row keeps for whole-vector stores (the kernels' lanes).
constexpr int AMP_SLACK = 16;

// A causal history of `ch` channels, a row each (`stride` apart), read contiguously: frames
// [pos - look, pos) are the past; when a chunk would not fit, each row's last `look` frames move
// to its front.
struct Hist {
    int ch = 0, look = 0, cap = 0, pos = 0;
    size_t off = 0;    // into the model's state
    size_t stride = 0; // cap + AMP_SLACK
};

struct WnLayer {
    int K = 1, dil = 1, gating = GATING_NONE;
    Act act, sec;
    std::vector<float> conv_w; // [k][i][o]: C inputs, Z = (gating ? 2B : B) outputs
    std::vector<float> conv_b; // Z
    std::vector<float> mix_w;  // Z: the raw input's weight
    bool l1 = true;
    std::vector<float> l1_w, l1_b; // [i][o]: B -> C
    bool h1 = false;
    std::vector<float> h1_w, h1_b; // [i][o]: B -> H
    Hist in;                       // this layer's input h
};

struct WnArray {
    int in_size = 1, C = 1, B = 1, H = 1; // H: width of the skip sum
    int head_out = 1, head_K = 1, head_dil = 1;
    bool head_bias = false;
    std::vector<float> rech_w; // [i][o]: in_size -> C
    std::vector<WnLayer> layers;
    std::vector<float> head_w, head_b; // [k][i][o]: H -> head_out
    Hist acc;                          // the skip sum, the head conv's history
};

struct WaveNet {
    std::vector<WnArray> arrays;
    float head_scale = 1;
    int max_C = 1, max_Z = 1, max_H = 1;
};

struct LstmLayer {
    int I = 1, H = 1;
    std::vector<float> w; // [(I + H)][4H]: input columns then hidden, gates i, f, g, o
    std::vector<float> b, h0, c0;
    size_t off = 0; // h then c in the model's state
};

struct Lstm {
    std::vector<LstmLayer> layers;
    std::vector<float> head_w; // H
    float head_b = 0;
};

// A FIR: tap j multiplies x[t - j].
struct Fir {
    std::vector<float> taps;
    float bias = 0;
    Hist x;
};

enum ModelKind { MODEL_WAVENET, MODEL_LSTM, MODEL_LINEAR, MODEL_CONTAINER };

struct AmpModel {
    int kind = MODEL_WAVENET;
    double rate = 48000;   // the rate the network was trained at
    bool rate_given = false;
    bool has_loudness = false;
    double loudness = 0;   // dB RMS of the capture's output on the trainer's test clip
    WaveNet wn;
    Lstm lstm;
    Fir fir;
    std::vector<AmpModel> subs;   // a container's sub-models, smallest first
    std::vector<double> sub_max;  // sub-model k plays sizes below sub_max[k]
    int prewarm = 0;              // frames of silence that settle the state
    std::vector<float> state;     // every history and recurrent state
    std::vector<float> warm;      // `state` as pre-warm left it
    std::vector<int> warm_pos;    // the histories' positions then
    std::vector<float> scratch;   // per-chunk work rows
    AmpRate conv;                 // set by amp_prepare when the engine runs at another rate
    size_t weights = 0;           // numbers read from the file
};

// The sub-model that plays size s in 0 .. 1 (the last one past every bound).
int amp_pick(const AmpModel &m, float s);

// Runs n frames of x into y (y may be x) through a model that is not a container.
void amp_run(AmpModel &m, const float *x, float *y, int n);

// Feeds the pre-warm's silence and keeps the state it leaves; host thread.
void amp_prewarm(AmpModel &m);
// The state as the file gives it, before any pre-warm: host thread.
void amp_cold(AmpModel &m);
// Back to the state pre-warm left, without running anything: real-time safe.
void amp_rewarm(AmpModel &m);

// Sets a model (each of a container's) to play at the engine's rate; host thread. False, with
// the fault in err, when the converter cannot be had.
bool amp_prepare(AmpModel &m, int engine_rate, std::string &err);
// n engine-rate frames through a prepared model that is not a container; y may not be x.
void amp_play(AmpModel &m, const float *x, float *y, int n);
// The converters and queue as at the start: real-time safe.
void amp_rate_reset(AmpRate &c);
// Frames by which amp_play delays the network's output (0 at the model's own rate).
int amp_latency(const AmpModel &m);

// A copy of a parsed, pre-warmed model for another voice, its rate converters not made yet
// (amp_prepare makes them); host thread, may throw std::bad_alloc.
void amp_copy(const AmpModel &from, AmpModel &to);

// Builds a model from a file's text; on failure returns false with the fault in err.
bool amp_parse(const char *text, size_t len, AmpModel &m, std::string &err);
