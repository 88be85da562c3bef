// What the plugin and its description generator agree on: the URI and the port layout.
#pragma once

#include <string>

#include "orv.h"

#define ORV_LV2_URI "urn:orv:lv2:orv"

// Audio in left, right; audio out left, right; one control input per parameter slot in slot
// order; then the input and output peak meters.
constexpr int PORT_IN_L = 0, PORT_IN_R = 1, PORT_OUT_L = 2, PORT_OUT_R = 3, PORT_PARAM0 = 4;
constexpr int PORT_IN_PEAK = PORT_PARAM0 + (int)P_COUNT, PORT_OUT_PEAK = PORT_IN_PEAK + 1;
constexpr int PORT_COUNT = PORT_OUT_PEAK + 1;

// A preset's URI: the plugin's with the name as fragment, '-' read as '_' (some hosts' consoles
// take only letters, digits and '_' there).
inline std::string orv_preset_uri(std::string name) {
    for (char &c : name)
        if (c == '-') c = '_';
    return std::string(ORV_LV2_URI) + "#" + name;
}
