/*
 * Wraps the engine's C calls for the server: one call hands over the whole parameter vector, and
 * the rest read status slots, device and backend names, JACK links, capture peaks and the scope
 * rings. Every float bound for JSON passes through pedal_json_number. No function keeps state of
 * its own, so call order matters only to the engine, as with engine_cap_level, whose peaks cover
 * the time since its previous call.
 */
#include "engine_io.hpp"

#include "values.hpp"

using nlohmann::json;

void engine_apply(Eng *g, const std::vector<float> &p) { eng_set_params_n(g, p.data(), (int)p.size()); }

namespace {
#define ORV_STATUS_NAME(id, name) name,
// ORV_STATUS_SLOTS lists the slots in order, so entry i here names status slot i, as engine_status
// relies on.
const char *const STATUS_NAMES[] = {ORV_STATUS_SLOTS(ORV_STATUS_NAME)};
#undef ORV_STATUS_NAME
} // namespace

json engine_status(Eng *g) {
    float s[STATUS_COUNT] = {};
    eng_status(g, s, STATUS_COUNT);
    json o = json::object();
    for (int i = 0; i < STATUS_COUNT; i++) o[STATUS_NAMES[i]] = pedal_json_number(s[i]);
    return o;
}

json engine_devices(Eng *g) {
    return {{"play", eng_device(g)},
            {"capture", eng_cap_device(g)},
            {"play_error", eng_error(g)},
            {"capture_error", eng_cap_error(g)},
            {"backend", eng_backend(g)}};
}

std::string engine_jack_links(Eng *g) {
    // The string is sized by what the first call, given no buffer, returns; the second call gets
    // one byte more, the room std::string keeps past its end for a terminator.
    std::string text((size_t)eng_jack_links(g, nullptr, 0), '\0');
    eng_jack_links(g, text.data(), (int)text.size() + 1);
    return text;
}

void engine_cap_level(Eng *g, float out[3]) { eng_cap_level(g, out); }

json engine_scope(Eng *g) {
    constexpr int FRAMES = 7168; // the engine's scope ring
    std::vector<float> buf(2 * FRAMES);
    json o = json::object();
    for (int which = 0; which < 2; which++) {
        // n frames come back interleaved, so 2 * n floats are read: with n = 3, that is l r l r l
        // r.
        int n = eng_scope(g, which, buf.data(), FRAMES);
        json v = json::array();
        for (int i = 0; i < 2 * n; i++) v.push_back(pedal_json_number(buf[(size_t)i]));
        o[which ? "output" : "input"] = std::move(v);
    }
    return o;
}

json engine_meters(Eng *g, const float cap[3]) {
    float s[STATUS_COUNT] = {};
    // One status read serves every field, so the output peaks, load and ring figures come from the
    // same moment.
    eng_status(g, s, STATUS_COUNT);
    auto n = [](float v) { return pedal_json_number(v); };
    return {{"in", {n(cap[0]), n(cap[1])}},
            {"out", {n(s[STATUS_OUT_PEAK_L]), n(s[STATUS_OUT_PEAK_R])}},
            {"load", n(s[STATUS_LOAD])},
            {"underruns", n(s[STATUS_UNDERRUNS])},
            {"cap_xruns", n(s[STATUS_CAP_XRUNS])},
            {"ring_fill", n(s[STATUS_RING_FILL])},
            {"ring_target", n(s[STATUS_RING_TARGET])},
            {"drift_ppm", n(s[STATUS_RATIO_PPM])}};
}
