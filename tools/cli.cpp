/*
 * Holds the argument handling the command-line tools share. fail() prints the program name and
 * exits. add_param_options registers the parameter options and keeps pointers to them in
 * ParamOptions. parse_args needs those pointers: it must run after add_param_options on the same
 * app and options, because it replays presets and sets by matching each parsed option against
 * them. add_devices builds a newline-separated device list from comma-split option values.
 */
#include "cli.hpp"

#include <cstdio>
#include <cstdlib>

#include "param_names.hpp"
#include "presets.hpp"

const char *cli_prog = "orv";

void fail(const std::string &msg, int code) {
    std::fprintf(stderr, "%s: %s\n", cli_prog, msg.c_str());
    std::exit(code);
}

void add_param_options(CLI::App &app, ParamOptions &o) {
    std::string names;
    // Joins the factory preset names as "a, b, c" for the help text.
    for (const Preset &pr : preset_factory()) names += (names.empty() ? "" : ", ") + pr.name;
    o.preset = app.add_option("--preset", o.presets,
                              "Start from a preset: a factory preset (" + names + ") or a TOML file")
                   ->allow_extra_args(false)
                   ->type_name("NAME|FILE");
    o.set = app.add_option("-s,--set", o.sets, "Set one parameter by name, e.g. time=0.5 or rev_type=plate")
                ->allow_extra_args(false)
                ->type_name("NAME=VALUE");
    app.add_flag("--show-params", o.show, "Print the parameters as set and exit");
    char version[64];
    // snprintf truncates the version line if it grows past 63 characters.
    std::snprintf(version, sizeof version, "%s: orv library version %d", cli_prog, orv_version());
    app.set_version_flag("--version", std::string(version));
}

void parse_args(CLI::App &app, ParamOptions &o, int argc, char **argv, float *p) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help, version or error; any non-zero result becomes 2, the
        // usage-error status.
        int rc = app.exit(e);
        std::exit(rc == 0 ? 0 : 2);
    }
    // Defaults are filled first, so presets and sets only change what they name.
    param_defaults(p);
    size_t np = 0, ns = 0;
    std::string why;
    // parse_order lists each occurrence in command-line order, and np and ns walk presets and sets
    // in that same order. So "--set time=1 --preset x" lets the preset override time, and the
    // reverse keeps it.
    for (const CLI::Option *opt : app.parse_order()) {
        if (opt == o.preset && !preset_load(o.presets[np++], p, &why, &o.files)) fail(why);
        if (opt == o.set && !param_assign(p, o.sets[ns++], &why)) fail(why);
    }
    if (o.show) {
        // Nine significant digits print each float exactly enough to read back the same value.
        for (int i = 0; i < orv_param_count(); i++) std::printf("%s=%.9g\n", orv_param_info(i)->symbol, (double)p[i]);
        std::exit(0);
    }
}

void add_devices(std::string &list, const std::string &arg) {
    size_t start = 0;
    // A trailing comma yields one empty piece, which is skipped. The same goes for empty pieces
    // between commas, since an empty piece neither continues nor is added.
    while (start <= arg.size()) {
        size_t comma = arg.find(',', start);
        std::string piece = arg.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool digits = !piece.empty() && piece.find_first_not_of("0123456789") == std::string::npos;
        // Continuation also crosses option boundaries: "--play hw:1 --play 0" gives "hw:1,0",
        // because the list does not end in a newline.
        bool cont = !list.empty() && list.back() != '\n' && (piece.find('=') != std::string::npos || digits);
        if (cont) list += "," + piece;
        else if (!piece.empty()) list += (list.empty() ? "" : "\n") + piece;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}
