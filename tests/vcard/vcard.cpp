// A virtual sound card for machines without one: an ALSA I/O plugin whose streams move on the
// monotonic clock. Playback streams play into a named bus, which records what they played;
// capture streams hear the bus (a loop) or a generated signal. Clocks may run off by a set
// number of ppm, and faults can be asked for: xruns, I/O errors, failing prepares,
// disconnects, stalls and slow reopens. In elastic mode a stream that falls behind holds its
// clock instead of running into an xrun, so only the faults asked for happen.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vcard.hpp"

namespace {

// Reads CLOCK_MONOTONIC, the same clock the timerfd and the ioplug's monotonic flag use, so
// recorded frame times, click times and timer deadlines can all be compared directly. For example,
// 2 s and 5 ns gives 2000000005.
int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// Splits the delay into whole seconds and leftover nanoseconds: 1500.5 ms becomes {1 s, 500500000
// ns}. On EINTR it sleeps again for the time left, so a signal cannot shorten the wait. Zero or
// negative returns at once.
void sleep_ms(double ms) {
    if (ms <= 0) return;
    timespec t{(time_t)(ms / 1000), (long)(std::fmod(ms, 1000.0) * 1e6)};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// A mutex with priority inheritance: the audio threads run at real-time priority while a
// test thread at normal priority reads the card's counters; without it, a reader preempted
// inside the lock would hold up the stream it shares the lock with.
class PiMutex {
  public:
    // The protocol is set on the attribute before the mutex is initialised; the attribute can be
    // destroyed afterwards because the mutex keeps its own copy.
    PiMutex() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~PiMutex() { pthread_mutex_destroy(&m_); }
    PiMutex(const PiMutex &) = delete;
    PiMutex &operator=(const PiMutex &) = delete;
    // lock and unlock are all std::lock_guard needs, so the class can be used wherever the code
    // takes a guard.
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t m_;
};

// SRC_LOOP replays the bus, SRC_COUNTER comes from vcard_counter, and the rest are made in
// generate; SRC_SILENCE has no case there and gets zeros from its default branch.
enum Src { SRC_LOOP, SRC_COUNTER, SRC_SINE, SRC_SILENCE, SRC_DC, SRC_CLICK };

// Filled by parse from the plugin's config keys; any key left out keeps the default shown here.
struct Opts {
    std::string bus = "main";
    std::string clock; // a shared clock domain; empty: the stream's own
    Src src = SRC_LOOP;
    // ppm scales the stream's frames per ns in cb_hw_params, delay_ms moves the time a loop
    // listens at back into the past, and amp and freq shape the sine, dc and click signals.
    double ppm = 0, delay_ms = 0, amp = 0.5, freq = 1000;
    int rate = 0, format = -1, channels = 0; // 0 / -1: any
    bool elastic = false;
    int xrun = 0;         // an xrun every this many periods
    int ioerr = 0;        // unrecoverable I/O error after this many periods
    bool prepfail = false; // every prepare after the first fails
    // These times are in ms counted from the stream's first start. A stall_len_ms of zero or less
    // makes the stall last for ever.
    double disconnect_ms = 0, reopen_ms = 0, stall_ms = 0, stall_len_ms = 0;
};

// Size of the bus recording ring: 2^19 = 524288 frames, about 10.9 s at 48 kHz. Once full, each
// new frame overwrites the oldest.
constexpr uint64_t REC_FRAMES = 1u << 19; // ~10 s at 48 kHz
// Only the newest 4096 click times are kept; older ones are overwritten in the ring.
constexpr long CLICK_LOG = 4096;

struct Stream;

// The time a clock domain has been held back in total. Streams of one domain keep their
// drift against each other through every hold, like two streams off one crystal.
struct Domain {
    // Nanoseconds: eff_time subtracts this and real_time adds it back. It is atomic because
    // streams of one domain may sit on different buses and so hold different bus mutexes.
    std::atomic<int64_t> held{0};
};

// One per bus name, shared by every playback and capture stream opened on that name. Every field
// is guarded by mu, and a bus is never freed.
struct Bus {
    PiMutex mu;
    VcardStats st{};
    // Open attempts per direction, counted before the open can fail; every attempt after the first
    // sleeps reopen_ms.
    int tried[2] = {0, 0};
    Stream *play = nullptr; // the playback stream a loop listens to
    // Interleaved stereo full-scale samples; rec_t holds the real time each frame played, and
    // rec_n counts every frame ever recorded, so frame n lives at slot n % REC_FRAMES.
    std::vector<int32_t> rec = std::vector<int32_t>(2 * REC_FRAMES);
    std::vector<int64_t> rec_t = std::vector<int64_t>(REC_FRAMES);
    uint64_t rec_n = 0;
    // 20833 ns is one frame at 48 kHz; playback hw_params replaces it with the real rate. heard
    // uses it to tell a pause from normal frame spacing.
    int64_t rec_dt = 20833; // ns per played frame, nominal
    std::vector<int64_t> clicks = std::vector<int64_t>(CLICK_LOG);
    long click_n = 0;
};

// Guards both the domain and the bus registries.
std::mutex reg_mu;
// Creates the domain on first use. Domains are never freed, so each stream's dom pointer stays
// valid.
Domain *domain_named(const std::string &name) {
    // Allocated on the heap and never destroyed, so the map is still usable while other static
    // objects are being destroyed at exit.
    static auto *m = new std::map<std::string, Domain *>;
    std::lock_guard<std::mutex> hold(reg_mu);
    Domain *&d = (*m)[name];
    if (!d) d = new Domain;
    return d;
}

std::map<std::string, Bus *> &registry() {
    static auto *m = new std::map<std::string, Bus *>; // lives as long as the process
    return *m;
}

// Query functions pass create=false, so asking about a bus that was never opened creates nothing
// and they return 0.
Bus *bus_named(const std::string &name, bool create) {
    std::lock_guard<std::mutex> hold(reg_mu);
    auto &m = registry();
    auto it = m.find(name);
    if (it != m.end()) return it->second;
    if (!create) return nullptr;
    Bus *b = new Bus;
    m[name] = b;
    return b;
}

// One per opened PCM. It is reached through io.private_data and freed in cb_close; its clock and
// buffer state change only under the bus mutex.
struct Stream {
    snd_pcm_ioplug_t io{};
    Opts o;
    Bus *bus = nullptr;
    Domain own;
    // Points at own unless a clock name was configured, in which case it points at the shared
    // named domain.
    Domain *dom = &own;
    int dir = 0; // 0 playback, 1 capture
    // The timerfd is armed for the moment the stream becomes ready; the eventfd lets cb_stop wake
    // a blocked poll.
    int tfd = -1, efd = -1;
    // The clock: position p falls at effective time t_base + p / fpns; holds move t_base.
    bool running = false, xrun = false;
    // Once set it is never cleared: cb_prepare leaves it alone, so a disconnect or I/O error lasts
    // until close.
    int dead = 0; // an error every transfer returns
    int64_t t_base = 0, first_start = 0;
    double fpns = 0; // frames per ns, drift included
    // hw is how far the clock has moved since prepare, and appl is how far the application has
    // transferred. moved is never reset, so the ioerr count runs across prepares and restarts.
    uint64_t hw = 0, appl = 0, next_xrun = 0, moved = 0;
    // boundary comes from sw params and is the value the reported hardware pointer wraps at.
    uint64_t bsize = 0, psize = 0, avail_min = 0, boundary = 0;
    int prepares = 0;
    uint64_t gen = 0; // generator frames delivered since open
    // Indexed by position % bsize; advance reads a frame here when the clock plays it.
    std::vector<int32_t> buf; // playback: written frames, full-scale, stereo
    // Filled by advance as frames are captured and read by cb_transfer when the application takes
    // them, so a loop hears the bus at each frame's own capture time.
    std::vector<int64_t> ctime; // capture: when each buffered frame was captured
};

// Effective time: the real time less the domain's holds, with a stall's window cut out, so
// the clock stands still in it.
int64_t stall_start(const Stream *s) { return s->first_start + (int64_t)(s->o.stall_ms * 1e6); }
bool stall_forever(const Stream *s) { return s->o.stall_len_ms <= 0; }
int64_t stall_len(const Stream *s) { return (int64_t)(s->o.stall_len_ms * 1e6); }

// Maps real time to stall-free time. With stall_ms 100 and stall_len_ms 50, a time 120 ms after
// first start maps to the 100 ms mark (the clock is frozen), and 170 ms maps to 120 ms. Before the
// first start there is no stall.
int64_t unstalled(const Stream *s, int64_t t) {
    if (s->o.stall_ms <= 0 || !s->first_start) return t;
    int64_t a = stall_start(s);
    if (t < a) return t;
    if (stall_forever(s) || t < a + stall_len(s)) return a;
    return t - stall_len(s);
}

// The time on the stream's clock: the stall window removed, then the domain's total holds
// subtracted.
int64_t eff_time(const Stream *s, int64_t t) { return unstalled(s, t) - s->dom->held.load(); }

// The inverse of eff_time, used to stamp frames. A time at or past the stall start is moved past
// the window. When the stall never ends, the time is returned unchanged; ready_at deals with that
// case itself.
int64_t real_time(const Stream *s, int64_t te) {
    te += s->dom->held.load();
    if (s->o.stall_ms <= 0 || !s->first_start) return te;
    int64_t a = stall_start(s);
    if (te < a || stall_forever(s)) return te;
    return te + stall_len(s);
}

// Significant bits per sample; S24_LE and S24_3LE both fall to the default of 24.
int width_of(int fmt) {
    switch (fmt) {
    case SND_PCM_FORMAT_S16_LE: return 16;
    case SND_PCM_FORMAT_S32_LE: return 32;
    default: return 24;
    }
}

// Bytes of storage per sample: S24_LE takes 4, padded, and S24_3LE takes 3.
int bytes_of(int fmt) {
    switch (fmt) {
    case SND_PCM_FORMAT_S16_LE: return 2;
    case SND_PCM_FORMAT_S24_3LE: return 3;
    default: return 4;
    }
}

// A sample of the format's own width, stored little-endian. The top byte of a 24-in-32 word
// carries noise, as some converters' do: readers must ignore it.
void put_raw(unsigned char *p, int fmt, int32_t raw) {
    // raw is a right-aligned value of the format's width, written low byte first: S16 0x1234 is
    // stored as 34 12. For S24_LE the loop first writes all four bytes, and the line after it then
    // replaces the top one.
    uint32_t u = (uint32_t)raw;
    int nb = bytes_of(fmt);
    for (int i = 0; i < nb; i++) p[i] = (unsigned char)(u >> (8 * i));
    if (fmt == SND_PCM_FORMAT_S24_LE) p[3] = 0xA5;
}

// Left-aligns to 32 bits: S16 0x1234 becomes 0x12340000. For 24-bit formats the mask drops the top
// byte, which is how the noise byte put_raw writes is ignored.
int32_t get_full(const unsigned char *p, int fmt) { // as full-scale 32-bit
    uint32_t u = 0;
    int nb = bytes_of(fmt);
    for (int i = 0; i < nb; i++) u |= (uint32_t)p[i] << (8 * i);
    switch (fmt) {
    case SND_PCM_FORMAT_S16_LE: return (int32_t)(u << 16);
    case SND_PCM_FORMAT_S32_LE: return (int32_t)u;
    default: return (int32_t)((u & 0xFFFFFF) << 8);
    }
}

// ALSA gives first and step in bits. For interleaved stereo S16, channel 1 has first 16 and step
// 32, so frame 3 is at (16 + 96) / 8 = byte 14.
unsigned char *area_at(const snd_pcm_channel_area_t *a, snd_pcm_uframes_t frame) {
    return (unsigned char *)a->addr + (a->first + frame * a->step) / 8;
}

// Scales [-1, 1] by 2^31, so 0.5 gives 1073741824. Exactly +1.0 gives 2^31, which the second clamp
// turns into INT32_MAX.
int32_t full_scale(double x) {
    double v = std::nearbyint(std::clamp(x, -1.0, 1.0) * 2147483648.0);
    return (int32_t)std::clamp(v, -2147483648.0, 2147483647.0);
}

// The caller holds the bus lock. st.recorded mirrors rec_n so stats readers can see how far the
// recording has gone.
void record(Bus *b, const int32_t *lr, int64_t t) {
    uint64_t k = b->rec_n % REC_FRAMES;
    b->rec[2 * k] = lr[0];
    b->rec[2 * k + 1] = lr[1];
    b->rec_t[k] = t;
    b->rec_n++;
    b->st.recorded = b->rec_n;
}

// The deadline is absolute on the monotonic clock. An all-zero it_value would disarm the timer, so
// anything not positive becomes 1 ns: a time already past, which fires at once.
void arm(Stream *s, int64_t at) {
    itimerspec its{};
    if (at <= 0) at = 1;
    its.it_value.tv_sec = (time_t)(at / 1000000000);
    its.it_value.tv_nsec = (long)(at % 1000000000);
    timerfd_settime(s->tfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

// Moves the stream's clock to `now`: plays or captures the frames it passed, and meets the
// end of its data or space with an xrun (strict) or a hold (elastic). Bus lock held.
void advance(Stream *s, int64_t now) {
    // A stopped stream's clock does not move; cb_start rebases it when it runs again.
    if (!s->running) return;
    // The disconnect is measured from the first start, not from the latest restart.
    if (!s->dead && s->o.disconnect_ms > 0 && now >= s->first_start + (int64_t)(s->o.disconnect_ms * 1e6))
        s->dead = -ENODEV;
    // With ioerr 10 and a period of 256, the stream dies once 2560 frames have moved in total.
    if (!s->dead && s->o.ioerr > 0 && s->moved >= (uint64_t)s->o.ioerr * s->psize) s->dead = -EIO;
    if (s->dead) return;
    int64_t te = eff_time(s, now);
    // Position from the clock equation. At 48 kHz with no drift, fpns is 4.8e-5, so 10 ms after
    // t_base the target is 480 frames; the cast truncates.
    double f = (double)(te - s->t_base) * s->fpns;
    uint64_t target = f > 0 ? (uint64_t)f : 0;
    if (target <= s->hw) return;
    // Playback cannot play past what the application wrote, and capture cannot get more than a
    // buffer ahead of what it read.
    uint64_t limit = s->dir == 0 ? s->appl : s->appl + s->bsize;
    uint64_t reach = std::min(target, limit);
    bool inject = false;
    // An injected xrun cuts the move short at exactly next_xrun.
    if (s->o.xrun > 0 && reach >= s->next_xrun) {
        reach = s->next_xrun;
        inject = true;
    }
    Bus *b = s->bus;
    // Each frame is stamped with the real time its position falls at. Playback records it into the
    // bus; capture keeps the time for generate.
    for (uint64_t p = s->hw; p < reach; p++) {
        int64_t t = real_time(s, s->t_base + (int64_t)((double)p / s->fpns));
        if (s->dir == 0) record(b, &s->buf[2 * (p % s->bsize)], t);
        else s->ctime[p % s->bsize] = t;
    }
    b->st.frames[s->dir] += reach - s->hw;
    s->moved += reach - s->hw;
    s->hw = reach;
    // cb_prepare resets hw to 0 and next_xrun to xrun * psize, so after a restart the next
    // injected xrun comes the same number of periods later.
    if (inject) {
        b->st.injected[s->dir]++;
        s->xrun = true;
        s->running = false;
    } else if (target > limit) {
        if (s->o.elastic) { // wait here: the clock, and its domain's, resume from this frame now
            // lost is how far the clock has run past the frame where data or space ran out. For
            // example, limit 480 at 4.8e-5 frames/ns falls at 10 ms; at 12 ms lost is 2 ms. Adding
            // it to held pulls eff_time back 2 ms for every stream in the domain, so this stream
            // sits exactly at limit and nothing stops.
            int64_t lost = te - s->t_base - (int64_t)((double)limit / s->fpns);
            b->st.holds[s->dir]++;
            b->st.held_ms[s->dir] += (double)lost * 1e-6;
            s->dom->held += lost;
        } else {
            b->st.xruns[s->dir]++;
            s->xrun = true;
            s->running = false;
        }
    }
}

// Playback reports free space, bsize - (appl - hw); capture reports frames captured but not yet
// read, hw - appl.
uint64_t avail(const Stream *s) {
    return s->dir == 0 ? s->bsize - (s->appl - s->hw) : s->hw - s->appl;
}

// Any stopped or failed state counts as ready, so a waiter returns and meets the state in pointer
// or transfer. The threshold is at least one frame.
bool ready(Stream *s) {
    return s->xrun || s->dead || !s->running || avail(s) >= std::max<uint64_t>(s->avail_min, 1);
}

// When the stream will next be ready, for the poll timer.
int64_t ready_at(const Stream *s) {
    // The position where avail reaches want. For playback that is hw = appl + want - bsize: with
    // bsize 1024, appl 1024 and want 256 it is 256. For capture it is appl + want.
    uint64_t want = std::max<uint64_t>(s->avail_min, 1);
    uint64_t p = s->dir == 0 ? s->appl + want - s->bsize : s->appl + want;
    if (s->o.xrun > 0) p = std::min(p, s->next_xrun);
    // Uses the clock equation, rounded up, plus a 1000 ns margin, so the truncating target in
    // advance is sure to have reached p when the timer fires.
    int64_t te = s->t_base + (int64_t)std::ceil((double)p / s->fpns) + 1000;
    int64_t at = real_time(s, te);
    // A clock stopped for good is never ready: only a stop wakes the waiter.
    if (s->o.stall_ms > 0 && stall_forever(s) && s->first_start && at >= stall_start(s)) at = INT64_MAX / 2;
    // Also wakes at the disconnect time, so the waiter sees the error without waiting for data.
    if (s->o.disconnect_ms > 0) at = std::min(at, s->first_start + (int64_t)(s->o.disconnect_ms * 1e6));
    return at;
}

Stream *of(snd_pcm_ioplug_t *io) { return static_cast<Stream *>(io->private_data); }

// first_start is set only once, so stall and disconnect times run from the first start. t_base is
// chosen so that the current hw falls at the present moment on the clock.
int cb_start(snd_pcm_ioplug_t *io) {
    Stream *s = of(io);
    std::lock_guard<PiMutex> hold(s->bus->mu);
    int64_t now = now_ns();
    if (!s->first_start) s->first_start = now;
    s->t_base = eff_time(s, now) - (int64_t)((double)s->hw / s->fpns);
    s->running = true;
    s->bus->st.starts[s->dir]++;
    return 0;
}

// The eventfd write happens under the lock; cb_poll_revents treats it as a wake and reports ready.
int cb_stop(snd_pcm_ioplug_t *io) {
    Stream *s = of(io);
    std::lock_guard<PiMutex> hold(s->bus->mu);
    s->running = false;
    uint64_t one = 1;
    if (write(s->efd, &one, sizeof one) < 0) { // wakes a reader or writer blocked in poll
    }
    return 0;
}

// Returns -EPIPE on an xrun. On a fatal error it pushes hw so that a full buffer of avail shows,
// which makes ALSA call transfer, and transfer returns the error.
snd_pcm_sframes_t cb_pointer(snd_pcm_ioplug_t *io) {
    Stream *s = of(io);
    std::lock_guard<PiMutex> hold(s->bus->mu);
    advance(s, now_ns());
    if (s->xrun) return -EPIPE;
    if (s->dead) { // let the next transfer run into the error
        s->hw = s->dir == 0 ? s->appl : std::max(s->hw, s->appl + s->bsize);
    }
    // The pointer is wrapped at the sw boundary when one is set.
    return (snd_pcm_sframes_t)(s->boundary ? s->hw % s->boundary : s->hw);
}

// The bus sample that was playing at time t, or silence if nothing played then.
void heard(Bus *b, int64_t t, int32_t *lr) {
    // lo starts at the oldest frame still in the ring. If there is none, or it played after t, the
    // result is silence. The search keeps rec_t[lo] <= t < rec_t[hi].
    lr[0] = lr[1] = 0;
    uint64_t lo = b->rec_n > REC_FRAMES ? b->rec_n - REC_FRAMES : 0, hi = b->rec_n;
    if (lo == hi || b->rec_t[lo % REC_FRAMES] > t) return;
    while (hi - lo > 1) { // last frame played at or before t
        uint64_t mid = lo + (hi - lo) / 2;
        if (b->rec_t[mid % REC_FRAMES] <= t) lo = mid;
        else hi = mid;
    }
    // For the newest frame, the gap is t + 1 minus its time, so only the limit of two frame times
    // counts.
    int64_t next = lo + 1 < b->rec_n ? b->rec_t[(lo + 1) % REC_FRAMES] : t + 1;
    int64_t gap = std::max<int64_t>(next - b->rec_t[lo % REC_FRAMES], 0);
    // At 48 kHz the limit is at most 41666 ns. A frame at 1000 ns followed by one at 1001000 ns,
    // with t at 100000 ns, gives 99000 > 41666, so silence.
    if (t - b->rec_t[lo % REC_FRAMES] > std::min<int64_t>(gap, 2 * b->rec_dt)) return; // playback was idle
    lr[0] = b->rec[2 * (lo % REC_FRAMES)];
    lr[1] = b->rec[2 * (lo % REC_FRAMES) + 1];
}

// The sine phase comes from gen, the count of delivered frames, and not from time, so it runs on
// across gaps and restarts. A loop listens delay_ms earlier than the capture time.
void generate(Stream *s, int64_t t, int32_t *lr) {
    const double rate = (double)s->io.rate;
    uint64_t k = s->gen;
    switch (s->o.src) {
    case SRC_LOOP: heard(s->bus, t - (int64_t)(s->o.delay_ms * 1e6), lr); return;
    case SRC_SINE: lr[0] = lr[1] = full_scale(s->o.amp * std::sin(2 * M_PI * s->o.freq * (double)k / rate)); return;
    case SRC_DC: lr[0] = lr[1] = full_scale(s->o.amp); return;
    case SRC_CLICK: {
        // A click every rate/freq frames: 48000 / 2 Hz gives one every 24000 frames. freq is
        // floored at 0.01 and the interval at 1 frame. Each click's capture time is logged on the
        // bus.
        uint64_t every = std::max<uint64_t>(1, (uint64_t)(rate / std::max(s->o.freq, 0.01)));
        bool on = k % every == 0;
        lr[0] = lr[1] = on ? full_scale(s->o.amp) : 0;
        if (on) s->bus->clicks[s->bus->click_n++ % CLICK_LOG] = t;
        return;
    }
    default: lr[0] = lr[1] = 0; return;
    }
}

// Playback copies the application's frames into buf at appl; capture fills the application's areas
// from the source. Both then move appl by size under the bus lock.
snd_pcm_sframes_t cb_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                              snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    Stream *s = of(io);
    Bus *b = s->bus;
    std::lock_guard<PiMutex> hold(b->mu);
    // A dead stream fails every transfer with its stored error.
    if (s->dead) return s->dead;
    const int fmt = io->format, chans = (int)io->channels;
    // Counted as late, and only while running: playback with less than a period queued, or capture
    // with more than two periods unread.
    if (s->running && (s->dir == 0 ? s->appl - s->hw < s->psize : s->hw - s->appl > 2 * s->psize))
        b->st.late[s->dir]++;
    if (s->dir == 0) {
        for (snd_pcm_uframes_t i = 0; i < size; i++) {
            int32_t *d = &s->buf[2 * ((s->appl + i) % s->bsize)];
            d[0] = get_full(area_at(&areas[0], offset + i), fmt);
            // A mono stream is stored on both sides of the bus.
            d[1] = chans > 1 ? get_full(area_at(&areas[1], offset + i), fmt) : d[0];
        }
    } else {
        // Brings the bus's playback stream up to now first, so the recording covers the times the
        // loop is about to look up.
        if (s->o.src == SRC_LOOP && b->play && b->play != s) advance(b->play, now_ns());
        const int w = width_of(fmt);
        for (snd_pcm_uframes_t i = 0; i < size; i++) {
            int32_t raw[2];
            if (s->o.src == SRC_COUNTER) {
                // The counter depends only on gen and the channel, never on time.
                raw[0] = vcard_counter(s->gen, w, 0);
                raw[1] = vcard_counter(s->gen, w, 1);
            } else {
                int32_t lr[2];
                generate(s, s->ctime[(s->appl + i) % s->bsize], lr);
                // An arithmetic shift brings the full-scale value down to the format's width,
                // keeping the sign: for 24-bit formats that is >> 8.
                for (int c = 0; c < 2; c++) raw[c] = w == 32 ? lr[c] : lr[c] >> (32 - w);
            }
            for (int c = 0; c < chans; c++) put_raw(area_at(&areas[c], offset + i), fmt, raw[c]);
            s->gen++;
        }
    }
    s->appl += size;
    return (snd_pcm_sframes_t)size;
}

// Resets both positions and drains the eventfd, so a stop from the previous run cannot wake the
// next poll. The reset happens even when prepfail then returns -EIO from the second prepare on.
int cb_prepare(snd_pcm_ioplug_t *io) {
    Stream *s = of(io);
    std::lock_guard<PiMutex> hold(s->bus->mu);
    s->prepares++;
    s->hw = s->appl = 0;
    s->running = s->xrun = false;
    s->next_xrun = (uint64_t)s->o.xrun * s->psize;
    uint64_t v;
    while (read(s->efd, &v, sizeof v) > 0) {
    }
    if (s->o.prepfail && s->prepares > 1) return -EIO;
    return 0;
}

int cb_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
    Stream *s = of(io);
    std::lock_guard<PiMutex> hold(s->bus->mu);
    s->bsize = io->buffer_size;
    s->psize = io->period_size;
    s->avail_min = s->psize;
    // Drift scales the rate: 48000 Hz at +100 ppm is 48004.8 frames/s, or 4.80048e-5 frames/ns.
    s->fpns = (double)io->rate * (1.0 + s->o.ppm * 1e-6) * 1e-9;
    s->buf.assign(2 * s->bsize, 0);
    s->ctime.assign(s->bsize, 0);
    VcardStats &st = s->bus->st;
    st.rate[s->dir] = (int)io->rate;
    st.channels[s->dir] = (int)io->channels;
    st.format[s->dir] = (int)io->format;
    st.buffer[s->dir] = io->buffer_size;
    // Only the playback side sets the frame spacing heard uses.
    if (s->dir == 0) s->bus->rec_dt = (int64_t)(1e9 / (double)io->rate);
    st.period[s->dir] = io->period_size;
    return 0;
}

// The values are read from params before the lock is taken; avail_min stays one period until this
// runs.
int cb_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
    Stream *s = of(io);
    snd_pcm_uframes_t am = 0, bd = 0;
    snd_pcm_sw_params_get_avail_min(params, &am);
    snd_pcm_sw_params_get_boundary(params, &bd);
    std::lock_guard<PiMutex> hold(s->bus->mu);
    s->avail_min = am;
    s->boundary = bd;
    return 0;
}

// Unlinks the player first, so loop captures and vcard_record stop advancing it. The bus itself
// stays.
int cb_close(snd_pcm_ioplug_t *io) {
    Stream *s = of(io);
    {
        std::lock_guard<PiMutex> hold(s->bus->mu);
        if (s->bus->play == s) s->bus->play = nullptr;
    }
    close(s->tfd);
    close(s->efd);
    delete s;
    return 0;
}

// Two descriptors: the timerfd and the stop eventfd.
int cb_poll_count(snd_pcm_ioplug_t *) { return 2; }

int cb_poll_descriptors(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int space) {
    if (space < 2) return -EINVAL;
    Stream *s = of(io);
    {
        std::lock_guard<PiMutex> hold(s->bus->mu);
        advance(s, now_ns());
        // A ready stream gets an already-past deadline so poll returns at once; otherwise the
        // timer is set for ready_at.
        arm(s, ready(s) ? 1 : ready_at(s));
    }
    pfd[0] = {s->tfd, POLLIN, 0};
    pfd[1] = {s->efd, POLLIN, 0};
    return 2;
}

// Drains the timer's expiry count. An eventfd read means a stop, which counts as ready. When the
// stream is not ready the timer, whose expiry was just used up, is armed again so the next poll
// still wakes.
int cb_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents) {
    Stream *s = of(io);
    uint64_t v;
    bool woken = false;
    if (nfds > 0 && (pfd[0].revents & POLLIN)) while (read(s->tfd, &v, sizeof v) > 0) {
        }
    if (nfds > 1 && (pfd[1].revents & POLLIN)) woken = read(s->efd, &v, sizeof v) > 0;
    const unsigned short ev = s->dir == 0 ? POLLOUT : POLLIN;
    std::lock_guard<PiMutex> hold(s->bus->mu);
    advance(s, now_ns());
    if (woken || ready(s)) {
        *revents = ev;
    } else {
        *revents = 0;
        arm(s, ready_at(s));
    }
    return 0;
}

