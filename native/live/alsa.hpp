// The ALSA PCM functions live I/O needs, bound at run time so the library loads and
// processes audio on machines without ALSA.
#pragma once

// One process-wide table; written once by the first successful alsa_load, then only read.
struct AlsaApi {
    int (*open)(void **pcm, const char *name, int stream, int mode);
    int (*setp)(void *pcm, int format, int access, unsigned channels, unsigned rate, int soft_resample,
                unsigned latency_us);
    int (*getp)(void *pcm, unsigned long *buffer_size, unsigned long *period_size);
    long (*writei)(void *pcm, const void *buf, unsigned long frames);
    long (*readi)(void *pcm, void *buf, unsigned long frames);
    int (*recover)(void *pcm, int err, int silent);
    int (*drop)(void *pcm);
    int (*close)(void *pcm);
    int (*start)(void *pcm);
    const char *(*strerror)(int err);
};

extern AlsaApi A;

// ALSA's codes for what the engine asks of a device.
constexpr int PCM_PLAYBACK = 0, PCM_CAPTURE = 1;
constexpr int PCM_S16_LE = 2, PCM_S24_LE = 6, PCM_S32_LE = 10, PCM_S24_3LE = 32;
constexpr int PCM_RW_INTERLEAVED = 3;

// Binds "libasound.so.2": 1 when all ten functions are there, else 0. Tried once per
// process; a failure is final.
int alsa_load();
