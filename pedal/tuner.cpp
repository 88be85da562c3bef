// Tuner. aubio's yinfast gives the pitch to within a cent or so and picks the octave; the
// estimate is then refined on the period itself: the normalised cross-correlation's peak at a
// lag of m periods, interpolated by a parabola, places the period m times more finely than at
// one period. m doubles while the lag fits in half the buffer, so the search never has to
// look more than a few samples either side.
#include "tuner.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#ifdef ORV_HAVE_AUBIO
#include <aubio/aubio.h>
#endif

namespace {

constexpr float MIN_HZ = 38.0f;    // below E1 (41.2 Hz), with a little room
constexpr float MAX_HZ = 1400.0f;  // above E6 (1318.5 Hz)
constexpr double GATE_RMS = 3e-4;  // -70 dBFS: quieter is silence
constexpr double MIN_NCC = 0.85;   // a steady pitch repeats; noise scores near 0

} // namespace

struct Tuner {
    int sr = 0;
    int max_n = 0;
    int win = 0; // samples the coarse detector reads: the most recent ones
    std::vector<double> x; // the buffer, its mean taken out
    std::vector<double> e; // prefix sums of x squared
    std::vector<float> scope, mono; // tuner_read's frames from eng_scope
#ifdef ORV_HAVE_AUBIO
    aubio_pitch_t *pitch = nullptr; // null where its window cannot hold two periods of MIN_HZ
    fvec_t *in = nullptr;
    fvec_t *out = nullptr;
#endif
};

namespace {

// Normalised cross-correlation of x with itself lag samples later, over every pair the buffer
// holds: 1 for a signal that repeats exactly (at any amplitude change across the buffer, as a
// string decays), near 0 for noise.
double ncc(const Tuner &t, int n, int lag) {
    if (lag <= 0 || lag >= n)
        return -1;
    const double *x = t.x.data();
    double s = 0;
    for (int i = 0; i + lag < n; i++)
        s += x[i] * x[i + lag];
    double ea = t.e[n - lag] - t.e[0];
    double eb = t.e[n] - t.e[lag];
    double d = std::sqrt(ea * eb);
    return d > 0 ? s / d : -1;
}

// The best lag within reach of guess, to a fraction of a sample; *peak gets its correlation.
double refine_lag(const Tuner &t, int n, double guess, int reach, double *peak) {
    int c = static_cast<int>(std::lround(guess));
    int best = -1;
    double best_r = -2;
    for (int k = c - reach; k <= c + reach; k++) {
        double r = ncc(t, n, k);
        if (r > best_r) {
            best_r = r;
            best = k;
        }
    }
    *peak = best_r;
    double a = ncc(t, n, best - 1), b = best_r, d = ncc(t, n, best + 1);
    double den = a - 2 * b + d;
    double off = den < 0 ? 0.5 * (a - d) / den : 0;
    return best + std::clamp(off, -0.5, 0.5);
}

// A rough pitch when aubio is not built in: the first lag whose correlation comes close to the
// best (the best alone would often be a multiple of the period).
float coarse_own(const Tuner &t, int n) {
    int lo = static_cast<int>(t.sr / double(MAX_HZ)), hi = std::min(n / 2, static_cast<int>(t.sr / double(MIN_HZ)) + 1);
    std::vector<double> r(static_cast<size_t>(hi + 2), -1);
    double best = -1;
    for (int k = lo; k <= hi + 1; k++) {
        r[static_cast<size_t>(k)] = ncc(t, n, k);
        best = std::max(best, r[static_cast<size_t>(k)]);
    }
    for (int k = lo + 1; k <= hi; k++) {
        size_t u = static_cast<size_t>(k);
        if (r[u] >= 0.9 * best && r[u] >= r[u - 1] && r[u] >= r[u + 1])
            return static_cast<float>(t.sr) / static_cast<float>(k);
    }
    return 0;
}

} // namespace

Tuner *tuner_create(int sr, int max_n) {
    if (sr < 8000 || sr > 192000 || max_n < 256)
        return nullptr;
    auto *t = new Tuner;
    t->sr = sr;
    t->max_n = max_n;
    // The coarse window: a power of two of about 85 ms (4096 at 48 kHz), for two periods of the
    // lowest note; at most max_n.
    int w = 256;
    while (w * 2 <= max_n && w < sr * 0.085)
        w *= 2;
    t->win = w;
    t->x.resize(static_cast<size_t>(max_n));
    t->e.resize(static_cast<size_t>(max_n) + 1);
    t->scope.resize(2 * static_cast<size_t>(max_n));
    t->mono.resize(static_cast<size_t>(max_n));
#ifdef ORV_HAVE_AUBIO
    if (w >= 2.0 * sr / double(MIN_HZ)) { // else (96 kHz) the own search reaches the low notes
        t->pitch = new_aubio_pitch("yinfast", static_cast<uint_t>(w), static_cast<uint_t>(w), static_cast<uint_t>(sr));
        t->in = new_fvec(static_cast<uint_t>(w));
        t->out = new_fvec(1);
        if (!t->pitch || !t->in || !t->out) {
            tuner_destroy(t);
            return nullptr;
        }
        aubio_pitch_set_unit(t->pitch, "Hz");
        aubio_pitch_set_silence(t->pitch, -90); // the gate below decides silence
    }
#endif
    return t;
}

