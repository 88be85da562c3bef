// MIDI bindings: which controller, note or program change does what. Parsed from and written to
// the text of midi.toml (the caller reads and writes the file); turns MIDI events into
// parameter values and actions. No I/O, no locks: the owner serialises access.
//
// midi.toml:
//   channel = 1                # optional, 1 .. 16: listen on one channel only; absent = all
//   program_change = true      # optional (default true): program N selects the set list's
//                              # N-th preset, counting from 0
//   [[bind]]
//   cc = 11                    # or: note = 36 (notes bind actions only)
//   param = "mod_depth"        # a parameter's symbol, from orv_param_info
//   min = 0.0                  # optional: the values at CC 0 and 127 (default: the whole
//   max = 1.0                  # range; min > max reverses). A switch or enumeration picks by
//                              # range: 128 values split in equal bands, min .. max
//   [[bind]]
//   cc = 80
//   action = "bypass"          # bypass, tap, next, previous, tuner
//   momentary = true           # bypass only: held flips, release flips back (default toggle)
//   channel = 2                # optional per binding: 1 .. 16
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "midi.hpp"

enum BindAction { ACT_BYPASS = 0, ACT_TAP, ACT_NEXT, ACT_PREVIOUS, ACT_TUNER, ACT_COUNT };
enum BindSource { SRC_CC = 0, SRC_NOTE };

struct Binding {
    int source = SRC_CC;    // BindSource
    int channel = -1;       // -1 any, else 0 .. 15
    int number = 0;         // controller or note, 0 .. 127
    int param = -1;         // ParamId, or -1 for an action
    float lo = 0, hi = 0;   // param: the values at 0 and 127
    int action = -1;        // BindAction, or -1 for a parameter
    bool momentary = false; // ACT_BYPASS only
    bool down = false;      // run-time: the switch is held (CC >= 64 or note on); not saved
};

// What learn binds the next CC (or note, for an action) to.
struct Learn {
    bool armed = false;
    int param = -1;  // ParamId, or -1
    int action = -1; // BindAction, or -1
    bool momentary = false;
};

struct Bindings {
    int channel = -1; // the whole file's channel filter: -1 all, else 0 .. 15
    bool program_change = true;
    std::vector<Binding> list;
    Learn learn;
};

enum HitKind { HIT_PARAM = 0, HIT_ACTION, HIT_PROGRAM };

// One thing an event asks for. Every hit is done once: HIT_ACTION with ACT_BYPASS flips bypass
// (a momentary switch's release gives a second hit that flips it back); the other actions act
// on a press only; HIT_PROGRAM selects set list entry `program`.
struct BindHit {
    int kind;      // HitKind
    int param;     // HIT_PARAM: the slot
    float value;   // HIT_PARAM: its new value, inside the slot's range
    int action;    // HIT_ACTION: BindAction
    int program;   // HIT_PROGRAM: 0 .. 127
};

// Parses midi.toml's text; on failure false, *why naming file and line ("midi.toml:7: ...").
// Any bad entry refuses the whole text (out untouched).
bool bindings_parse(const std::string &text, const std::string &file, Bindings *out, std::string *why);

// The text of midi.toml for b; bindings_parse reads it back to the same bindings.
std::string bindings_text(const Bindings &b);

// The hits ev asks for, at most max, in out; returns their count. Updates the switches' held
// state, so call it once per event. A learn in progress takes the event first (see learn_take):
// then it returns 0 and sets *learned (if not null), and the bindings are to be saved.
int bindings_match(Bindings &b, const MidiEvent &ev, BindHit *out, int max, bool *learned = nullptr);

// Arms learn for a parameter or an action; false (nothing armed) for an unknown slot or action.
bool learn_param(Bindings &b, int param);
bool learn_action(Bindings &b, int action, bool momentary);
void learn_cancel(Bindings &b);

// While learn is armed: a CC (or, for an action, a note on) binds to the armed target over its
// whole range, replacing bindings of the same control, and disarms. True when ev was taken;
// *made (if not null) gets the new binding. bindings_match calls it first.
bool learn_take(Bindings &b, const MidiEvent &ev, Binding *made);

// Removes every binding of a control (source, channel -1 for any, number); returns how many.
int bindings_remove(Bindings &b, int source, int channel, int number);

// A CC's value 0 .. 127 as a slot's value over lo .. hi (switches and enumerations by band,
// logarithmic slots geometrically).
float binding_value(int param, float lo, float hi, int cc);

// Names as midi.toml and the API spell them; null or -1 when unknown.
const char *bind_action_name(int action);
int bind_action_parse(const std::string &name);
