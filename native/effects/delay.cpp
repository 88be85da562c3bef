#include "core/engine.hpp"
#include "effects/effects.hpp"

void delay_block(Eng *, float *, float *, int, int) {}
