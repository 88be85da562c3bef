// Presets: the factory file parses, leaves unnamed slots at their defaults, and every fault in a
// preset file is reported with its file and line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "param_names.hpp"
#include "presets.hpp"

namespace {

TEST(Presets, FactoryHasTheNamedPresetsOverTheDefaults) {
    std::vector<std::string> names;
    for (const Preset &pr : preset_factory()) names.push_back(pr.name);
    EXPECT_EQ(names, (std::vector<std::string>{"slapback", "pingpong-plate", "ambient-swell", "fuzz-phaser",
                                               "clean-room", "high-gain", "clean-combo"}));
    float def[P_ALL_COUNT], p[P_ALL_COUNT];
    param_defaults(def);
    param_defaults(p);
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
    // the sound only: a bypassed host stays bypassed
    p[P_ON] = 0;
    ASSERT_TRUE(preset_load("fuzz-phaser", p, &why)) << why;
    EXPECT_EQ(p[P_ON], 0.0f);
    EXPECT_EQ(p[P_DRV_TYPE], (float)DRV_FUZZ);
    EXPECT_EQ(p[P_MOD_TYPE], (float)MOD_PHASER);
    EXPECT_EQ(p[P_DLY_TYPE], (float)DLY_OFF);
    ASSERT_TRUE(preset_load("high-gain", p, &why)) << why;
    EXPECT_EQ(p[P_DRV_QUALITY], 1.0f);
    EXPECT_EQ(p[P_GATE_THRESH], -50.0f);
    EXPECT_EQ(p[P_CAB_TYPE], (float)CAB_CLOSED_4X12);
    ASSERT_TRUE(preset_load("clean-combo", p, &why)) << why;
    EXPECT_EQ(p[P_CAB_TYPE], (float)CAB_OPEN_1X12);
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
        {"[a]\ntime = \"long\"\n", "x.toml:2: bad value for time: expected a finite number from"},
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

// A preset that is no readable file is an error, never the defaults: a folder (it opens as an
// empty stream), a device, a file too large to be a preset.
TEST(Presets, OnlyARegularFileOfBoundedSizeLoads) {
    std::string big = testing::TempDir() + "big.toml";
    {
        std::ofstream f(big);
        f << "fb = 0.5\n" << std::string(PRESET_MAX_BYTES, '#') << "\n";
    }
    const std::string cases[] = {testing::TempDir(), testing::TempDir() + ".", "/dev/null", "/dev/zero", big};
    for (const std::string &c : cases) {
        float p[P_ALL_COUNT];
        std::string why;
        EXPECT_FALSE(preset_load(c, p, &why)) << c;
        EXPECT_EQ(why.rfind(c + ": ", 0), 0u) << why;
    }
    std::remove(big.c_str());
}

// toml++ 3.3.0 reaches __builtin_unreachable on such text: it is refused before parsing, with
// the line, while text the library handles (other code points, the whitespace ones it names)
// still parses.
TEST(Presets, TextTheTomlLibraryMishandlesIsRefusedFirst) {
    struct Case {
        std::string text, want; // want: the message's start, or "" for a parse that succeeds
    } cases[] = {
        {"s = \"\"\"\\\n\xc2\xa7\"\"\"\n", "x.toml:2: character U+00A7"},
        {"\xcc\xaa", "x.toml:1: character U+032A"},
        {"[a]\n# \xe2\xb1\x9e\n", "x.toml:2: character U+2C5E"},
        {"[a]\n# \xef\xbb\xbe\n", "x.toml:2: character U+FEFE"},
        {"[a]\n\xff\n", "x.toml:2: not UTF-8 text"},
        {"[a]\n# \xc0\xaf\n", "x.toml:2: not UTF-8 text"},          // an overlong '/'
        {"[a]\n# \xed\xa0\x80\n", "x.toml:2: not UTF-8 text"},      // a surrogate
        {"[a]\n# \xe2\x80\x94 \xc2\xa0 \xe3\x80\x80 \xf0\x9f\x8e\xb8\n", ""}, // em dash, spaces, guitar
        {"[a]\n# \xe2\xb1\x9d \xe3\x81\x98 \xef\xac\xa5\n", ""}, // just outside each range
    };
    for (const Case &c : cases) {
        std::vector<Preset> out;
        std::string why;
        bool ok = preset_parse(c.text, "x.toml", &out, &why);
        EXPECT_EQ(ok, c.want.empty()) << why;
        if (!c.want.empty()) {
            EXPECT_EQ(why.rfind(c.want, 0), 0u) << why;
        }
    }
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

// A preset's amp and cab files are looked for next to the preset first, then in
// $XDG_DATA_HOME/orv/amps or orv/cabs; found nowhere, the path next to the preset comes back,
// so the load's message names it.
TEST(Presets, FilesResolveNextToThePresetThenInTheDataFolder) {
    const std::string dir = testing::TempDir() + "filepre/", data = testing::TempDir() + "filedata/";
    for (const char *kind : {"amp", "cab"}) {
        const std::string folder = data + "orv/" + kind + "s/";
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(folder);
        std::ofstream(dir + "here.f") << "x";
        std::ofstream(folder + "shared.f") << "x";
        std::ofstream(folder + "here.f") << "x";
        setenv("XDG_DATA_HOME", data.substr(0, data.size() - 1).c_str(), 1); // as a user writes it
        struct Case {
            const char *name;
            std::string want;
        } cases[] = {{"here.f", dir + "here.f"},
                     {"shared.f", folder + "shared.f"},
                     {"missing.f", dir + "missing.f"},
                     {"/abs/x.f", "/abs/x.f"}};
        for (const Case &c : cases) {
            std::ofstream(dir + "p.toml") << kind << " = \"" << c.name << "\"\ncab_mix = 0.5\n";
            float p[P_ALL_COUNT];
            std::string why;
            PresetFiles files;
            ASSERT_TRUE(preset_load(dir + "p.toml", p, &why, &files)) << why;
            EXPECT_EQ(kind[0] == 'a' ? files.amp : files.cab, c.want) << kind << " " << c.name;
            EXPECT_TRUE((kind[0] == 'a' ? files.cab : files.amp).empty()) << kind;
            EXPECT_EQ(p[P_CAB_MIX], 0.5f);
        }
        std::ofstream(dir + "p.toml") << kind << " = 3\n";
        float p[P_ALL_COUNT];
        std::string why;
        PresetFiles files;
        EXPECT_FALSE(preset_load(dir + "p.toml", p, &why, &files));
        EXPECT_NE(why.find(std::string("bad value for ") + kind), std::string::npos) << why;
        unsetenv("XDG_DATA_HOME");
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(data);
    }
}

} // namespace
