// The plugin's file properties through lilv, in a host of our own with a worker thread:
//  describe  the two writable path properties, their comments naming the file types, the
//            built-in cabinets as cab_type's scale points;
//  render    a patch:Set of a capture and a response, then the output equal to orv-render's
//            --amp --cab at the same settings;
//  state     saved with both files, the folder moved and the originals gone, restored into a
//            new instance: the same output, patch:Get names the moved copies; a state without
//            files clears them, a missing file leaves its stage empty with its path kept;
//  bad       refused paths and files answered with the file still playing, the output exactly
//            that of an instance that was never sent them; without a worker, answered at once;
//  thread    run on its own thread while the worker loads and the host saves: the output is
//            the engine's own crossfade at a block boundary, nothing dropped or held, and every
//            state names whole files;
//  latency   the latency port counts the capture's rate conversion and the drive's oversampling,
//            an impulse comes out that late, and the port's maximum holds at 192 kHz.
// Usage: orv-lilv-files describe | render ORV_RENDER DIR | state DIR | bad DIR | thread DIR | latency DIR
#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lilv_rig.hpp"

namespace {

// ---- describe

void describe(Host &h) {
    LilvWorld *w = h.world;
    LilvNode *writable = lilv_new_uri(w, LV2_PATCH__writable), *range = lilv_new_uri(w, LILV_NS_RDFS "range");
    LilvNode *comment = lilv_new_uri(w, LILV_NS_RDFS "comment"), *label = lilv_new_uri(w, LILV_NS_RDFS "label");
    LilvNodes *props = lilv_plugin_get_value(h.plugin, writable);
    std::map<std::string, std::string> found; // property: its comment, which names the file types
    LILV_FOREACH (nodes, i, props) {
        const LilvNode *p = lilv_nodes_get(props, i);
        LilvNode *r = lilv_world_get(w, p, range, nullptr), *c = lilv_world_get(w, p, comment, nullptr);
        LilvNode *l = lilv_world_get(w, p, label, nullptr);
        check(r && std::strcmp(lilv_node_as_uri(r), LV2_ATOM__Path) == 0, std::string(lilv_node_as_uri(p)) + " is a path");
        check(l != nullptr, std::string(lilv_node_as_uri(p)) + " has a label");
        found[lilv_node_as_uri(p)] = c ? lilv_node_as_string(c) : "";
        for (LilvNode *n : {r, c, l}) lilv_node_free(n);
    }
    lilv_nodes_free(props);
    check(found.size() == 2, "two writable properties");
    check(found[ORV_LV2_AMP_FILE].find(".nam") != std::string::npos, "the capture's comment names .nam");
    check(found[ORV_LV2_CAB_FILE].find(".wav") != std::string::npos, "the response's comment names .wav");
    for (auto &[p, t] : found) std::printf("%s: %s\n", p.c_str(), t.c_str());

    // cab_type's scale points: every cabinet by its value, the built-ins among them
    LilvNode *sym = lilv_new_string(w, "cab_type");
    const LilvPort *port = lilv_plugin_get_port_by_symbol(h.plugin, sym);
    LilvScalePoints *points = port ? lilv_port_get_scale_points(h.plugin, port) : nullptr;
    std::map<int, std::string> named;
    LILV_FOREACH (scale_points, i, points) {
        const LilvScalePoint *sp = lilv_scale_points_get(points, i);
        named[(int)lilv_node_as_float(lilv_scale_point_get_value(sp))] = lilv_node_as_string(lilv_scale_point_get_label(sp));
    }
    const OrvParamInfo &e = *orv_param_info(P_CAB_TYPE);
    check((int)named.size() == CAB_TYPE_COUNT && e.n_values == CAB_TYPE_COUNT, "a scale point per cabinet");
    for (int k = 0; k < e.n_values; k++) check(named[k] == e.values[k], "cab_type " + std::to_string(k) + " is " + e.values[k]);
    std::printf("cab_type:");
    for (auto &[v, s] : named) std::printf(" %d=%s", v, s.c_str());
    std::printf("\n");
    lilv_scale_points_free(points);
    for (LilvNode *n : {writable, range, comment, label, sym}) lilv_node_free(n);
}

// ---- render

struct Setting {
    int slot;
    float value;
};

// Each capture and response sent by patch:Set, then the signal through the instance equal to
// orv-render's with --amp and --cab at the same settings. Both hosts drive one engine in 64-frame
// blocks, from a clean start with the files in place: the same arithmetic, so the same samples
// (the bound, 1e-6, only allows for a file format's rounding; the float files keep them exact).
void render(Host &h, const std::string &orv_render, const std::string &dir) {
    fs::create_directories(dir);
    write_text(dir + "/lin48.nam", linear_nam(48000, {}, 1));
    write_text(dir + "/lin44.nam", linear_nam(44100, {}, 2));
    write_wav(dir + "/m48.wav", response(2400, 1, 3), 1, 48000);
    write_wav(dir + "/s44.wav", response(4410, 2, 4), 2, 44100);
    write_wav(dir + "/m96.wav", response(9600, 1, 5), 1, 96000);
    struct Case {
        std::string amp, cab;
        std::vector<Setting> more;
    } cases[] = {
        {dir + "/lin48.nam", dir + "/m48.wav", {{P_AMP_IN, 6}, {P_CAB_MIX, 0.7f}}},
        {dir + "/lin44.nam", dir + "/s44.wav", {{P_AMP_OUT, -3}, {P_CAB_LEVEL, 4}, {P_CAB_NORM, 0}}},
        {shared("wavenet_a1_standard.nam"), dir + "/s44.wav", {{P_AMP_IN, -6}, {P_CAB_LOCUT, 90}}},
        {shared("lstm.nam"), dir + "/m96.wav", {{P_AMP_NORM, 1}, {P_CAB_HICUT, 7000}}},
        {shared("A2.nam"), dir + "/m48.wav", {{P_AMP_SIZE, 0.4f}, {P_DRV_TYPE, DRV_DRIVE}, {P_DRV_QUALITY, 1}}},
    };
    const std::vector<float> x = signal(24000, 9);
    write_wav(dir + "/in.wav", x, 2, 48000);
    int ran = 0;
    for (const Case &c : cases) {
        if (c.amp.empty()) continue; // a shared capture that is not there
        ran++;
        Instance a(h, 48000);
        a.set(P_AMP_TYPE, AMP_CAPTURE);
        a.set(P_CAB_TYPE, CAB_FILE);
        std::string sets;
        for (const Setting &s : c.more) a.set(s.slot, s.value);
        for (int i = 0; i < P_ALL_COUNT; i++) {
            char v[32];
            std::snprintf(v, sizeof v, "%.9g", (double)a.ctl[param_port(i)]);
            sets += std::string(" --set ") + orv_param_info(i)->symbol + "=" + v;
        }
        a.set_file(0, c.amp);
        a.set_file(1, c.cab);
        a.settle();
        check(a.last(0) == c.amp && a.last(1) == c.cab, "both files answered for " + c.amp);
        a.restart(); // from a clean start, as orv-render begins
        std::vector<float> y;
        a.play(x, &y);

        const std::string ref = dir + "/ref.wav";
        const std::string cmd = orv_render + " " + dir + "/in.wav --quiet --tail 0 --block 64 --format float --amp " +
                                c.amp + " --cab " + c.cab + sets + " -o " + ref;
        check(std::system(cmd.c_str()) == 0, "orv-render runs: " + cmd);
        const std::vector<float> want = read_wav(ref);
        const float d = max_diff(y, want);
        float peak = 0;
        for (float v : want) peak = std::max(peak, std::fabs(v));
        std::printf("%-28s %-8s largest difference %.3g (output peak %.3f, latency port %.0f)\n",
                    fs::path(c.amp).filename().c_str(), fs::path(c.cab).filename().c_str(), d, peak, a.ctl[PORT_LATENCY]);
        check(peak > 0.01f, "the output is not silent");
        check(d <= 1e-6f, "the plugin's output equals orv-render's for " + c.amp);
    }
    std::printf("%d of %zu cases ran (the others need the shared example captures)\n", ran, std::size(cases));
}

// ---- state

void state(Host &h, const std::string &dir) {
    fs::remove_all(dir);
    const std::string src = dir + "/originals", s1 = dir + "/session", s2 = dir + "/moved";
    fs::create_directories(src);
    write_text(src + "/mine.nam", linear_nam(48000, {}, 11));
    write_wav(src + "/room.wav", response(3000, 2, 12), 2, 48000);
    const std::vector<float> x = signal(24000, 13);

    Instance a(h, 48000);
    a.set(P_AMP_TYPE, AMP_CAPTURE);
    a.set(P_CAB_TYPE, CAB_FILE);
    a.set(P_CAB_MIX, 0.6f);
    a.set(P_AMP_OUT, 2);
    a.set_file(0, src + "/mine.nam");
    a.set_file(1, src + "/room.wav");
    a.settle();
    check(save_state(h, a, s1), "the state saves");
    const std::string ttl = slurp(s1 + "/state.ttl");
    check(ttl.find(src) == std::string::npos, "the saved state names no file outside its folder");
    check(fs::exists(s1 + "/amp/mine.nam") && fs::exists(s1 + "/cab/room.wav"), "the files are copied into the state");
    a.restart();
    std::vector<float> ya;
    a.play(x, &ya);

    // the session moves; the originals are gone
    fs::rename(s1, s2);
    fs::remove_all(src);
    Instance b(h, 48000);
    check(restore_state(h, b, s2 + "/state.ttl"), "the state loads");
    check(b.ctl[param_port(P_CAB_MIX)] == 0.6f && b.ctl[param_port(P_AMP_TYPE)] == (float)AMP_CAPTURE, "ports restored");
    b.get();
    b.run(nullptr);
    check(real(b.last(0)) == real(s2 + "/amp/mine.nam") && real(b.last(1)) == real(s2 + "/cab/room.wav"),
          "patch:Get names the moved files: " + b.last(0) + ", " + b.last(1));
    b.restart();
    std::vector<float> yb;
    b.play(x, &yb);
    const float d = max_diff(ya, yb);
    std::printf("restored in a new instance from the moved folder: largest difference %.3g\n", d);
    check(d == 0.0f, "the restored instance sounds as the saved one");

    // saved again where it was restored from: the copies stay whole
    check(save_state(h, b, s2), "saved again in place");
    check(fs::file_size(s2 + "/amp/mine.nam") > 0 && fs::file_size(s2 + "/cab/room.wav") > 0, "the copies kept");

    // a state with no files clears both stages
    Instance none(h, 48000);
    check(save_state(h, none, dir + "/none"), "a state without files saves");
    check(restore_state(h, b, dir + "/none/state.ttl"), "and restores");
    b.get();
    b.run(nullptr);
    check(b.last(0).empty() && b.last(1).empty(), "no files after a state without them");
    Instance plain(h, 48000);
    plain.set(P_AMP_TYPE, AMP_CAPTURE);
    plain.set(P_CAB_TYPE, CAB_FILE);
    for (int i = 0; i < P_ALL_COUNT; i++) b.ctl[param_port(i)] = plain.ctl[param_port(i)];
    b.restart();
    std::vector<float> y0, yp;
    b.play(x, &y0);
    plain.play(x, &yp);
    check(max_diff(y0, yp) == 0.0f, "a stage without a file passes the signal as a new instance does");

    // a missing file: that stage without it, its path kept and logged, the other stage loaded
    fs::remove(s2 + "/amp/mine.nam");
    const size_t before = errors_logged();
    Instance c(h, 48000);
    check(restore_state(h, c, s2 + "/state.ttl"), "a state with a missing file restores");
    c.get();
    c.run(nullptr);
    check(real(c.last(0)) == real(s2) + "/amp/mine.nam", "the missing file's path is kept: " + c.last(0));
    check(errors_logged() == before + 1, "the missing file is logged");
    Instance only_cab(h, 48000);
    only_cab.set(P_AMP_TYPE, AMP_CAPTURE);
    only_cab.set(P_CAB_TYPE, CAB_FILE);
    only_cab.set(P_CAB_MIX, 0.6f);
    only_cab.set(P_AMP_OUT, 2);
    only_cab.set_file(1, s2 + "/cab/room.wav");
    only_cab.settle();
    only_cab.restart();
    c.restart();
    std::vector<float> yc, yo;
    c.play(x, &yc);
    only_cab.play(x, &yo);
    check(max_diff(yc, yo) == 0.0f, "the other stage plays its file");
}

// ---- bad

// Refused paths and files while a signal plays: each is answered with the file still playing and
// logged, and the output is exactly that of an instance never sent them.
void bad(Host &h, const std::string &dir) {
    fs::remove_all(dir);
    fs::create_directories(dir + "/folder.nam");
    const std::string amp = dir + "/good.nam", cab = dir + "/good.wav";
    write_text(amp, linear_nam(48000, {}, 21));
    write_wav(cab, response(2000, 1, 22), 1, 48000);
    write_text(dir + "/empty.nam", "");
    write_text(dir + "/garbage.nam", "{\"version\": \"0.5.4\", \"architecture\": \"Linear\", \"weights\": [");
    write_text(dir + "/newer.nam", "{\"version\": \"9.0.0\", \"architecture\": \"Linear\", \"config\": {}, \"weights\": []}");
    write_text(dir + "/text.wav", "not audio at all");
    write_wav(dir + "/three.wav", std::vector<float>(300, 0.1f), 3, 48000);
    write_wav(dir + "/silent.wav", std::vector<float>(500, 0.0f), 1, 48000);
    write_wav(dir + "/long.wav", response(8000 * 11, 1, 23), 1, 8000);
    const std::string too_long = dir + "/" + std::string(5000, 'x') + ".nam";
    struct Case {
        int kind;
        std::string path;
        bool logged; // refused on the worker (else at once, on the audio thread)
        LV2_URID type;
    } cases[] = {
        {0, dir + "/missing.nam", true, 0}, {0, dir + "/folder.nam", true, 0}, {0, dir + "/empty.nam", true, 0},
        {0, dir + "/garbage.nam", true, 0}, {0, dir + "/newer.nam", true, 0}, {0, cab, true, 0},
        {0, "/dev/zero", true, 0},          {0, too_long, false, 0},           {0, amp, false, urid(LV2_ATOM__String)},
        {1, dir + "/missing.wav", true, 0}, {1, dir + "/text.wav", true, 0},   {1, dir + "/three.wav", true, 0},
        {1, dir + "/silent.wav", true, 0},  {1, dir + "/long.wav", true, 0},   {1, amp, true, 0},
        {1, dir, true, 0},
    };
    Instance ref(h, 48000), a(h, 48000);
    for (Instance *i : {&ref, &a}) {
        i->set(P_AMP_TYPE, AMP_CAPTURE);
        i->set(P_CAB_TYPE, CAB_FILE);
        i->set_file(0, amp);
        i->set_file(1, cab);
        i->settle();
        i->restart();
    }
    const std::vector<float> x = signal(48000, 24);
    std::vector<float> yr, ya;
    ref.play(x, &yr);
    const int per = 32; // blocks between cases
    size_t at = 0;
    for (const Case &c : cases) {
        const size_t errors = errors_logged(), answers = a.answers.size();
        a.set_file(c.kind, c.path, c.type);
        for (int k = 0; k < per; k++, at += 2 * Instance::BLOCK) {
            a.run(&x[at], &ya);
            if (k == 0) a.w.drain();
        }
        const std::string shown = c.path.size() > 60 ? c.path.substr(0, 40) + "..." : c.path;
        check(a.answers.size() == answers + 1 && a.last(c.kind) == (c.kind ? cab : amp),
              "refused " + shown + ": answered with the file playing, not '" + a.last(c.kind) + "'");
        check(errors_logged() == errors + (c.logged ? 1 : 0), "refused " + shown + ": logged once when loaded");
    }
    while (at + 2 * Instance::BLOCK <= x.size()) {
        a.run(&x[at], &ya);
        at += 2 * Instance::BLOCK;
    }
    const float d = max_diff(ya, yr);
    std::printf("%zu refusals while playing: largest difference from an instance never sent them %.3g\n",
                std::size(cases), d);
    check(d == 0.0f, "the files play on unchanged through every refusal");

    // a host without a worker: nothing loads, and the answer says so at once
    Instance lone(h, 48000, false);
    lone.set_file(0, amp);
    lone.run(nullptr);
    lone.run(nullptr);
    check(lone.answers.size() == 1 && lone.last(0).empty(), "without a worker a patch:Set is answered with no file");

    std::lock_guard hold(log_lock);
    for (size_t i = 0; i < logged.size() && i < 4; i++) std::printf("  logged: %s", logged[i].c_str());
}

// ---- thread

std::string read_file(const std::string &path) { return slurp(path); }

// The instance runs block after block on a thread of its own while the worker loads a capture,
// then a response. The output must be the engine's: a reference engine given the same files at a
// block boundary, found as the first block where the output leaves the previous reference,
// matches every sample. So the old file played up to the switch, the engine's crossfade followed,
// and no block was lost, repeated or silenced while the worker read.
void thread_load(Host &h, const std::string &dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string a1 = dir + "/a1.nam", cab1 = dir + "/c1.wav", cab2 = dir + "/c2.wav";
    std::string a2 = shared("wavenet_a1_standard.nam"); // a real capture when there: a longer load
    if (a2.empty()) write_text(a2 = dir + "/a2.nam", linear_nam(48000, {}, 31));
    write_text(a1, linear_nam(48000, {}, 32));
    const std::vector<float> h1 = response(2400, 2, 33), h2 = response(4800, 1, 34);
    write_wav(cab1, h1, 2, 48000);
    write_wav(cab2, h2, 1, 48000);

    // the audio thread runs unpaced, so a load can take many blocks: it goes on until both files
    // have played a while, over a signal that repeats every second
    const int amp_at = 200, most = 400000;
    const std::vector<float> x = signal(48000, 35);
    const size_t period = x.size() / (2 * Instance::BLOCK);
    auto xb = [&](int b) { return &x[((size_t)b % period) * 2 * Instance::BLOCK]; };
    Instance a(h, 48000);
    a.set(P_AMP_TYPE, AMP_CAPTURE);
    a.set(P_CAB_TYPE, CAB_FILE);
    a.set_file(0, a1);
    a.set_file(1, cab1);
    a.settle();
    a.restart();
    std::vector<float> y;
    long amp_answer = -1, cab_sent = -1, cab_answer = -1;
    int blocks = 0;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (; blocks < most && (cab_answer < 0 || blocks < cab_answer + 100); blocks++) {
            const int b = blocks;
            if (b == amp_at) a.set_file(0, a2);
            if (amp_answer >= 0 && cab_sent < 0 && b >= amp_answer + 50) a.set_file(1, cab2), cab_sent = b;
            const size_t seen = a.answers.size();
            a.run(xb(b), &y);
            for (size_t i = seen; i < a.answers.size(); i++) {
                if (a.answers[i].kind == 0 && b > amp_at) amp_answer = b;
                if (a.answers[i].kind == 1 && cab_sent >= 0) cab_answer = b;
            }
        }
        done = true;
    });
    // the host saves meanwhile, as a DAW may while it plays: every state names whole files
    int saves = 0;
    for (; !done && saves < 40; saves++) {
        const std::string sd = dir + "/save" + std::to_string(saves);
        check(save_state(h, a, sd), "a save while run goes on");
        const std::string ttl = slurp(sd + "/state.ttl");
        const std::string n2 = fs::path(a2).filename().string();
        check(ttl.find("<amp/a1.nam>") != std::string::npos || ttl.find("<amp/" + n2 + ">") != std::string::npos,
              "a state saved while playing names a capture");
        check(ttl.find("<cab/c1.wav>") != std::string::npos || ttl.find("<cab/c2.wav>") != std::string::npos,
              "a state saved while playing names a response");
    }
    audio.join();
    std::printf("%d states saved while run went on\n", saves);
    check(amp_answer > amp_at && cab_answer > cab_sent && cab_sent > 0, "both loads answered");
    check(a.last(0) == a2 && a.last(1) == cab2, "the answers name the new files: " + a.last(0) + ", " + a.last(1));

    // the reference: one engine in the same blocks, the files given before block k_amp and k_cab
    float p[P_ALL_COUNT];
    for (int i = 0; i < P_ALL_COUNT; i++) p[i] = a.ctl[param_port(i)];
    const std::string t1 = read_file(a1), t2 = read_file(a2);
    auto reference = [&](int k_amp, int k_cab) {
        Eng *g = eng_create(48000, 1024);
        eng_load_amp(g, t1.data(), t1.size(), nullptr, 0);
        eng_load_cab(g, h1.data(), 2400, 2, 48000, nullptr, 0);
        eng_reset(g, p, P_ALL_COUNT);
        std::vector<float> r(y.size());
        for (int b = 0; b < blocks; b++) {
            if (b == k_amp) eng_load_amp(g, t2.data(), t2.size(), nullptr, 0);
            if (b == k_cab) eng_load_cab(g, h2.data(), 4800, 1, 48000, nullptr, 0);
            eng_process(g, xb(b), &r[(size_t)b * 2 * Instance::BLOCK], Instance::BLOCK);
        }
        eng_destroy(g);
        return r;
    };
    auto first_difference = [&](const std::vector<float> &r) {
        for (int b = 0; b < blocks; b++)
            for (int i = 0; i < 2 * Instance::BLOCK; i++)
                if (y[(size_t)b * 2 * Instance::BLOCK + i] != r[(size_t)b * 2 * Instance::BLOCK + i]) return b;
        return blocks;
    };
    const int k_amp = first_difference(reference(-1, -1));
    const int k_cab = first_difference(reference(k_amp, -1));
    const float d = max_diff(y, reference(k_amp, k_cab));
    std::printf("capture sent at block %d, playing from block %d, answered at %ld; response sent at %ld, playing "
                "from %d, answered at %ld; difference from the engine switched there %.3g\n",
                amp_at, k_amp, amp_answer, cab_sent, k_cab, cab_answer, d);
    // (a small file may be ready within the very run that sent it: the worker is its own thread)
    check(k_amp >= amp_at && k_amp <= amp_answer, "the capture plays once loaded, not before");
    check(k_cab >= cab_sent && k_cab <= cab_answer, "the response plays once loaded, not before");
    check(d == 0.0f, "the output is the engine's own switch at a block boundary");
}

