// orv-pedal's layers without a network or a sound card: values against the table, messages,
// state and preset book, the files' text both ways, and the access rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "control.hpp"
#include "files.hpp"
#include "sha256.hpp"
#include "intake.hpp"
#include "messages.hpp"
#include "security.hpp"
#include "state.hpp"
#include "store.hpp"
#include "values.hpp"

using nlohmann::json;

namespace {

// Each row parses the value text as JSON and hands it to pedal_param_from_json for the named slot.
// Range ends are inclusive: 2.7 passes and 2.71 fails. An enumeration takes either the table's
// name in its exact case or a whole-number index below the count.
TEST(PedalValues, AcceptedAndRefusedByTheTable) {
    struct Case {
        const char *slot, *value;
        bool ok;
        float want;
    } cases[] = {
        {"time", "0.5", true, 0.5f},
        {"time", "2.7", true, 2.7f},          // the top of the range
        {"time", "2.71", false, 0},           // just past it
        {"time", "0", false, 0},              // below the range, and not the default
        {"mod_rate", "0.02", true, 0.02f},    // the default, at the bottom of the range
        {"mod_rate", "0", false, 0},          // below it, where the engine would read 0.02
        {"gate_thresh", "-40", true, -40},    // the rows past the first 37 too
        {"rev_type", "\"plate\"", true, 2},
        {"rev_type", "2", true, 2},
        {"rev_type", "2.5", false, 0},        // fractional enumerator
        {"rev_type", "4", false, 0},
        {"rev_type", "\"PLATE\"", false, 0},  // names as the table spells them
        {"trails", "true", true, 1},
        {"trails", "0.5", false, 0},
        {"fb", "true", false, 0},             // a boolean only for a switch
        {"fb", "\"0.5\"", false, 0},
        {"fb", "null", false, 0},
        {"eq_low", "-24", true, -24},
        {"eq_low", "-24.001", false, 0},
    };
    for (const Case &c : cases) {
        int slot = pedal_param_slot(c.slot);
        ASSERT_GE(slot, 0) << c.slot;
        // -99 is outside every row's expected value, so a refused call that wrote to got anyway
        // would show here.
        float got = -99;
        std::string why;
        bool ok = pedal_param_from_json(slot, json::parse(c.value), &got, &why);
        EXPECT_EQ(ok, c.ok) << c.slot << "=" << c.value;
        // Values are compared only when both sides accept, so a wrong verdict is reported once, by
        // the check above.
        if (ok && c.ok) {
            EXPECT_EQ(got, c.want) << c.slot << "=" << c.value;
        }
        if (!ok) {
            // The refusal text must contain the slot's name, so the caller can tell which
            // parameter failed.
            EXPECT_NE(why.find(c.slot), std::string::npos) << why;
            EXPECT_EQ(got, -99) << "a refused value is not written";
        }
    }
    EXPECT_FALSE(pedal_param_ok(P_TIME, NAN));
    EXPECT_FALSE(pedal_param_ok(P_TIME, INFINITY));
    // The float 0.1f widened directly is 0.10000000149..., so this equality holds only if the
    // conversion yields the double 0.1 itself.
    EXPECT_EQ(pedal_json_number(0.1f), 0.1);
}

// Each row is a method, a path and a body. A known path with the wrong method gives 405, an
// unknown path gives 404, and body faults give 400: an empty object, an unknown key, a non-object,
// truncated JSON, a missing field, or a value of the wrong type such as 1 where a boolean is
// wanted.
TEST(PedalMessages, RoutesAndRefusals) {
    struct Case {
        const char *method, *path, *body;
        int status;
        ReqKind kind;
    } cases[] = {
        {"GET", "/api/state", "", 200, REQ_STATE},
        {"POST", "/api/params", "{\"time\": 0.5, \"rev_type\": \"hall\"}", 200, REQ_SET},
        {"POST", "/api/params", "{}", 400, REQ_SET},
        {"POST", "/api/params", "{\"time\": 0.5, \"nope\": 1}", 400, REQ_SET},
        {"POST", "/api/params", "[]", 400, REQ_SET},
        {"POST", "/api/params", "{\"time\":", 400, REQ_SET},
        {"GET", "/api/params", "", 200, REQ_PARAMS},
        {"PUT", "/api/params", "", 405, REQ_SET},
        {"GET", "/api/paramsx", "", 404, REQ_SET},
        {"POST", "/api/presets/rename", "{\"from\": \"a\", \"to\": \"b\"}", 200, REQ_PRESET_RENAME},
        {"POST", "/api/presets/rename", "{\"from\": \"a\"}", 400, REQ_PRESET_RENAME},
        {"POST", "/api/bypass", "{\"on\": 1}", 400, REQ_BYPASS},
        {"POST", "/api/tuner", "{\"mute\": false}", 200, REQ_TUNER},
        {"POST", "/api/tuner", "{}", 400, REQ_TUNER},
        {"POST", "/api/setlist", "{\"setlist\": [\"a\", 3]}", 400, REQ_SETLIST},
        {"POST", "/api/tap/division", "{\"division\": \"dotted_eighth\"}", 200, REQ_DIVISION},
        {"POST", "/api/tap/division", "{\"division\": \"triplet\"}", 400, REQ_DIVISION},
        {"POST", "/api/tap", "", 200, REQ_TAP},
    };
    for (const Case &c : cases) {
        Parsed p = parse_http(c.method, c.path, c.body);
        EXPECT_EQ(p.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << p.error;
        // ok must be true for every row with status 200 and false for every other row.
        EXPECT_EQ(p.ok, c.status == 200);
        if (p.ok) {
            EXPECT_EQ(p.req.kind, c.kind) << c.path;
        }
    }
    // Over WebSocket, type picks the request and params may mix an enumeration name with a number.
    // The two entries must both reach values, and the numeric id must come back as sent.
    Parsed w = parse_ws(R"({"type": "set", "params": {"dly_type": "tape", "time": 1}, "id": 4})");
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.req.id, 4);
    ASSERT_EQ(w.req.values.size(), 2u);
    Parsed bad = parse_ws(R"({"type": "preset.load", "id": "q"})");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.req.id, "q") << "an error still names the message it answers";
}

