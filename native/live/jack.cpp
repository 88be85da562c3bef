// The JACK client: binding, the process callback, and the keeper thread that opens the client,
// restores its connections and comes back after the server goes.
#include "live/jack.hpp"

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/chain.hpp"
#include "live/dl.hpp"
#include "live/live.hpp"
#include "prim/denormal.hpp"

JackApi J;

namespace {

const char *const PORT_NAMES[4] = {"in_1", "in_2", "out_1", "out_2"};

void set_err(Eng *g, const char *text) { txt_put(g->io.err_seq, g->io.err, sizeof g->io.err, text); }

void set_devices(Eng *g, const char *text) {
    txt_put(g->io.play_dev_seq, g->io.play_dev, sizeof g->io.play_dev, text);
    txt_put(g->io.cap_dev_seq, g->io.cap_dev, sizeof g->io.cap_dev, text);
}

// --- JACK's callbacks: the process one on the real-time thread, the others on its own ---

int on_process(uint32_t nframes, void *arg) {
    Eng *g = static_cast<Eng *>(arg);
    JackIo &j = g->jack;
    auto buf = [&](int k) { return static_cast<float *>(J.port_get_buffer(j.port[k], nframes)); };
    jack_run(g, buf(0), buf(1), buf(2), buf(3), (int)nframes);
    return 0;
}

int on_buffer_size(uint32_t nframes, void *arg) {
    Eng *g = static_cast<Eng *>(arg);
    st(g->jack.frames, (int)nframes);
    st(g->io.play_buffer, (int)nframes);
    st(g->io.play_period, (int)nframes);
    st(g->io.cap_period, (int)nframes);
    return 0;
}

int on_rate(uint32_t rate, void *arg) {
    Eng *g = static_cast<Eng *>(arg);
    st(g->jack.rate, (int)rate);
    st(g->io.cap_rate, (int)rate);
    return 0;
}

int on_xrun(void *arg) {
    bump(static_cast<Eng *>(arg)->io.underruns);
    return 0;
}

// Only flags: closing the client from inside libjack's notice is not allowed.
void on_shutdown(void *arg) {
    Eng *g = static_cast<Eng *>(arg);
    st(g->jack.lost, 1);
    st(g->io.play_open, 0);
    st(g->io.cap_open, 0);
}

// --- the keeper's side: everything below runs on a host thread or the keeper, under `guard` ---

// Own port k's full name, "client:in_1".
const char *own_name(JackIo &j, int k) { return J.port_name(j.port[k]); }

void connect_pair(JackIo &j, int k, const char *other) {
    if (k < 2) J.connect(j.client, other, own_name(j, k));
    else J.connect(j.client, own_name(j, k), other);
}

// The inputs to the first two physical capture ports (both to the first on a mono card), the
// outputs to the first two physical playback ports.
void connect_system(JackIo &j) {
    const char **caps = J.get_ports(j.client, nullptr, JACK_AUDIO, JACK_PORT_PHYSICAL | JACK_PORT_OUT);
    if (caps && caps[0]) {
        connect_pair(j, 0, caps[0]);
        connect_pair(j, 1, caps[1] ? caps[1] : caps[0]);
    }
    if (caps) J.free(caps);
    const char **plays = J.get_ports(j.client, nullptr, JACK_AUDIO, JACK_PORT_PHYSICAL | JACK_PORT_IN);
    if (plays && plays[0]) {
        connect_pair(j, 2, plays[0]);
        if (plays[1]) connect_pair(j, 3, plays[1]);
    }
    if (plays) J.free(plays);
}

// Lines "own\tother"; a line naming no port of ours, or a port that is not there, is skipped.
void connect_links(JackIo &j, const char *links) {
    char copy[JACK_LINKS_CAP];
    copy_text(copy, sizeof copy, links);
    char *save = nullptr;
    for (char *line = strtok_r(copy, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
        char *tab = std::strchr(line, '\t');
        if (!tab) continue;
        *tab = '\0';
        for (int k = 0; k < 4; k++)
            if (std::strcmp(line, PORT_NAMES[k]) == 0) connect_pair(j, k, tab + 1);
    }
}

// The connections as they stand now into j.links; a set that does not fit keeps whole lines.
void snapshot_links(JackIo &j) {
    char text[JACK_LINKS_CAP];
    size_t used = 0;
    text[0] = '\0';
    for (int k = 0; k < 4; k++) {
        const char **peers = J.port_get_connections(j.port[k]);
        for (int i = 0; peers && peers[i]; i++) {
            int w = std::snprintf(text + used, sizeof text - used, "%s\t%s\n", PORT_NAMES[k], peers[i]);
            if (w < 0 || (size_t)w >= sizeof text - used) {
                text[used] = '\0';
                break;
            }
            used += (size_t)w;
        }
        if (peers) J.free(peers);
    }
    std::memcpy(j.links, text, sizeof text);
}

// Latency JACK reports at the first physical port of a direction, or -1 without one.
int port_latency(JackIo &j, unsigned long flags, int mode) {
    const char **ports = J.get_ports(j.client, nullptr, JACK_AUDIO, JACK_PORT_PHYSICAL | flags);
    int frames = -1;
    void *port = ports && ports[0] ? J.port_by_name(j.client, ports[0]) : nullptr;
    if (port) {
        uint32_t range[2] = {0, 0};
        J.port_get_latency_range(port, mode, range);
        frames = (int)range[1];
    }
    if (ports) J.free(ports);
    return frames;
}

void close_client(Eng *g) {
    JackIo &j = g->jack;
    if (!j.client) return;
    J.deactivate(j.client);
    J.client_close(j.client);
    j.client = nullptr;
    st(g->io.play_open, 0);
    st(g->io.cap_open, 0);
}

// Opens, wires and activates the client; false with the reason in the error text.
bool open_client(Eng *g) {
    JackIo &j = g->jack;
    char msg[160];
    int status = 0;
    st(j.lost, 0);
    j.client = J.client_open(j.name, JACK_NO_START_SERVER, &status);
    if (!j.client) {
        std::snprintf(msg, sizeof msg, "no JACK server to connect to (status 0x%x)", (unsigned)status);
        set_err(g, msg);
        return false;
    }
    J.set_process_callback(j.client, on_process, g);
    J.on_shutdown(j.client, on_shutdown, g);
    J.set_buffer_size_callback(j.client, on_buffer_size, g);
    J.set_sample_rate_callback(j.client, on_rate, g);
    J.set_xrun_callback(j.client, on_xrun, g);
    for (int k = 0; k < 4; k++) {
        j.port[k] = J.port_register(j.client, PORT_NAMES[k], JACK_AUDIO, k < 2 ? JACK_PORT_IN : JACK_PORT_OUT, 0);
        if (!j.port[k]) {
            std::snprintf(msg, sizeof msg, "JACK refused the port %s", PORT_NAMES[k]);
            set_err(g, msg);
            J.client_close(j.client);
            j.client = nullptr;
            return false;
        }
    }
    on_rate(J.get_sample_rate(j.client), g);
    on_buffer_size(J.get_buffer_size(j.client), g);
    if (J.activate(j.client) != 0) {
        set_err(g, "JACK refused to activate the client");
        J.client_close(j.client);
        j.client = nullptr;
        return false;
    }
    if (j.auto_connect) connect_system(j);
    else connect_links(j, j.links);
    j.auto_connect = 0; // from now on the connections seen are the ones to restore
    snapshot_links(j);
    st(j.latency[0], port_latency(j, JACK_PORT_OUT, JACK_CAPTURE_LATENCY));
    st(j.latency[1], port_latency(j, JACK_PORT_IN, JACK_PLAYBACK_LATENCY));
    std::snprintf(msg, sizeof msg, "jack:%s", J.get_client_name(j.client));
    set_devices(g, msg);
    if (ld(j.rate) != g->sr) {
        std::snprintf(msg, sizeof msg, "JACK runs at %d Hz, the engine at %d Hz: silent until they agree",
                      ld(j.rate), g->sr);
        set_err(g, msg);
    } else {
        set_err(g, "");
    }
    st(g->io.play_open, 1);
    st(g->io.cap_open, 1);
    st(g->io.cap_channels, 2);
    return true;
}

void *keeper(void *arg) {
    Eng *g = static_cast<Eng *>(arg);
    JackIo &j = g->jack;
    while (ld(g->io.run)) {
        nap(g, 1000000);
        std::lock_guard hold(j.guard);
        if (!ld(g->io.run)) break;
        if (j.client && ld(j.lost)) {
            // libjack's client on a dead server only needs its memory back
            J.client_close(j.client);
            j.client = nullptr;
            set_err(g, "the JACK server went away: reconnecting every second");
        }
        if (!j.client) {
            if (!open_client(g)) set_err(g, "the JACK server went away: reconnecting every second");
            continue;
        }
        snapshot_links(j);
        st(g->io.load, J.cpu_load(j.client) / 100.0f);
    }
    return nullptr;
}

} // namespace

int jack_load() {
    static std::mutex once;
    static int state = 0; // 0 not tried, 1 loaded, -1 failed
    std::lock_guard<std::mutex> hold(once);
    if (state != 0) return state == 1;
    void *lib = dlopen("libjack.so.0", RTLD_NOW);
    if (!lib) {
        state = -1;
        return 0;
    }
    JackApi t{};
    bool ok = bind(lib, "jack_client_open", t.client_open) && bind(lib, "jack_client_close", t.client_close) &&
              bind(lib, "jack_set_process_callback", t.set_process_callback) &&
              bind(lib, "jack_on_shutdown", t.on_shutdown) &&
              bind(lib, "jack_set_buffer_size_callback", t.set_buffer_size_callback) &&
              bind(lib, "jack_set_sample_rate_callback", t.set_sample_rate_callback) &&
              bind(lib, "jack_set_xrun_callback", t.set_xrun_callback) &&
              bind(lib, "jack_port_register", t.port_register) && bind(lib, "jack_port_get_buffer", t.port_get_buffer) &&
              bind(lib, "jack_port_name", t.port_name) && bind(lib, "jack_port_by_name", t.port_by_name) &&
              bind(lib, "jack_port_get_connections", t.port_get_connections) &&
              bind(lib, "jack_port_get_latency_range", t.port_get_latency_range) &&
              bind(lib, "jack_activate", t.activate) && bind(lib, "jack_deactivate", t.deactivate) &&
              bind(lib, "jack_get_ports", t.get_ports) && bind(lib, "jack_connect", t.connect) &&
              bind(lib, "jack_free", t.free) && bind(lib, "jack_get_sample_rate", t.get_sample_rate) &&
              bind(lib, "jack_get_buffer_size", t.get_buffer_size) && bind(lib, "jack_cpu_load", t.cpu_load) &&
              bind(lib, "jack_get_client_name", t.get_client_name);
    state = ok ? 1 : -1;
    if (ok) J = t;
    return ok;
}

int jack_run(Eng *g, const float *in_l, const float *in_r, float *out_l, float *out_r, int n) {
    DenormalGuard ftz;
    // A rate the engine was not made for would play every effect at the wrong pitch and time;
    // a host holding the engine must never make JACK's thread wait.
    bool silent = ld(g->jack.rate) != g->sr || !g->lock.try_lock();
    if (silent) {
        if (ld(g->jack.rate) == g->sr) bump(g->jack.refused);
        std::memset(out_l, 0, sizeof(float) * (size_t)n);
        std::memset(out_r, 0, sizeof(float) * (size_t)n);
        return 1;
    }
    float pl = ld(g->io.lvl_pk[0]), pr = ld(g->io.lvl_pk[1]);
    long nz = 0;
    for (int i = 0; i < n; i++) {
        pl = std::fmax(pl, std::fabs(in_l[i]));
        pr = std::fmax(pr, std::fabs(in_r[i]));
        nz += (in_l[i] != 0) + (in_r[i] != 0);
    }
    // Chunks of the work buffers' size; JACK's buffer may be larger.
    float *L = g->work.L, *R = g->work.R;
    for (int done = 0; done < n;) {
        int m = n - done < MAX_BLOCK ? n - done : MAX_BLOCK;
        std::memcpy(L, in_l + done, sizeof(float) * (size_t)m);
        std::memcpy(R, in_r + done, sizeof(float) * (size_t)m);
        fx_block(g, L, R, m);
        std::memcpy(out_l + done, L, sizeof(float) * (size_t)m);
        std::memcpy(out_r + done, R, sizeof(float) * (size_t)m);
        done += m;
    }
    bump(g->meters.blocks);
    g->lock.unlock();
    st(g->io.lvl_pk[0], pl);
    st(g->io.lvl_pk[1], pr);
    st(g->io.lvl_nz, ld(g->io.lvl_nz) + nz);
    st(g->io.cap_frames, ld(g->io.cap_frames) + n);
    return 0;
}

int jack_start(Eng *g, const char *name, const char *links) {
    JackIo &j = g->jack;
    if (j.started || g->io.live_threads || ld(g->io.run)) return 0;
    if (!jack_load()) {
        set_err(g, "the JACK library (libjack.so.0) cannot be loaded: is JACK or PipeWire's JACK installed?");
        return 0;
    }
    std::lock_guard hold(j.guard);
    copy_text(j.name, sizeof j.name, name && *name ? name : "orv");
    j.auto_connect = links == nullptr;
    copy_text(j.links, sizeof j.links, links);
    if (!open_client(g)) return 0;
    st(g->io.run, 1);
    if (pthread_create(&j.keeper, nullptr, keeper, g) != 0) {
        st(g->io.run, 0);
        close_client(g);
        set_err(g, "cannot create the JACK keeper thread");
        return 0;
    }
    j.started = 1;
    return 1;
}

void jack_stop(Eng *g) {
    JackIo &j = g->jack;
    if (!j.started) return;
    st(g->io.run, 0);
    pthread_join(j.keeper, nullptr);
    std::lock_guard hold(j.guard);
    close_client(g);
    j.started = 0;
}

int jack_links(Eng *g, char *out, int cap) {
    JackIo &j = g->jack;
    std::lock_guard hold(j.guard);
    if (j.client && !ld(j.lost)) snapshot_links(j);
    int len = (int)std::strlen(j.links);
    if (out && cap > 0) copy_text(out, (size_t)cap, j.links);
    return len;
}