// ---- latency

// An identity capture trained at 44.1 kHz in a 48 kHz instance: the rate conversion around it is
// the amp's latency. An impulse comes out at the reported frame, with the drive's oversampling
// added when it is on and nothing from the cabinet (a unit response). At 192 and 768 kHz with
// both, the port stays within its declared maximum.
void latency(Host &h, const std::string &dir) {
    fs::create_directories(dir);
    const std::string id = dir + "/identity44.nam", unit = dir + "/unit.wav";
    write_text(id, linear_nam(44100, {1.0f}));
    std::vector<float> u(16, 0.0f);
    u[0] = 1;
    write_wav(unit, u, 1, 48000);
    std::printf("%-12s %-9s %8s %8s\n", "quality", "cabinet", "reported", "impulse");
    for (int quality = 0; quality < 2; quality++)
        for (int cabinet = 0; cabinet < 2; cabinet++) {
            Instance a(h, 48000);
            a.set(P_AMP_TYPE, AMP_CAPTURE);
            a.set(P_AMP_NORM, 0);
            a.set(P_CAB_TYPE, cabinet ? CAB_FILE : CAB_OFF);
            a.set(P_CAB_NORM, 0);
            a.set(P_DRV_QUALITY, (float)quality);
            a.set_file(0, id);
            a.set_file(1, unit);
            a.settle();
            a.restart();
            std::vector<float> x(2 * 8 * Instance::BLOCK, 0.0f), y;
            x[0] = x[1] = 0.25f;
            a.play(x, &y);
            int at = 0;
            for (int i = 0; i < (int)y.size() / 2; i++)
                if (std::fabs(y[2 * (size_t)i]) > std::fabs(y[2 * (size_t)at])) at = i;
            const float rep = a.ctl[PORT_LATENCY];
            std::printf("%-12s %-9s %8.0f %8d\n", quality ? "on" : "off", cabinet ? "unit file" : "off", rep, at);
            check(rep > (quality ? 22.0f : 0.0f), "the capture's conversion is counted");
            check(at == (int)rep, "the impulse comes out at the reported frame");
        }
    LilvNode *maxv = nullptr;
    LilvNode *sym = lilv_new_string(h.world, "latency");
    lilv_port_get_range(h.plugin, lilv_plugin_get_port_by_symbol(h.plugin, sym), nullptr, nullptr, &maxv);
    for (double rate : {192000.0, 768000.0}) {
        Instance a(h, rate);
        a.set(P_AMP_TYPE, AMP_CAPTURE);
        a.set(P_DRV_QUALITY, 1);
        a.set_file(0, id);
        a.settle();
        a.run(nullptr);
        std::printf("%.0f kHz, 44.1 kHz capture, quality on: %.0f frames, maximum %.0f\n", rate / 1000,
                    a.ctl[PORT_LATENCY], maxv ? lilv_node_as_float(maxv) : -1.0);
        check(maxv && a.ctl[PORT_LATENCY] > 0 && a.ctl[PORT_LATENCY] <= lilv_node_as_float(maxv), "within the maximum");
    }
    lilv_node_free(maxv);
    lilv_node_free(sym);
}

} // namespace

int main(int argc, char **argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    Host h;
    if (!h.plugin) {
        std::printf("FAIL: %s not found on LV2_PATH\n", ORV_LV2_URI);
        return 1;
    }
    if (what == "describe") describe(h);
    else if (what == "render" && argc == 4) render(h, argv[2], argv[3]);
    else if (what == "state" && argc == 3) state(h, argv[2]);
    else if (what == "bad" && argc == 3) bad(h, argv[2]);
    else if (what == "thread" && argc == 3) thread_load(h, argv[2]);
    else if (what == "latency" && argc == 3) latency(h, argv[2]);
    else {
        std::fprintf(stderr, "usage: orv-lilv-files describe | render ORV_RENDER DIR | state DIR | bad DIR | "
                             "thread DIR | latency DIR\n");
        return 2;
    }
    std::printf("%s\n", failures ? "failed" : "ok");
    return failures ? 1 : 0;
}
