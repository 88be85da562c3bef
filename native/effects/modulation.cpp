#include "core/engine.hpp"
#include "effects/effects.hpp"

void mod_block(Eng *, float *, float *, int, int) {}
