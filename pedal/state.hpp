// The pedal's state: the sound, which preset it came from, bypass, tuner and mute, and the
// preset book with its set list. Plain records and pure operations; files and the engine are
// the caller's business.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "orv.h"
#include "tap.hpp"

struct PedalState {
    std::vector<float> p;    // every slot of the table; p[P_ON] is shadowed by bypass
    std::string preset;      // the preset the sound came from; empty for none
    std::string amp, cab;    // the capture and the cabinet response by file name; empty for none
    bool modified = false;   // the sound differs from what the preset gave
    bool bypass = false;     // held apart from presets: no preset changes it
    bool tuner = false;
    bool mute = false;       // mute the output while the tuner is on
    int division = TAP_QUARTER; // tap tempo's note value (TapDivision)
    // A JACK client's connections, "own\tother" lines as the engine gives them; jack_known is
    // false until a JACK run has seen them (a fresh start connects to the system's ports).
    std::string jack_links;
    bool jack_known = false;
};

// The defaults of the table, no preset, not bypassed.
void state_init(PedalState &s);

// The vector the engine gets: the sound, with on = !bypass, and the output gain times
// mute_gain (the tuner mute's fade, 1 when not muting).
void state_engine_vector(const PedalState &s, float mute_gain, std::vector<float> &out);
// Whether the output is to be muted now: the tuner is on and mutes.
bool state_muting(const PedalState &s);

// Sets slots to values already checked against the table; "on" sets bypass. True when
// anything changed.
bool state_set(PedalState &s, const std::vector<std::pair<int, float>> &values);
// Sets the capture's or the response's file by name ("" for none); true when it changed.
bool state_set_file(PedalState &s, bool amp, const std::string &name);

// A stored sound: name and one value per slot.
struct SoundPreset {
    SoundPreset(std::string n = {}, std::vector<float> values = {}) : name(std::move(n)), p(std::move(values)) {}
    std::string name;
    std::vector<float> p;
    std::string amp, cab;         // files by name, empty for none
    std::string amp_sha, cab_sha; // their SHA-256 when the preset was saved
};

struct PresetBook {
    std::vector<SoundPreset> factory; // in their file's order
    std::vector<SoundPreset> user;    // kept sorted by name
    std::vector<std::string> setlist; // the player's own order; empty: the default order
    bool setlist_own = false;         // a set list was written (possibly empty)
};

// Whether a name can be a preset's file name: 1 to 64 bytes, no '/', not starting with '.'
// (hidden files and the writer's temporary files start so), and plain (name_looks_plain).
// *why, when given, says what is wrong.
bool preset_name_ok(const std::string &name, std::string *why = nullptr);

const SoundPreset *book_find(const PresetBook &b, const std::string &name);
bool book_is_factory(const PresetBook &b, const std::string &name);
// The set list in force: the player's, or the factory presets in order and then the user's by name.
std::vector<std::string> book_setlist(const PresetBook &b);
// Puts or replaces a user preset, keeping the order.
void book_put(PresetBook &b, SoundPreset pr);
// Removes a user preset and takes it out of the player's set list. False when there was none.
bool book_remove(PresetBook &b, const std::string &name);
// Renames a user preset, also in the player's set list.
bool book_rename(PresetBook &b, const std::string &from, const std::string &to);

// Loads a preset's sound into the state; bypass, tuner and mute stay as they were.
void state_load(PedalState &s, const SoundPreset &pr);

// The preset step from the current one through the set list (+1 next, -1 previous, wrapping);
// empty when the list is empty. From no preset, next is the first and previous the last.
std::string book_step(const PresetBook &b, const std::string &current, int step);
