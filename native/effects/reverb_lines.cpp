// Reverb line allocation, sizing and clearing.
#include "effects/reverb_lines.hpp"

#include <cstdlib>
#include <cstring>

#include "orv.h"
#include "prim/alloc.hpp"
#include "prim/dsp.hpp"

const int DAT_IN[4] = {142, 107, 379, 277};
const int DAT_TANK[8] = {672, 4453, 1800, 3720, 908, 4217, 2656, 3163};
const int TAP_L[7][2] = {{5, 266}, {5, 2974}, {6, 1913}, {7, 1996}, {1, 1990}, {2, 187}, {3, 1066}};
const int TAP_R[7][2] = {{1, 353}, {1, 3627}, {2, 1228}, {3, 2673}, {5, 2111}, {6, 335}, {7, 121}};
const float TAP_SIGN[7] = {1, 1, -1, 1, -1, -1, -1};

float rv_size_factor(int type) {
    if (type == REV_ROOM) return 0.55f;
    if (type == REV_HALL) return HALL_SIZE;
    return 1.0f; // the plate, and every other type
}

bool line_alloc(Line *l, int maxlen) {
    unsigned cap = 64;
    while ((long long)cap < (long long)maxlen + 64) cap *= 2;
    l->buf = static_cast<float *>(zalloc(cap * sizeof(float)));
    l->mask = l->buf ? cap - 1 : 0;
    l->len = maxlen;
    return l->buf != nullptr;
}

void line_free(Line *l) {
    std::free(l->buf);
    l->buf = nullptr;
}

bool rv_alloc(Reverb *r, int sr) {
    float k = (float)sr / REF_RATE;
    // The longest pre-delay (0.25 s plus two samples of interpolation) must stay within
    // history; 16320 keeps the 16384 capacity wherever that already suffices.
    int pre_max = (int)(PRE_MAX_S * (float)sr) + 3;
    bool ok = line_alloc(&r->pre, pre_max > 16320 ? pre_max : 16320);
    for (int i = 0; i < 4; i++) ok = line_alloc(&r->in[i], (int)((float)DAT_IN[i] * k) + 4) && ok;
    // The modulated all-passes read up to 2 * 24 * k * size + 1 samples past their length;
    // line_alloc's 64 spare samples plus 80 cover that up to about 52 kHz, beyond it grow the margin.
    int need = (int)(2.0f * MOD_MAX * k * HALL_SIZE) + 2;
    int margin = need - 64 > 80 ? need - 64 : 80;
    for (int i = 0; i < 8; i++)
        ok = line_alloc(&r->tank[i], (int)((float)DAT_TANK[i] * k * HALL_SIZE) + margin) && ok;
    r->type = -1;
    return ok;
}

void rv_free(Reverb *r) {
    line_free(&r->pre);
    for (Line &l : r->in) line_free(&l);
    for (Line &l : r->tank) line_free(&l);
}

void rv_size(Reverb *r, int type, int sr) {
    float k = (float)sr / REF_RATE;
    float size = rv_size_factor(type);
    r->size = size;
    for (int i = 0; i < 4; i++) r->in[i].len = (int)((float)DAT_IN[i] * k);
    for (int i = 0; i < 8; i++) r->tank[i].len = (int)((float)DAT_TANK[i] * k * size);
    for (int j = 0; j < 7; j++) {
        r->taps[j] = (int)((float)TAP_L[j][1] * k * size);
        r->taps[7 + j] = (int)((float)TAP_R[j][1] * k * size);
    }
    r->type = type;
}

// Only what was written since the line was last silent: the rest is silent already.
static void line_zero(Line *l, unsigned w, unsigned written) {
    if (l->buf) ring_zero(l->buf, l->mask, w, written <= l->mask ? written : l->mask + 1);
}

void rv_clear(Reverb *r) {
    line_zero(&r->pre, r->w, r->written);
    for (Line &l : r->in) line_zero(&l, r->w, r->written);
    for (Line &l : r->tank) line_zero(&l, r->w, r->written);
    r->written = 0;
    r->bw = 0;
    r->lp[0] = r->lp[1] = 0;
    r->lastL = r->lastR = 0;
}
