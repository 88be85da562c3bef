// orv-pedal: the engine live on ALSA devices, steered over HTTP and a WebSocket (and MIDI), with
// presets, a set list and a state that survive a pulled plug.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli.hpp"
#include "control.hpp"
#include "engine_io.hpp"
#include "midi_reader.hpp"
#include "server.hpp"
#include "store.hpp"
#include "values.hpp"

namespace {

const char *ABOUT =
    "Runs the engine live like orv-live and serves its controls: an HTTP and WebSocket API (see\n"
    "the README), presets and a set list kept in the state folder, and the state itself, saved as\n"
    "it changes and restored at the next start. On a loopback address it answers only pages of\n"
    "its own; on any other it asks for the pairing token printed at start. SIGINT and SIGTERM\n"
    "save and stop. With --jack it is a JACK client instead of opening ALSA devices (PipeWire's\n"
    "JACK too: pw-jack orv-pedal --jack); its connections are kept in the state and restored.";

// XDG_STATE_HOME counts only when it is absolute; otherwise the folder goes under a non-empty
// HOME, and with neither it is a relative folder in the working directory.
std::string default_data_dir() {
    if (const char *x = std::getenv("XDG_STATE_HOME"); x && *x == '/') return std::string(x) + "/orv";
    if (const char *h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/state/orv";
    return ".orv-state";
}

// "ADDR:PORT", "[v6]:PORT" or "ADDR".
bool split_listen(const std::string &s, std::string *host, int *port) {
    std::string p;
    // A bracketed IPv6 host: "[::1]:8080" gives host ::1 and port 8080, "[::1]" gives the host
    // alone, and anything but a colon after the bracket is refused.
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos) return false;
        *host = s.substr(1, close - 1);
        if (close + 1 < s.size()) {
            if (s[close + 1] != ':') return false;
            p = s.substr(close + 2);
        }
    } else {
        size_t colon = s.rfind(':');
        *host = s.substr(0, colon);
        if (colon != std::string::npos) p = s.substr(colon + 1);
    }
    // With no port text, as in "host:" or a bare address, this succeeds when there is a host and
    // leaves *port as it was.
    if (p.empty()) return !host->empty();
    // Allowing at most five digits keeps stoi in range; "99999" passes this check and is refused
    // by the 65535 test.
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    *port = std::stoi(p);
    return *port <= 65535 && !host->empty();
}

} // namespace

