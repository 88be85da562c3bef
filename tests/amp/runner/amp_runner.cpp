// Runs a capture's network alone (no gains, fades or normalisation) over raw float32 samples at
// the model's rate, for comparison with the float64 reference.
// Usage: amp_runner MODEL.nam IN.f32 OUT.f32 [--no-prewarm] [--size S] [--block N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "amp/model.hpp"
#include "prim/denormal.hpp"

// Returns the whole file as bytes; an unopenable path gives an empty vector, so a missing model
// fails in amp_parse and a missing input writes an empty output.
static std::vector<char> slurp(const char *path) {
    std::vector<char> b;
    FILE *f = std::fopen(path, "rb");
    if (!f) return b;
    char tmp[65536];
    size_t k;
    while ((k = std::fread(tmp, 1, sizeof tmp, f)) > 0) b.insert(b.end(), tmp, tmp + k);
    std::fclose(f);
    return b;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: amp_runner MODEL.nam IN.f32 OUT.f32 [--no-prewarm] [--size S] [--block N]\n");
        return 2;
    }
    bool prewarm = true;
    float size = 1;
    int block = 64;
    // Options follow the three paths in any order; unknown ones are ignored, as are --size and
    // --block with no value after them.
    for (int i = 4; i < argc; i++) {
        if (!std::strcmp(argv[i], "--no-prewarm")) prewarm = false;
        else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) size = std::strtof(argv[++i], nullptr);
        else if (!std::strcmp(argv[i], "--block") && i + 1 < argc) block = std::atoi(argv[++i]);
    }
    std::vector<char> text = slurp(argv[1]);
    AmpModel m;
    std::string err;
    if (!amp_parse(text.data(), text.size(), m, err)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], err.c_str());
        return 1;
    }
    // A container plays only the submodel that amp_pick chooses for --size, which defaults to 1.
    AmpModel *run = m.kind == MODEL_CONTAINER ? &m.subs[amp_pick(m, size)] : &m;
    // Otherwise the model runs in the state parsing left it in; amp_cold starts it from cold
    // history instead.
    if (!prewarm) amp_cold(*run);
    std::vector<char> raw = slurp(argv[2]);
    // Native-endian float32; trailing bytes beyond a multiple of 4 are dropped.
    std::vector<float> x(raw.size() / 4), y(x.size());
    std::memcpy(x.data(), raw.data(), x.size() * 4);
    DenormalGuard guard;
    for (size_t o = 0; o < x.size(); o += block) {
        // The last block is shorter when block does not divide the sample count.
        int n = (int)std::min<size_t>(block, x.size() - o);
        amp_run(*run, x.data() + o, y.data() + o, n);
    }
    FILE *f = std::fopen(argv[3], "wb");
    if (!f || std::fwrite(y.data(), 4, y.size(), f) != y.size()) return 1;
    std::fclose(f);
    return 0;
}
