// The capture loader on arbitrary text: a refusal or a model that plays, a few blocks of it at
// another rate, finite for finite input or not, never a crash, a leak or a huge allocation.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "amp/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    AmpModel m;
    std::string err;
    if (!amp_parse(reinterpret_cast<const char *>(data), size, m, err)) return 0;
    if (!amp_prepare(m, 44100, err)) return 0;
    AmpModel &net = m.kind == MODEL_CONTAINER ? m.subs[amp_pick(m, 0.3f)] : m;
    float x[256], y[256];
    for (int i = 0; i < 256; i++) x[i] = 0.5f * std::sin(0.05f * (float)i);
    for (int b = 0; b < 3; b++) amp_play(net, x, y, 256);
    amp_rewarm(net);
    amp_play(net, x, y, 64);
    return 0;
}
