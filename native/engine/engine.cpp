// Engine memories, defaults, parameters and clearing.
#include "engine/engine.hpp"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/params.hpp"
#include "prim/alloc.hpp"

int key_of(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return INT_MAX;
    if (v <= -2147483648.0f) return INT_MIN;
    return (int)v;
}

static float *zfloats(size_t n) { return static_cast<float *>(zalloc(n * sizeof(float))); }

void engine_release(Engine *g) {
    std::free(g->delay.dl);
    std::free(g->delay.dr);
    std::free(g->mod.cl);
    std::free(g->mod.cr);
    std::free(g->ring.rb);
    std::free(g->meters.sc_in);
    std::free(g->meters.sc_out);
    rv_free(&g->reverb.rv);
}

bool engine_init(Engine *g, int sr, int block) {
    g->sr = sr;
    g->block = block < MAX_BLOCK ? block : MAX_BLOCK;

    g->delay.dl = zfloats(DELAY_LEN);
    g->delay.dr = zfloats(DELAY_LEN);
    g->mod.cl = zfloats(CHORUS_LEN);
    g->mod.cr = zfloats(CHORUS_LEN);
    g->ring.rb = zfloats(2 * RING_FRAMES);
    bool ok = g->delay.dl && g->delay.dr && g->mod.cl && g->mod.cr && g->ring.rb;
    ok = rv_alloc(&g->reverb.rv, sr) && ok;
    g->meters.sc_in = zfloats(2 * SCOPE_FRAMES);
    g->meters.sc_out = zfloats(2 * SCOPE_FRAMES);
    if (!ok || !g->meters.sc_in || !g->meters.sc_out) return false;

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
    return true;
}

void engine_set_params_n(Engine *g, const float *p, int n) {
    if (!p) return;
    n = n < 0 ? 0 : (n > P_ALL_COUNT ? P_ALL_COUNT : n);
    std::lock_guard<std::mutex> hold(g->lock);
    std::memcpy(g->p, p, (size_t)n * sizeof(float));
}

void engine_set_params(Engine *g, const float *p) { engine_set_params_n(g, p, P_COUNT); }

void engine_clear(Engine *g) {
    std::lock_guard<std::mutex> hold(g->lock);
    clear_tails(g);
}

void clear_tails(Engine *g) {
    std::memset(g->delay.dl, 0, DELAY_LEN * sizeof(float));
    std::memset(g->delay.dr, 0, DELAY_LEN * sizeof(float));
    std::memset(g->mod.cl, 0, CHORUS_LEN * sizeof(float));
    std::memset(g->mod.cr, 0, CHORUS_LEN * sizeof(float));
    rv_clear(&g->reverb.rv);
}
