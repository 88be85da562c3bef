// Run-time binding of the ALSA library: all ten functions or none.
#include "live/alsa.hpp"

#include <dlfcn.h>

#include <mutex>

#include "live/dl.hpp"

AlsaApi A;

int alsa_load() {
    // Engines may be started from several host threads; the first binds for all.
    static std::mutex once;
    static int state = 0; // 0 not tried, 1 loaded, -1 failed
    std::lock_guard<std::mutex> hold(once);
    if (state != 0) return state == 1;
    void *lib = dlopen("libasound.so.2", RTLD_NOW);
    if (!lib) {
        state = -1;
        return 0;
    }
    AlsaApi t{};
    bool ok = bind(lib, "snd_pcm_open", t.open) && bind(lib, "snd_pcm_set_params", t.setp) &&
              bind(lib, "snd_pcm_get_params", t.getp) && bind(lib, "snd_pcm_writei", t.writei) &&
              bind(lib, "snd_pcm_readi", t.readi) && bind(lib, "snd_pcm_recover", t.recover) &&
              bind(lib, "snd_pcm_drop", t.drop) && bind(lib, "snd_pcm_close", t.close) &&
              bind(lib, "snd_pcm_start", t.start) && bind(lib, "snd_strerror", t.strerror);
    // The handle stays open even after a partial failure: nothing will use it, and
    // closing a library other code may have bound is not ours to do.
    state = ok ? 1 : -1;
    if (ok) A = t;
    return ok;
}
