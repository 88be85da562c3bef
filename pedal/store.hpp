// The pedal's files in its state folder: user presets (presets/NAME.toml, the factory file's
// format), the set list (setlist.toml), the current state (state.toml) and the pairing token.
// Every write is whole or not at all: a temporary file in the same folder, fsync, rename over
// the old one, fsync of the folder. A file that does not parse is reported with its file and
// line and moved aside, and the rest carries on.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings.hpp"
#include "state.hpp"

struct Store {
    std::string dir;                   // the state folder
    std::vector<std::string> problems; // files reported and moved aside, in order
};

// Creates the folder and its presets folder if needed and removes temporary files a killed
// writer left. False with *why when the folder cannot be made.
bool store_open(Store &st, const std::string &dir, std::string *why);

// Writes path whole: text in a temporary file beside it, fsynced, renamed over it, folder fsynced.
// mode: the new file's permissions.
bool write_atomic(const std::string &path, const std::string &text, int mode, std::string *why);

// Reads a file whole; false when it cannot be read (*why says so; *missing when it is absent).
bool read_text(const std::string &path, std::string *text, bool *missing, std::string *why);

// A TOML text's values as JSON (numbers, booleans, strings, arrays, tables), each key's line
// in the file kept beside it: lines["sound.time"] = 7. On a syntax error false, *why "file:line: ...".
bool toml_to_json(const std::string &text, const std::string &file, nlohmann::json *out,
                  std::vector<std::pair<std::string, int>> *lines, std::string *why);

// A preset's text: a [name] table of the slots that differ from the defaults, enumerators by
// name. "on" is never written: a preset holds the sound, not the bypass.
std::string preset_text(const SoundPreset &pr);
// A preset file's text back into a preset named name; false with *why ("file:line: ...").
bool preset_from_text(const std::string &text, const std::string &file, const std::string &name,
                      SoundPreset *out, std::string *why);

std::string setlist_text(const std::vector<std::string> &names);
std::string state_text(const PedalState &s);
bool state_from_text(const std::string &text, const std::string &file, PedalState *s, std::string *why);

// Loading at start: the user presets, the set list (names of presets that do not exist are
// dropped and reported) and the state (restored into *s when state.toml exists; the tuner
// starts off). Broken files are reported in st.problems and moved aside.
void store_load(Store &st, PresetBook &b, PedalState *s);

// The files one operation writes. False with *why when the write failed; nothing changed then.
bool store_save_preset(Store &st, const SoundPreset &pr, std::string *why);
bool store_delete_preset(Store &st, const std::string &name, std::string *why);
bool store_rename_preset(Store &st, const std::string &from, const std::string &to, std::string *why);
bool store_save_setlist(Store &st, const PresetBook &b, std::string *why);

// MIDI bindings, DATA/midi.toml: none when absent; a broken file is reported and set aside.
void store_load_midi(Store &st, Bindings *b);
bool store_save_midi(Store &st, const Bindings &b, std::string *why);

std::string store_state_path(const Store &st);
std::string store_preset_path(const Store &st, const std::string &name);

// The pairing token: 32 random bytes from getrandom as hex, made at the first start and kept
// in DATA/token with mode 0600. Empty with *why on failure.
std::string store_token(Store &st, std::string *why);