// Loading a preset whose P_ON is 1 must leave bypass, tuner and mute as they were, yet copy sound
// values such as P_TIME.
TEST(PedalState, PresetsHoldTheSoundNotTheSwitches) {
    PedalState s;
    state_init(s);
    s.bypass = s.tuner = s.mute = true;
    SoundPreset pr{"p", s.p};
    pr.p[P_TIME] = 1.0f;
    pr.p[P_ON] = 1.0f;
    state_load(s, pr);
    EXPECT_TRUE(s.bypass && s.tuner && s.mute);
    EXPECT_EQ(s.p[P_TIME], 1.0f);
    std::vector<float> v;
    // The engine vector's P_ON follows the bypass switch rather than the state's stored value. The
    // second argument, the mute fade's current gain, is written into P_OUTGAIN.
    state_engine_vector(s, 0.25f, v);
    EXPECT_EQ(v[P_ON], 0.0f) << "bypassed";
    EXPECT_EQ(v[P_OUTGAIN], 0.25f) << "the mute's fade on the output gain";
    // state_muting reports true here, with both mute and tuner set.
    EXPECT_TRUE(state_muting(s));
    // state_load leaves modified false, so loading a preset does not count as an edit.
    EXPECT_FALSE(s.modified);
    // state_set returns whether any value changed, and marks the state modified when one did.
    EXPECT_TRUE(state_set(s, {{P_FB, 0.9f}}));
    EXPECT_TRUE(s.modified);
    EXPECT_FALSE(state_set(s, {{P_FB, 0.9f}})) << "the same value is no change";
    EXPECT_TRUE(state_set(s, {{P_ON, 1.0f}}));
    EXPECT_FALSE(s.bypass) << "on is the inverse of bypass";
}

// Accepted names include accented letters, CJK, an emoji with its selector and an inner double
// space. Refused names have edge spaces, invisible or direction-changing code points, spaces other
// than the plain one, a selector on a plain letter, a C1 control, or malformed UTF-8 (a stray
// byte, an overlong form, a surrogate, a cut-short sequence).
TEST(PedalState, NamesThatLookLikeOthersAreRefused) {
    struct Case {
        const char *name;
        bool ok;
    } cases[] = {
        {"Lead 2", true},
        {"ambient-swell", true},
        {"Cr\xc3\xa8" "me br\xc3\xbb" "l\xc3\xa9" "e", true}, // accents, precomposed
        {"\xe6\x97\xa5\xe6\x9c\xac", true},                       // CJK
        {"\xe2\x9d\xa4\xef\xb8\x8f ballad", true},                // emoji with its selector
        {"a  b", true},
        {" lead", false},
        {"lead ", false},
        {"lead\xe2\x80\x8b", false},                                 // zero-width space
        {"le\xe2\x80\x8d" "ad", false},                              // zero-width joiner
        {"\xe2\x80\xae" "dael", false},                              // right-to-left override
        {"\xe2\x81\xa6lead\xe2\x81\xa9", false},                  // bidi isolates
        {"lead\xef\xbb\xbf", false},                                 // byte-order mark
        {"le\xc2\xad" "ad", false},                                   // soft hyphen
        {"lead\xc2\xa0" "2", false},                                  // no-break space
        {"lead\xe3\x80\x80", false},                                 // ideographic space
        {"\xe3\x85\xa4", false},                                     // Hangul filler, draws nothing
        {"a\xef\xb8\x8f", false},                                    // selector on a plain letter
        {"lead\xc2\x85", false},                                      // C1 control
        {"lead\xff", false},                                           // not UTF-8
        {"\xc0\xaf", false},                                          // overlong '/'
        {"\xed\xa0\x80", false},                                     // a surrogate
        {"lead\xe2\x80", false},                                      // cut short
    };
    for (const Case &c : cases) {
        std::string why;
        EXPECT_EQ(preset_name_ok(c.name, &why), c.ok) << c.name;
        // why is empty exactly when the name is accepted, so every refusal carries a reason.
        EXPECT_EQ(why.empty(), c.ok) << c.name << ": " << why;
    }
    std::string why;
    EXPECT_FALSE(preset_name_ok("\xe2\x80\xae" "x", &why));
    // The reason names the offending code point in U+ notation.
    EXPECT_NE(why.find("U+202E"), std::string::npos) << why;
}

