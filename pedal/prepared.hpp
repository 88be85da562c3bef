// Captures and responses kept ready on the loader's thread: every file the set list's presets
// name is read, checked and prepared once, so a program change hands the engine a copy at once
// instead of parsing a file while the player waits. Owned by the loader's thread alone.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "files.hpp"

struct PreparedFile {
    uint64_t size = 0;
    int64_t mtime_ns = 0;  // with size: the file as it was prepared
    std::string sha;
    OrvAmp *amp = nullptr; // a capture's
    CabData cab;           // a response's, decoded
};

struct Prepared {
    std::map<std::string, PreparedFile> by[2];
};

// Plays name in g's stage of kind k: the ready copy when the file has not changed, else read and
// prepared anew (and kept). *sha: the digest of what plays. False with *why, the stage unchanged.
bool prepared_play(Prepared &pr, Eng *g, const std::string &state_dir, FileKind k, const std::string &name,
                   std::string *sha, std::string *why);
// Keeps the named files ready (preparing those not yet, or changed) and lets the rest go.
void prepared_keep(Prepared &pr, Eng *g, const std::string &state_dir, const std::set<std::string> keep[2]);
void prepared_free(Prepared &pr);
