// Zero-latency partitioned convolution of a stereo signal with a mono or stereo impulse
// response: a direct FIR for the first taps, then uniform FFT partitions in levels of growing
// size. Built on a host thread; conv_run never allocates, locks or waits.
#pragma once

#include <cstdint>

#include <fftw3.h>

// The direct head and the smallest partition, frames: the host block is cut at its multiples.
constexpr int CONV_HEAD = 32;
// Level sizes grow by this factor; the largest partition is CONV_MAX_N frames.
constexpr int CONV_GROWTH = 4;
constexpr int CONV_MAX_N = 8192;
constexpr int CONV_MAX_LEVELS = 8;

// One uniform partition level: partitions of n frames covering the IR from `off` on. The first
// level works the moment its input block completes (off = n); the later ones start at 2n, so
// each block's work is spread over the n frames that follow it.
struct ConvLevel {
    int n, parts, off;
    bool spread;
    bool joint;            // both channels in one complex transform each way
    int stride;            // floats per spectrum: n + 1 interleaved complex bins, rounded up to
                           // keep 32-byte alignment
    float *h;              // IR spectra [ir channel][part][stride], scaled by 1 / 2n
    float *x;              // input spectra, a ring [channel][part][stride]
    float *acc;            // [channel][3][stride]: the products, then the split sums of them
    float *win;            // [channel][2n]: input window, then the inverse transform
    float *z;              // [2n complex]: both channels as one complex signal, left the real part
                           // (joint levels only)
    float *out;            // [buffer][channel][n]: one is read while the other is worked
    int newest;            // ring slot of the newest input spectrum
    int valid;             // input spectra since the reset, at most parts
    int stage, busy, work, read; // read: the buffer being read, or -1
    int lag;               // frames into a block before its work starts
    int64_t from;          // first input frame of the block being worked
    unsigned char *twin;   // [part]: the right input spectrum is the left one
    int twins;             // how many are
    fftwf_plan fwd, inv;   // real transforms, for one channel alone
    fftwf_plan cfwd, cinv; // complex ones, for both channels in one
};

struct Conv {
    int len, ir_ch;        // taps, 1 or 2 IR channels
    float norm;            // gain that brings the IR to the common loudness
    float *h0;             // [ir channel][CONV_HEAD]
    float *lin;            // [channel][2 CONV_HEAD]: the head's last inputs, then the current ones
    float *ring;           // [channel][ring_len]: recent input, for the levels' windows
    int ring_len;          // a power of two, at least 2 n of the largest level
    int64_t t;             // frames since the reset
    int64_t same;          // frames up to t alike in both channels
    int levels;
    ConvLevel lv[CONV_MAX_LEVELS];
    Conv *next;            // link in the engine's list of retired convolvers
};

// A convolver for len taps of planar ir (ir_ch of them, each len long); null when memory is
// short. Plans its transforms under a lock of its own, so call it on a host thread.
Conv *conv_create(const float *const *ir, int ir_ch, int len);
void conv_free(Conv *c);

// Forgets all input, as if silence had always played: cost independent of the IR's length.
void conv_reset(Conv *c);

// n frames of stereo in -> out; the outputs must not alias the inputs. Output frame i depends
// on input frames up to i: no latency, whatever the sizes of successive calls.
void conv_run(Conv *c, const float *in_l, const float *in_r, float *out_l, float *out_r, int n);

// The straightforward sum, for tests and benchmarks: out[i] = sum_k h[k] x[i - k], with the
// len - 1 frames before x given as zero.
void conv_direct(const float *h, int len, const float *x, float *out, int n);
