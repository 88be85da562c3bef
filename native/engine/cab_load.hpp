// The cabinet's responses: built on host threads (a load, the built-ins at creation), handed to
// the chain through one atomic pointer, and handed back through a list for a host to free.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "orv.h"
#include "prim/conv.hpp"

struct Engine;

constexpr int CAB_BUILTINS = CAB_TYPE_COUNT - CAB_OPEN_1X12;
// The longest response accepted, seconds at its own rate.
constexpr int CAB_MAX_S = 10;

struct CabStore {
    std::atomic<Conv *> pending{nullptr}; // newest load, not yet taken by the chain
    Conv *file = nullptr;                 // the loaded response the chain plays for CAB_FILE
    std::atomic<Conv *> retired{nullptr}; // let go by the chain, linked through next
    Conv *builtin[CAB_BUILTINS] = {};     // the engine's own, built at creation, never retired
    std::mutex loading;                   // one load at a time
};

// Built-ins at the engine's rate; false when memory is short.
bool cab_init(Engine *g);
// Frees every response; nothing may run the chain.
void cab_release(Engine *g);

// eng_load_cab.
int cab_load(Engine *g, const float *ir, int frames, int channels, int rate, char *err, size_t err_len);

// A response for the rate sr from interleaved ir: resampled, trimmed, measured, built. 0 or a
// CabError with its message in err.
int cab_prepare(const float *ir, int frames, int channels, int rate, int sr, Conv **out, char *err, size_t err_len);

// The lock held, at a block's start: the newest load becomes the file response.
void cab_take(Engine *g);
// The response cab_type asks for (null: none).
Conv *cab_target(Engine *g, int type);
// A response the chain stopped using: freed later on a host thread unless still loaded.
void cab_retire(Engine *g, Conv *c);
// On a host thread: frees what the chain let go.
void cab_collect(Engine *g);
