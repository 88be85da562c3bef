#include "control.hpp"

#include "engine_io.hpp"

namespace {

constexpr int TUNER_FRAMES = 7168; // the engine's scope ring

void start(Pedal &pd) { pd.jack.down = !eng_start_jack(pd.g, pd.jack.name.c_str(), pd.jack.links.c_str()); }

} // namespace

bool pedal_follow_jack(Pedal &pd, const std::function<void()> &quiet) {
    if (pd.jack.name.empty() || !pd.g) return false;
    if (pd.jack.down) { // the server went between the old client's end and the new one's start
        start(pd);
        return false;
    }
    float s[STATUS_COUNT];
    eng_status(pd.g, s, STATUS_COUNT);
    const int now = (int)s[STATUS_CAP_RATE];
    if (now <= 0 || now == pd.jack.rate || now == pd.jack.refused) return false;
    Eng *g = eng_create(now, pd.jack.block);
    if (!g) { // the old engine stays, silent, and the library's error says why
        pd.jack.refused = now;
        return false;
    }
    // the connections as they stand; the old client ends before the new one takes its name
    pd.jack.links = engine_jack_links(pd.g);
    if (quiet) quiet();
    eng_destroy(pd.g);
    pd.g = g;
    pd.jack.rate = now;
    std::vector<float> v;
    state_engine_vector(pd.state, pd.mute_gain, v);
    eng_reset(g, v.data(), (int)v.size()); // on the sound from the first sample: no glide in
    pd.sent = std::move(v);
    if (pd.tuner) {
        tuner_destroy(pd.tuner);
        pd.tuner = tuner_create(now, TUNER_FRAMES);
    }
    start(pd);
    pedal_reload_files(pd);
    return true;
}
