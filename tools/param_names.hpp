// Parameter slots by name, for the command-line hosts: "time=0.5", "rev_type=plate". Names,
// enumerators and defaults all come from the library's parameter table.
#pragma once

#include <string>

#include "orv.h"

// Sets p[slot] from "name=value"; on failure returns false and explains in *why,
// listing what is valid.
bool param_assign(float *p, const std::string &text, std::string *why);

// The slot a name ("drv_type", "P_DRV_TYPE", any case) stands for, or -1.
int param_slot(const std::string &name);

// The value text ("0.5", "plate") as slot's float, when the library's table accepts it
// (orv_param_check); on failure false, explained in *why.
bool param_value(int slot, const std::string &value, float *out, std::string *why);

// What slot takes, for messages: "a finite number from 0 to 1", "one of off, on or a whole
// number from 0 to 1".
std::string param_expect(int slot);

// The message for a name that is no slot, listing the valid ones.
std::string param_unknown(const std::string &name);

// The slot's name as the command line spells it ("drv_type"), or null.
const char *param_name(int slot);

// The engine's defaults, as a host would start from them.
void param_defaults(float *p);
