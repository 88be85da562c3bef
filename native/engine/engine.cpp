// Engine memories, defaults, parameters and clearing.
#include "engine/engine.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/params.hpp"
#include "prim/alloc.hpp"

// NaN becomes 0, the off key. Values at or beyond plus or minus 2^31 saturate, because casting an
// out-of-range float to int is undefined. Everything else truncates toward zero: 2.9 gives 2 and
// -0.5 gives 0.
int key_of(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return INT_MAX;
    if (v <= -2147483648.0f) return INT_MIN;
    return (int)v;
}

// engine_init counts a null result as a failed allocation.
static float *zfloats(size_t n) { return static_cast<float *>(zalloc(n * sizeof(float))); }

// Frees whatever engine_init obtained, so it also serves after a partial init. std::free ignores
// null, so buffers that were never allocated need no check.
void engine_release(Engine *g) {
    cab_release(g);
    std::free(g->delay.dl);
    std::free(g->delay.dr);
    std::free(g->mod.cl);
    std::free(g->mod.cr);
    std::free(g->ring.rb);
    std::free(g->meters.sc_in);
    std::free(g->meters.sc_out);
    rv_free(&g->reverb.rv);
    amp_release(&g->amp);
}

// The starting values of a zero-filled engine whose memories are allocated.
static void start_state(Engine *g) {
    g->eq.eq_set_v[0] = -999;
    std::memcpy(g->p, PARAM_DEFAULTS, sizeof g->p);
    st(g->delay.dcur, -1.0f);
    g->chain.on_s = g->chain.in_s = g->chain.out_s = 1;
    g->delay.dry_s = 1;
    g->delay.wet_s = 0.6f;
    g->reverb.rdry_s = 1;
    gate_init(&g->gate);
    st(g->ring.ratio, 1.0);
    st(g->ring.priming, 1);
    st(g->ring.target, 512);
    g->delay.hp.fc = -1;
    g->delay.lp.fc = -1;
}

bool engine_init(Engine *g, int sr, int block) {
    g->sr = sr;
    // Clamped so that a block always fits the MAX_BLOCK-long Work buffers.
    g->block = block < MAX_BLOCK ? block : MAX_BLOCK;

    g->delay.dl = zfloats(DELAY_LEN);
    g->delay.dr = zfloats(DELAY_LEN);
    g->mod.cl = zfloats(CHORUS_LEN);
    g->mod.cr = zfloats(CHORUS_LEN);
    g->ring.rb = zfloats(2 * RING_FRAMES);
    bool ok = g->delay.dl && g->delay.dr && g->mod.cl && g->mod.cr && g->ring.rb;
    // rv_alloc comes before `&& ok`, so the reverb is allocated even when an earlier buffer
    // failed. engine_release then has every memory to free.
    ok = rv_alloc(&g->reverb.rv, sr) && ok;
    g->meters.sc_in = zfloats(2 * SCOPE_FRAMES);
    g->meters.sc_out = zfloats(2 * SCOPE_FRAMES);
    // Short-circuit: cab_init runs only once everything else is in place.
    if (!ok || !g->meters.sc_in || !g->meters.sc_out || !cab_init(g)) return false;
    start_state(g);
    // Later posts of only the first n slots take the remaining slots from these defaults.
    std::memcpy(g->mail.last, g->p, sizeof g->p);
    return true;
}

// A record value-initialised again, as in a zero-filled engine.
template <class T> static void renew(T &rec) {
    // The destructor, then placement new with (): plain fields become zero and default member
    // initialisers run again.
    rec.~T();
    new (&rec) T();
}

void engine_reset(Engine *g) {
    std::lock_guard hold(g->lock);
    params_take(g); // a vector posted before the reset goes with the rest
    // silence first: the records know what they wrote
    clear_tails(g);
    float *rb = g->ring.rb, *sc_in = g->meters.sc_in, *sc_out = g->meters.sc_out;
    // the ring's frames as the producer wrote them, interleaved: the last of them, wrapping
    const uint64_t pushed = ld(g->ring.wpos);
    // The ring holds at most RING_FRAMES frames. With 100 frames pushed, 200 interleaved floats
    // ending at float 200 are cleared. Past RING_FRAMES, the whole ring is cleared.
    const unsigned held = pushed < RING_FRAMES ? (unsigned)pushed : RING_FRAMES;
    ring_zero(rb, 2 * RING_FRAMES - 1, (unsigned)(2 * pushed), 2 * held);
    // the scopes fill from frame 0 on: only what was ever written needs clearing
    const unsigned seen = g->meters.sc_filled;
    std::memset(sc_in, 0, 2 * (size_t)seen * sizeof(float));
    std::memset(sc_out, 0, 2 * (size_t)seen * sizeof(float));
    float *dl = g->delay.dl, *dr = g->delay.dr, *cl = g->mod.cl, *cr = g->mod.cr;
    // renew(g->reverb) wipes the line pointers, so they are kept here and put back below.
    Reverb lines = g->reverb.rv; // the lines' memories and capacities; the rest starts anew
    renew(g->chain);
    renew(g->gate);
    renew(g->drive);
    // A null target detaches both convolvers the cab record holds. They are retired before
    // renew(g->cab) forgets them.
    Conv *also, *dropped = cab_snap(&g->cab, nullptr, g->p, &also);
    cab_retire(g, dropped);
    cab_retire(g, also);
    renew(g->cab);
    renew(g->mod);
    renew(g->delay);
    renew(g->reverb);
    renew(g->eq);
    renew(g->slots);
    renew(g->meters);
    renew(g->ring);
    // The buffers survive the renew calls. Only the pointers saved above come back, and their
    // contents were silenced earlier.
    g->delay.dl = dl, g->delay.dr = dr;
    g->mod.cl = cl, g->mod.cr = cr;
    g->ring.rb = rb;
    g->meters.sc_in = sc_in, g->meters.sc_out = sc_out;
    Reverb &rv = g->reverb.rv;
    rv.pre = lines.pre;
    for (int i = 0; i < 4; i++) rv.in[i] = lines.in[i];
    for (int i = 0; i < 8; i++) rv.tank[i] = lines.tank[i];
    rv.type = -1; // as allocated: sized on first use
    start_state(g);
    // mail.last takes the defaults that start_state just wrote into p.
    params_settle(g);
    amp_restart(&g->amp, g->p); // the capture stays, pre-warmed again
}

