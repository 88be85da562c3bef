// Loading cabinet responses: checks, resampling (libsamplerate's best sinc, offline), trimming,
// the loudness measure, and the hand-over to and from the chain.
#include "engine/cab_load.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <samplerate.h>

#include "effects/cab_builtin.hpp"
#include "engine/engine.hpp"

namespace {

// A stand-in for "unload" in the pending slot, whose null means "nothing new".
Conv unload_mark;

int fail(int code, char *err, size_t len, const char *fmt, ...) {
    if (err && len > 0) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(err, len, fmt, ap);
        va_end(ap);
    }
    return code;
}

// Trailing samples below this fraction of the peak (-100 dB) are cut off.
constexpr float TRIM_FLOOR = 1e-5f;

// The loudness measure: mean power gain over 100 Hz .. 5 kHz at points spaced evenly in log
// frequency, so each octave weighs the same, as the guitar's energy is spread. Double sums: a
// 10 s response has hundreds of thousands of taps.
double band_power(const float *h, int ch, int len, int sr) {
    constexpr int POINTS = 60;
    const double lo = 100, hi = std::fmin(5000.0, 0.45 * sr);
    double sum = 0;
    for (int k = 0; k < POINTS; k++) {
        const double f = lo * std::pow(hi / lo, (k + 0.5) / POINTS);
        const double w = 2 * M_PI * f / sr;
        const double cr = std::cos(w), ci = -std::sin(w);
        double re = 0, im = 0, pr = 1, pi = 0; // the phasor e^{-jwt}, kept on the unit circle
        for (int t = 0; t < len; t++) {
            const double x = h[(size_t)t * ch];
            re += x * pr, im += x * pi;
            const double nr = pr * cr - pi * ci;
            pi = pr * ci + pi * cr;
            pr = nr;
            if ((t & 1023) == 1023) {
                const double m = 1 / std::sqrt(pr * pr + pi * pi);
                pr *= m, pi *= m;
            }
        }
        sum += re * re + im * im;
    }
    return sum / POINTS;
}

} // namespace

int cab_prepare(const float *ir, int frames, int channels, int rate, int sr, Conv **out, char *err, size_t len) {
    *out = nullptr;
    if (channels != 1 && channels != 2)
        return fail(CAB_ERR_CHANNELS, err, len, "impulse response has %d channels; 1 or 2 are accepted", channels);
    if (rate < 8000 || rate > 768000)
        return fail(CAB_ERR_RATE, err, len, "impulse response rate %d Hz is outside 8000 .. 768000 Hz", rate);
    if (!ir || frames <= 0) return fail(CAB_ERR_EMPTY, err, len, "impulse response is empty");
    if (frames > CAB_MAX_S * rate)
        return fail(CAB_ERR_TOO_LONG, err, len, "impulse response of %d frames is longer than %d s at %d Hz", frames,
                    CAB_MAX_S, rate);
    const size_t total = (size_t)frames * channels;
    for (size_t i = 0; i < total; i++)
        if (!std::isfinite(ir[i]))
            return fail(CAB_ERR_NOT_FINITE, err, len, "impulse response has a non-finite sample at frame %zu",
                        i / channels);

    std::vector<float> h;
    int n = frames;
    try {
        if (rate == sr) {
            h.assign(ir, ir + total);
        } else {
            const double ratio = (double)sr / rate;
            const long cap = (long)std::ceil(frames * ratio) + 16;
            h.assign((size_t)cap * channels, 0.0f);
            SRC_DATA d = {};
            d.data_in = ir;
            d.input_frames = frames;
            d.data_out = h.data();
            d.output_frames = cap;
            d.src_ratio = ratio;
            d.end_of_input = 1;
            if (src_simple(&d, SRC_SINC_BEST_QUALITY, channels) != 0)
                return fail(CAB_ERR_RATE, err, len, "impulse response cannot be resampled from %d Hz to %d Hz", rate,
                            sr);
            n = (int)d.output_frames_gen;
            // the same response heard at the new rate: taps come closer together or further apart
            const float g = (float)rate / (float)sr;
            for (float &v : h) v *= g;
        }
    } catch (const std::bad_alloc &) {
        return fail(CAB_ERR_MEMORY, err, len, "out of memory for the impulse response");
    }

    float peak = 0;
    for (int i = 0; i < n * channels; i++) peak = std::fmax(peak, std::fabs(h[(size_t)i]));
    if (peak == 0) return fail(CAB_ERR_SILENT, err, len, "impulse response is silent");
    while (n > 1) {
        bool quiet = true;
        for (int c = 0; c < channels; c++) quiet = quiet && std::fabs(h[(size_t)(n - 1) * channels + c]) < TRIM_FLOOR * peak;
        if (!quiet) break;
        n--;
    }

    double pw = 0;
    for (int c = 0; c < channels; c++) pw += band_power(h.data() + c, channels, n, sr);
    pw /= channels;
    if (!(pw > 1e-20)) return fail(CAB_ERR_SILENT, err, len, "impulse response is silent in 100 Hz .. 5 kHz");

    std::vector<float> planar;
    try {
        planar.resize((size_t)n * channels);
    } catch (const std::bad_alloc &) {
        return fail(CAB_ERR_MEMORY, err, len, "out of memory for the impulse response");
    }
    const float *rows[2];
    for (int c = 0; c < channels; c++) {
        for (int i = 0; i < n; i++) planar[(size_t)c * n + i] = h[(size_t)i * channels + c];
        rows[c] = planar.data() + (size_t)c * n;
    }
    Conv *cv = conv_create(rows, channels, n);
    if (!cv) return fail(CAB_ERR_MEMORY, err, len, "out of memory for the impulse response");
    cv->norm = (float)(1 / std::sqrt(pw));
    *out = cv;
    if (err && len > 0) err[0] = 0;
    return 0;
}

