#include "cli.hpp"

#include <cstdio>
#include <cstdlib>

const char *cli_prog = "orv";

void fail(const std::string &msg, int code) {
    std::fprintf(stderr, "%s: %s\n", cli_prog, msg.c_str());
    std::exit(code);
}

double number(const char *opt, const char *v, double lo, double hi) {
    char *end = nullptr;
    double d = std::strtod(v, &end);
    if (!*v || *end || !(d >= lo && d <= hi)) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", lo, hi);
        fail(std::string("bad value '") + v + "' for " + opt + ": expected a number from " + range);
    }
    return d;
}