// Built once; the callbacks not set here stay null.
const snd_pcm_ioplug_callback_t callbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = cb_start;
    c.stop = cb_stop;
    c.pointer = cb_pointer;
    c.transfer = cb_transfer;
    c.prepare = cb_prepare;
    c.hw_params = cb_hw_params;
    c.sw_params = cb_sw_params;
    c.close = cb_close;
    c.poll_descriptors_count = cb_poll_count;
    c.poll_descriptors = cb_poll_descriptors;
    c.poll_revents = cb_poll_revents;
    return c;
}();

// Text strtod cannot read counts as 0, which also turns a boolean off.
double num(const char *v) { return v ? std::strtod(v, nullptr) : 0; }

// -1 means any format and -2 an unknown one; the ALSA enum numbers are accepted as well as the
// names.
int parse_format(const std::string &v) {
    if (v.empty() || v == "any") return -1;
    if (v == "S16_LE" || v == "2") return SND_PCM_FORMAT_S16_LE;
    if (v == "S24_LE" || v == "6") return SND_PCM_FORMAT_S24_LE;
    if (v == "S32_LE" || v == "10") return SND_PCM_FORMAT_S32_LE;
    if (v == "S24_3LE" || v == "32") return SND_PCM_FORMAT_S24_3LE;
    return -2;
}

