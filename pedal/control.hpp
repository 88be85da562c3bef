// The pedal's operations: a checked request applied to the state, the preset book, their files
// and the engine, with the reply and what every client must be told. No network here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings.hpp"
#include "files.hpp"
#include "messages.hpp"
#include "state.hpp"
#include "store.hpp"
#include "tap.hpp"
#include "tuner.hpp"

#include "orv.h"

// A JACK client's name (empty on ALSA), the engine's block and rate, and a rate the library
// refused an engine for, not asked for again.
struct Jack {
    std::string name;
    int block = 128, rate = 48000, refused = 0;
    std::string links; // the old client's connections, for the new one
    bool down = false; // a new engine made whose client has not started yet
};

// A stage's file as the engine has it. Files load on a thread of the server's (never the audio
// thread, never the server's own); this record follows what was asked and what came of it.
struct StageFile {
    std::string asked;      // the name last handed to the loader; "" for none
    std::string expect_sha; // the digest the preset that asked for it recorded; "" for none
    std::string playing;    // the name the engine plays; "" for none
    std::string sha;        // the digest of what plays
    std::string error;      // why the asked file does not play, in plain words
    std::string warning;    // it plays, but its contents changed since the preset was saved
    bool busy = false;      // a load is under way
};

struct Pedal {
    Eng *g = nullptr;
    PedalState state;
    PresetBook book;
    Store store;
    std::vector<float> sent; // the vector the engine has, to skip updates that change nothing
    bool unsaved = false;    // the state changed since it was last written
    float levels[3] = {};    // capture peaks L, R and non-zero samples over the last meter period
    int clients = 0;         // WebSocket clients connected
    std::string save_problem; // why the last write of the state failed; empty once one succeeds
    Tap tap;
    Tuner *tuner = nullptr;  // null: the tuner answers 501
    Bindings midi;
    float mute_gain = 1;     // the tuner mute's fade, 0 .. 1, on the output gain
    std::function<double()> clock; // seconds, for tap tempo; unset: the monotonic clock
    // As a JACK client (jack_name not empty): what a new engine at the server's new rate takes
    Jack jack;
    FileIndex files;               // digests and metadata of amps/ and cabs/
    StageFile stage[2];            // by FileKind
    // Hands a load (a name, "" to unload) to the loader; unset, nothing loads (tests of the state).
    std::function<void(FileKind, const std::string &)> load_file;
};

struct Reply {
    int status = 200;
    nlohmann::json body;         // the answer; {"error": ...} when status is not 200
    bool state_changed = false;  // every client gets the state
    bool presets_changed = false; // every client gets the preset list
    bool files_changed = false;   // every client gets the file list
};

// Creates nothing: pd.g, pd.state and pd.book are set by the caller. Sends the state's vector.
void pedal_sync(Pedal &pd);

Reply pedal_handle(Pedal &pd, const Request &q);
// A refusal: the status and {"error": why}.
Reply reply_error(int status, std::string why);

// On JACK, once the server runs at another rate than the engine's: a new engine at that rate with
// the same sound, connections and tuner (the old one would play silence). true when it made one.
// Called from the server's thread, the only one that holds pd.g; `quiet` runs just before the old
// engine goes, to let what other threads were handed of it finish. The stages' files load anew.
bool pedal_follow_jack(Pedal &pd, const std::function<void()> &quiet);

nlohmann::json state_json(const PedalState &s);
nlohmann::json presets_json(const PresetBook &b);
nlohmann::json status_json(Pedal &pd);

// Steps the tuner mute's fade by dt_s and sends it; true while it still moves.
bool pedal_mute_step(Pedal &pd, double dt_s);

// The tuner's reading now: {"note", "cents", "hz"}, or null when it finds no pitch.
nlohmann::json pedal_tuner_json(Pedal &pd);

nlohmann::json midi_json(const Bindings &b);

// The files family: listing, delete, rename, and a set's "amp" and "cab" (applied to pd.state;
// an error reply when a name is bad or absent, nothing changed then).
Reply files_handle(Pedal &pd, const Request &q);
bool files_set(Pedal &pd, const Request &q, Reply *err, bool *changed);
// Hands the loader what the state names and the engine does not have yet.
void pedal_follow_files(Pedal &pd);
// The same, for a new engine that has none of them yet.
void pedal_reload_files(Pedal &pd);
// The digest a preset recorded for the file it names (before pedal_follow_files).
void pedal_expect_file(Pedal &pd, FileKind k, const std::string &sha);
// What the loader made of a load: the stage plays name, or not (why). Stale answers (for a
// name asked before the last) are dropped.
void pedal_file_loaded(Pedal &pd, FileKind k, const std::string &name, bool ok, const std::string &sha,
                       const std::string &why);
// The stages' files for the status: {"amp": {...}, "cab": {...}}.
nlohmann::json stages_json(const Pedal &pd);

// What one MIDI event asks for: parameter values (for the throttle), and requests for the
// rest, in order. *learned when a learn took it (the bindings are then to be saved).
void pedal_midi_event(Pedal &pd, const MidiEvent &ev, std::vector<std::pair<int, float>> *values,
                      std::vector<Request> *requests, bool *learned);
