/* A stand-in for libasound.so.2, put first on LD_LIBRARY_PATH of a test process to produce
   what no card can: a library that does not load, one that lacks a function, and devices that
   fail with chosen codes. It logs every open, parameter set and read for the test to check.

   Device names: "code:N" fails to open with N; "params:N" opens and refuses parameters with N;
   "period:N" opens and reports a period of N frames; any other name opens and runs, paced by
   sleeps. Variants: STANDIN_BROKEN needs a symbol nothing defines, so loading it fails;
   STANDIN_NO_START lacks snd_pcm_start. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

typedef struct StandinCall {
    char op;        /* 'o' open, 'p' set_params, 'r' read, 'w' write */
    char name[64];
    int stream, format, channels;
    unsigned rate, latency;
    long frames;
} StandinCall;

#define LOG_MAX 4096
static StandinCall calls[LOG_MAX];
static int ncalls;
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;

EXPORT const char *standin_variant(void) {
#if defined(STANDIN_NO_START)
    return "nostart";
#else
    return "codes";
#endif
}

/* Copies up to max logged calls, oldest first; returns how many. */
EXPORT int standin_copy(StandinCall *out, int max) {
    pthread_mutex_lock(&log_lock);
    int n = ncalls < max ? ncalls : max;
    memcpy(out, calls, (size_t)n * sizeof *out);
    pthread_mutex_unlock(&log_lock);
    return n;
}

static void logged(StandinCall c) {
    pthread_mutex_lock(&log_lock);
    if (ncalls < LOG_MAX) calls[ncalls++] = c;
    pthread_mutex_unlock(&log_lock);
}

static StandinCall call(char op, const char *name, int stream) {
    StandinCall c;
    memset(&c, 0, sizeof c);
    c.op = op;
    c.stream = stream;
    snprintf(c.name, sizeof c.name, "%s", name);
    return c;
}

typedef struct Pcm {
    char name[64];
    int stream;
    unsigned rate, channels;
    long period;
} Pcm;

static int code_of(const char *name, const char *prefix) {
    size_t n = strlen(prefix);
    return strncmp(name, prefix, n) == 0 ? atoi(name + n) : 0;
}

static void pace(const Pcm *p, unsigned long frames) {
    double s = (double)frames / (p->rate ? p->rate : 48000);
    struct timespec t = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
    nanosleep(&t, NULL);
}

#if defined(STANDIN_BROKEN)
extern int standin_nowhere(void);
EXPORT int standin_needs_nowhere(void) { return standin_nowhere(); }
#endif

EXPORT int snd_pcm_open(void **pcm, const char *name, int stream, int mode) {
    (void)mode;
    logged(call('o', name, stream));
    int code = code_of(name, "code:");
    if (code < 0) return code;
    Pcm *p = calloc(1, sizeof *p);
    if (!p) return -12;
    snprintf(p->name, sizeof p->name, "%s", name);
    p->stream = stream;
    p->period = strncmp(name, "period:", 7) == 0 ? atol(name + 7) : 256;
    *pcm = p;
    return 0;
}

EXPORT int snd_pcm_set_params(void *pcm, int format, int access, unsigned channels, unsigned rate,
                              int soft_resample, unsigned latency_us) {
    (void)access;
    (void)soft_resample;
    Pcm *p = pcm;
    StandinCall c = call('p', p->name, p->stream);
    c.format = format;
    c.channels = (int)channels;
    c.rate = rate;
    c.latency = latency_us;
    logged(c);
    int code = code_of(p->name, "params:");
    if (code < 0) return code;
    p->rate = rate;
    p->channels = channels;
    return 0;
}

EXPORT int snd_pcm_get_params(void *pcm, unsigned long *buffer_size, unsigned long *period_size) {
    Pcm *p = pcm;
    *period_size = (unsigned long)p->period;
    *buffer_size = 4 * (unsigned long)p->period;
    return 0;
}

EXPORT long snd_pcm_writei(void *pcm, const void *buf, unsigned long frames) {
    (void)buf;
    pace(pcm, frames);
    return (long)frames;
}

EXPORT long snd_pcm_readi(void *pcm, void *buf, unsigned long frames) {
    Pcm *p = pcm;
    StandinCall c = call('r', p->name, p->stream);
    c.frames = (long)frames;
    logged(c);
    memset(buf, 0, frames * p->channels * 4);
    pace(p, frames);
    return (long)frames;
}

EXPORT int snd_pcm_recover(void *pcm, int err, int silent) {
    (void)pcm;
    (void)silent;
    return err == -32 ? 0 : err;
}

EXPORT int snd_pcm_drop(void *pcm) {
    (void)pcm;
    return 0;
}

EXPORT int snd_pcm_close(void *pcm) {
    free(pcm);
    return 0;
}

#if !defined(STANDIN_NO_START)
EXPORT int snd_pcm_start(void *pcm) {
    (void)pcm;
    return 0;
}
#endif

EXPORT const char *snd_strerror(int err) {
    static _Thread_local char text[48];
    snprintf(text, sizeof text, "stand-in error %d", err);
    return text;
}
