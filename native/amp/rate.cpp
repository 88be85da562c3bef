// Playing a capture at the engine's rate: sinc conversion (libsamplerate's fastest, flat to
// 15 kHz within 0.01 dB, under 1 ms there and back) around the network.
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "amp/model.hpp"
#include "prim/dsp.hpp"

// Lets SrcPtr free a converter through libsamplerate's own delete.
void SrcFree::operator()(SRC_STATE_tag *s) const { src_delete(s); }

// Does nothing for a model at the engine's rate, which has no converter. Otherwise both converters
// drop their filter history and the queue holds exactly `prime` frames of silence, so the next
// amp_play output starts `prime` frames late.
void amp_rate_reset(AmpRate &c) {
    if (!c.down) return;
    src_reset(c.down.get());
    src_reset(c.up.get());
    std::fill(c.queue.begin(), c.queue.begin() + c.prime, 0.0f);
    c.fill = c.prime;
}

namespace {

// The converters hold frames back while their filters fill, and give a frame or two more or
// less from block to block: the queue starts with the most any block stream runs short.
int shortfall(AmpRate &c) {
    // Feeds silence through both converters at block sizes 1, 7, 64 and MAX_BLOCK, about 8 ·
    // MAX_BLOCK frames each. It keeps the largest gap seen between frames asked for and frames
    // returned; the queue serves only as output space here.
    long worst = 0;
    std::vector<float> z(MAX_BLOCK, 0.0f);
    for (int block : {1, 7, 64, MAX_BLOCK}) {
        src_reset(c.down.get());
        src_reset(c.up.get());
        long asked = 0, got = 0;
        for (int done = 0; done < 8 * MAX_BLOCK; done += block) {
            SRC_DATA d{z.data(), c.mid.data(), block, (long)c.mid.size(), 0, 0, 0, c.ratio};
            src_process(c.down.get(), &d);
            SRC_DATA u{c.mid.data(), c.queue.data(), d.output_frames_gen, (long)c.queue.size(), 0, 0, 0, 1 / c.ratio};
            src_process(c.up.get(), &u);
            asked += block;
            got += u.output_frames_gen;
            worst = std::max(worst, asked - got);
        }
    }
    return (int)worst;
}

} // namespace

void amp_copy(const AmpModel &from, AmpModel &to) {
    to.kind = from.kind;
    to.rate = from.rate;
    to.rate_given = from.rate_given;
    to.has_loudness = from.has_loudness;
    to.loudness = from.loudness;
    to.wn = from.wn;
    to.lstm = from.lstm;
    to.fir = from.fir;
    to.subs.clear();
    to.subs.resize(from.subs.size());
    for (size_t i = 0; i < from.subs.size(); i++) amp_copy(from.subs[i], to.subs[i]);
    to.sub_max = from.sub_max;
    to.prewarm = from.prewarm;
    to.state = from.state;
    to.warm = from.warm;
    to.warm_pos = from.warm_pos;
    to.scratch = from.scratch;
    // AmpRate owns its converters uniquely, so the copy gets none; with them empty, amp_rewarm
    // below leaves the rate state untouched.
    to.conv = AmpRate{};
    to.weights = from.weights;
    if (!to.warm.empty()) amp_rewarm(to); // as pre-warm left it
}

bool amp_prepare(AmpModel &m, int engine_rate, std::string &err) {
    // A container prepares each sub-model in turn and stops at the first that fails.
    if (m.kind == MODEL_CONTAINER) {
        for (AmpModel &s : m.subs)
            if (!amp_prepare(s, engine_rate, err)) return false;
        return true;
    }
    m.conv = AmpRate{};
    // A non-positive or equal engine rate needs no conversion: conv stays empty and amp_play runs
    // the network directly.
    if (engine_rate <= 0 || std::fabs(m.rate - engine_rate) < 1e-6) return true;
    AmpRate &c = m.conv;
    int e = 0;
    c.down.reset(src_new(SRC_SINC_FASTEST, 1, &e));
    c.up.reset(src_new(SRC_SINC_FASTEST, 1, &e));
    // Model frames per engine frame: a 48000 Hz capture in a 44100 Hz engine gives about 1.088, so
    // `down` yields more frames than it takes.
    c.ratio = m.rate / engine_rate;
    if (!c.down || !c.up || !src_is_valid_ratio(c.ratio) || !src_is_valid_ratio(1 / c.ratio)) {
        err = "cannot convert between the engine's rate and the capture's";
        m.conv = AmpRate{};
        return false;
    }
    c.mid.resize((size_t)std::ceil(MAX_BLOCK * c.ratio) + 64);
    c.mid_out.resize(c.mid.size());
    c.queue.resize(8 * MAX_BLOCK);
    c.prime = shortfall(c);
    // shortfall left the converters full of its silence and the queue full of its output;
    // amp_rewarm resets both through amp_rate_reset and restores the pre-warmed network state.
    amp_rewarm(m);
    return true;
}

int amp_latency(const AmpModel &m) { return m.conv.down ? m.conv.prime : 0; }

// Converts the block to the model's rate and runs the network on the k frames that come out. The
// up-converted result is appended after the frames already queued; the oldest n are emitted and
// the rest stay at the queue's front.
void amp_play(AmpModel &m, const float *x, float *y, int n) {
    AmpRate &c = m.conv;
    if (!c.down) {
        amp_run(m, x, y, n);
        return;
    }
    SRC_DATA d{};
    d.data_in = x;
    d.input_frames = n;
    d.data_out = c.mid.data();
    d.output_frames = (long)c.mid.size();
    d.src_ratio = c.ratio;
    src_process(c.down.get(), &d);
    const int k = (int)d.output_frames_gen;
    amp_run(m, c.mid.data(), c.mid_out.data(), k);
    const int at = c.fill;
    SRC_DATA u{};
    u.data_in = c.mid_out.data();
    u.input_frames = k;
    u.data_out = c.queue.data() + at;
    u.output_frames = (long)c.queue.size() - at;
    u.src_ratio = 1 / c.ratio;
    src_process(c.up.get(), &u);
    const int have = at + (int)u.output_frames_gen;
    const int give = std::min(n, have);
    std::memcpy(y, c.queue.data(), sizeof(float) * give);
    std::fill(y + give, y + n, 0.0f); // never once primed; silence rather than stale frames
    std::memmove(c.queue.data(), c.queue.data() + give, sizeof(float) * (have - give));
    c.fill = have - give;
}
