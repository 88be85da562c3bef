#include "core/engine.hpp"
#include "live/live.hpp"

void live_stop(Eng *) {}
