/*
 * Reads audio files for the tools through libsndfile. An open call fills f and info from a path or
 * from virtual I/O, then checks that the file can be played and sizes the piece buffers. take()
 * then refills those buffers one piece at a time, folds each frame to stereo and hands frames out
 * across pieces. The destructor closes whatever the open call managed to open.
 */
#include "audio_in.hpp"

#include <algorithm>
#include <cstring>

namespace {

// Rejects files with more than two channels or a rate outside 8 to 768 kHz. It clamps piece before
// sizing raw (piece × channels) and st (piece × 2), so a piece of 0 set before opening becomes 1,
// and 100000 becomes 16384.
bool checked(AudioIn &a, const std::string &name, std::string *why) {
    if (!a.f) {
        *why = name + ": " + sf_strerror(nullptr);
        return false;
    }
    if (a.info.channels < 1 || a.info.channels > 2) {
        *why = name + ": only mono or stereo files";
        return false;
    }
    if (a.info.samplerate < 8000 || a.info.samplerate > 768000) {
        *why = name + ": sample rate out of range";
        return false;
    }
    a.piece = a.piece < 1 ? 1 : a.piece > AudioIn::PIECE ? AudioIn::PIECE : a.piece;
    a.raw.resize(a.piece * (size_t)a.info.channels);
    a.st.resize(2 * a.piece);
    return true;
}

} // namespace

AudioIn::~AudioIn() {
    if (f) sf_close(f);
}

bool audio_open(AudioIn &a, const std::string &path, std::string *why) {
    a.f = sf_open(path.c_str(), SFM_READ, &a.info);
    return checked(a, path, why);
}

bool audio_open_virtual(AudioIn &a, SF_VIRTUAL_IO *io, void *user, const std::string &name, std::string *why) {
    a.f = sf_open_virtual(io, SFM_READ, &a.info, user);
    return checked(a, name, why);
}

size_t AudioIn::take(float *dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (used == have) {
            if (ended) break;
            // A read shorter than piece does not set ended. Only the next read, returning 0 or an
            // error, does that.
            sf_count_t got = sf_readf_float(f, raw.data(), (sf_count_t)piece);
            if (got <= 0) {
                ended = true;
                break;
            }
            const int ch = info.channels;
            for (sf_count_t i = 0; i < got; i++) {
                st[2 * i] = raw[i * ch];
                // Takes the last channel as the right one: for mono, ch − 1 is 0, so both sides
                // get the same sample.
                st[2 * i + 1] = raw[i * ch + ch - 1];
            }
            have = (size_t)got, used = 0;
        }
        size_t k = std::min(n - done, have - used);
        std::memcpy(dst + 2 * done, st.data() + 2 * used, 2 * k * sizeof(float));
        done += k, used += k;
    }
    // Falls short of n only once the file has ended.
    return done;
}
