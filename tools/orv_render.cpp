// orv-render: runs an audio file (or the built-in demo riff) through the engine.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio_in.hpp"
#include "demo_riff.hpp"
#include "orv.h"
#include "cli.hpp"
#include "param_names.hpp"

namespace {

const char *ABOUT =
    "Runs INPUT (any file libsndfile reads, mono or stereo) through the engine at the file's\n"
    "rate and writes OUTPUT. Without INPUT it renders a built-in demo riff at --rate.\n"
    "--drift PPM feeds the input through the input ring as if its clock ran PPM fast (or slow)\n"
    "and pulls the output on the engine's clock, so the drift correction can be heard.\n"
    "The output is late by the engine's latency (drv_quality adds 22 frames below 64 kHz, 19 from\n"
    "there on); --compensate drops that many frames from its start and renders as many more at its\n"
    "end, so that it lines up with the input.\n"
    "--amp FILE.nam loads an amp capture and plays it (amp_type=capture); so does a preset file's\n"
    "amp = \"name.nam\", looked for next to the preset, then in $XDG_DATA_HOME/orv/amps.\n"
    "--cab FILE loads a cabinet impulse response (any file libsndfile reads, mono or stereo, up\n"
    "to 10 s) and plays it (cab_type=file); so does a preset file's cab = \"name.wav\", looked for\n"
    "next to the preset, then in $XDG_DATA_HOME/orv/cabs.";

struct Options {
    std::string input, output = "orv-out.wav", amp, cab;
    int format = SF_FORMAT_FLOAT;
    float p[P_ALL_COUNT];
    double tail_s = 2.0;
    double drift_ppm = 0;
    bool drift = false;
    int block = 256, rate = 48000;
    bool quiet = false, compensate = false;
};

Options parse(int argc, char **argv) {
    Options o;
    CLI::App app(ABOUT, "orv-render");
    app.add_option("INPUT", o.input, "Input file (default: the demo riff)");
    app.add_option("-o,--output", o.output, "Output file")->capture_default_str();
    app.add_option("--tail", o.tail_s, "Seconds rendered after the input ends")->check(CLI::Range(0.0, 600.0))
        ->capture_default_str();
    app.add_option("--block", o.block, "Frames per engine call")->check(CLI::Range(1, 1024))->capture_default_str();
    app.add_option("--rate", o.rate, "Rate of the demo riff, Hz")->check(CLI::Range(8000, 768000))
        ->capture_default_str();
    std::string format = "float";
    app.add_option("--format", format, "Output sample format: s16, s24, s32 or float")
        ->check(CLI::IsMember({"s16", "s24", "s32", "float", "pcm16", "pcm24"}))
        ->capture_default_str();
    app.add_option("--drift", o.drift_ppm, "Input clock offset, ppm")->check(CLI::Range(-100000.0, 100000.0));
    app.add_flag("--compensate", o.compensate, "Output lined up with the input: without the engine's latency");
    app.add_flag("--quiet", o.quiet, "No report");
    app.add_option("--amp", o.amp, "Amp capture (.nam) the amp stage plays; sets amp_type=capture")
        ->type_name("FILE.nam");
    app.add_option("--cab", o.cab, "Cabinet impulse response file");
    ParamOptions po;
    add_param_options(app, po);
    parse_args(app, po, argc, argv, o.p);
    if (o.amp.empty() && !po.files.amp.empty()) o.amp = po.files.amp, o.p[P_AMP_TYPE] = AMP_CAPTURE;
    if (o.cab.empty()) o.cab = po.files.cab;
    if (!o.cab.empty()) o.p[P_CAB_TYPE] = CAB_FILE;
    o.drift = app.count("--drift") > 0;
    if (!o.amp.empty() && app.count("--amp")) o.p[P_AMP_TYPE] = AMP_CAPTURE;
    // pcm16 and pcm24 are the names earlier versions took
    const std::map<std::string, int> formats = {{"s16", SF_FORMAT_PCM_16}, {"s24", SF_FORMAT_PCM_24},
                                                {"s32", SF_FORMAT_PCM_32}, {"float", SF_FORMAT_FLOAT},
                                                {"pcm16", SF_FORMAT_PCM_16}, {"pcm24", SF_FORMAT_PCM_24}};
    o.format = formats.at(format);
    return o;
}

// The capture in path, or exit status 2 naming the file and the fault.
void load_amp(Eng *g, const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f.is_open()) fail(path + ": cannot be opened");
    // no more than the loader takes, whatever the file's size
    constexpr size_t AMP_FILE_MAX = 32u << 20;
    std::string text;
    std::vector<char> piece(1 << 16);
    while (f.read(piece.data(), (std::streamsize)piece.size()) || f.gcount() > 0) {
        text.append(piece.data(), (size_t)f.gcount());
        if (text.size() > AMP_FILE_MAX) fail(path + ": larger than 32 MiB");
    }
    if (f.bad()) fail(path + ": cannot be read");
    char err[256];
    if (eng_load_amp(g, text.data(), text.size(), err, sizeof err) != 0) fail(path + ": " + err);
}

