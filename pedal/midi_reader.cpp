// MIDI reader: a thread polling a byte stream (or an ALSA raw MIDI port) and a wake-up pipe, so
// it never sits in a read that stop could not end.
#include "midi_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef ORV_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace {

constexpr int RETRY_MS = 1000; // a source that failed or ended is opened again this often

} // namespace

struct MidiReader {
    std::string src;
    MidiParser parser;
    MidiCallback on_event;
    int wake[2] = {-1, -1}; // stop writes a byte to wake[1]
    int fd = -1;            // a path's descriptor
    bool reopen = true;     // false for a plain file: read once to its end
#ifdef ORV_HAVE_ALSA
    snd_rawmidi_t *raw = nullptr;
#endif
    std::thread thread;
};

namespace {

bool is_path(const std::string &src) {
    struct stat st;
    return src.find('/') != std::string::npos || stat(src.c_str(), &st) == 0;
}

bool source_open(MidiReader &r, std::string *why) {
    midi_reset(r.parser); // a message cut by the reopen is dropped
    if (is_path(r.src)) {
        struct stat st;
        if (stat(r.src.c_str(), &st) != 0) {
            *why = r.src + ": " + std::strerror(errno);
            return false;
        }
        // A FIFO is opened for writing too, so it never reads as ended while no writer has it
        // open (and the open does not wait for one).
        int mode = S_ISFIFO(st.st_mode) ? O_RDWR : O_RDONLY;
        r.reopen = !S_ISREG(st.st_mode);
        r.fd = open(r.src.c_str(), mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (r.fd < 0) {
            *why = r.src + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
#ifdef ORV_HAVE_ALSA
    int err = snd_rawmidi_open(&r.raw, nullptr, r.src.c_str(), SND_RAWMIDI_NONBLOCK);
    if (err < 0) {
        r.raw = nullptr;
        *why = r.src + ": " + snd_strerror(err);
        return false;
    }
    return true;
#else
    *why = r.src + ": no such file, and ALSA raw MIDI is not built in";
    return false;
#endif
}

bool source_is_open(const MidiReader &r) {
#ifdef ORV_HAVE_ALSA
    if (r.raw)
        return true;
#endif
    return r.fd >= 0;
}

void source_close(MidiReader &r) {
    if (r.fd >= 0)
        close(r.fd);
    r.fd = -1;
#ifdef ORV_HAVE_ALSA
    if (r.raw)
        snd_rawmidi_close(r.raw);
    r.raw = nullptr;
#endif
}

void feed(MidiReader &r, const uint8_t *bytes, long n) {
    midi_feed_all(r.parser, bytes, static_cast<int>(n), [&](const MidiEvent &e) { r.on_event(e); });
}

// Reads what is there; false when the source failed or ended.
bool source_read(MidiReader &r) {
    uint8_t buf[512];
#ifdef ORV_HAVE_ALSA
    if (r.raw) {
        for (;;) {
            ssize_t n = snd_rawmidi_read(r.raw, buf, sizeof buf);
            if (n == -EAGAIN)
                return true;
            if (n <= 0)
                return false;
            feed(r, buf, n);
        }
    }
#endif
    for (;;) {
        ssize_t n = read(r.fd, buf, sizeof buf);
        if (n > 0) {
            feed(r, buf, n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        return false;
    }
}

void run(MidiReader &r) {
    std::vector<pollfd> fds;
    bool dead = false; // the source ended for good (a plain file read to its end)
    for (;;) {
        fds.assign(1, pollfd{r.wake[0], POLLIN, 0});
        if (source_is_open(r)) {
#ifdef ORV_HAVE_ALSA
            if (r.raw) {
                int c = snd_rawmidi_poll_descriptors_count(r.raw);
                fds.resize(1 + static_cast<size_t>(std::max(c, 0)));
                snd_rawmidi_poll_descriptors(r.raw, fds.data() + 1, static_cast<unsigned>(c));
            }
#endif
            if (r.fd >= 0)
                fds.push_back(pollfd{r.fd, POLLIN, 0});
        }
        int timeout = source_is_open(r) || dead ? -1 : RETRY_MS;
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break; // stop
        if (!source_is_open(r)) {
            std::string why;
            if (!dead && n == 0)
                source_open(r, &why);
            continue;
        }
        bool ready = false, hangup = false;
        for (size_t i = 1; i < fds.size(); i++) {
            ready = ready || fds[i].revents;
            hangup = hangup || (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL));
        }
        // a device gone reads as an error; a hang-up with nothing left to read would spin
        if (ready && (!source_read(r) || (hangup && r.fd >= 0))) {
            dead = !r.reopen;
            source_close(r);
        }
    }
}

} // namespace

MidiReader *midi_reader_start(const std::string &src, int channel, MidiCallback on_event, std::string *why) {
    auto *r = new MidiReader;
    r->src = src;
    r->parser.channel = channel >= 0 && channel < 16 ? channel : -1;
    r->on_event = std::move(on_event);
    std::string err;
    if (pipe2(r->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = std::string("pipe: ") + std::strerror(errno);
        r->wake[0] = r->wake[1] = -1;
    } else if (source_open(*r, &err)) {
        r->thread = std::thread(run, std::ref(*r));
        return r;
    }
    if (why)
        *why = err;
    midi_reader_stop(r);
    return nullptr;
}

void midi_reader_stop(MidiReader *r) {
    if (!r)
        return;
    if (r->thread.joinable()) {
        uint8_t b = 1;
        while (write(r->wake[1], &b, 1) < 0 && errno == EINTR) {
        }
        r->thread.join();
    }
    source_close(*r);
    for (int fd : r->wake)
        if (fd >= 0)
            close(fd);
    delete r;
}
