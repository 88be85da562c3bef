// orv-live: runs the engine live on ALSA devices and shows what it is doing on one line.
#include <alsa/asoundlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orv.h"
#include "cli.hpp"
#include "param_names.hpp"

namespace {

const char *ABOUT =
    "Plays the engine's output on the first playback device that opens and feeds it from the\n"
    "first capture device that opens (none: silence in, the effects still run). Devices are ALSA\n"
    "PCM names, most preferred first; a name may carry ALSA arguments after commas (hw:1,0 or\n"
    "vcard:BUS=x,SRC=sine), and the options may be repeated. With --jack it is a JACK client\n"
    "instead (ports in_1, in_2, out_1, out_2; PipeWire's JACK too: pw-jack orv-live --jack),\n"
    "at the server's rate and buffer size. Ctrl-C (or --seconds) stops.";

// Only ever set by the signal handler and read by the status loop, so the sig_atomic_t flag is all
// the two share.
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

int list_devices() {
    void **hints = nullptr;
    // A failure here exits with status 1, not the usage status 2.
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) fail("cannot list ALSA devices", 1);
    for (void **h = hints; *h; h++) {
        char *name = snd_device_name_get_hint(*h, "NAME");
        char *desc = snd_device_name_get_hint(*h, "DESC");
        char *io = snd_device_name_get_hint(*h, "IOID");
        if (name) {
            std::string d = desc ? desc : "";
            for (char &c : d)
                if (c == '\n') c = ' ';
            // IOID is absent for devices that do both directions. Any value other than "Input" is
            // shown as playback.
            std::printf("%-32s %-9s %s\n", name, io ? (std::strcmp(io, "Input") == 0 ? "capture" : "playback") : "both",
                        d.c_str());
        }
        // The hint strings are heap copies, released with free whether or not they are null.
        std::free(name);
        std::free(desc);
        std::free(io);
    }
    snd_device_name_free_hint(hints);
    return 0;
}

std::string db(float peak) {
    char s[16];
    // Below 1e-5, that is −100 dB, the peak prints as −inf, which also keeps log10 away from 0.
    if (peak < 1e-5f) std::snprintf(s, sizeof s, "  -inf");
    else std::snprintf(s, sizeof s, "%6.1f", 20 * std::log10(peak));
    return s;
}

// Peak of a channel in dB, with a clip mark at full scale.
std::string meter(float peak) { return db(peak) + (peak >= 0.999f ? "!" : " "); }

} // namespace