// The cap is the first argument less SPARE_DESCRIPTORS and the second argument, held between
// PENDING_MIN and PENDING_MAX. With 128 and 32 that leaves 96 - SPARE_DESCRIPTORS, while 1024 and
// 32 hit the upper bound and 64 and 32 the lower.
TEST(PedalIntake, PendingPoolLeavesDescriptorsForTheFiles) {
    EXPECT_EQ(intake_pending_cap(1024, 32), PENDING_MAX);
    EXPECT_EQ(intake_pending_cap(128, 32), 128 - SPARE_DESCRIPTORS - 32);
    EXPECT_EQ(intake_pending_cap(64, 32), PENDING_MIN) << "never so small that nobody gets in";
}

// A single Content-Length, or chunked as the sole Transfer-Encoding, passes. A repeated Host,
// Origin, Authorization, Cookie or Content-Length is refused even when the values are equal, as is
// a comma list inside one Content-Length, Content-Length beside Transfer-Encoding, or a coding
// list beyond chunked. The problem text names the header.
TEST(PedalIntake, AmbiguousHeadersAreNamed) {
    namespace http = boost::beast::http;
    struct Case {
        std::vector<std::pair<http::field, const char *>> fields;
        const char *problem; // a word of it, or null for none
    } cases[] = {
        {{{http::field::host, "a"}, {http::field::content_length, "5"}}, nullptr},
        {{{http::field::host, "a"}, {http::field::transfer_encoding, "chunked"}}, nullptr},
        {{{http::field::host, "a"}, {http::field::host, "b"}}, "Host"},
        {{{http::field::origin, "a"}, {http::field::origin, "a"}}, "Origin"},
        {{{http::field::authorization, "a"}, {http::field::authorization, "b"}}, "Authorization"},
        {{{http::field::cookie, "a=1"}, {http::field::cookie, "b=2"}}, "Cookie"},
        {{{http::field::content_length, "5"}, {http::field::content_length, "5"}}, "Content-Length"},
        {{{http::field::content_length, "5, 5"}}, "Content-Length"},
        {{{http::field::content_length, "5"}, {http::field::transfer_encoding, "chunked"}}, "Transfer-Encoding"},
        {{{http::field::transfer_encoding, "gzip, chunked"}}, "Transfer-Encoding"},
    };
    for (const Case &c : cases) {
        http::fields h;
        // insert adds a new field even when the name is already present, so repeated headers stay
        // separate entries.
        for (auto &[f, v] : c.fields) h.insert(f, v);
        std::string got = intake_header_problem(h);
        // An empty string means no problem was found.
        if (!c.problem) EXPECT_EQ(got, "");
        else EXPECT_NE(got.find(c.problem), std::string::npos) << got;
    }
}

