// What the command-line hosts share in reading their arguments.
#pragma once

#include <string>

// The name messages start with ("orv-render"); each tool sets it first thing in main.
extern const char *cli_prog;

// Prints "<prog>: msg" on stderr and exits with code (2: bad usage).
[[noreturn]] void fail(const std::string &msg, int code = 2);

// v as a number from lo to hi, or fail naming the option.
double number(const char *opt, const char *v, double lo, double hi);