int main(int argc, char **argv) {
    cli_prog = "orv-live";
    std::vector<std::string> plays, caps;
    float p[P_ALL_COUNT];
    int frames = 256, rate = 48000, block = 128, fmt = 0, cap_rate = 0;
    double seconds = 0;
    bool list = false, smooth = false, connect = true;
    std::string jack_name = "orv";
    CLI::App app(ABOUT, "orv-live");
    app.add_flag("--list", list, "List the machine's ALSA devices and exit");
    app.add_option("--play", plays, "Playback devices, most preferred first")->allow_extra_args(false);
    app.add_option("--capture", caps, "Capture devices, most preferred first")->allow_extra_args(false);
    app.add_option("--frames", frames, "Playback buffer, frames")->check(CLI::Range(16, 65536))->capture_default_str();
    app.add_option("--rate", rate, "Engine rate, Hz")->check(CLI::Range(8000, 192000))->capture_default_str();
    app.add_option("--block", block, "Engine block, frames")->check(CLI::Range(1, 1024))->capture_default_str();
    std::string format;
    app.add_option("--format", format, "Capture format: s16, s24 (in 4 bytes), s24_3 (packed) or s32")
        ->check(CLI::IsMember({"s16", "s24", "s24_3", "s32"}));
    app.add_option("--cap-rate", cap_rate, "Capture device rate, Hz")->check(CLI::Range(8000, 192000));
    app.add_option("--seconds", seconds, "Stop after this long")->check(CLI::Range(0.0, 1e7));
    app.add_flag("--smooth-drift", smooth,
                 "Follow the clock drift with the smooth controller: steady pitch, slower reaction "
                 "(the default reacts fast, its correction moves in steps)");
    // A bare --jack takes the default name "orv". The option's count, not the name, decides
    // whether JACK is used.
    CLI::Option *jack = app.add_option("--jack", jack_name, "Run as a JACK client of this name instead of on ALSA devices")
                            ->expected(0, 1)
                            ->default_str("orv");
    // Only --no-connect turns connecting off; disable_flag_override rejects a value written after
    // the flag.
    app.add_flag("--connect,!--no-connect", connect,
                 "Connect the client to the system's first capture and playback ports (the default), or leave "
                 "the routing to the user")
        ->disable_flag_override();
    ParamOptions po;
    add_param_options(app, po);
    parse_args(app, po, argc, argv, p);
    if (list) return list_devices();
    const bool use_jack = jack->count() > 0;
    // the capture formats the engine decodes, by their ALSA codes
    const std::map<std::string, int> formats = {{"s16", 2}, {"s24", 6}, {"s24_3", 32}, {"s32", 10}};
    if (!format.empty()) fmt = formats.at(format);
    std::string play, cap;
    for (const std::string &d : plays) add_devices(play, d);
    for (const std::string &d : caps) add_devices(cap, d);
    // JACK needs no device list; ALSA needs at least one playback name, and capture may be empty.
    if (play.empty() && !use_jack) fail("no playback device (--play)\n" + app.help());

    Eng *g = eng_create(rate, block);
    if (!g) fail("cannot create the engine", 1);
    eng_set_params_n(g, p, orv_param_count());
    eng_set_drift_mode(g, smooth ? 1 : 0);
    // Either option alone still sets both: a missing format falls back to the s16 code 2, and a
    // missing capture rate to the engine rate.
    if (fmt || cap_rate) eng_set_cap_format(g, fmt ? fmt : 2, cap_rate ? cap_rate : rate);
    // The JACK start gets nullptr when connecting and an empty string with --no-connect. The ALSA
    // start gets nullptr for capture when none was named.
    if (use_jack ? !eng_start_jack(g, jack_name.c_str(), connect ? nullptr : "")
                 : !eng_start(g, play.c_str(), cap.empty() ? nullptr : cap.c_str(), frames)) {
        // The message is copied into a string before eng_destroy so that it outlives the engine.
        std::string why = eng_error(g);
        eng_destroy(g);
        fail("live I/O did not start: " + (why.empty() ? std::string("unknown reason") : why), 1);
    }
    // The handlers are set only once I/O runs; a Ctrl-C before that ends the process in the
    // default way.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    const bool tty = isatty(STDOUT_FILENO);
    const auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    int tick = 0;
    while (!stop_requested && (seconds <= 0 || elapsed < seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Elapsed time comes from the steady clock, not from counting sleeps, so oversleeping does
        // not stretch --seconds.
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        float s[STATUS_COUNT], in[3];
        eng_status(g, s, STATUS_COUNT);
        // The JACK server's rate shows up in the capture-rate status. A mismatch means the engine
        // was created at a rate the server does not run.
        if (use_jack && s[STATUS_CAP_RATE] > 0 && (int)s[STATUS_CAP_RATE] != rate) {
            // The server runs at another rate: a new engine for it, same sound, same connections.
            std::vector<char> links((size_t)eng_jack_links(g, nullptr, 0) + 1);
            eng_jack_links(g, links.data(), (int)links.size());
            eng_destroy(g);
            rate = (int)s[STATUS_CAP_RATE];
            g = eng_create(rate, block);
            if (!g) fail("cannot create the engine", 1);
            eng_set_params_n(g, p, orv_param_count());
            if (!eng_start_jack(g, jack_name.c_str(), links.data()))
                fail(std::string("JACK client did not restart at the server's rate: ") + eng_error(g), 1);
            // The status just read came from the destroyed engine, so this tick prints nothing.
            continue;
        }
        eng_cap_level(g, in);
        // On a terminal one line, redrawn ten times a second; into a pipe one line a second.
        if (!tty && ++tick % 10) continue;
        std::string err = eng_error(g), cerr = eng_cap_error(g);
        std::printf("%sin %s %s  out %s %s  load %5.1f%%  xrun %d/%d  ring %4.0f/%-4.0f %+7.1f ppm %s%s  %s"
                    "play %s%s  cap %s%s%s%s%s%s",
                    tty ? "\r" : "", meter(in[0]).c_str(), meter(in[1]).c_str(), meter(s[STATUS_OUT_PEAK_L]).c_str(),
                    meter(s[STATUS_OUT_PEAK_R]).c_str(), s[STATUS_LOAD] * 100, (int)s[STATUS_UNDERRUNS],
                    (int)s[STATUS_CAP_XRUNS], s[STATUS_RING_FILL], s[STATUS_RING_TARGET], s[STATUS_RATIO_PPM],
                    smooth ? "smooth" : "fast", s[STATUS_PRIMING] > 0 ? " priming" : "",
                    p[P_GATE_THRESH] > orv_param_info(P_GATE_THRESH)->min ? (s[STATUS_GATE] < 0.5f ? "gate closed  " : "gate open  ") : "",
                    s[STATUS_PLAY_OPEN] > 0 ? "" : "(closed) ", eng_device(g),
                    s[STATUS_CAP_OPEN] > 0 ? "" : "(closed) ", eng_cap_device(g),
                    err.empty() ? "" : "  error: ", err.c_str(), cerr.empty() ? "" : "  capture error: ", cerr.c_str());
        // On a terminal this clears what remains of a longer earlier line after the carriage
        // return.
        std::printf(tty ? "\033[K" : "\n");
        std::fflush(stdout);
    }
    // The final counts are read before eng_destroy, since g cannot be asked afterwards.
    float s[STATUS_COUNT];
    eng_status(g, s, STATUS_COUNT);
    eng_destroy(g);
    // On a terminal a newline first leaves the meter line in place. Elapsed time is rounded to 0.1
    // s.
    std::printf("%sstopped after %g s: %.0f blocks, %.0f playback underruns, %.0f capture errors\n", tty ? "\n" : "",
                std::round(elapsed * 10) / 10, s[STATUS_BLOCKS], s[STATUS_UNDERRUNS], s[STATUS_CAP_XRUNS]);
    return 0;
}