int main(int argc, char **argv) {
    cli_prog = "orv-pedal";
    // Line buffering makes each printed line, such as the address to open, reach a pipe or log as
    // soon as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> plays, caps, midis;
    float p[P_ALL_COUNT];
    int frames = 256, rate = 48000, block = 128, cap_rate = 0;
    bool fast = false, require_token = false;
    std::string jack_name = "orv";
    std::string format, listen = "127.0.0.1:8080", data = default_data_dir();
    CLI::App app(ABOUT, "orv-pedal");
    app.add_option("--play", plays, "Playback devices, most preferred first")->allow_extra_args(false);
    app.add_option("--capture", caps, "Capture devices, most preferred first")->allow_extra_args(false);
    app.add_option("--frames", frames, "Playback buffer, frames")->check(CLI::Range(16, 65536))->capture_default_str();
    app.add_option("--rate", rate, "Engine rate, Hz")->check(CLI::Range(8000, 192000))->capture_default_str();
    app.add_option("--block", block, "Engine block, frames")->check(CLI::Range(1, 1024))->capture_default_str();
    app.add_option("--format", format, "Capture format: s16, s24 (in 4 bytes), s24_3 (packed) or s32")
        ->check(CLI::IsMember({"s16", "s24", "s24_3", "s32"}));
    app.add_option("--cap-rate", cap_rate, "Capture device rate, Hz")->check(CLI::Range(8000, 192000));
    app.add_flag("--fast-drift", fast,
                 "Follow the clock drift with the fast controller (the default is the smooth one: "
                 "steady pitch, slower reaction)");
    app.add_option("--listen", listen, "Address and port to serve on (port 0: any free one)")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    app.add_option("--data", data, "State folder: presets, set list, state, token")->capture_default_str();
    app.add_option("--midi", midis, "MIDI input: an ALSA raw MIDI device (hw:1,0,0) or a byte stream (a FIFO)")
        ->allow_extra_args(false);
    app.add_flag("--require-token", require_token,
                 "Ask for the pairing token on a loopback address too (a machine others log in to)");
    // expected(0, 1) lets --jack stand alone with the name "orv"; its count, not its value,
    // selects JACK below.
    CLI::Option *jack = app.add_option("--jack", jack_name, "Run as a JACK client of this name instead of on ALSA devices")
                            ->expected(0, 1)
                            ->default_str("orv");
    bool want_connect = false, want_no_connect = false;
    CLI::Option *connect = app.add_flag("--connect", want_connect, "Connect the JACK client to the system's first capture and "
                                                     "playback ports (the default on a fresh start)");
    CLI::Option *no_connect = app.add_flag("--no-connect", want_no_connect, "Leave the JACK client's routing to the user");
    connect->excludes(no_connect);
    ParamOptions po;
    add_param_options(app, po);
    parse_args(app, po, argc, argv, p);
    const bool use_jack = jack->count() > 0;

    ServerOptions so;
    if (!split_listen(listen, &so.host, &so.port)) fail("--listen: expected ADDR:PORT, got '" + listen + "'");
    const std::map<std::string, int> formats = {{"s16", 2}, {"s24", 6}, {"s24_3", 32}, {"s32", 10}};
    std::string play, cap;
    for (const std::string &d : plays) add_devices(play, d);
    for (const std::string &d : caps) add_devices(cap, d);
    if (play.empty() && !use_jack) fail("no playback device (--play)\n" + app.help());

    Pedal pd;
    std::string why;
    // The store opens first because the restored state, presets and MIDI bindings below all come
    // from it; a failure exits with code 1.
    if (!store_open(pd.store, data, &why)) fail("state folder: " + why, 1);
    state_init(pd.state);
    store_load(pd.store, pd.book, &pd.state);
    store_load_midi(pd.store, &pd.midi);
    pd.state.tuner = false; // a restart never leaves the output muted for tuning
    // p replaces the restored parameters only when presets or sets are named on the command line.
    if (!po.presets.empty() || !po.sets.empty()) {
        // the command line's sound replaces the restored one; bypass stays
        for (int i = 0; i < P_ALL_COUNT; i++)
            if (i != P_ON) pd.state.p[i] = p[i];
        const std::string &last = po.presets.empty() ? std::string() : po.presets.back();
        // The state names the last preset only when no set list was given and that preset is in
        // the book; otherwise it names none.
        pd.state.preset = po.sets.empty() && book_find(pd.book, last) ? last : "";
        pd.state.modified = false;
    }

    // A non-loopback address always needs the token, and --require-token adds loopback; an empty
    // token ends the program.
    so.access.token_mode = require_token || !host_is_loopback(so.host);
    if (so.access.token_mode) {
        so.access.token = store_token(pd.store, &why);
        if (so.access.token.empty()) fail("pairing token: " + why, 1);
    }
    int port = 0;
    // The server is created before the engine, so with port 0 the port actually bound comes back
    // in port for the printed address.
    auto srv = server_create(pd, so, &port, &why);
    if (!srv) fail(why, 1);

    pd.g = eng_create(rate, block);
    if (!pd.g) fail("cannot create the engine", 1);
    pd.tuner = tuner_create(rate, 7168);
    pedal_sync(pd);
    // Mode 0 is the fast controller and 1 the smooth default, as the --fast-drift help describes.
    eng_set_drift_mode(pd.g, fast ? 0 : 1);
    // Either option alone sets both: without --format the map's s16 code is used, and without
    // --cap-rate the engine rate.
    if (!format.empty() || cap_rate) eng_set_cap_format(pd.g, format.empty() ? 2 : formats.at(format), cap_rate ? cap_rate : rate);
    // JACK: the saved connections unless the command line says otherwise; none saved is a fresh start
    const char *links = want_no_connect ? ""
                        : want_connect || !pd.state.jack_known ? nullptr
                                                                   : pd.state.jack_links.c_str();
    // Filled only under JACK; an empty pd.jack.name makes pedal_follow_jack return at once on
    // ALSA.
    if (use_jack) {
        pd.jack.name = jack_name;
        pd.jack.block = block;
        pd.jack.rate = rate;
    }
    // links is null with --connect or when no connections were saved, empty with --no-connect, and
    // otherwise the saved list; it points into pd.state, which outlives this call.
    if (use_jack ? !eng_start_jack(pd.g, jack_name.c_str(), links)
                 : !eng_start(pd.g, play.c_str(), cap.empty() ? nullptr : cap.c_str(), frames)) {
        std::string err = eng_error(pd.g);
        fail("live I/O did not start: " + (err.empty() ? std::string("unknown reason") : err), 1);
    }

    std::string shown = so.host;
    // A wildcard address is shown as this machine's name plus .local, and a literal IPv6 address
    // gets brackets so it fits in a URL.
    if (so.host == "0.0.0.0" || so.host == "::") {
        char name[256] = {};
        // The buffer is zeroed and one byte less than its size is passed, so the name stays
        // terminated even if gethostname truncates it.
        gethostname(name, sizeof name - 1);
        shown = std::string(name) + ".local";
    } else if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
    std::printf("orv-pedal: open http://%s:%d/%s\n", shown.c_str(), port,
                so.access.token_mode ? ("?token=" + so.access.token).c_str() : "");
    std::printf("orv-pedal: state in %s\n", data.c_str());
    std::vector<MidiReader *> readers;
    Server *sp = srv.get();
    for (const std::string &m : midis) {
        MidiReader *r = midi_reader_start(
            m, -1, [sp](const MidiEvent &ev) { server_post(*sp, [sp, ev] { server_midi(*sp, ev); }); }, &why);
        // A MIDI input that fails to open is reported and skipped rather than ending the program.
        if (r) readers.push_back(r);
        else std::fprintf(stderr, "orv-pedal: MIDI input %s: %s (going on without it)\n", m.c_str(), why.c_str());
    }

    server_run(*srv);
    // The readers stop before the server is released, since their callbacks still use sp.
    for (MidiReader *r : readers) midi_reader_stop(r);
    srv.reset();
    if (use_jack) {
        // The connections as the user left them, for the next start.
        pd.state.jack_links = engine_jack_links(pd.g);
        pd.state.jack_known = true;
        if (!write_atomic(store_state_path(pd.store), state_text(pd.state), 0644, &why))
            std::fprintf(stderr, "orv-pedal: could not save the JACK connections: %s\n", why.c_str());
    }
    tuner_destroy(pd.tuner);
    std::printf("orv-pedal: state saved, stopped\n");
    // the engine's threads are stopped by its destruction
    eng_destroy(pd.g);
    return 0;
}
