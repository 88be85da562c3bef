// What the plugin and its description generator agree on: the URI and the port layout.
#pragma once

#include <string>

#include "orv.h"

#define ORV_LV2_URI "urn:orv:lv2:orv"

// Audio in left, right; audio out left, right; one control input per slot of the first
// P_COUNT in slot order; the input and output peak meters; then one control input per slot
// from P_COUNT on, the latency output, and the atom ports that carry the file properties (in:
// patch:Set and patch:Get; out: the answers). Ports are only ever appended, so that a host's
// saved state keeps its indices.
constexpr int PORT_IN_L = 0, PORT_IN_R = 1, PORT_OUT_L = 2, PORT_OUT_R = 3, PORT_PARAM0 = 4;
constexpr int PORT_IN_PEAK = PORT_PARAM0 + (int)P_COUNT, PORT_OUT_PEAK = PORT_IN_PEAK + 1;
constexpr int PORT_EXT0 = PORT_OUT_PEAK + 1; // slot P_COUNT
constexpr int PORT_LATENCY = PORT_EXT0 + (int)P_ALL_COUNT - (int)P_COUNT;
constexpr int PORT_CONTROL = PORT_LATENCY + 1, PORT_NOTIFY = PORT_CONTROL + 1;
constexpr int PORT_COUNT = PORT_NOTIFY + 1;

// The two file properties: a capture for the amp stage, an impulse response for cab_type "file".
#define ORV_LV2_AMP_FILE "urn:orv:lv2:amp_file"
#define ORV_LV2_CAB_FILE "urn:orv:lv2:cab_file"
// Bytes each atom port's buffer needs: a longest path (4095 bytes) in an answer, twice.
constexpr int ATOM_BUFFER_MIN = 16384;

// The control port of parameter slot i.
constexpr int param_port(int slot) { return slot < P_COUNT ? PORT_PARAM0 + slot : PORT_EXT0 + slot - P_COUNT; }

// A preset's URI: the plugin's with the name as fragment, '-' read as '_' (some hosts' consoles
// take only letters, digits and '_' there).
inline std::string orv_preset_uri(std::string name) {
    for (char &c : name)
        if (c == '-') c = '_';
    return std::string(ORV_LV2_URI) + "#" + name;
}