// Every key except comment, type and hint must be known, or the result is -EINVAL. Values are read
// as text, so numbers and words go through one path, and d is parsed for every key.
int parse(snd_config_t *conf, Opts &o) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id = nullptr;
        if (snd_config_get_id(n, &id) < 0) continue;
        std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        char *val = nullptr;
        if (snd_config_get_ascii(n, &val) < 0) return -EINVAL;
        std::string v = val;
        double d = num(val);
        std::free(val);
        if (key == "bus") o.bus = v;
        else if (key == "clock") o.clock = v;
        else if (key == "src") {
            if (v == "loop") o.src = SRC_LOOP;
            else if (v == "counter") o.src = SRC_COUNTER;
            else if (v == "sine") o.src = SRC_SINE;
            else if (v == "silence") o.src = SRC_SILENCE;
            else if (v == "dc") o.src = SRC_DC;
            else if (v == "click") o.src = SRC_CLICK;
            else return -EINVAL;
        } else if (key == "ppm") o.ppm = d;
        else if (key == "delay") o.delay_ms = d;
        else if (key == "amp") o.amp = d;
        else if (key == "freq") o.freq = d;
        else if (key == "rate") o.rate = (int)d;
        else if (key == "format") {
            o.format = parse_format(v);
            if (o.format == -2) return -EINVAL;
        } else if (key == "channels") o.channels = (int)d;
        else if (key == "elastic") o.elastic = d != 0;
        else if (key == "xrun") o.xrun = (int)d;
        else if (key == "ioerr") o.ioerr = (int)d;
        else if (key == "prepfail") o.prepfail = d != 0;
        else if (key == "disconnect") o.disconnect_ms = d;
        else if (key == "reopen") o.reopen_ms = d;
        else if (key == "stall") o.stall_ms = d;
        else if (key == "stalllen") o.stall_len_ms = d;
        else return -EINVAL;
    }
    return 0;
}

