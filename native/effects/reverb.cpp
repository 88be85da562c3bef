#include "core/engine.hpp"
#include "effects/effects.hpp"

void reverb_block(Eng *, float *, float *, int, int) {}
