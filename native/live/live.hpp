// Live audio I/O owned by an engine.
#pragma once

struct Eng;

// Stops the engine's I/O threads and closes its devices; safe when none were started.
void live_stop(Eng *g);
