// orv-render: runs an audio file (or the built-in demo riff) through the engine.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "demo_riff.hpp"
#include "orv.h"
#include "cli.hpp"
#include "param_names.hpp"

namespace {

const char *ABOUT =
    "Runs INPUT (any file libsndfile reads, mono or stereo) through the engine at the file's\n"
    "rate and writes OUTPUT. Without INPUT it renders a built-in demo riff at --rate.\n"
    "--drift PPM feeds the input through the input ring as if its clock ran PPM fast (or slow)\n"
    "and pulls the output on the engine's clock, so the drift correction can be heard.";

struct Options {
    std::string input, output = "orv-out.wav";
    int format = SF_FORMAT_FLOAT;
    float p[P_ALL_COUNT];
    double tail_s = 2.0;
    double drift_ppm = 0;
    bool drift = false;
    int block = 256, rate = 48000;
    bool quiet = false;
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
    app.add_flag("--quiet", o.quiet, "No report");
    ParamOptions po;
    add_param_options(app, po);
    parse_args(app, po, argc, argv, o.p);
    o.drift = app.count("--drift") > 0;
    // pcm16 and pcm24 are the names earlier versions took
    const std::map<std::string, int> formats = {{"s16", SF_FORMAT_PCM_16}, {"s24", SF_FORMAT_PCM_24},
                                                {"s32", SF_FORMAT_PCM_32}, {"float", SF_FORMAT_FLOAT},
                                                {"pcm16", SF_FORMAT_PCM_16}, {"pcm24", SF_FORMAT_PCM_24}};
    o.format = formats.at(format);
    return o;
}

// The input file, read ahead in large pieces and handed out as interleaved stereo blocks:
// a long file need not sit in memory, nor pass through many small reads.
struct Reader {
    SNDFILE *f = nullptr;
    SF_INFO info{};
    std::vector<float> raw, st; // one piece as read, and as stereo
    size_t have = 0, used = 0;  // stereo frames in st, and frames of them handed out
    bool ended = false;         // the file gave no more frames

    static const size_t PIECE = 16384; // frames per read

    explicit Reader(const std::string &path) {
        f = sf_open(path.c_str(), SFM_READ, &info);
        if (!f) fail(path + ": " + sf_strerror(nullptr), 1);
        if (info.channels < 1 || info.channels > 2) fail(path + ": only mono or stereo files", 1);
        if (info.samplerate < 8000 || info.samplerate > 768000) fail(path + ": sample rate out of range", 1);
        raw.resize(PIECE * (size_t)info.channels);
        st.resize(2 * PIECE);
    }
    ~Reader() { sf_close(f); }

    // Up to n frames into dst; returns how many the file still had.
    size_t take(float *dst, size_t n) {
        size_t done = 0;
        while (done < n) {
            if (used == have) {
                if (ended) break;
                sf_count_t got = sf_readf_float(f, raw.data(), (sf_count_t)PIECE);
                if (got <= 0) {
                    ended = true;
                    break;
                }
                const int ch = info.channels;
                for (sf_count_t i = 0; i < got; i++) {
                    st[2 * i] = raw[i * ch];
                    st[2 * i + 1] = raw[i * ch + ch - 1];
                }
                have = (size_t)got, used = 0;
            }
            size_t k = std::min(n - done, have - used);
            std::memcpy(dst + 2 * done, st.data() + 2 * used, 2 * k * sizeof(float));
            done += k, used += k;
        }
        return done;
    }
};

// The whole input as interleaved stereo at its own rate.
std::vector<float> load(const std::string &path, int *rate) {
    Reader r(path);
    std::vector<float> st(2 * (size_t)r.info.frames);
    st.resize(2 * r.take(st.data(), (size_t)r.info.frames));
    *rate = r.info.samplerate;
    return st;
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
    // A file is streamed through, except where the drift mode pushes input ahead of the engine.
    std::unique_ptr<Reader> file;
    std::vector<float> in;
    size_t frames;
    if (!o.input.empty() && !o.drift) {
        file = std::make_unique<Reader>(o.input);
        rate = file->info.samplerate;
        frames = (size_t)file->info.frames;
    } else {
        in = o.input.empty() ? demo_riff(rate) : load(o.input, &rate);
        frames = in.size() / 2;
    }
    size_t tail = (size_t)(o.tail_s * rate), total = frames + tail;
    if (!file) in.resize(2 * total, 0.0f);

    std::unique_ptr<Eng, void (*)(Eng *)> g(eng_create(rate, o.block), eng_destroy);
    if (!g) fail("cannot create an engine at " + std::to_string(rate) + " Hz", 1);
    eng_set_params_n(g.get(), o.p, orv_param_count());

    SF_INFO oi{};
    oi.samplerate = rate;
    oi.channels = 2;
    oi.format = SF_FORMAT_WAV | o.format;
    SNDFILE *out = sf_open(o.output.c_str(), SFM_WRITE, &oi);
    if (!out) fail(o.output + ": " + sf_strerror(nullptr), 1);

    bool bar = !o.quiet && isatty(STDERR_FILENO) && total > (size_t)rate * 10;
    float peak[4] = {0, 0, 0, 0}, st[STATUS_COUNT];
    std::vector<float> buf(2 * (size_t)o.block), inb(file ? 2 * (size_t)o.block : 0);
    // output gathered into large pieces, written in few calls
    std::vector<float> pend;
    pend.reserve(2 * Reader::PIECE + 2 * (size_t)o.block);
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
    std::vector<float> silence(2 * period, 0.0f);
    for (size_t at = 0; at < total; at += (size_t)o.block) {
        int n = (int)std::min<size_t>((size_t)o.block, total - at);
        if (o.drift) {
            double due = (double)(at + (size_t)n) / rate * in_rate;
            while ((double)pushed < due) {
                const float *src = pushed + period <= total ? in.data() + 2 * pushed : silence.data();
                eng_push_input(g.get(), src, (int)period);
                pushed += period;
            }
            eng_pull(g.get(), buf.data(), n);
        } else if (file) {
            size_t got = file->take(inb.data(), (size_t)n);
            if (got < (size_t)n) {
                std::fill(inb.begin() + 2 * (long)got, inb.begin() + 2 * n, 0.0f);
                if (at + got < frames) total = at + got + tail; // the file was shorter than it said
                n = (int)std::min<size_t>((size_t)n, total - at);
            }
            eng_process(g.get(), inb.data(), buf.data(), n);
        } else {
            eng_process(g.get(), in.data() + 2 * at, buf.data(), n);
        }
        eng_status(g.get(), st, STATUS_COUNT);
        if (o.drift && at >= settle) ratio_sum += st[STATUS_RATIO_PPM], ratio_n++;
        for (int k = STATUS_IN_PEAK_L; k <= STATUS_OUT_PEAK_R; k++) peak[k] = std::max(peak[k], st[k]);
        pend.insert(pend.end(), buf.begin(), buf.begin() + 2 * n);
        if (pend.size() >= 2 * Reader::PIECE) flush();
        if (bar && (at / o.block) % 64 == 0) progress(at, total);
    }
    flush();
    if (bar) progress(total, total), std::fputc('\n', stderr);
    sf_close(out);
    eng_status(g.get(), st, STATUS_COUNT);

    if (!o.quiet) {
        auto db = [](float v) { return v > 0 ? 20 * std::log10(v) : -INFINITY; };
        std::printf("%s: %.2f s at %d Hz (+%.2f s tail)\n", o.output.c_str(), (double)frames / rate, rate, o.tail_s);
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
