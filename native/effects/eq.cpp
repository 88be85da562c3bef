#include "core/engine.hpp"
#include "effects/effects.hpp"

void eq_block(Eng *, float *, float *, int, int) {}