// With no list of the player's own, book_setlist gives the factory presets in their order, then
// the user presets sorted by name, whatever order they were put in. book_step wraps at both ends.
// From an empty name it steps to the first entry going forward and to the last going back.
TEST(PedalState, SetListOrderAndSteps) {
    PresetBook b;
    b.factory = {{"f1", {}}, {"f2", {}}};
    book_put(b, {"zeta", {}});
    book_put(b, {"alpha", {}});
    EXPECT_EQ(book_setlist(b), (std::vector<std::string>{"f1", "f2", "alpha", "zeta"}));
    EXPECT_EQ(book_step(b, "zeta", 1), "f1");
    EXPECT_EQ(book_step(b, "f1", -1), "zeta");
    EXPECT_EQ(book_step(b, "", 1), "f1");
    EXPECT_EQ(book_step(b, "", -1), "zeta");
    // An own setlist may repeat a name, and book_rename rewrites every occurrence.
    b.setlist = {"zeta", "f2", "zeta"};
    b.setlist_own = true;
    EXPECT_TRUE(book_rename(b, "zeta", "omega"));
    EXPECT_EQ(b.setlist, (std::vector<std::string>{"omega", "f2", "omega"}));
    EXPECT_FALSE(book_rename(b, "f1", "x")) << "factory presets keep their names";
    // Removing a preset drops each of its entries from the own list. With setlist_own set, the
    // factory presets are not added back, so only f2 remains.
    EXPECT_TRUE(book_remove(b, "omega"));
    EXPECT_EQ(book_setlist(b), (std::vector<std::string>{"f2"}));
    b.setlist.clear();
    EXPECT_EQ(book_step(b, "f1", 1), "") << "an empty list of the player's own selects nothing";

    // The one-argument form refuses an empty name, path separators, a leading dot and control
    // characters. 64 bytes is the longest name, so 65 fails. Quotes and a .toml ending are
    // allowed.
    for (const char *bad : {"", "../x", "a/b", ".hidden", "tab\there"}) EXPECT_FALSE(preset_name_ok(bad)) << bad;
    EXPECT_FALSE(preset_name_ok(std::string(65, 'x')));
    for (const char *good : {"x", "my tone", "Clean \"Room\"", "x.toml"}) EXPECT_TRUE(preset_name_ok(good)) << good;
    EXPECT_TRUE(preset_name_ok(std::string(64, 'x')));
}

TEST(PedalFiles, TextsReadBackAsWritten) {
    PedalState s;
    state_init(s);
    s.p[P_TIME] = 0.123f;
    s.p[P_REV_TYPE] = REV_HALL;
    s.p[P_EQ_LOW] = -3.5f;
    s.preset = "my \"tone\"";
    s.modified = s.bypass = s.mute = true;
    s.division = TAP_DOTTED_EIGHTH;
    s.jack_links = "in_1\tsystem:capture_1\nout_2\tMy \"Amp\" Sim:in L\n";
    s.jack_known = true;
    PedalState back;
    std::string why;
    // The file name given to state_from_text prefixes any fault message, as FaultsNameFileAndLine
    // checks.
    ASSERT_TRUE(state_from_text(state_text(s), "state.toml", &back, &why)) << why;
    EXPECT_TRUE(back.jack_known);
    EXPECT_EQ(back.jack_links, s.jack_links);
    s.jack_links.clear(); // a JACK run with no connections at all is still a run that saw them
    ASSERT_TRUE(state_from_text(state_text(s), "state.toml", &back, &why)) << why;
    EXPECT_TRUE(back.jack_known);
    EXPECT_EQ(back.jack_links, "");
    // After the second round trip, the parameters, the quoted preset name, the switches and the
    // division must survive the text unchanged.
    EXPECT_EQ(back.p, s.p);
    EXPECT_EQ(back.preset, s.preset);
    EXPECT_TRUE(back.modified && back.bypass && back.mute);
    EXPECT_EQ(back.division, TAP_DOTTED_EIGHTH);

    // A preset's text carries no on key and writes enumerations by their table names.
    SoundPreset pr{"x y", s.p}, got;
    std::string text = preset_text(pr);
    EXPECT_EQ(text.find("on ="), std::string::npos) << "a preset never holds the bypass";
    EXPECT_NE(text.find("rev_type = \"hall\""), std::string::npos) << text;
    ASSERT_TRUE(preset_from_text(text, "x y.toml", "x y", &got, &why)) << why;
    // P_ON is copied from the original because the preset text never holds it, so only the other
    // values are compared.
    got.p[P_ON] = pr.p[P_ON];
    EXPECT_EQ(got.p, pr.p);
}

