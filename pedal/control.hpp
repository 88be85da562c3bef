// The pedal's operations: a checked request applied to the state, the preset book, their files
// and the engine, with the reply and what every client must be told. No network here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messages.hpp"
#include "state.hpp"
#include "store.hpp"

#include "orv.h"

struct Pedal {
    Eng *g = nullptr;
    PedalState state;
    PresetBook book;
    Store store;
    std::vector<float> sent; // the vector the engine has, to skip updates that change nothing
    bool unsaved = false;    // the state changed since it was last written
    float levels[3] = {};    // capture peaks L, R and non-zero samples over the last meter period
    int clients = 0;         // WebSocket clients connected
    // Operations served by other modules (tap tempo, tuner, MIDI); unset ones answer 501.
    std::function<nlohmann::json(Pedal &, const Request &, int *status)> tap, tuner_read, midi;
};

struct Reply {
    int status = 200;
    nlohmann::json body;         // the answer; {"error": ...} when status is not 200
    bool state_changed = false;  // every client gets the state
    bool presets_changed = false; // every client gets the preset list
};

// Creates nothing: pd.g, pd.state and pd.book are set by the caller. Sends the state's vector.
void pedal_sync(Pedal &pd);

Reply pedal_handle(Pedal &pd, const Request &q);

nlohmann::json state_json(const PedalState &s);
nlohmann::json presets_json(const PresetBook &b);
nlohmann::json status_json(Pedal &pd);

// Loads the set list's n-th preset (0-based): program changes. False when there is none.
bool pedal_select(Pedal &pd, int n);
