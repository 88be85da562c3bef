// Tap tempo.
#include "tap.hpp"

#include <algorithm>

#include "orv.h"

// A gap outside (0, TAP_GAP_S] empties the count before the new tap is stored. The beat is (newest
// − oldest) / (n − 1), which equals the mean interval: taps at 0, 0.5 and 1.1 s give 1.1 / 2 =
// 0.55 s.
double tap_hit(Tap &tap, double t_s) {
    if (tap.n > 0) {
        double gap = t_s - tap.t[tap.n - 1];
        if (!(gap > 0 && gap <= TAP_GAP_S)) // also refuses NaN
            tap.n = 0;
    }
    if (tap.n == 5) { // keep the last five taps: four intervals
        std::copy(tap.t + 1, tap.t + 5, tap.t);
        tap.n = 4;
    }
    tap.t[tap.n++] = t_s;
    if (tap.n < 2)
        return 0;
    return (tap.t[tap.n - 1] - tap.t[0]) / (tap.n - 1);
}

// A division outside the table counts as a quarter, and a NaN beat gives the time parameter's
// default; a 0.6 s beat as a dotted eighth gives 0.45 s before the clamp.
float tap_time(double beat_s, int division) {
    static const double factor[TAP_DIVISION_COUNT] = {1.0, 0.75, 0.5};
    const OrvParamInfo *info = orv_param_info(P_TIME);
    if (division < 0 || division >= TAP_DIVISION_COUNT)
        division = TAP_QUARTER;
    double t = beat_s * factor[division];
    if (!(t == t))
        t = info->def;
    return std::clamp(static_cast<float>(t), info->min, info->max);
}

const char *tap_division_name(int division) {
    static const char *const names[TAP_DIVISION_COUNT] = {"quarter", "dotted_eighth", "eighth"};
    return division >= 0 && division < TAP_DIVISION_COUNT ? names[division] : nullptr;
}

int tap_division_parse(const std::string &name) {
    for (int d = 0; d < TAP_DIVISION_COUNT; d++)
        if (name == tap_division_name(d))
            return d;
    return -1;
}
