// Parameter values from the outside world: JSON numbers, booleans and enumerator names turned
// into the engine's floats through the library's one parameter table, and refused where the
// table refuses them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "orv.h"

// Slots in the table, and the table's entry for a slot (null outside it).
int pedal_param_count();
const OrvParamInfo *pedal_param(int slot);

// The slot a symbol names ("rev_type"), or -1. Exact symbols only: the panel sends what the
// table gave it.
int pedal_param_slot(const std::string &symbol);

// Whether v is a value the slot accepts: finite, inside the range (or exactly the default,
// which for a few slots lies below the range), whole for switches and enumerations. The one
// check every input path goes through.
bool pedal_param_ok(int slot, double v);

// A JSON value for a slot: a number, true/false for a switch, or an enumerator's name. On
// failure false with *why naming the slot and what it accepts.
bool pedal_param_from_json(int slot, const nlohmann::json &v, float *out, std::string *why);

// A float as the JSON number that prints as the float's own shortest decimal (0.1f as 0.1).
double pedal_json_number(float v);

// The table as GET /api/params serves it.
nlohmann::json pedal_param_table();
