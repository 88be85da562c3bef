// What the command-line hosts share in reading their arguments.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "orv.h"
#include "presets.hpp"

// The name messages start with ("orv-render"); each tool sets it first thing in main.
extern const char *cli_prog;

// Prints "<prog>: msg" on stderr and exits with code (2: bad usage).
[[noreturn]] void fail(const std::string &msg, int code = 2);

// The parameter options every tool has: --preset NAME|FILE and --set NAME=VALUE, taken in the
// order given, so that a --set after a preset overrides it; --show-params prints the result.
struct ParamOptions {
    std::vector<std::string> presets, sets;
    PresetFiles files; // the last preset's amp and cab files, resolved; empty when it names none
    CLI::Option *preset = nullptr, *set = nullptr;
    bool show = false;
};
void add_param_options(CLI::App &app, ParamOptions &o);

// Adds one device option to a device list: "a,b:X=1,Y=2,hw:1,0" -> "a\nb:X=1,Y=2\nhw:1,0". A
// piece after a comma that is a named argument (has '=') or a bare number continues the name
// before it; the others are names of their own.
void add_devices(std::string &list, const std::string &arg);

// Parses argv: --help and --version print and exit 0; a usage error prints and exits 2. Then
// fills p from the defaults, presets and --set values, printing them and exiting for --show-params.
void parse_args(CLI::App &app, ParamOptions &o, int argc, char **argv, float *p);