TEST(PedalFiles, FaultsNameFileAndLine) {
    struct Case {
        const char *text, *want;
    } presets[] = {
        {"[a]\ntime = 0.2\nbogus = 1\n", "p.toml:3: unknown parameter \"bogus\""},
        {"[a]\n\nrev_type = \"cathedral\"\n", "p.toml:3: bad value for rev_type"},
        {"[a]\ntime = 9\n", "p.toml:2: bad value for time"},
        {"[a]\ndly_type = 1.5\n", "p.toml:2: bad value for dly_type"},
        {"[a]\non = 0\n", "p.toml:2: unknown parameter \"on\""},
        {"[a]\nfb = nan\n", "p.toml:2: bad value for fb"},
        {"[a]\nfb = [1\n", "p.toml:2:"},
        {"time = 0.2\n", "p.toml:1: expected one [preset] table"},
        {"[a]\n[b]\n", "p.toml:1: expected one [preset] table"},
    };
    for (const Case &c : presets) {
        SoundPreset pr;
        std::string why;
        EXPECT_FALSE(preset_from_text(c.text, "p.toml", "a", &pr, &why)) << c.text;
        // rfind(want, 0) == 0 is a prefix test, so only the start of each message is pinned.
        EXPECT_EQ(why.rfind(c.want, 0), 0u) << why;
    }
    // In a state file, switches must be TOML booleans and unknown keys are refused. preset must
    // pass the name check, [sound] values are checked like a preset's, and jack_links must be a
    // list of two-element lists.
    Case states[] = {
        {"bypass = 1\n", "s.toml:1: \"bypass\" must be true or false"},
        {"bypass = false\nvolume = 3\n", "s.toml:2: unknown key \"volume\""},
        {"preset = \"../x\"\n", "s.toml:1: \"preset\" must be a preset name"},
        {"[sound]\n\ntime = -1\n", "s.toml:3: bad value for time"},
        {"jack_links = [[\"in_1\"]]\n", "s.toml:1: \"jack_links\" must be a list of [own port, other port] pairs"},
        {"jack_links = \"in_1\"\n", "s.toml:1: \"jack_links\" must be a list"},
    };
    for (const Case &c : states) {
        PedalState s;
        std::string why;
        EXPECT_FALSE(state_from_text(c.text, "s.toml", &s, &why)) << c.text;
        EXPECT_EQ(why.rfind(c.want, 0), 0u) << why;
    }
}

// A folder of its own under the test's temporary directory.
std::string temp_dir() {
    // mkdtemp rewrites the XXXXXX in place and creates the directory, so the template must be a
    // writable array, not a literal.
    char t[] = "/tmp/orv-pedal-unit-XXXXXX";
    return mkdtemp(t);
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line runs.
void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// The first store_open lays out the folder, so the presets directory exists for the writes below.
// The second opens it with the files in place.
TEST(PedalFiles, BrokenFilesAreSetAsideAndTheRestLoads) {
    std::string dir = temp_dir(), why;
    Store st;
    ASSERT_TRUE(store_open(st, dir, &why)) << why;
    put(dir + "/presets/good.toml", "[good]\ntime = 0.5\n");
    put(dir + "/presets/bad.toml", "[bad]\ntime = \n");
    // A user file with a factory preset's name is not loaded, which is why b.user ends with one
    // entry.
    put(dir + "/presets/slapback.toml", "[slapback]\ntime = 0.5\n"); // a factory name
    put(dir + "/presets/.good.toml.tmp.abc123", "[good]\ntime =");    // a killed writer's leftover
    // Names with no preset are dropped from the setlist and reported, while clean-room is kept.
    put(dir + "/setlist.toml", "setlist = [\"good\", \"gone\", \"clean-room\"]\n");
    // The fb value fails, so the whole state file is refused, and its valid bypass line does not
    // apply either.
    put(dir + "/state.toml", "bypass = true\n[sound]\nfb = 7\n");
    ASSERT_TRUE(store_open(st, dir, &why)) << why;
    PresetBook b;
    PedalState s;
    state_init(s);
    // store_load fills the book and the state and appends each fault to st.problems with the
    // file's path and line.
    store_load(st, b, &s);
    ASSERT_EQ(b.user.size(), 1u);
    EXPECT_EQ(b.user[0].name, "good");
    EXPECT_EQ(b.setlist, (std::vector<std::string>{"good", "clean-room"}));
    EXPECT_FALSE(s.bypass) << "a broken state file restores nothing";
    std::string all;
    for (const std::string &p : st.problems) all += p + "\n";
    EXPECT_NE(all.find(dir + "/presets/bad.toml:2:"), std::string::npos) << all;
    EXPECT_NE(all.find(dir + "/state.toml:3: bad value for fb"), std::string::npos) << all;
    EXPECT_NE(all.find("no preset \"gone\""), std::string::npos) << all;
    // Broken files are renamed with a .broken suffix, and a leftover hidden temporary is deleted.
    EXPECT_EQ(access((dir + "/presets/bad.toml.broken").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir + "/state.toml.broken").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir + "/presets/.good.toml.tmp.abc123").c_str(), F_OK), -1);

    // the token: hex from getrandom, owner-only, the same at the next start
    std::string t1 = store_token(st, &why), t2 = store_token(st, &why);
    // 64 hex characters encode 32 bytes.
    EXPECT_EQ(t1.size(), 64u);
    // A second call returns the token already stored rather than making a new one.
    EXPECT_EQ(t1, t2);
    struct stat sb {};
    ASSERT_EQ(stat((dir + "/token").c_str(), &sb), 0);
    // Masking with 0777 keeps only the permission bits. 0600 is read and write for the owner
    // alone.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    std::system(("rm -rf " + dir).c_str());
}