// Allows only interleaved read/write access and one format when one is set; otherwise all four.
// Channels are 1 to 2 and rates 8 to 192 kHz unless fixed by the options.
int constrain(Stream *s) {
    snd_pcm_ioplug_t *io = &s->io;
    const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    unsigned formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE,
                          SND_PCM_FORMAT_S24_3LE};
    unsigned nf = 4;
    if (s->o.format >= 0) {
        formats[0] = (unsigned)s->o.format;
        nf = 1;
    }
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, nf, formats)) < 0)
        return err;
    unsigned cmin = 1, cmax = 2, rmin = 8000, rmax = 192000;
    if (s->o.channels > 0) cmin = cmax = (unsigned)s->o.channels;
    if (s->o.rate > 0) rmin = rmax = (unsigned)s->o.rate;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, cmin, cmax)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, rmin, rmax)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 32, 1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 64, 1 << 23)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0)
        return err;
    return 0;
}

} // namespace

extern "C" {

// Parses the options, then joins the bus and clock domain, counts the attempt, sleeps on a reopen,
// makes the two descriptors, and registers with ioplug before constraining it.
SND_PCM_PLUGIN_DEFINE_FUNC(vcard) {
    (void)root;
    Stream *s = new Stream;
    int err = parse(conf, s->o);
    if (err < 0) {
        SNDERR("vcard: bad argument");
        delete s;
        return err;
    }
    s->dir = stream == SND_PCM_STREAM_PLAYBACK ? 0 : 1;
    s->bus = bus_named(s->o.bus, true);
    if (!s->o.clock.empty()) s->dom = domain_named(s->o.clock);
    bool again;
    {
        std::lock_guard<PiMutex> hold(s->bus->mu);
        // Counted before anything can fail, so a failed open still makes the next attempt slow.
        again = s->bus->tried[s->dir]++ > 0;
    }
    if (again) sleep_ms(s->o.reopen_ms); // a device that takes its time to come back
    s->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    s->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s->io.version = SND_PCM_IOPLUG_VERSION;
    s->io.name = "orv virtual card";
    // The monotonic flag puts ALSA's timestamps on the same clock as now_ns.
    s->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    s->io.poll_fd = s->tfd;
    s->io.poll_events = POLLIN;
    s->io.mmap_rw = 0;
    s->io.callback = &callbacks;
    s->io.private_data = s;
    if (s->tfd < 0 || s->efd < 0) {
        err = -errno;
    } else {
        err = snd_pcm_ioplug_create(&s->io, name, stream, mode);
    }
    if (err < 0) {
        if (s->tfd >= 0) close(s->tfd);
        if (s->efd >= 0) close(s->efd);
        delete s;
        return err;
    }
    if ((err = constrain(s)) < 0) {
        snd_pcm_ioplug_delete(&s->io); // calls cb_close, which frees s
        return err;
    }
    {
        std::lock_guard<PiMutex> hold(s->bus->mu);
        s->bus->st.opens[s->dir]++;
        // A later playback open on the same bus replaces the stream a loop listens to.
        if (s->dir == 0) s->bus->play = s;
    }
    *pcmp = s->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(vcard);

// Copies a snapshot under the lock; returns 0 when the bus was never created.
__attribute__((visibility("default"))) int vcard_stats(const char *bus, VcardStats *out) {
    Bus *b = bus_named(bus, false);
    if (!b) return 0;
    std::lock_guard<PiMutex> hold(b->mu);
    *out = b->st;
    return 1;
}

// Brings the player up to date first, then copies from max(from, oldest kept). With rec_n 600000
// the oldest kept is 75712, so from 0 starts there. lr and t_ns may be null, and the count copied
// is returned.
__attribute__((visibility("default"))) long vcard_record(const char *bus, uint64_t from, long n, int32_t *lr,
                                                         int64_t *t_ns) {
    Bus *b = bus_named(bus, false);
    if (!b) return 0;
    std::lock_guard<PiMutex> hold(b->mu);
    if (b->play) advance(b->play, now_ns());
    uint64_t lo = b->rec_n > REC_FRAMES ? b->rec_n - REC_FRAMES : 0;
    long got = 0;
    for (uint64_t f = std::max(from, lo); f < b->rec_n && got < n; f++, got++) {
        uint64_t k = f % REC_FRAMES;
        if (lr) {
            lr[2 * got] = b->rec[2 * k];
            lr[2 * got + 1] = b->rec[2 * k + 1];
        }
        if (t_ns) t_ns[got] = b->rec_t[k];
    }
    return got;
}

// Returns the newest n click times, oldest first: with click_n 5000 and max 10, clicks 4990 to
// 4999.
__attribute__((visibility("default"))) long vcard_clicks(const char *bus, int64_t *t_ns, long max) {
    Bus *b = bus_named(bus, false);
    if (!b) return 0;
    std::lock_guard<PiMutex> hold(b->mu);
    long n = std::min<long>(std::min<long>(b->click_n, CLICK_LOG), max);
    for (long i = 0; i < n; i++) t_ns[i] = b->clicks[(b->click_n - n + i) % CLICK_LOG];
    return n;
}

} // extern "C"
