// A thread reading MIDI bytes from a source, parsing them and handing each event to a callback.
// A source is an ALSA raw MIDI device ("hw:1,0,0", any name without '/') or a path to a byte
// stream (a FIFO, a character device). A source that fails or ends is reopened every second.
#pragma once

#include <functional>
#include <string>

#include "midi.hpp"

struct MidiReader;

using MidiCallback = std::function<void(const MidiEvent &)>;

// Opens src and starts reading; channel -1 for all, else 0 .. 15. Null with *why when the
// first open fails. The callback runs on the reader's thread and must not block for long.
MidiReader *midi_reader_start(const std::string &src, int channel, MidiCallback on_event, std::string *why);

// Stops the thread promptly (it never blocks in a read), closes the source and frees the reader.
void midi_reader_stop(MidiReader *r);
