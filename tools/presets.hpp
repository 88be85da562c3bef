// Presets: TOML tables of parameter values over the defaults. The factory presets are built in
// from presets/factory.toml; a file of one's own holds plain "symbol = value" lines.
#pragma once

#include <string>
#include <vector>

#include "orv.h"

struct Preset {
    std::string name;
    float p[P_ALL_COUNT]; // the whole table: presets saved before a slot existed hold its default
};

// The factory presets in the file's order.
const std::vector<Preset> &preset_factory();

// Every preset of a TOML text with one table per preset; on failure false, with *why naming
// file and line.
bool preset_parse(const std::string &text, const std::string &file, std::vector<Preset> *out, std::string *why);

// The most a preset file may hold.
constexpr size_t PRESET_MAX_BYTES = 1 << 20;

// Sets p to the defaults and then to a preset: a factory preset's name, or a file (a path with a
// '/' or ending in ".toml") whose top-level keys are the values. The on switch (the bypass) keeps
// its value. On failure (a folder, a file that cannot be read, a bad value) false, *why explains.
// The files a preset names besides its values: a capture (`amp = "name.nam"`) and a cabinet
// response (`cab = "name.wav"`); empty when it names none.
struct PresetFiles {
    std::string amp, cab;
};

// A file's amp and cab go to *files (when given) as paths: next to the preset, else in
// $XDG_DATA_HOME/orv/amps or orv/cabs.
bool preset_load(const std::string &which, float *p, std::string *why, PresetFiles *files = nullptr);

// The text of a file of one's own, as preset_load reads it; file names it in messages. Its amp
// and cab names, as written, to *files.
bool preset_read(const std::string &text, const std::string &file, float *p, std::string *why,
                 PresetFiles *files = nullptr);
