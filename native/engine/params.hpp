// The parameter table: names, units, ranges, kinds and defaults of every slot.
#pragma once

#include "orv.h"

// Entry i describes slot i. The ranges are what the engine applies at rates from 44.1 to 48 kHz:
// a value at a bound is heard, and past a bound that the engine clamps nothing changes.
extern const OrvParamInfo PARAMS[P_ALL_COUNT];

// The defaults column of the table, as one vector.
extern const float (&PARAM_DEFAULTS)[P_ALL_COUNT];

// The one rule for a value a host may send: finite, within e's range, whole where e names its
// values.
bool param_accepts(const OrvParamInfo &e, float v);
