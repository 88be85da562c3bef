// Messages: an HTTP request (method, path, body) or a WebSocket text message in, one typed
// request out, or an error that says what was wrong. Parameter values are checked here, against
// the table, so nothing past this layer sees a bad one.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

enum ReqKind {
    REQ_PARAMS,         // the parameter table
    REQ_STATE,          // the state
    REQ_SET,            // set parameters
    REQ_STATUS,         // engine status
    REQ_SCOPE,          // the most recent input and output frames
    REQ_PRESETS,        // presets and set list
    REQ_PRESET_LOAD,
    REQ_PRESET_SAVE,
    REQ_PRESET_DELETE,
    REQ_PRESET_RENAME,
    REQ_PRESET_NEXT,
    REQ_PRESET_PREVIOUS,
    REQ_PRESET_SELECT,  // the set list's n-th preset (program change)
    REQ_SETLIST,        // write the set list
    REQ_BYPASS,
    REQ_TAP,
    REQ_DIVISION,       // tap tempo's note value
    REQ_TUNER,          // tuner on/off and mute
    REQ_TUNER_READ,     // the tuner's last reading
    REQ_MIDI,           // the MIDI bindings
    REQ_MIDI_LEARN,
    REQ_MIDI_DELETE,
    REQ_FILES,          // captures, responses and the built-in cabinets
    REQ_FILE_DELETE,
    REQ_FILE_RENAME,
    REQ_COUNT
};

struct Request {
    ReqKind kind = REQ_STATE;
    std::vector<std::pair<int, float>> values; // REQ_SET: slots and checked values
    std::string name, to;                      // presets: name (rename: from), to
    std::vector<std::string> names;            // REQ_SETLIST
    std::optional<bool> on, mute;              // REQ_BYPASS (on), REQ_TUNER
    int division = 0;                          // REQ_DIVISION
    int index = 0;                             // REQ_PRESET_SELECT, from 0
    // MIDI learn: a slot or an action (-1: neither; cancel stops a learn); delete: a control
    int midi_param = -1, midi_action = -1;
    bool momentary = false, cancel = false;
    int midi_source = -1, midi_number = -1, midi_channel = -1; // BindSource, 0..127, -1 any or 0..15
    // REQ_SET: the capture and the cabinet by name ("" for none); files: kind (FileKind)
    std::optional<std::string> amp, cab;
    int file_kind = -1;
    nlohmann::json id;                         // a WebSocket message's "id", echoed in its reply
};

struct Parsed {
    bool ok = false;
    int status = 200;   // on failure: 400 bad request, 404 no such path, 405 wrong method
    std::string error;  // on failure: what was wrong
    Request req;
};

// An HTTP request: "GET" or "POST", the path without its query, and the body.
Parsed parse_http(const std::string &method, const std::string &path, const std::string &body);

// A WebSocket message: {"type": "set", "params": {...}}, {"type": "preset.load", "name": ...}.
Parsed parse_ws(const std::string &text);

// The message type a request is known by on the WebSocket ("preset.load").
const char *req_type_name(ReqKind k);
