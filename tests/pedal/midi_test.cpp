// MIDI parser: byte strings to events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi.hpp"

namespace {

// Turns a list into one string, so a single EXPECT_EQ compares whole lists and prints both
// readably when they differ.
std::string show(const std::vector<MidiEvent> &evs) {
    std::string s;
    for (const auto &e : evs)
        s += "(" + std::to_string(e.kind) + " ch" + std::to_string(e.channel) + " " + std::to_string(e.data1) + " " +
             std::to_string(e.data2) + ")";
    return s;
}

// A new parser for each case, so running status and any unfinished message never carry between
// cases. A channel of -1 lets every channel through.
std::vector<MidiEvent> parse(const std::vector<uint8_t> &bytes, int channel = -1) {
    MidiParser p;
    p.channel = channel;
    std::vector<MidiEvent> out;
    midi_feed_all(p, bytes.data(), static_cast<int>(bytes.size()), [&](const MidiEvent &e) { out.push_back(e); });
    return out;
}

struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    int channel;
    std::vector<MidiEvent> want;
};

// Real-time bytes such as 0xF8 and 0xFE may fall inside a message without breaking it or running
// status. SysEx clears running status, so the 3, 4 after its 0xF7 are dropped. Song position's two
// data bytes are skipped. Pitch bend keeps LSB in data1 and MSB in data2. A note-on with velocity
// 0 comes out as a note off.
TEST(MidiParser, ByteStringsToEvents) {
    const Case cases[] = {
        {"cc", {0xB0, 7, 100}, -1, {{MIDI_CC, 0, 7, 100}}},
        {"channel in the low nibble", {0xBF, 1, 2}, -1, {{MIDI_CC, 15, 1, 2}}},
        {"running status", {0xB2, 11, 1, 11, 2, 11, 3}, -1,
         {{MIDI_CC, 2, 11, 1}, {MIDI_CC, 2, 11, 2}, {MIDI_CC, 2, 11, 3}}},
        {"running status on one-byte messages", {0xC0, 5, 6}, -1, {{MIDI_PROGRAM, 0, 5, 0}, {MIDI_PROGRAM, 0, 6, 0}}},
        {"note on, velocity 0 is a note off", {0x90, 60, 90, 60, 0}, -1,
         {{MIDI_NOTE_ON, 0, 60, 90}, {MIDI_NOTE_OFF, 0, 60, 0}}},
        {"note off", {0x83, 40, 64}, -1, {{MIDI_NOTE_OFF, 3, 40, 64}}},
        {"clock between status and data", {0xB0, 0xF8, 7, 0xFE, 100}, -1, {{MIDI_CC, 0, 7, 100}}},
        {"real time keeps running status", {0xB0, 7, 1, 0xF8, 7, 2}, -1, {{MIDI_CC, 0, 7, 1}, {MIDI_CC, 0, 7, 2}}},
        {"sysex skipped, its data bytes never leak", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7, 0xB0, 1, 2}, -1,
         {{MIDI_CC, 0, 1, 2}}},
        {"sysex ends running status", {0xB0, 1, 2, 0xF0, 1, 0xF7, 3, 4}, -1, {{MIDI_CC, 0, 1, 2}}},
        {"sysex cut short by a status byte", {0xF0, 1, 2, 0xC1, 9}, -1, {{MIDI_PROGRAM, 1, 9, 0}}},
        {"song position's data skipped", {0xF2, 0x10, 0x20, 0xB0, 1, 2}, -1, {{MIDI_CC, 0, 1, 2}}},
        {"stray data before any status", {5, 6, 7, 0xB0, 1, 2}, -1, {{MIDI_CC, 0, 1, 2}}},
        {"message cut by a new status", {0xB0, 7, 0xC0, 3}, -1, {{MIDI_PROGRAM, 0, 3, 0}}},
        {"pitch bend", {0xE0, 0x00, 0x40}, -1, {{MIDI_PITCH_BEND, 0, 0, 64}}},
        {"channel pressure and poly pressure", {0xD4, 9, 0xA4, 60, 10}, -1,
         {{MIDI_CHANNEL_PRESSURE, 4, 9, 0}, {MIDI_POLY_PRESSURE, 4, 60, 10}}},
        {"filter keeps its channel", {0xB1, 1, 2, 0xB2, 3, 4}, 1, {{MIDI_CC, 1, 1, 2}}},
        {"filter with running status", {0xB2, 1, 2, 3, 4, 0xB1, 5, 6}, 1, {{MIDI_CC, 1, 5, 6}}},
        {"incomplete message yields nothing", {0xB0, 7}, -1, {}},
    };
    for (const auto &c : cases) {
        auto got = parse(c.bytes, c.channel);
        EXPECT_EQ(show(got), show(c.want)) << c.name;
    }
}

// Feeds 100000 pseudo-random bytes to one parser, so states carry across arbitrary sequences. Each
// event it yields must have its kind, channel and data in range.
TEST(MidiParser, EveryByteValueIsSafe) {
    // any byte string parses to events whose fields are in range
    MidiParser p;
    MidiEvent e;
    unsigned x = 12345;
    for (int i = 0; i < 100000; i++) {
        // A linear congruential step. x >> 16 takes higher bits, whose low byte varies more than
        // the generator's lowest bits do.
        x = x * 1103515245u + 12345u;
        if (midi_feed(p, static_cast<uint8_t>(x >> 16), &e)) {
            ASSERT_TRUE(e.kind >= 0 && e.kind < MIDI_KIND_COUNT);
            ASSERT_TRUE(e.channel >= 0 && e.channel < 16);
            ASSERT_TRUE(e.data1 >= 0 && e.data1 < 128 && e.data2 >= 0 && e.data2 < 128);
        }
    }
}

} // namespace
