#include "core/engine.hpp"
#include "effects/effects.hpp"

void drive_block(Eng *, float *, float *, int, int) {}