// The file's response into g; any fault exits with status 2, naming the file.
void load_cab(Eng *g, const std::string &path) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> f(sf_open(path.c_str(), SFM_READ, &info), sf_close);
    if (!f) fail(path + ": " + sf_strerror(nullptr));
    if (info.channels < 1 || info.channels > 2 || info.samplerate < 8000 || info.samplerate > 768000)
        fail(path + ": a cabinet response must be mono or stereo at 8 to 768 kHz");
    // one frame past the limit read at most, whatever the header says
    const sf_count_t cap = (sf_count_t)10 * info.samplerate + 1;
    std::vector<float> ir((size_t)cap * (size_t)info.channels);
    sf_count_t got = 0, k;
    while (got < cap && (k = sf_readf_float(f.get(), ir.data() + got * info.channels, cap - got)) > 0) got += k;
    char err[256];
    if (eng_load_cab(g, ir.data(), (int)got, info.channels, info.samplerate, err, sizeof err) != 0)
        fail(path + ": " + err);
}

void progress(size_t done, size_t total) {
    int w = 40, fill = (int)(w * done / std::max<size_t>(total, 1));
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", fill, "########################################", w - fill, "",
                 (int)(100 * done / std::max<size_t>(total, 1)));
}

} // namespace

int main(int argc, char **argv) {
    cli_prog = "orv-render";
    Options o = parse(argc, argv);
    int rate = o.rate;
    // The input, streamed: a file in pieces of a fixed size, or the demo riff. Nothing is sized
    // from a file's header or from --tail, so neither a lying header nor a long tail costs memory.
    std::unique_ptr<AudioIn> file;
    std::vector<float> riff;
    size_t riff_at = 0, frames; // frames: what the input says it holds, until it ends
    if (!o.input.empty()) {
        file = std::make_unique<AudioIn>();
        std::string why;
        if (!audio_open(*file, o.input, &why)) fail(why, 1);
        rate = file->info.samplerate;
        frames = (size_t)std::max<sf_count_t>(file->info.frames, 0);
    } else {
        riff = demo_riff(rate);
        frames = riff.size() / 2;
    }
    auto read = [&](float *dst, size_t n) {
        if (file) return file->take(dst, n);
        size_t k = std::min(n, riff.size() / 2 - riff_at);
        std::memcpy(dst, riff.data() + 2 * riff_at, 2 * k * sizeof(float));
        riff_at += k;
        return k;
    };
    std::unique_ptr<Eng, void (*)(Eng *)> g(eng_create(rate, o.block), eng_destroy);
    if (!g) fail("cannot create an engine at " + std::to_string(rate) + " Hz", 1);
    if (!o.amp.empty()) load_amp(g.get(), o.amp);
    if (!o.cab.empty()) load_cab(g.get(), o.cab);
    eng_reset(g.get(), o.p, orv_param_count()); // from the first sample on its values: no glide in
    float st[STATUS_COUNT];
    eng_status(g.get(), st, STATUS_COUNT);
    // frames of output dropped from the start, and rendered beyond the tail instead
    const size_t late = o.compensate ? (size_t)st[STATUS_LATENCY] : 0;

    size_t tail = (size_t)(o.tail_s * rate) + late;
    size_t total = frames > SIZE_MAX / 2 ? SIZE_MAX / 2 : frames + tail;
    bool ended = false; // the input gave out: total is now its true length plus the tail
    // k of the n frames asked for at frame `from` arrived: the rest of dst becomes silence, and
    // a first short read ends the input there
    auto arrived = [&](float *dst, size_t from, size_t k, size_t n) {
        std::fill(dst + 2 * k, dst + 2 * n, 0.0f);
        if (k < n && !ended) {
            ended = true;
            frames = from + k;
            total = std::min(total, frames + tail);
        }
    };

    SF_INFO oi{};
    oi.samplerate = rate;
    oi.channels = 2;
    oi.format = SF_FORMAT_WAV | o.format;
    SNDFILE *out = sf_open(o.output.c_str(), SFM_WRITE, &oi);
    if (!out) fail(o.output + ": " + sf_strerror(nullptr), 1);

    bool bar = !o.quiet && isatty(STDERR_FILENO) && total > (size_t)rate * 10;
    float peak[4] = {0, 0, 0, 0};
    size_t dropped = 0;
    std::vector<float> buf(2 * (size_t)o.block), inb(2 * (size_t)o.block);
    // output gathered into large pieces, written in few calls
    std::vector<float> pend;
    pend.reserve(2 * AudioIn::PIECE + 2 * (size_t)o.block);
    auto flush = [&] {
        sf_count_t k = (sf_count_t)(pend.size() / 2);
        if (sf_writef_float(out, pend.data(), k) != k) fail(o.output + ": write failed", 1);
        pend.clear();
    };
    // With drift, the input clock runs at rate x (1 + ppm): a producer pushes 256-frame periods
    // whenever its clock is due, the output side pulls blocks on the engine's clock.
    const double in_rate = rate * (1 + o.drift_ppm * 1e-6);
    const size_t period = 256;
    size_t pushed = 0, settle = (size_t)rate * 10, ratio_n = 0;
    double ratio_sum = 0; // ppm, summed after the first 10 s, once the controller has settled
    std::vector<float> pbuf(2 * period);
    for (size_t at = 0; at < total; at += (size_t)o.block) {
        size_t n = std::min<size_t>((size_t)o.block, total - at);
        if (o.drift) {
            double due = (double)(at + n) / rate * in_rate;
            while ((double)pushed < due) {
                arrived(pbuf.data(), pushed, ended ? 0 : read(pbuf.data(), period), period);
                eng_push_input(g.get(), pbuf.data(), (int)period);
                pushed += period;
            }
            if (at >= total) break;
            n = std::min(n, total - at);
            eng_pull(g.get(), buf.data(), (int)n);
        } else {
            arrived(inb.data(), at, ended ? 0 : read(inb.data(), n), n);
            if (at >= total) break;
            n = std::min(n, total - at);
            eng_process(g.get(), inb.data(), buf.data(), (int)n);
        }
        eng_status(g.get(), st, STATUS_COUNT);
        if (o.drift && at >= settle) ratio_sum += st[STATUS_RATIO_PPM], ratio_n++;
        for (int k = STATUS_IN_PEAK_L; k <= STATUS_OUT_PEAK_R; k++) peak[k] = std::max(peak[k], st[k]);
        const size_t drop = std::min(n, late - dropped);
        dropped += drop;
        pend.insert(pend.end(), buf.begin() + 2 * (ptrdiff_t)drop, buf.begin() + 2 * (ptrdiff_t)n);
        if (pend.size() >= 2 * AudioIn::PIECE) flush();
        if (bar && (at / o.block) % 64 == 0) progress(at, total);
    }
    flush();
    if (bar) progress(total, total), std::fputc('\n', stderr);
    sf_close(out);
    eng_status(g.get(), st, STATUS_COUNT);

    if (!o.quiet) {
        auto db = [](float v) { return v > 0 ? 20 * std::log10(v) : -INFINITY; };
        std::printf("%s: %.2f s at %d Hz (+%.2f s tail)\n", o.output.c_str(), (double)frames / rate, rate, o.tail_s);
        std::printf("latency: %d frames%s\n", (int)st[STATUS_LATENCY], late ? ", compensated" : "");
        std::printf("input peak  L %6.1f dBFS  R %6.1f dBFS\n", db(peak[0]), db(peak[1]));
        std::printf("output peak L %6.1f dBFS  R %6.1f dBFS\n", db(peak[2]), db(peak[3]));
        std::printf("non-finite recoveries: %d\n", (int)st[STATUS_NAN_RESETS]);
        if (o.drift)
            std::printf("drift %+.0f ppm: ratio %+.1f ppm at the end, %+.1f ppm mean after 10 s; "
                        "ring underruns %d, overruns %d\n",
                        o.drift_ppm, (double)st[STATUS_RATIO_PPM], ratio_n ? ratio_sum / (double)ratio_n : 0.0,
                        (int)st[STATUS_RING_UNDER], (int)st[STATUS_RING_OVER]);
    }
    return 0;
}
