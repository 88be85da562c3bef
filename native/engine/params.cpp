// The parameter table behind every interface: the engine's defaults, the tools' names, the
// plugin's ports. Bounds follow the clamps where the engine has them; where it has none
// (gains), the range is one worth offering.
#include "engine/params.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

#include "effects/cab.hpp"
#include "effects/gate.hpp"

namespace {

const char *const SWITCH[] = {"off", "on"};
const char *const ROUTE[] = {"stereo", "l", "r", "sum"};
const char *const MODE[] = {"stereo", "pingpong", "mono"};
const char *const DRIVE[] = {"off", "drive", "fuzz", "crush"};
const char *const MOD[] = {"off", "chorus", "phaser", "tremolo", "pan", "vibrato"};
const char *const DELAY[] = {"off", "digital", "tape", "analog"};
const char *const REVERB[] = {"off", "room", "plate", "hall"};
const char *const AMP[] = {"off", "capture"};
const char *const CAB[] = {"off", "file", "open_1x12", "closed_2x12", "closed_4x12", "bass_1x15"};
static_assert(sizeof CAB / sizeof CAB[0] == CAB_TYPE_COUNT, "a name for every cabinet");

// The delay reaches 130472 samples: 2.718 s at 48 kHz.
constexpr float TIME_MAX = 2.7f;
// Every filter corner stops at 0.45 of the rate: 19845 Hz at 44.1 kHz. The delay's high cut is
// off from 19000 Hz up, its low cut off from 21 Hz down.
constexpr float CUT_MAX = 19000.0f;

constexpr OrvParamInfo sw(const char *group, const char *symbol, const char *label, float def) {
    return {symbol, label, "", 0, 1, def, PK_SWITCH, 2, SWITCH, group};
}
template <std::size_t N>
constexpr OrvParamInfo en(const char *group, const char *symbol, const char *label, const char *const (&names)[N],
                          float def) {
    return {symbol, label, "", 0, (float)(N - 1), def, PK_ENUM, (int)N, names, group};
}
constexpr OrvParamInfo lin(const char *group, const char *symbol, const char *label, const char *unit, float lo,
                           float hi, float def) {
    return {symbol, label, unit, lo, hi, def, PK_LINEAR, 0, nullptr, group};
}
constexpr OrvParamInfo logscale(const char *group, const char *symbol, const char *label, const char *unit, float lo,
                                float hi, float def) {
    return {symbol, label, unit, lo, hi, def, PK_LOG, 0, nullptr, group};
}

} // namespace

