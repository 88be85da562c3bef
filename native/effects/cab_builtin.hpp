// The built-in cabinets: minimum-phase responses designed by scripts/design_cabs.py, in
// CabType order from CAB_OPEN_1X12.
#pragma once

struct CabBuiltin {
    const char *name;
    int rate, frames;
    const float *ir;
};

extern const CabBuiltin CAB_BUILTIN[];
