/* A minimal C host: the public header in strict C, the shared library alone. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "orv.h"

int main(void) {
    /* Zeroed so every parameter not set below reads 0; those from P_COUNT on get their declared
       defaults further down. */
    float p[P_ALL_COUNT] = {0};
    float buf[2 * 256];
    float status[STATUS_COUNT];
    float scope[2 * 256];
    int i, n;
    Eng *g = eng_create(48000, 256);
    if (!g) return 1;
    if (orv_version() != 10) return 2;
    {
        char err[64];
        /* Truncated JSON must fail with -2 and leave a non-empty message in err; null text of
           length 0 must then succeed with 0. */
        if (eng_load_amp(g, "{", 1, err, sizeof err) != -2 || !err[0]) return 11;
        if (eng_load_amp(g, NULL, 0, NULL, 0) != 0) return 12;
        eng_amp_collect(g);
    }
    /* The info table covers 0 .. P_ALL_COUNT-1; the index just past each end must give null. */
    if (orv_param_count() != P_ALL_COUNT || orv_param_info(P_ALL_COUNT) || orv_param_info(-1)) return 6;
    for (i = 0; i < P_ALL_COUNT; i++) {
        const OrvParamInfo *e = orv_param_info(i);
        if (!e || !e->symbol || !e->label || !e->unit || !(e->min < e->max)) return 7;
        if (e->n_values && strcmp(e->values[e->n_values - 1], "") == 0) return 8;
    }
    if (strcmp(orv_param_info(P_REV_DECAY)->symbol, "rev_decay") != 0) return 9;
    /* For P_REV_TYPE, 2.5 must be refused and 2.0 accepted; index -1 must be refused for any
       value. */
    if (orv_param_check(P_REV_TYPE, 2.5f) || !orv_param_check(P_REV_TYPE, 2.0f) || orv_param_check(-1, 0.0f)) return 10;
    p[P_ON] = 1;
    p[P_TRAILS] = 1;
    p[P_INGAIN] = 1;
    p[P_OUTGAIN] = 1;
    p[P_DRV_LEVEL] = 1;
    for (i = P_COUNT; i < P_ALL_COUNT; i++) p[i] = orv_param_info(i)->def;
    eng_set_params_n(g, p, orv_param_count());
    /* Interleaved stereo with the same sine in both channels, processed in place on the next line. */
    for (i = 0; i < 256; i++) buf[2 * i] = buf[2 * i + 1] = 0.5f * sinf(0.05f * (float)i);
    eng_process(g, buf, buf, 256);
    n = eng_status(g, status, STATUS_COUNT);
    if (n != STATUS_COUNT || status[STATUS_GATE] != 1.0f || status[STATUS_BLOCKS] != 1.0f) return 3;
    /* Channel 1's scope must return 256 interleaved frames equal, value for value, to the output
       just written. */
    if (eng_scope(g, 1, scope, 256) != 256) return 4;
    for (i = 0; i < 2 * 256; i++)
        if (scope[i] != buf[i]) return 5;
    eng_destroy(g);
    puts("c host ok");
    return 0;
}
