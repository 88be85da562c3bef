// MIDI reader on a FIFO: bytes written in pieces, by writers that come and go, reach the
// callback as events; stop ends the thread while it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "midi_reader.hpp"

namespace {

struct Fifo {
    std::string dir, path;
    Fifo() {
        char tmpl[] = "/tmp/orv_midi_XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/midi";
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    ~Fifo() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    void write_bytes(const std::vector<uint8_t> &bytes) const {
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
};

struct Sink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<MidiEvent> events;
    MidiCallback callback() {
        return [this](const MidiEvent &e) {
            std::lock_guard<std::mutex> lock(m);
            events.push_back(e);
            cv.notify_all();
        };
    }
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
    }
};

TEST(MidiReader, ReadsAFifoAcrossWriters) {
    Fifo f;
    Sink s;
    std::string why;
    MidiReader *r = midi_reader_start(f.path, 2, s.callback(), &why);
    ASSERT_NE(r, nullptr) << why;
    // one message split between two writers, running status, SysEx and another channel between
    f.write_bytes({0xB2, 7});
    f.write_bytes({100, 8, 0xF8, 50});
    f.write_bytes({0xF0, 1, 2, 3, 0xF7, 0xB0, 1, 1, 0xC2, 4});
    ASSERT_TRUE(s.wait_for(3));
    midi_reader_stop(r);
    std::lock_guard<std::mutex> lock(s.m);
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events[0].kind, MIDI_CC);
    EXPECT_EQ(s.events[0].data1, 7);
    EXPECT_EQ(s.events[0].data2, 100);
    EXPECT_EQ(s.events[1].data1, 8);
    EXPECT_EQ(s.events[1].data2, 50);
    EXPECT_EQ(s.events[2].kind, MIDI_PROGRAM);
    EXPECT_EQ(s.events[2].data1, 4);
    EXPECT_EQ(s.events[2].channel, 2);
}

TEST(MidiReader, StopsWhileIdleAndRefusesAMissingSource) {
    Fifo f;
    Sink s;
    std::string why;
    MidiReader *r = midi_reader_start(f.path, -1, s.callback(), &why);
    ASSERT_NE(r, nullptr) << why;
    midi_reader_stop(r); // no writer ever came: returns all the same
    midi_reader_stop(nullptr);
    EXPECT_EQ(midi_reader_start(f.dir + "/none", -1, s.callback(), &why), nullptr);
    EXPECT_NE(why.find(f.dir + "/none"), std::string::npos) << why;
    // an ALSA port no machine here has
    EXPECT_EQ(midi_reader_start("hw:99,0,0", -1, s.callback(), &why), nullptr);
    EXPECT_NE(why.find("hw:99,0,0"), std::string::npos) << why;
}

} // namespace
