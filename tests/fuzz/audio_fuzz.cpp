// Fuzz target: bytes as an audio file, through libsndfile's virtual I/O into orv-render's
// reader, which hands out stereo blocks. Run it with a memory bound (-rss_limit_mb=512, and
// libFuzzer's malloc limit with it): no header, whatever length it claims, may make the reader
// ask for memory in proportion. Besides that it holds that the reader never hands out more
// frames than asked, and stops for good once the file ends.
#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_in.hpp"

namespace {

const size_t MAX_FRAMES = 1 << 16; // read at most this much of a file: enough for every path

struct Mem {
    const uint8_t *p;
    sf_count_t n, at;
};

sf_count_t mem_length(void *u) { return static_cast<Mem *>(u)->n; }
sf_count_t mem_seek(sf_count_t off, int whence, void *u) {
    Mem &m = *static_cast<Mem *>(u);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m.at : m.n;
    if (off > m.n - base || off < -base) return -1;
    m.at = base + off;
    return m.at;
}
sf_count_t mem_read(void *dst, sf_count_t count, void *u) {
    Mem &m = *static_cast<Mem *>(u);
    sf_count_t k = std::max<sf_count_t>(0, std::min(count, m.n - m.at));
    if (k) std::memcpy(dst, m.p + m.at, (size_t)k);
    m.at += k;
    return k;
}
sf_count_t mem_write(const void *, sf_count_t, void *) { return 0; }
sf_count_t mem_tell(void *u) { return static_cast<Mem *>(u)->at; }

} // namespace

// libsndfile 1.2.0 (Debian 12) leaks the Vorbis decoder's setup when it gives up on a malformed
// Ogg Vorbis header (5784 bytes from vorbis_info_init per failed open): the library's fault,
// once per file for orv-render, so the leak checker lets it pass here.
extern "C" const char *__lsan_default_suppressions() { return "leak:vorbis_info_init\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Mem m{data, (sf_count_t)size, 0};
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    AudioIn a;
    // small pieces: refills land inside the blocks handed out, and each input costs less memory
    a.piece = 700;
    std::string why;
    if (!audio_open_virtual(a, &io, &m, "fuzz", &why)) {
        if (why.empty()) std::abort();
        return 0;
    }
    // blocks of the sizes orv-render asks for, odd ones too, with guards past each
    static float buf[2 * 1024 + 2];
    size_t total = 0;
    const size_t sizes[] = {256, 1, 1024, 77};
    for (int i = 0; total < MAX_FRAMES; i++) {
        size_t n = sizes[i % 4];
        buf[2 * n] = buf[2 * n + 1] = 12345.0f;
        size_t got = a.take(buf, n);
        if (got > n || buf[2 * n] != 12345.0f || buf[2 * n + 1] != 12345.0f) std::abort();
        total += got;
        if (got < n) {
            if (a.take(buf, n) != 0) std::abort(); // an ended file stays ended
            break;
        }
    }
    return 0;
}