// Digests from the standard's own examples; the long one crosses many blocks and a padding edge.
TEST(PedalFileDigest, StandardVectors) {
    struct Case {
        std::string text;
        const char *hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // gtest's TempDir ends with a path separator, so the name is appended directly.
    const std::string path = ::testing::TempDir() + "orv-digest";
    for (const Case &c : cases) {
        // substr(0, 20) keeps the failure message short for the million-character case.
        EXPECT_EQ(sha256_hex(c.text.data(), c.text.size()), c.hex) << c.text.substr(0, 20);
        // the file's, read in pieces
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        // The file digest must match the in-memory one for each vector, including the empty file.
        std::fwrite(c.text.data(), 1, c.text.size(), f);
        std::fclose(f);
        std::string hex, why;
        ASSERT_TRUE(sha256_file(path, &hex, &why)) << why;
        EXPECT_EQ(hex, c.hex) << c.text.substr(0, 20);
    }
    // Once the file is removed, sha256_file must fail and name the path in its reason.
    std::remove(path.c_str());
    std::string hex, why;
    EXPECT_FALSE(sha256_file(path, &hex, &why));
    EXPECT_NE(why.find(path), std::string::npos) << why;
}

// The query is percent-decoded, with + read as a space, and kind must be amp or cab. An amp name
// ends in .nam. A decoded name that is hidden, climbs out of the folder, uses a bad escape or a
// non-plain space, or matches a built-in cabinet is refused. overwrite accepts 1 and false but
// refuses other words.
TEST(PedalFileNames, UploadQueries) {
    struct Case {
        const char *query;
        bool ok;
        int kind;
        const char *name;
        bool overwrite;
    } cases[] = {
        {"kind=amp&name=Clean%20one.nam", true, FILE_AMP, "Clean one.nam", false},
        {"name=room.wav&kind=cab&overwrite=1", true, FILE_CAB, "room.wav", true},
        {"kind=amp&name=a+b.nam&overwrite=false", true, FILE_AMP, "a b.nam", false},
        {"kind=amp&name=x.wav", false, 0, "", false},          // a capture ends in .nam
        {"kind=cab&name=open_1x12", false, 0, "", false},      // would read as a built-in
        {"kind=amp&name=..%2Fx.nam", false, 0, "", false},
        {"kind=amp&name=%2e.nam", false, 0, "", false},        // hidden, like the temporaries
        {"kind=amp&name=x%ZZ.nam", false, 0, "", false},
        {"kind=amp&name=x%C2%A0y.nam", false, 0, "", false},   // a space that is not the plain one
        {"kind=ir&name=x.wav", false, 0, "", false},
        {"kind=amp", false, 0, "", false},
        {"kind=amp&name=x.nam&overwrite=maybe", false, 0, "", false},
    };
    for (const Case &c : cases) {
        FileKind k = FILE_AMP;
        std::string name, why;
        bool overwrite = false;
        bool ok = upload_query(c.query, &k, &name, &overwrite, &why);
        EXPECT_EQ(ok, c.ok) << c.query << ": " << why;
        // Outputs are compared only when both sides accept. Any refusal must carry a reason.
        if (ok && c.ok) {
            EXPECT_EQ((int)k, c.kind) << c.query;
            EXPECT_EQ(name, c.name) << c.query;
            EXPECT_EQ(overwrite, c.overwrite) << c.query;
        } else if (!ok) {
            EXPECT_FALSE(why.empty()) << c.query;
        }
    }
}

TEST(PedalFiles, PresetsAndStateHoldFilesByName) {
    SoundPreset pr;
    pr.name = "Lead";
    pr.p.resize(pedal_param_count());
    // Every parameter takes its table default, so the written text holds a valid value for each.
    for (int i = 0; i < pedal_param_count(); i++) pr.p[i] = pedal_param(i)->def;
    pr.amp = "crunch.nam";
    pr.amp_sha = std::string(64, 'a');
    pr.cab = "room.wav";
    SoundPreset back;
    std::string why;
    ASSERT_TRUE(preset_from_text(preset_text(pr), "Lead.toml", "Lead", &back, &why)) << why;
    EXPECT_EQ(back.amp, "crunch.nam");
    EXPECT_EQ(back.amp_sha, pr.amp_sha);
    EXPECT_EQ(back.cab, "room.wav");
    EXPECT_EQ(back.cab_sha, "");
    for (const char *bad : {"[x]\namp = \"../x.nam\"\n", "[x]\namp = \"x.wav\"\n", "[x]\namp_sha256 = \"12\"\n",
                            "[x]\ncab = 3\n"})
        EXPECT_FALSE(preset_from_text(bad, "x.toml", "x", &back, &why)) << bad;
    PedalState s;
    state_init(s);
    s.amp = "crunch.nam";
    PedalState t;
    ASSERT_TRUE(state_from_text(state_text(s), "state.toml", &t, &why)) << why;
    EXPECT_EQ(t.amp, "crunch.nam");
    EXPECT_EQ(t.cab, "");
    EXPECT_FALSE(state_from_text("amp = \"/etc/passwd.nam\"\n", "state.toml", &t, &why));
}

// A set names files; the loader's answers come later, and only the newest counts. A preset's
// digest that differs from the playing file's warns.
TEST(PedalFiles, StagesFollowTheStateAndTheLoader) {
    Pedal pd;
    // The unique_ptr's deleter frees the engine on any exit from the test, including an ASSERT's
    // early return.
    std::unique_ptr<Eng, void (*)(Eng *)> eng(eng_create(48000, 64), eng_destroy);
    pd.g = eng.get();
    state_init(pd.state);
    std::string why;
    // store_open creates the amps folder on the fresh directory, which the two writes below depend
    // on.
    ASSERT_TRUE(store_open(pd.store, temp_dir(), &why)) << why;
    std::ofstream(pd.store.dir + "/amps/a.nam") << "{}";
    std::ofstream(pd.store.dir + "/amps/b.nam") << "{}";
    std::vector<std::pair<FileKind, std::string>> asked;
    // The loader is replaced by a recorder, so loads are only requested. Their answers are
    // supplied later by the pedal_file_loaded calls.
    pd.load_file = [&](FileKind k, const std::string &n) { asked.emplace_back(k, n); };
    // set sends one key as POST /api/params, with the value given as raw JSON text, and returns
    // pedal_handle's response.
    auto set = [&](const char *key, const char *name) {
        Parsed q = parse_http("POST", "/api/params", std::string("{\"") + key + "\": " + name + "}");
        EXPECT_TRUE(q.ok) << q.error;
        return pedal_handle(pd, q.req);
    };
    // Naming a file sets the amp type to capture, asks the loader once and marks the stage busy
    // until an answer arrives.
    EXPECT_EQ(set("amp", "\"a.nam\"").status, 200);
    EXPECT_EQ(pd.state.amp, "a.nam");
    EXPECT_EQ(pd.state.p[P_AMP_TYPE], AMP_CAPTURE);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].second, "a.nam");
    EXPECT_TRUE(pd.stage[FILE_AMP].busy);
    // a missing file or a bad name changes nothing
    EXPECT_EQ(set("amp", "\"c.nam\"").status, 404);
    EXPECT_EQ(set("amp", "\"a.wav\"").status, 400);
    EXPECT_EQ(pd.state.amp, "a.nam");
    EXPECT_EQ(set("amp", "\"b.nam\"").status, 200);
    // the answer for a, asked before b, comes late: dropped
    pedal_file_loaded(pd, FILE_AMP, "a.nam", true, std::string(64, '1'), "");
    // The stage stays busy while the answer for b, the newest request, is still pending.
    EXPECT_TRUE(pd.stage[FILE_AMP].busy);
    EXPECT_EQ(pd.stage[FILE_AMP].playing, "");
    pedal_file_loaded(pd, FILE_AMP, "b.nam", true, std::string(64, '2'), "");
    EXPECT_EQ(pd.stage[FILE_AMP].playing, "b.nam");
    // a preset naming the same file with another digest: it plays on, with a warning
    pedal_expect_file(pd, FILE_AMP, std::string(64, '3'));
    EXPECT_NE(pd.stage[FILE_AMP].warning.find("changed"), std::string::npos);
    pedal_expect_file(pd, FILE_AMP, std::string(64, '2'));
    EXPECT_EQ(pd.stage[FILE_AMP].warning, "");
    // a built-in cabinet is a type, not a file; null clears a file and switches its stage off
    EXPECT_EQ(set("cab", "\"closed_4x12\"").status, 200);
    // A built-in cabinet name sets the cabinet type and clears the cab file. state_json then
    // reports the type's name under cab.
    EXPECT_EQ(pd.state.p[P_CAB_TYPE], CAB_CLOSED_4X12);
    EXPECT_EQ(pd.state.cab, "");
    EXPECT_EQ(state_json(pd.state)["cab"], "closed_4x12");
    // null clears the amp file, sets the type to off and asks the loader with an empty name.
    EXPECT_EQ(set("amp", "null").status, 200);
    EXPECT_EQ(pd.state.amp, "");
    EXPECT_EQ(pd.state.p[P_AMP_TYPE], AMP_OFF);
    EXPECT_EQ(asked.back(), std::make_pair(FILE_AMP, std::string()));
    // a failed load is the status's problem, in the loader's words
    pedal_file_loaded(pd, FILE_AMP, "", false, "", "");
    // A failed load of a.nam leaves playing null and puts the loader's message in the stage's
    // error.
    EXPECT_EQ(set("amp", "\"a.nam\"").status, 200);
    pedal_file_loaded(pd, FILE_AMP, "a.nam", false, "", "the file is missing");
    nlohmann::json problems = stages_json(pd)["amp"];
    EXPECT_EQ(problems["error"], "the file is missing");
    EXPECT_TRUE(problems["playing"].is_null());
    std::system(("rm -rf " + pd.store.dir).c_str());
}

