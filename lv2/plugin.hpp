// The plugin's record, shared by its parts: ports and engine (orv_lv2.cpp), the file properties
// on the atom ports (patch.cpp), their loading on the host's worker (work.cpp) and the saved
// state (state.cpp).
#pragma once

#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/log/logger.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cstdint>

#include "orv_lv2.hpp"
#include "path_box.hpp"

enum FileKind { FILE_AMP = 0, FILE_CAB = 1, FILE_KINDS = 2 };

struct Uris {
    LV2_URID atom_Object, atom_Blank, atom_Path, atom_URID, atom_Sequence;
    LV2_URID patch_Set, patch_Get, patch_property, patch_value;
    LV2_URID file[FILE_KINDS]; // the properties, by FileKind
};

struct Plugin {
    Eng *g = nullptr;
    int sr = 0;
    const float *in[2] = {nullptr, nullptr};
    float *out[2] = {nullptr, nullptr};
    const float *ctl[P_ALL_COUNT] = {};
    float *in_peak = nullptr, *out_peak = nullptr, *latency = nullptr;
    float p[P_ALL_COUNT]; // the vector last handed to the engine
    bool fresh = true;    // activated, not yet run: the first run starts the engine anew

    // The file properties; all of it idle without the host's URID map.
    LV2_URID_Map *map = nullptr;
    LV2_Worker_Schedule *worker = nullptr;
    LV2_Log_Logger log = {};
    Uris u = {};
    LV2_Atom_Forge forge = {};
    LV2_Atom_Forge_Frame seq = {}; // the notify port's sequence while run writes it
    const LV2_Atom_Sequence *control = nullptr;
    LV2_Atom_Sequence *notify = nullptr;
    // The file each stage plays (or, after a restore, was told to), as the host named it. The
    // audio thread writes it, and restore; save reads it from another thread.
    PathBox path[FILE_KINDS];
    bool tell[FILE_KINDS] = {}; // an answer owed to the host at the next run
    int collect_in = -1;        // frames until the amp's replaced models are freed on the worker
};

// Worker messages: a request or a reply, its path's bytes after it (no terminator).
enum WorkWhat : uint32_t { WORK_LOAD_AMP = FILE_AMP, WORK_LOAD_CAB = FILE_CAB, WORK_COLLECT = 2 };
struct WorkHead {
    uint32_t what; // WorkWhat
    uint32_t ok;   // replies: the file now plays
    uint32_t len;  // path bytes that follow
};

// patch.cpp: the control port's messages at the start of run, the answers at its end.
void patch_read(Plugin *self);
void patch_write(Plugin *self);
void patch_begin(Plugin *self);

// work.cpp
void work_collect_tick(Plugin *self, uint32_t frames);
extern const LV2_Worker_Interface WORK_INTERFACE;
// A capture's or a response's file into the engine, on the calling (never the audio) thread:
// true, or false with the reason in why (the stage plays on as it was).
bool load_file(Eng *g, int kind, const char *path, char *why, size_t why_len);

// state.cpp
extern const LV2_State_Interface STATE_INTERFACE;
