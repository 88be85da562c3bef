// The pedal's calls into the engine: one parameter update, and the read-outs the API serves.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orv.h"

// Gives the engine a whole parameter vector in one update: it takes effect at one block boundary.
void engine_apply(Eng *g, const std::vector<float> &p);

// The status slots by name, as the engine reports them.
nlohmann::json engine_status(Eng *g);

// Device names, error texts and the backend live I/O runs on: {"play": ..., "capture": ...,
// "play_error": ..., "capture_error": ..., "backend": "alsa" or "jack"}.
nlohmann::json engine_devices(Eng *g);

// The JACK client's connections, "own\tother" lines.
std::string engine_jack_links(Eng *g);

// Capture peaks (L, R) and the count of non-zero samples since the previous call.
void engine_cap_level(Eng *g, float out[3]);

// The scope: {"input": [l, r, l, r, ...], "output": [...]}, the most recent frames the engine
// keeps (7168), oldest first.
nlohmann::json engine_scope(Eng *g);

// The meters message's fields from one status read and the capture peaks.
nlohmann::json engine_meters(Eng *g, const float cap[3]);
