// What the command-line hosts share in reading their arguments.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "orv.h"

// The name messages start with ("orv-render"); each tool sets it first thing in main.
extern const char *cli_prog;

// Prints "<prog>: msg" on stderr and exits with code (2: bad usage).
[[noreturn]] void fail(const std::string &msg, int code = 2);

// The parameter options every tool has: --preset NAME|FILE and --set NAME=VALUE, taken in the
// order given, so that a --set after a preset overrides it; --show-params prints the result.
struct ParamOptions {
    std::vector<std::string> presets, sets;
    CLI::Option *preset = nullptr, *set = nullptr;
    bool show = false;
};
void add_param_options(CLI::App &app, ParamOptions &o);

// Parses argv: --help and --version print and exit 0; a usage error prints and exits 2. Then
// fills p from the defaults, presets and --set values, printing them and exiting for --show-params.
void parse_args(CLI::App &app, ParamOptions &o, int argc, char **argv, float *p);