void engine_snap(Engine *g) {
    const float *p = g->p;
    // The on/off follower jumps straight to fully on or fully off, with 0.5 as the dividing line.
    g->chain.on_s = p[P_ON] > 0.5f ? 1.0f : 0.0f;
    g->chain.in_s = p[P_INGAIN];
    g->chain.out_s = p[P_OUTGAIN];
    const int keys[SLOT_COUNT] = {drive_key(key_of(p[P_DRV_TYPE]), p[P_DRV_QUALITY]), key_of(p[P_AMP_TYPE]),
                                  key_of(p[P_MOD_TYPE]),
                                  delay_key(key_of(p[P_DLY_TYPE]), key_of(p[P_MODE])), key_of(p[P_REV_TYPE]),
                                  key_of(p[P_EQ_TYPE])};
    for (int s = 0; s < SLOT_COUNT; s++) {
        Xfade &x = g->slots.xf[s];
        if (x.cur != keys[s]) { // an effect installed anew starts from silent memories
            if (s == SLOT_MOD) g->mod.mod_prev = 0;
            if (s == SLOT_DELAY) g->delay.dly_prev = 0;
            if (s == SLOT_REVERB) g->reverb.rev_prev = 0;
        }
        x.cur = keys[s];
        // A slot with a nonzero key stands fully faded in. Key 0 (off) stands fully out.
        x.f = keys[s] != 0 ? 1.0f : 0.0f;
        x.gin = 1;
        x.quiet = x.spill_t = 0;
        x.force = 0;
        st(x.spill, 0);
    }
    cab_take(g); // a response loaded before the reset plays from its first sample
    Conv *also, *dropped = cab_snap(&g->cab, cab_target(g, key_of(p[P_CAB_TYPE])), p, &also);
    cab_retire(g, dropped);
    cab_retire(g, also);
    mod_snap(&g->mod, p);
    delay_snap(&g->delay, p, g->sr);
    reverb_snap(&g->reverb, p);
    amp_restart(&g->amp, p);
    // The drive's latency sets its own late path and its dry path. The whole chain's latency sets
    // the chain's dry path, so dry and processed signals line up.
    const int drive_lat = drive_latency(p, g->sr), latency = chain_latency(g, p);
    align_snap(g->drive.drv_late, drive_lat);
    align_snap(g->slots.drive_dry, drive_lat);
    align_snap(g->slots.amp_dry, g->amp.latency.load(std::memory_order_relaxed));
    align_snap(g->chain.dry, latency);
    st(g->drive.drv_latency, drive_lat);
    st(g->chain.latency, latency);
}

void engine_set_params_n(Engine *g, const float *p, int n) {
    if (!p) return;
    // For example, n = -3 posts nothing new, and n beyond P_ALL_COUNT posts P_ALL_COUNT slots.
    n = n < 0 ? 0 : (n > P_ALL_COUNT ? P_ALL_COUNT : n);
    auto &m = g->mail;
    std::lock_guard<std::mutex> hold(m.post);
    // `last` merges the new first n slots with the older rest. The merged whole vector then goes
    // into `back`.
    std::memcpy(m.last, p, (size_t)n * sizeof(float));
    std::memcpy(m.v[m.back], m.last, sizeof g->p);
    // Publishes `back` as the middle and marks it FRESH; the old middle becomes the new `back`.
    // The & 3 strips the flag. For example, back 0 and mid 1 become mid 0|FRESH and back 1.
    m.back = (int)(m.mid.exchange((unsigned)m.back | m.FRESH, std::memory_order_acq_rel) & 3);
}

void params_take(Engine *g) {
    auto &m = g->mail;
    // With nothing fresh, `p` keeps its values.
    if (!(m.mid.load(std::memory_order_relaxed) & m.FRESH)) return;
    // `front` goes back into the middle without FRESH, so the same vector is never taken twice.
    m.front = (int)(m.mid.exchange((unsigned)m.front, std::memory_order_acq_rel) & 3);
    std::memcpy(g->p, m.v[m.front], sizeof g->p);
}

void params_settle(Engine *g) {
    std::lock_guard<std::mutex> hold(g->mail.post);
    std::memcpy(g->mail.last, g->p, sizeof g->p);
}

// Only the first P_COUNT slots are posted; the slots beyond keep their last posted values.
void engine_set_params(Engine *g, const float *p) { engine_set_params_n(g, p, P_COUNT); }

void engine_clear(Engine *g) {
    std::lock_guard hold(g->lock);
    clear_tails(g);
}

void clear_tails(Engine *g) {
    delay_clear_lines(&g->delay);
    chorus_clear(&g->mod);
    rv_clear(&g->reverb.rv);
    cab_recover(&g->cab);
}
