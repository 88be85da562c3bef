// MIDI byte-stream parser: bytes in, channel messages out. Handles running status, real-time
// bytes between a message's data bytes, SysEx (skipped) and a channel filter. No I/O.
#pragma once

#include <cstdint>

enum MidiKind {
    MIDI_NOTE_OFF = 0, // a note-on with velocity 0 arrives as this too
    MIDI_NOTE_ON,
    MIDI_POLY_PRESSURE,
    MIDI_CC,
    MIDI_PROGRAM,
    MIDI_CHANNEL_PRESSURE,
    MIDI_PITCH_BEND, // value in data1 | data2 << 7, 0 .. 16383
    MIDI_KIND_COUNT
};

struct MidiEvent {
    int kind;    // MidiKind
    int channel; // 0 .. 15 (MIDI's channels 1 .. 16)
    int data1;   // note, controller or program number, 0 .. 127
    int data2;   // velocity or value, 0 .. 127; 0 for one-data-byte messages
};

struct MidiParser {
    int channel = -1;     // channel filter: -1 every channel, else 0 .. 15
    uint8_t status = 0;   // running status; 0 when none
    uint8_t data[2] = {}; // data bytes of the message under way
    int have = 0;         // data bytes held
    bool skipping = false; // inside SysEx or a system common message's data
};

// Forgets the message under way and the running status; keeps the filter.
void midi_reset(MidiParser &p);

// Takes one byte; true when it completes a channel message on the filtered channel, in *ev.
bool midi_feed(MidiParser &p, uint8_t byte, MidiEvent *ev);

// Runs n bytes through midi_feed, calling on(ev) for each event; returns the count.
template <class F> int midi_feed_all(MidiParser &p, const uint8_t *bytes, int n, F &&on) {
    int count = 0;
    MidiEvent ev;
    for (int i = 0; i < n; i++)
        if (midi_feed(p, bytes[i], &ev)) {
            on(ev);
            count++;
        }
    return count;
}
