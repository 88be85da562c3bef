// The player's own files in the state folder: captures in amps/ (.nam) and cabinet responses in
// cabs/ (any format libsndfile reads). Names follow the preset names' rules. A file is kept only
// once the library's own loader took it; a listing carries each file's size, SHA-256 and, for a
// capture, what its metadata says.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orv.h"

enum FileKind { FILE_AMP = 0, FILE_CAB = 1 };

// Upload limits, per kind: a capture's text, a response's file.
constexpr size_t FILE_LIMIT[2] = {32u << 20, 16u << 20};

// Inline: the messages take a kind without the rest of the files (their fuzz target links them alone).
inline const char *file_kind_name(FileKind k) { return k == FILE_AMP ? "amp" : "cab"; }
// For messages: "capture", "cabinet response"
inline const char *file_kind_noun(FileKind k) { return k == FILE_AMP ? "capture" : "cabinet response"; }
// FileKind, or -1
inline int file_kind_parse(const std::string &s) { return s == "amp" ? FILE_AMP : s == "cab" ? FILE_CAB : -1; }
std::string files_dir(const std::string &state_dir, FileKind k);

// Whether name can be a file of kind k: the preset names' rules, a capture ending in ".nam",
// a response with an extension (so no file reads as a built-in cabinet's name).
bool file_name_ok(FileKind k, const std::string &name, std::string *why);

// A built-in cabinet's CabType from its name in the table ("closed_4x12"); -1 for none.
int cab_builtin_parse(const std::string &name);
const char *cab_builtin_name(int cab_type); // null unless a built-in

// A response file decoded: interleaved frames of channels.
struct CabData {
    std::vector<float> ir;
    int frames = 0, channels = 0, rate = 0;
};
bool cab_decode(const std::string &path, CabData *out, std::string *why);

// A cabinet load's fault (a CabError and the engine's message) in plain words.
std::string cab_fault(int code, const char *err);

// Reads a file whole, at most limit bytes.
bool file_read(const std::string &path, size_t limit, std::string *bytes, std::string *why);

// Whether the library takes the file, tried on an engine of its own; *why in plain words.
bool file_check(FileKind k, const std::string &path, std::string *why);

// Loads a file into the engine (a host thread: parsing and preparing take their time). *sha
// gets the SHA-256 of what was loaded.
bool file_load(Eng *g, FileKind k, const std::string &path, std::string *sha, std::string *why);

// A listed file. mtime and size tell whether the cached digest and metadata still hold.
struct FileEntry {
    std::string name;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    std::string sha256;
    nlohmann::json meta; // a capture's: metadata fields, sample_rate, architecture, size class
};
bool file_entry(const std::string &state_dir, FileKind k, const std::string &name, FileEntry *out, std::string *why);

// Digests and metadata already read, by kind and name.
struct FileIndex {
    std::map<std::string, FileEntry> by[2];
};
// The entry as the file is now (read again only when its size or time changed); false when
// the file is absent or unreadable.
bool index_get(FileIndex &ix, const std::string &state_dir, FileKind k, const std::string &name, FileEntry *out);
void index_put(FileIndex &ix, FileKind k, const FileEntry &e);
void index_drop(FileIndex &ix, FileKind k, const std::string &name);

// {"files": [{name, kind, size, sha256, builtin, meta}...]}: the built-in cabinets first.
nlohmann::json files_json(FileIndex &ix, const std::string &state_dir);
nlohmann::json entry_json(FileKind k, const FileEntry &e);

// A capture's text: what the listing shows of it.
nlohmann::json amp_meta(const std::string &text);

// Names in a folder that may be files of kind k (temporary and hidden files left out).
std::vector<std::string> files_names(const std::string &state_dir, FileKind k);

// Deletes or renames a file; false with *why. rename refuses a name that is taken.
bool file_delete(const std::string &state_dir, FileKind k, const std::string &name, std::string *why);
bool file_rename(const std::string &state_dir, FileKind k, const std::string &from, const std::string &to,
                 std::string *why);
// Puts a checked temporary file in place as name (over one of that name only when overwrite),
// folder synced. false with *why, the temporary file removed.
bool file_install(const std::string &state_dir, FileKind k, const std::string &tmp, const std::string &name,
                  bool overwrite, std::string *why);
// A temporary file's path for an upload of kind k: hidden, removed at start if left behind.
std::string file_temp_path(const std::string &state_dir, FileKind k);
// Removes temporary files a killed upload left.
void files_clean(const std::string &state_dir);

// An upload's query: kind=amp|cab&name=NAME[&overwrite=1|true], percent-decoded; false with
// *why for anything missing or wrong.
bool upload_query(const std::string &query, FileKind *k, std::string *name, bool *overwrite, std::string *why);
