// The processing chain: one block of planar stereo, in place.
#pragma once

struct Eng;

// n frames (at most 1024) of the engine's L/R work buffers; the caller holds the lock.
void fx_block(Eng *g, float *L, float *R, int n);
