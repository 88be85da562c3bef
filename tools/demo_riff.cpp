// Karplus-Strong strings: a noise burst circulating in a damped delay loop per note.
#include "demo_riff.hpp"

#include <cmath>
#include <cstdint>

namespace {

struct Note {
    float start_s, len_s;
    float hz[3]; // up to three strings struck together; 0 = unused
};

// A palm-muted riff in E at 120 bpm, eighth notes, ending on an open chord.
const Note RIFF[] = {
    {0.00f, 0.25f, {82.41f, 123.47f}}, {0.25f, 0.25f, {82.41f, 123.47f}}, {0.50f, 0.25f, {98.00f, 146.83f}},
    {0.75f, 0.25f, {110.00f, 164.81f}}, {1.00f, 0.25f, {82.41f, 123.47f}}, {1.25f, 0.25f, {82.41f, 123.47f}},
    {1.50f, 0.25f, {116.54f, 174.61f}}, {1.75f, 0.25f, {110.00f, 164.81f}}, {2.00f, 0.25f, {82.41f, 123.47f}},
    {2.25f, 0.25f, {82.41f, 123.47f}}, {2.50f, 0.25f, {98.00f, 146.83f}}, {2.75f, 0.25f, {146.83f, 220.00f}},
    {3.00f, 0.50f, {138.59f, 207.65f}}, {3.50f, 0.50f, {110.00f, 164.81f}},
    {4.00f, 2.00f, {82.41f, 123.47f, 164.81f}},
};

struct Lcg {
    uint32_t s = 12345;
    float next() {
        s = s * 1664525u + 1013904223u;
        return (float)(s >> 9) / 4194304.0f - 1.0f;
    }
};

void pluck(std::vector<float> &mono, int sr, float start_s, float len_s, float hz, float amp, Lcg &rng) {
    int n = (int)((float)sr / hz);
    if (n < 2) return;
    std::vector<float> loop(n);
    float lp = 0;
    for (float &v : loop) { // a slightly darkened noise burst: the pick
        lp += (rng.next() - lp) * 0.5f;
        v = lp * amp;
    }
    int at = (int)(start_s * (float)sr), len = (int)(len_s * (float)sr), fade = sr / 100;
    // Per-period loss sets the ring time; muted notes lose more per trip.
    float loss = len_s < 1 ? 0.985f : 0.997f;
    for (int i = 0, k = 0; i < len && at + i < (int)mono.size(); i++) {
        int k1 = (k + 1) % n;
        float y = loop[k];
        loop[k] = 0.5f * (loop[k] + loop[k1]) * loss;
        k = k1;
        float env = i > len - fade ? (float)(len - i) / (float)fade : 1.0f; // damp at the note's end
        mono[at + i] += y * env;
    }
}

} // namespace

std::vector<float> demo_riff(int sr) {
    const float total_s = 6.0f;
    std::vector<float> mono((size_t)(total_s * (float)sr), 0.0f);
    Lcg rng;
    for (const Note &nt : RIFF)
        for (float hz : nt.hz)
            if (hz > 0) pluck(mono, sr, nt.start_s, nt.len_s, hz, 0.3f, rng);
    std::vector<float> st(2 * mono.size());
    for (size_t i = 0; i < mono.size(); i++) st[2 * i] = st[2 * i + 1] = mono[i];
    return st;
}
