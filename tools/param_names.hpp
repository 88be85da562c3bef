// Parameter slots by name, for the command-line hosts: "time=0.5", "rev_type=plate".
#pragma once

#include <string>

#include "orv.h"

// Sets p[slot] from "name=value"; on failure returns false and explains in *why,
// listing what is valid.
bool param_assign(float *p, const std::string &text, std::string *why);

// The slot's name as the command line spells it ("drv_type"), or null.
const char *param_name(int slot);

// The engine's defaults, as a host would start from them.
void param_defaults(float *p);
