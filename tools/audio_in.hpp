// An audio file handed out as interleaved stereo blocks, read ahead in pieces of a fixed size:
// nothing is sized from the file's header, so a header that claims more than the file holds (or
// a pipe that never says) costs no memory.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

struct AudioIn {
    SNDFILE *f = nullptr;
    SF_INFO info{};
    std::vector<float> raw, st; // one piece as read, and as stereo
    size_t have = 0, used = 0;  // stereo frames in st, and frames of them handed out
    bool ended = false;         // the file gave no more frames

    static const size_t PIECE = 16384; // frames per read, unless set otherwise before opening
    size_t piece = PIECE;

    AudioIn() = default;
    AudioIn(const AudioIn &) = delete;
    AudioIn &operator=(const AudioIn &) = delete;
    ~AudioIn();

    // Up to n frames into dst (2n floats); returns how many the file still had.
    size_t take(float *dst, size_t n);
};

// Opens a file libsndfile reads ("-" is standard input): mono or stereo, 8 to 768 kHz. On
// failure false, and *why names the file and the fault.
bool audio_open(AudioIn &a, const std::string &path, std::string *why);

// The same through libsndfile's virtual I/O; name is for messages.
bool audio_open_virtual(AudioIn &a, SF_VIRTUAL_IO *io, void *user, const std::string &name, std::string *why);
