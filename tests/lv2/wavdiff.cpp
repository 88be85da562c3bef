// wavdiff A B TOL [FROM_S]: fails unless both files have the same length and channels and every
// sample from FROM_S seconds on differs by at most TOL. Prints the largest difference.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

static std::vector<float> load(const char *path, SF_INFO *info) {
    SNDFILE *f = sf_open(path, SFM_READ, info);
    if (!f) {
        std::fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
        std::exit(2);
    }
    std::vector<float> v((size_t)(info->frames * info->channels));
    sf_readf_float(f, v.data(), info->frames);
    sf_close(f);
    return v;
}

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    SF_INFO ia{}, ib{};
    std::vector<float> a = load(argv[1], &ia), b = load(argv[2], &ib);
    if (ia.frames != ib.frames || ia.channels != ib.channels) {
        std::printf("shapes differ: %lld x %d, %lld x %d\n", (long long)ia.frames, ia.channels, (long long)ib.frames,
                    ib.channels);
        return 1;
    }
    double tol = std::atof(argv[3]);
    size_t from = argc > 4 ? (size_t)(std::atof(argv[4]) * ia.samplerate) * (size_t)ia.channels : 0;
    double worst = 0;
    size_t at = 0;
    for (size_t i = from; i < a.size(); i++) {
        double d = std::fabs((double)a[i] - (double)b[i]);
        if (!(d <= worst)) worst = d, at = i;
    }
    std::printf("largest difference %.3g at frame %zu of %lld\n", worst, at / (size_t)ia.channels, (long long)ia.frames);
    return worst <= tol ? 0 : 1;
}
