// One rule for parameter values on every path that can refuse one: the library's check, the
// command line's --set and a preset file all agree on the shared value cases, and a refusal
// names the slot and its range.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "param_names.hpp"
#include "presets.hpp"

namespace {

struct Value {
    std::string name; // the case as the list spells it
    double v;         // the value, as a host is handed it
    std::string text; // as typed on a command line or in TOML
};

std::string text_of(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char t[40];
    std::snprintf(t, sizeof t, "%.9g", v);
    return t;
}

std::vector<Value> resolve(const OrvParamInfo &e) {
    std::ifstream f(ORV_PARAM_CASES);
    std::vector<Value> out;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        double lo = e.min, hi = e.max, v;
        if (line == "min") v = lo;
        else if (line == "max") v = hi;
        else if (line == "below_min") v = std::nextafter(e.min, -INFINITY);
        else if (line == "above_max") v = std::nextafter(e.max, INFINITY);
        else if (line == "mid") v = (float)((lo + hi) / 2);
        else if (line == "min+0.5") v = (float)(lo + 0.5);
        else if (line == "max-0.5") v = (float)(hi - 0.5);
        else if (line == "min-1") v = (float)(lo - 1);
        else if (line == "max+1") v = (float)(hi + 1);
        else if (line == "nan") v = NAN;
        else if (line == "inf") v = INFINITY;
        else if (line == "-inf") v = -INFINITY;
        else if (line == "huge") v = 1e39;
        else {
            ADD_FAILURE() << "unknown case " << line;
            continue;
        }
        out.push_back({line, v, text_of(v)});
    }
    EXPECT_GE(out.size(), 13u) << "the case list was not found at " << ORV_PARAM_CASES;
    return out;
}

// The fewest of 6 to 9 significant digits that read back as v, as messages give a range.
std::string shortest(float v) {
    for (int digits = 6; digits < 9; digits++) {
        char t[32];
        std::snprintf(t, sizeof t, "%.*g", digits, (double)v);
        if (std::strtof(t, nullptr) == v) return t;
    }
    return text_of(v);
}

// The rule, stated apart from the code under test.
bool acceptable(const OrvParamInfo &e, double v) {
    if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) return false;
    float f = (float)v;
    bool named = e.kind == PK_SWITCH || e.kind == PK_ENUM;
    return f >= e.min && f <= e.max && (!named || f == std::floor(f));
}

TEST(ParamPolicy, EveryPathFollowsTheOneRule) {
    int accepted = 0, refused = 0;
    for (int slot = 0; slot < orv_param_count(); slot++) {
        const OrvParamInfo &e = *orv_param_info(slot);
        const std::string lo = shortest(e.min), hi = shortest(e.max);
        for (const Value &c : resolve(e)) {
            SCOPED_TRACE(std::string(e.symbol) + " " + c.name + " = " + c.text);
            bool want = acceptable(e, c.v);
            (want ? accepted : refused)++;
            if (std::fabs(c.v) <= FLT_MAX || !std::isfinite(c.v)) {
                EXPECT_EQ(orv_param_check(slot, (float)c.v), want ? 1 : 0);
            }

            float got = -1234;
            std::string why;
            EXPECT_EQ(param_value(slot, c.text, &got, &why), want) << why;
            if (want) {
                EXPECT_EQ(got, (float)c.v);
            } else {
                EXPECT_NE(why.find(std::string("for ") + e.symbol + ":"), std::string::npos) << why;
                EXPECT_NE(why.find(lo + " to " + hi), std::string::npos) << why;
            }

            std::vector<Preset> presets;
            why.clear();
            bool ok = preset_parse("[t]\n" + std::string(e.symbol) + " = " + c.text + "\n", "t.toml", &presets, &why);
            EXPECT_EQ(ok, want) << why;
            if (want && ok) {
                EXPECT_EQ(presets.at(0).p[slot], (float)c.v);
            } else if (!want) {
                EXPECT_NE(why.find(std::string("for ") + e.symbol + ":"), std::string::npos) << why;
                EXPECT_NE(why.find(lo + " to " + hi), std::string::npos) << why;
            }
        }
    }
    // both verdicts are reached, so the cases do exercise the rule
    EXPECT_GT(accepted, 50);
    EXPECT_GT(refused, 200);
    EXPECT_EQ(orv_param_check(-1, 0), 0);
    EXPECT_EQ(orv_param_check(orv_param_count(), 0), 0);
}

// The faults of the earlier rules, named: --set took a fractional enumerator and a time past
// the delay's reach.
TEST(ParamPolicy, SetRefusesWhatPresetsRefuse) {
    float p[P_ALL_COUNT];
    param_defaults(p);
    std::string why;
    EXPECT_FALSE(param_assign(p, "rev_type=2.5", &why));
    EXPECT_EQ(why, "bad value '2.5' for rev_type: expected one of off, room, plate, hall or a whole number from 0 to 3");
    EXPECT_FALSE(param_assign(p, "time=9", &why));
    EXPECT_EQ(why, "bad value '9' for time: expected a finite number from 0.001 to 2.7 s");
    EXPECT_FALSE(param_assign(p, "on=0.25", &why));
    EXPECT_TRUE(param_assign(p, "rev_type=2", &why)) << why;
    EXPECT_TRUE(param_assign(p, "REV_TYPE=Hall", &why)) << why;
    EXPECT_EQ(p[P_REV_TYPE], 3.0f);
}

} // namespace