// A built-in that cannot play at the engine's rate (far below audio rates: no conversion reaches
// it, or nothing of it is left in the measured band) stays out, and its type plays as off.
bool cab_init(Engine *g) {
    for (int k = 0; k < CAB_BUILTINS; k++) {
        const CabBuiltin &b = CAB_BUILTIN[k];
        if (cab_prepare(b.ir, b.frames, 1, b.rate, g->sr, &g->cabs.builtin[k], nullptr, 0) == CAB_ERR_MEMORY)
            return false;
    }
    return true;
}

void cab_collect(Engine *g) {
    Conv *c = g->cabs.retired.exchange(nullptr, std::memory_order_acquire);
    while (c) {
        Conv *next = c->next;
        conv_free(c);
        c = next;
    }
}

void cab_release(Engine *g) {
    cab_collect(g);
    CabStore &s = g->cabs;
    Conv *p = s.pending.exchange(nullptr);
    if (p != &unload_mark) conv_free(p);
    // the chain's file response and the ones it still plays (not built-ins, not the file twice)
    Conv *held[3] = {s.file, g->cab.cur, g->cab.old};
    for (int i = 0; i < 3; i++) {
        bool own = held[i] != nullptr;
        for (int k = 0; k < CAB_BUILTINS; k++) own = own && held[i] != s.builtin[k];
        for (int j = 0; j < i; j++) own = own && held[i] != held[j];
        if (own) conv_free(held[i]);
    }
    for (int k = 0; k < CAB_BUILTINS; k++) conv_free(s.builtin[k]);
    s.file = nullptr;
    g->cab.cur = g->cab.old = nullptr;
    for (Conv *&b : s.builtin) b = nullptr;
}

int cab_load(Engine *g, const float *ir, int frames, int channels, int rate, char *err, size_t len) {
    if (!g) return fail(CAB_ERR_ENGINE, err, len, "no engine");
    std::lock_guard hold(g->cabs.loading);
    cab_collect(g);
    Conv *c = &unload_mark;
    if (ir) {
        int rc = cab_prepare(ir, frames, channels, rate, g->sr, &c, err, len);
        if (rc != 0) return rc;
    } else if (err && len > 0) {
        err[0] = 0;
    }
    // a load the chain never took is dropped here
    Conv *stale = g->cabs.pending.exchange(c, std::memory_order_acq_rel);
    if (stale != &unload_mark) conv_free(stale);
    return 0;
}

void cab_take(Engine *g) {
    CabStore &s = g->cabs;
    if (!s.pending.load(std::memory_order_relaxed)) return;
    Conv *c = s.pending.exchange(nullptr, std::memory_order_acquire);
    if (!c) return;
    Conv *was = s.file;
    s.file = c == &unload_mark ? nullptr : c;
    if (was && was != g->cab.cur && was != g->cab.old) cab_retire(g, was);
}

Conv *cab_target(Engine *g, int type) {
    if (type == CAB_FILE) return g->cabs.file;
    if (type >= CAB_OPEN_1X12 && type < CAB_TYPE_COUNT) return g->cabs.builtin[type - CAB_OPEN_1X12];
    return nullptr;
}

void cab_retire(Engine *g, Conv *c) {
    if (!c || c == g->cabs.file) return;
    for (Conv *b : g->cabs.builtin)
        if (c == b) return;
    Conv *head = g->cabs.retired.load(std::memory_order_relaxed);
    do c->next = head;
    while (!g->cabs.retired.compare_exchange_weak(head, c, std::memory_order_release, std::memory_order_relaxed));
}
