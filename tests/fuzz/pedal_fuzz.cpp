// Fuzz target: what reaches orv-pedal from outside, short of the network itself. The first byte
// picks the door: a WebSocket message, an HTTP request (method, path and body on lines of their
// own), a MIDI byte stream through the parser and a set of bindings, or a midi.toml text. It
// holds that
// - a refused message names what was wrong, with a status a client can act on, and an accepted
//   one carries only values the parameter table accepts;
// - every MIDI event lies within MIDI's ranges, and every binding's parameter value within its
//   slot's range;
// - a bindings file that parses is written back as a text that parses to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bindings.hpp"
#include "messages.hpp"
#include "midi.hpp"
#include "orv.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "orv pedal fuzz: %s (%s)\n", what, detail.c_str());
    std::abort();
}

void check(const Parsed &r, const std::string &in) {
    if (!r.ok) {
        if (r.error.empty()) fail("a refusal without a reason", in);
        if (r.status != 400 && r.status != 404 && r.status != 405 && r.status != 413) fail("refusal status", r.error);
        return;
    }
    for (const auto &[slot, v] : r.req.values)
        if (orv_param_check(slot, v) != 1) fail("an accepted value the table refuses", in);
}

const char *const BINDINGS = "[[bind]]\ncc = 7\nparam = \"mix\"\n"
                             "[[bind]]\ncc = 11\nparam = \"rev_type\"\nmin = \"room\"\nmax = \"hall\"\n"
                             "[[bind]]\ncc = 12\nparam = \"hicut\"\nmin = 19000\nmax = 10\n"
                             "[[bind]]\ncc = 64\naction = \"bypass\"\nmomentary = true\n"
                             "[[bind]]\nnote = 60\naction = \"tap\"\n";

void midi(const uint8_t *data, size_t size) {
    static Bindings b = [] {
        Bindings made;
        std::string why;
        if (!bindings_parse(BINDINGS, "midi.toml", &made, &why)) fail("the target's own bindings", why);
        return made;
    }();
    MidiParser p;
    p.channel = size > 0 && data[0] < 0x90 ? data[0] % 17 - 1 : -1;
    if (size > 0 && data[0] % 5 == 0) learn_param(b, P_TIME);
    midi_feed_all(p, data, (int)size, [&](const MidiEvent &ev) {
        if (ev.kind < 0 || ev.kind >= MIDI_KIND_COUNT || ev.channel < 0 || ev.channel > 15 || ev.data1 < 0 ||
            ev.data1 > 127 || ev.data2 < 0 || ev.data2 > 127)
            fail("a MIDI event out of range", std::to_string(ev.kind));
        if (p.channel >= 0 && ev.channel != p.channel) fail("an event past the channel filter", "");
        BindHit hits[8];
        int n = bindings_match(b, ev, hits, 8);
        for (int i = 0; i < n; i++)
            if (hits[i].kind == HIT_PARAM && orv_param_check(hits[i].param, hits[i].value) != 1)
                fail("a binding's value the table refuses", std::to_string(hits[i].value));
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: check(parse_ws(text), text); break;
    case 1: {
        size_t a = text.find('\n'), b2 = a == std::string::npos ? a : text.find('\n', a + 1);
        std::string method = text.substr(0, a);
        std::string path = a == std::string::npos ? "" : text.substr(a + 1, b2 == std::string::npos ? b2 : b2 - a - 1);
        std::string body = b2 == std::string::npos ? "" : text.substr(b2 + 1);
        check(parse_http(method, path, body), text);
        break;
    }
    case 2: midi(data + 1, size - 1); break;
    default: {
        Bindings b;
        std::string why;
        if (!bindings_parse(text, "midi.toml", &b, &why)) {
            if (why.empty()) fail("a refused midi.toml without a reason", text);
            break;
        }
        const std::string once = bindings_text(b);
        Bindings again;
        if (!bindings_parse(once, "midi.toml", &again, &why)) fail("written bindings do not parse", why);
        if (bindings_text(again) != once) fail("bindings change when written twice", once);
        break;
    }
    }
    return 0;
}