constexpr OrvParamInfo PARAMS[P_ALL_COUNT] = {
    sw("global", "on", "Effect on", 1),
    lin("delay", "time", "Delay time", "s", 0.001f, TIME_MAX, 0.375f),
    lin("delay", "fb", "Delay feedback", "", 0, 1, 0.4f),
    lin("delay", "mix", "Delay mix", "", 0, 1, 0.3f),
    en("delay", "mode", "Delay mode", MODE, 0),
    lin("delay", "width", "Delay width", "", 0, 1, 1),
    logscale("delay", "hicut", "Delay high cut", "Hz", 10, CUT_MAX, 8000),
    logscale("delay", "locut", "Delay low cut", "Hz", 21, CUT_MAX, 80),
    lin("delay", "moddepth", "Delay mod depth", "", 0, 1, 0),
    logscale("delay", "modrate", "Delay mod rate", "Hz", 0.05f, 10, 0.5f),
    sw("global", "trails", "Trails", 1),
    lin("input", "ingain", "Input gain", "", 0, 4, 1),
    lin("output", "outgain", "Output gain", "", 0, 4, 1),
    en("input", "route", "Input routing", ROUTE, 0),
    en("drive", "drv_type", "Drive type", DRIVE, 0),
    lin("drive", "drv_amt", "Drive amount", "", 0, 1, 0),
    lin("drive", "drv_tone", "Drive tone", "", 0, 1, 0),
    lin("drive", "drv_level", "Drive level", "", 0, 2, 1),
    en("modulation", "mod_type", "Modulation type", MOD, 0),
    // Below 0.02 Hz the rate is read as 0.02.
    logscale("modulation", "mod_rate", "Modulation rate", "Hz", 0.02f, 20, 0.02f),
    lin("modulation", "mod_depth", "Modulation depth", "", 0, 1, 0),
    lin("modulation", "mod_mix", "Modulation mix", "", 0, 1, 0),
    en("delay", "dly_type", "Delay type", DELAY, 1),
    en("reverb", "rev_type", "Reverb type", REVERB, 0),
    lin("reverb", "rev_decay", "Reverb decay", "", 0, 1, 0),
    lin("reverb", "rev_pre", "Reverb pre-delay", "s", 0, 0.25f, 0),
    lin("reverb", "rev_damp", "Reverb damping", "", 0, 1, 0),
    lin("reverb", "rev_mod", "Reverb modulation", "", 0, 1, 0),
    lin("reverb", "rev_mix", "Reverb mix", "", 0, 1, 0),
    en("equaliser", "eq_type", "Equaliser", SWITCH, 0),
    // Corners below 20 Hz are read as 20 Hz, a Q below 0.2 as 0.2.
    lin("equaliser", "eq_low", "EQ low gain", "dB", -24, 24, 0),
    logscale("equaliser", "eq_lowf", "EQ low frequency", "Hz", 20, CUT_MAX, 20),
    lin("equaliser", "eq_mid", "EQ mid gain", "dB", -24, 24, 0),
    logscale("equaliser", "eq_midf", "EQ mid frequency", "Hz", 20, CUT_MAX, 20),
    logscale("equaliser", "eq_q", "EQ mid Q", "", 0.2f, 10, 0.2f),
    lin("equaliser", "eq_high", "EQ high gain", "dB", -24, 24, 0),
    logscale("equaliser", "eq_highf", "EQ high frequency", "Hz", 20, CUT_MAX, 20),
    // Beyond the first 37: defaults that leave the sound as it is.
    sw("drive", "drv_quality", "Drive quality", 0),
    // GATE_OFF_DB and below: no gate.
    lin("gate", "gate_thresh", "Gate threshold", "dB", GATE_OFF_DB, 0, GATE_OFF_DB),
    logscale("gate", "gate_release", "Gate release", "s", 0.002f, 2, 0.1f),
    lin("gate", "gate_hold", "Gate hold", "s", 0, 0.5f, 0.05f),
    en("amp", "amp_type", "Amp", AMP, 0),
    lin("amp", "amp_in", "Amp input", "dB", -24, 24, 0),
    lin("amp", "amp_out", "Amp output", "dB", -24, 24, 0),
    sw("amp", "amp_norm", "Amp normalise", 1),
    lin("amp", "amp_size", "Amp size", "", 0, 1, 1),
    en("cabinet", "cab_type", "Cabinet", CAB, 0),
    lin("cabinet", "cab_mix", "Cabinet mix", "", 0, 1, 1),
    lin("cabinet", "cab_level", "Cabinet level", "dB", -24, 24, 0),
    sw("cabinet", "cab_norm", "Cabinet loudness match", 1),
    // the cuts are off at the bottom (low cut) and the top (high cut) of their ranges
    logscale("cabinet", "cab_locut", "Cabinet low cut", "Hz", CAB_LOCUT_OFF, 500, CAB_LOCUT_OFF),
    logscale("cabinet", "cab_hicut", "Cabinet high cut", "Hz", 1000, CAB_HICUT_OFF, CAB_HICUT_OFF),
};
static_assert(PARAMS[P_ALL_COUNT - 1].symbol != nullptr, "a row for every slot");

namespace {

template <std::size_t... I>
constexpr float DEFAULTS[] = {PARAMS[I].def...};
template <std::size_t... I>
constexpr const float (&defaults_of(std::index_sequence<I...>))[P_ALL_COUNT] {
    return DEFAULTS<I...>;
}

} // namespace

const float (&PARAM_DEFAULTS)[P_ALL_COUNT] = defaults_of(std::make_index_sequence<P_ALL_COUNT>());

bool param_accepts(const OrvParamInfo &e, float v) {
    // NaN fails both comparisons; an infinity fails one of them
    if (!(v >= e.min && v <= e.max)) return false;
    return (e.kind != PK_SWITCH && e.kind != PK_ENUM) || v == std::floor(v);
}