void tuner_destroy(Tuner *t) {
    if (!t)
        return;
#ifdef ORV_HAVE_AUBIO
    if (t->pitch)
        del_aubio_pitch(t->pitch);
    if (t->in)
        del_fvec(t->in);
    if (t->out)
        del_fvec(t->out);
#endif
    delete t;
}

TunerReading tuner_detect(Tuner *t, const float *mono, int n) {
    TunerReading r;
    if (!t || !mono || n < t->win)
        return r;
    if (n > t->max_n) { // the most recent max_n
        mono += n - t->max_n;
        n = t->max_n;
    }
    double mean = 0; // a sample that is not finite counts as silence
    for (int i = 0; i < n; i++)
        mean += std::isfinite(mono[i]) ? mono[i] : 0.0f;
    mean /= n;
    t->e[0] = 0;
    for (int i = 0; i < n; i++) {
        double v = std::isfinite(mono[i]) ? mono[i] - mean : 0.0;
        t->x[static_cast<size_t>(i)] = v;
        t->e[static_cast<size_t>(i) + 1] = t->e[static_cast<size_t>(i)] + v * v;
    }
    if (std::sqrt(t->e[static_cast<size_t>(n)] / n) < GATE_RMS)
        return r;

    float coarse = 0;
#ifdef ORV_HAVE_AUBIO
    if (t->pitch) {
        for (int i = 0; i < t->win; i++)
            t->in->data[i] = static_cast<smpl_t>(t->x[static_cast<size_t>(n - t->win + i)]);
        aubio_pitch_do(t->pitch, t->in, t->out);
        coarse = t->out->data[0];
    } else
#endif
        coarse = coarse_own(*t, n);
    if (!(coarse >= MIN_HZ && coarse <= MAX_HZ))
        return r;

    double period = t->sr / static_cast<double>(coarse);
    double peak = 0;
    // One period first, searched over the coarse estimate's few-percent reach.
    period = refine_lag(*t, n, period, std::max(2, static_cast<int>(period * 0.03) + 1), &peak);
    if (peak < MIN_NCC)
        return r;
    for (int m = 2; m * period <= n / 2; m *= 2) {
        double p = 0;
        double lag = refine_lag(*t, n, m * period, 3, &p);
        if (p < MIN_NCC)
            break;
        period = lag / m;
    }
    float hz = static_cast<float>(t->sr / period);
    if (std::fabs(std::log2(hz / coarse)) > 0.05) // wandered off what aubio heard
        return r;
    r.hz = hz;
    r.found = tuner_note(hz, &r);
    return r;
}

TunerReading tuner_read(Tuner *t, Eng *g) {
    if (!t || !g)
        return {};
    int n = eng_scope(g, 0, t->scope.data(), t->max_n);
    tuner_mono(t->scope.data(), n, t->mono.data());
    return tuner_detect(t, t->mono.data(), n);
}

void tuner_mono(const float *stereo, int frames, float *mono) {
    for (int i = 0; i < frames; i++)
        mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
}

bool tuner_note(float hz, TunerReading *r) {
    static const char *const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    if (!(hz > 0) || !std::isfinite(hz))
        return false;
    double semis = 69 + 12 * std::log2(hz / 440.0);
    int midi = static_cast<int>(std::lround(semis));
    r->midi = midi;
    r->cents = static_cast<float>(100 * (semis - midi));
    int pc = ((midi % 12) + 12) % 12;
    r->note = std::string(names[pc]) + std::to_string(midi / 12 - 1 - (midi < 0 && midi % 12 ? 1 : 0));
    return true;
}

float mute_step(float gain, bool muted, double dt_s) {
    double step = dt_s > 0 ? dt_s / MUTE_FADE_S : 0;
    double g = std::isfinite(gain) ? gain : 1.0;
    g = muted ? g - step : g + step;
    return static_cast<float>(std::clamp(g, 0.0, 1.0));
}
