// Fuzz target: text through every reader of parameter values the tools have: a preset file of
// one's own, a file of [preset] tables, and --set's "name=value". Besides the sanitizers' own
// checks (toml++ is compiled in, so its undefined behaviour is caught too) it holds that a
// reader that succeeds leaves every slot at its default or at a value the library's table
// accepts, and that one that fails says why.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "param_names.hpp"
#include "presets.hpp"

namespace {

const size_t MAX_TEXT = 4096; // longer inputs add nothing a shorter one lacks, and run slower

void check(const float *p, const char *where) {
    for (int i = 0; i < P_ALL_COUNT; i++)
        if (p[i] != orv_param_info(i)->def && !orv_param_check(i, p[i])) {
            std::fprintf(stderr, "%s: slot %s holds %g, outside the table's rule\n", where, orv_param_info(i)->symbol,
                         (double)p[i]);
            std::abort();
        }
}

void explained(bool ok, const std::string &why, const char *where) {
    if (!ok && why.empty()) {
        std::fprintf(stderr, "%s failed without a reason\n", where);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > MAX_TEXT) return -1;
    const std::string text(reinterpret_cast<const char *>(data), size);
    float p[P_ALL_COUNT];
    std::string why;
    bool ok = preset_read(text, "fuzz.toml", p, &why);
    explained(ok, why, "preset_read");
    if (ok) check(p, "preset_read");

    std::vector<Preset> all;
    why.clear();
    ok = preset_parse(text, "fuzz.toml", &all, &why);
    explained(ok, why, "preset_parse");
    if (ok)
        for (const Preset &pr : all) check(pr.p, "preset_parse");

    // each line as a --set argument
    param_defaults(p);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        why.clear();
        ok = param_assign(p, text.substr(at, end - at), &why);
        explained(ok, why, "param_assign");
        at = end + 1;
    }
    check(p, "param_assign");
    return 0;
}
