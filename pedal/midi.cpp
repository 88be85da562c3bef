// MIDI byte-stream parser.
#include "midi.hpp"

namespace {

// Data bytes a channel message's status takes.
int data_len(uint8_t status) {
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 1;
    default:
        return 2;
    }
}

} // namespace

void midi_reset(MidiParser &p) {
    p.status = 0;
    p.have = 0;
    p.skipping = false;
}

bool midi_feed(MidiParser &p, uint8_t byte, MidiEvent *ev) {
    if (byte >= 0xF8) // real time: may fall anywhere, even inside a message; changes nothing
        return false;
    if (byte >= 0xF0) {
        // SysEx and system common messages end running status; their data is skipped up to the
        // next status byte. 0xF7 (end of SysEx) and the one-byte ones carry none.
        p.status = 0;
        p.have = 0;
        p.skipping = byte == 0xF0 || byte == 0xF1 || byte == 0xF2 || byte == 0xF3;
        return false;
    }
    if (byte >= 0x80) {
        p.status = byte;
        p.have = 0;
        p.skipping = false;
        return false;
    }
    if (p.skipping || p.status == 0) // data without a status: stray, dropped
        return false;
    p.data[p.have++] = byte;
    if (p.have < data_len(p.status))
        return false;
    p.have = 0; // running status: the next data byte starts another message
    int channel = p.status & 0x0F;
    if (p.channel >= 0 && channel != p.channel)
        return false;
    MidiEvent e{};
    e.channel = channel;
    e.data1 = p.data[0];
    e.data2 = data_len(p.status) == 2 ? p.data[1] : 0;
    switch (p.status & 0xF0) {
    case 0x80: e.kind = MIDI_NOTE_OFF; break;
    case 0x90: e.kind = e.data2 == 0 ? MIDI_NOTE_OFF : MIDI_NOTE_ON; break;
    case 0xA0: e.kind = MIDI_POLY_PRESSURE; break;
    case 0xB0: e.kind = MIDI_CC; break;
    case 0xC0: e.kind = MIDI_PROGRAM; break;
    case 0xD0: e.kind = MIDI_CHANNEL_PRESSURE; break;
    default: e.kind = MIDI_PITCH_BEND; break;
    }
    *ev = e;
    return true;
}