// On loop access, Host must be a loopback name on the configured port or carry no port, and an
// Origin, if sent, must match it. The literal null is refused. On paired access a matching token
// is needed, through a Bearer header, the orv_token cookie, or the address when the last flag
// allows it, which also sets the cookie. Host and Origin faults give 403, and a missing or wrong
// token gives 401.
TEST(PedalAccess, HostOriginAndToken) {
    Access loop{false, "", "127.0.0.1", 8080};
    Access paired{true, std::string(64, 'a'), "0.0.0.0", 8080};
    const std::string tok(64, 'a');
    struct Case {
        const Access *a;
        Credentials c;
        int status;
        bool cookie;
    } cases[] = {
        {&loop, {"127.0.0.1:8080", "", "", "", "", true, false}, 200, false},
        {&loop, {"localhost:8080", "http://localhost:8080", "", "", "", true, true}, 200, false},
        {&loop, {"[::1]:8080", "", "", "", "", true, false}, 200, false},
        {&loop, {"localhost", "", "", "", "", true, false}, 200, false},
        {&loop, {"", "", "", "", "", false, false}, 403, false},
        {&loop, {"evil.example:8080", "", "", "", "", true, false}, 403, false},  // DNS rebinding
        {&loop, {"127.0.0.1:9999", "", "", "", "", true, false}, 403, false},
        {&loop, {"127.0.0.1:80x", "", "", "", "", true, false}, 403, false},
        {&loop, {"127.0.0.1:8080", "http://evil.example", "", "", "", true, true}, 403, false},
        {&loop, {"127.0.0.1:8080", "null", "", "", "", true, true}, 403, false},
        {&paired, {"pi.local:8080", "", "", "", "", true, false}, 401, false},
        {&paired, {"pi.local:8080", "", "", "Bearer " + tok, "", true, false}, 200, false},
        {&paired, {"pi.local:8080", "", "", "Bearer " + std::string(64, 'b'), "", true, false}, 401, false},
        {&paired, {"pi.local:8080", "", "x=1; orv_token=" + tok, "", "", true, false}, 200, false},
        {&paired, {"pi.local:8080", "", "", "", tok, true, false, true}, 200, true},
        // in the address only to open the page: an API call's address lands in logs
        {&paired, {"pi.local:8080", "", "", "", tok, true, false, false}, 401, false},
        {&paired, {"pi.local:8080", "http://pi.local:8080", "orv_token=" + tok, "", "", true, true}, 200, false},
        {&paired, {"pi.local:8080", "http://evil.example", "orv_token=" + tok, "", "", true, true}, 403, false},
    };
    for (const Case &c : cases) {
        // access_check returns a status, whether to set the token cookie, and a reason.
        Verdict v = access_check(*c.a, c.c);
        EXPECT_EQ(v.status, c.status) << c.c.host << " origin " << c.c.origin << " auth " << c.c.authorization
                                      << " cookie " << c.c.cookie << ": " << v.why;
        EXPECT_EQ(v.set_cookie, c.cookie) << c.c.host;
    }
    EXPECT_TRUE(host_is_loopback("127.0.0.2"));
    EXPECT_TRUE(host_is_loopback("::1"));
    EXPECT_FALSE(host_is_loopback("0.0.0.0"));
    EXPECT_FALSE(host_is_loopback("127.0.0.256"));
    EXPECT_FALSE(host_is_loopback("128.0.0.1"));
    // Max-Age 34560000 s is 400 days. HttpOnly keeps the cookie from page scripts, and
    // SameSite=Strict sends it only on same-site requests.
    EXPECT_EQ(token_cookie("t"), "orv_token=t; Path=/; Max-Age=34560000; HttpOnly; SameSite=Strict");
}

} // namespace
