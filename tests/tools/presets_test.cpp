// Presets: the factory file parses, leaves unnamed slots at their defaults, and every fault in a
// preset file is reported with its file and line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "param_names.hpp"
#include "presets.hpp"

namespace {

TEST(Presets, FactoryHasTheNamedPresetsOverTheDefaults) {
    std::vector<std::string> names;
    for (const Preset &pr : preset_factory()) names.push_back(pr.name);
    EXPECT_EQ(names, (std::vector<std::string>{"slapback", "pingpong-plate", "ambient-swell", "fuzz-phaser",
                                               "clean-room", "high-gain"}));
    float def[P_ALL_COUNT], p[P_ALL_COUNT];
    param_defaults(def);
    std::string why;
    ASSERT_TRUE(preset_load("slapback", p, &why)) << why;
    // the slots beyond the first 37 too: a preset that predates them loads with their defaults
    for (int i = 0; i < P_ALL_COUNT; i++) {
        bool named = i == P_DLY_TYPE || i == P_TIME || i == P_FB || i == P_MIX || i == P_HICUT;
        if (!named) {
            EXPECT_EQ(p[i], def[i]) << orv_param_info(i)->symbol;
        }
    }
    EXPECT_EQ(p[P_DLY_TYPE], (float)DLY_TAPE);
    EXPECT_EQ(p[P_TIME], 0.11f);
    EXPECT_EQ(p[P_HICUT], 5000.0f);
    ASSERT_TRUE(preset_load("fuzz-phaser", p, &why)) << why;
    EXPECT_EQ(p[P_DRV_TYPE], (float)DRV_FUZZ);
    EXPECT_EQ(p[P_MOD_TYPE], (float)MOD_PHASER);
    EXPECT_EQ(p[P_DLY_TYPE], (float)DLY_OFF);
    ASSERT_TRUE(preset_load("high-gain", p, &why)) << why;
    EXPECT_EQ(p[P_DRV_QUALITY], 1.0f);
    EXPECT_EQ(p[P_GATE_THRESH], -50.0f);
    // every factory value lies in its slot's range, so a plugin host shows it as it is
    for (const Preset &pr : preset_factory())
        for (int i = 0; i < P_ALL_COUNT; i++)
            if (pr.p[i] != def[i]) {
                EXPECT_GE(pr.p[i], orv_param_info(i)->min) << pr.name << " " << orv_param_info(i)->symbol;
                EXPECT_LE(pr.p[i], orv_param_info(i)->max) << pr.name << " " << orv_param_info(i)->symbol;
            }
}

TEST(Presets, FaultsNameFileAndLine) {
    struct Case {
        const char *text, *want;
    } cases[] = {
        {"[a]\ntime = 0.2\nbogus = 1\n", "x.toml:3: unknown parameter 'bogus'"},
        {"[a]\n\nrev_type = \"cathedral\"\n", "x.toml:3: bad value for rev_type: expected one of off, room"},
        {"[a]\ntime = \"long\"\n", "x.toml:2: bad value for time: expected a number from"},
        {"[a]\ntime = 9\n", "x.toml:2: bad value for time"},
        {"[a]\ndly_type = 1.5\n", "x.toml:2: bad value for dly_type"},
        {"[a]\non = true\n", "x.toml:2: bad value for on"},
        {"[a]\nfb = nan\n", "x.toml:2: bad value for fb"},
        {"[a]\nfb = [1\n", "x.toml:2:"},
        {"time = 0.2\n", "x.toml:1: 'time' is not a [preset] table"},
    };
    for (const Case &c : cases) {
        std::vector<Preset> out;
        std::string why;
        EXPECT_FALSE(preset_parse(c.text, "x.toml", &out, &why)) << c.text;
        EXPECT_EQ(why.rfind(c.want, 0), 0u) << why;
    }
    float p[P_ALL_COUNT];
    std::string why;
    EXPECT_FALSE(preset_load("cathedral", p, &why));
    EXPECT_NE(why.find("factory.toml: no preset 'cathedral'; factory presets: slapback"), std::string::npos) << why;
    EXPECT_FALSE(preset_load("/nonexistent/x.toml", p, &why));
    EXPECT_NE(why.find("/nonexistent/x.toml"), std::string::npos) << why;
}

TEST(Presets, AFileOfOnesOwnSetsOnlyWhatItNames) {
    std::string path = testing::TempDir() + "mine.toml";
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("# mine\nrev_type = \"hall\"\nrev_mix = 0.4\nroute = 3\n", f);
    std::fclose(f);
    float p[P_ALL_COUNT], def[P_ALL_COUNT];
    param_defaults(def);
    std::string why;
    ASSERT_TRUE(preset_load(path, p, &why)) << why;
    EXPECT_EQ(p[P_REV_TYPE], (float)REV_HALL);
    EXPECT_EQ(p[P_REV_MIX], 0.4f);
    EXPECT_EQ(p[P_ROUTE], (float)ROUTE_SUM);
    EXPECT_EQ(p[P_TIME], def[P_TIME]);
    std::remove(path.c_str());
}

} // namespace
