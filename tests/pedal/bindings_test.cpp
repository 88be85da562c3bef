// MIDI bindings: midi.toml's text, its errors, events to hits, learn and program change.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "orv.h"

namespace {

// The file's channels count from 1 and are stored from 0, so "channel = 2" reads back as 1 and the
// third binding's "channel = 3" as 2. The text ends with a newline after its 28th line, which the
// refused-entries test relies on.
const char *const SAMPLE = R"(channel = 2
program_change = false

[[bind]]
cc = 11
param = "fb"
min = 0.2
max = 0.8

[[bind]]
cc = 12
param = "hicut"

[[bind]]
cc = 13
channel = 3
param = "rev_type"
min = "hall"
max = "off"

[[bind]]
cc = 80
action = "bypass"
momentary = true

[[bind]]
note = 36
action = "tap"
)";

// EXPECT rather than ASSERT, so a failed parse is reported with its reason but the test goes on
// with whatever b holds.
Bindings parsed(const std::string &text) {
    Bindings b;
    std::string why;
    EXPECT_TRUE(bindings_parse(text, "midi.toml", &b, &why)) << why;
    return b;
}

// Fields are in the order kind, channel, number, value. The default channel 0 is the wire's
// numbering, which is file channel 1.
MidiEvent cc(int number, int value, int channel = 0) { return {MIDI_CC, channel, number, value}; }

// Also checks the defaults. Empty text leaves channel at -1, so any channel is heard, and leaves
// program change on.
TEST(Bindings, ParsesEveryForm) {
    Bindings b = parsed(SAMPLE);
    EXPECT_EQ(b.channel, 1);
    EXPECT_FALSE(b.program_change);
    ASSERT_EQ(b.list.size(), 5u);
    EXPECT_EQ(b.list[0].param, P_FB);
    EXPECT_FLOAT_EQ(b.list[0].lo, 0.2f);
    EXPECT_FLOAT_EQ(b.list[0].hi, 0.8f);
    EXPECT_EQ(b.list[1].param, P_HICUT); // no min or max: the whole range
    EXPECT_FLOAT_EQ(b.list[1].lo, orv_param_info(P_HICUT)->min);
    EXPECT_FLOAT_EQ(b.list[1].hi, orv_param_info(P_HICUT)->max);
    EXPECT_EQ(b.list[2].channel, 2);
    EXPECT_FLOAT_EQ(b.list[2].lo, REV_HALL);
    EXPECT_FLOAT_EQ(b.list[2].hi, REV_OFF);
    EXPECT_EQ(b.list[3].action, ACT_BYPASS);
    EXPECT_TRUE(b.list[3].momentary);
    EXPECT_EQ(b.list[4].source, SRC_NOTE);
    EXPECT_EQ(b.list[4].action, ACT_TAP);
    Bindings empty = parsed("");
    EXPECT_EQ(empty.channel, -1);
    EXPECT_TRUE(empty.program_change);
    EXPECT_TRUE(empty.list.empty());
}

// One round trip through bindings_text and bindings_parse. Comparing the second text with the
// first shows the writer is stable after one pass, and the field-by-field loop shows nothing is
// lost on the way.
TEST(Bindings, TextReadsBackTheSame) {
    Bindings a = parsed(SAMPLE);
    std::string text = bindings_text(a);
    Bindings b = parsed(text);
    EXPECT_EQ(bindings_text(b), text);
    ASSERT_EQ(a.list.size(), b.list.size());
    for (size_t i = 0; i < a.list.size(); i++) {
        const Binding &x = a.list[i], &y = b.list[i];
        EXPECT_EQ(x.source, y.source);
        EXPECT_EQ(x.channel, y.channel);
        EXPECT_EQ(x.number, y.number);
        EXPECT_EQ(x.param, y.param);
        EXPECT_EQ(x.lo, y.lo); // exact: written with every digit a float needs
        EXPECT_EQ(x.hi, y.hi);
        EXPECT_EQ(x.action, y.action);
        EXPECT_EQ(x.momentary, y.momentary);
    }
    EXPECT_EQ(a.channel, b.channel);
    EXPECT_EQ(a.program_change, b.program_change);
}

TEST(Bindings, BadEntriesRefusedWithFileAndLine) {
    struct Case { const char *name; std::string text; const char *want; } cases[] = {
        {"broken TOML", "[[bind]\ncc = 1", "midi.toml:1: "},
        {"unknown top-level key", "program_change = true\nchanel = 1", "midi.toml:2: unknown key 'chanel'"},
        {"channel 0", "channel = 0", "midi.toml:1: channel must be"},
        {"channel 17", "channel = 17", "midi.toml:1: channel must be"},
        {"program_change not a bool", "program_change = 1", "midi.toml:1: program_change must be"},
        {"bind not tables", "bind = 3", "midi.toml:1: bind must be"},
        {"no control", "[[bind]]\nparam = \"fb\"", "midi.toml:1: a binding needs cc or note"},
        {"cc over 127", "[[bind]]\ncc = 128\nparam = \"fb\"", "midi.toml:2: cc must be"},
        {"cc not whole", "[[bind]]\ncc = 1.5\nparam = \"fb\"", "midi.toml:2: cc must be"},
        {"cc and note", "[[bind]]\ncc = 1\nnote = 2\naction = \"tap\"", "midi.toml:3: a binding has one of cc or note"},
        {"neither param nor action", "[[bind]]\ncc = 1", "midi.toml:1: a binding has one of param or action"},
        {"param and action", "[[bind]]\ncc = 1\nparam = \"fb\"\naction = \"tap\"", "midi.toml:3: a binding has one of param or action"},
        {"unknown param", "[[bind]]\ncc = 1\nparam = \"feedback\"", "midi.toml:3: "},
        {"unknown action", "[[bind]]\ncc = 1\naction = \"explode\"", "midi.toml:3: unknown action"},
        {"note to a param", "[[bind]]\nnote = 1\nparam = \"fb\"", "midi.toml:2: a note binds an action"},
        {"min out of range", "[[bind]]\ncc = 1\nparam = \"fb\"\nmin = -1", "midi.toml:4: bad min for fb"},
        {"max NaN", "[[bind]]\ncc = 1\nparam = \"fb\"\nmax = nan", "midi.toml:4: bad max for fb"},
        {"max infinite", "[[bind]]\ncc = 1\nparam = \"time\"\nmax = inf", "midi.toml:4: bad max for time"},
        {"enum bound not whole", "[[bind]]\ncc = 1\nparam = \"rev_type\"\nmin = 1.5", "midi.toml:4: bad min for rev_type"},
        {"enum bound unknown name", "[[bind]]\ncc = 1\nparam = \"rev_type\"\nmax = \"cave\"", "midi.toml:4: bad max"},
        {"momentary tap", "[[bind]]\ncc = 1\naction = \"tap\"\nmomentary = true", "midi.toml:4: momentary goes with"},
        {"min on an action", "[[bind]]\ncc = 1\naction = \"tap\"\nmin = 0", "midi.toml:4: min and max go with param"},
        {"unknown binding key", "[[bind]]\ncc = 1\naction = \"tap\"\nvelocity = 3", "midi.toml:4: unknown key 'velocity'"},
        {"bad binding channel", "[[bind]]\ncc = 1\naction = \"tap\"\nchannel = 99", "midi.toml:4: channel must be"},
        {"a bad entry after good ones", std::string(SAMPLE) + "\n[[bind]]\ncc = 200\naction = \"tap\"",
         "midi.toml:31: cc must be"},
    };
    // Every case must fail, name its file and line, and leave the Bindings it was given alone.
    for (const auto &c : cases) {
        Bindings b;
        b.channel = 5; // untouched on failure
        std::string why;
        EXPECT_FALSE(bindings_parse(c.text, "midi.toml", &b, &why)) << c.name;
        // rfind with a start of 0 only looks for a match at the beginning, so a result of 0 means
        // why starts with want.
        EXPECT_EQ(why.rfind(c.want, 0), 0u) << c.name << ": " << why;
        EXPECT_EQ(b.channel, 5) << c.name;
    }
}

TEST(Bindings, CcToParameterValue) {
    const float hmin = orv_param_info(P_HICUT)->min, hmax = orv_param_info(P_HICUT)->max;
    struct Case { const char *name; int param; float lo, hi; int cc; double want; } cases[] = {
        {"linear bottom", P_FB, 0.2f, 0.8f, 0, 0.2},
        {"linear top", P_FB, 0.2f, 0.8f, 127, 0.8},
        {"linear middle", P_FB, 0.2f, 0.8f, 64, 0.2 + 0.6 * 64 / 127.0},
        {"reversed", P_FB, 0.8f, 0.2f, 127, 0.2},
        {"logarithmic middle is geometric", P_HICUT, hmin, hmax, 64, hmin * std::pow(hmax / hmin, 64 / 127.0)},
        {"logarithmic top", P_HICUT, hmin, hmax, 127, hmax},
        {"enum first band", P_REV_TYPE, 0, 3, 31, 0},
        {"enum second band", P_REV_TYPE, 0, 3, 32, 1},
        {"enum last band", P_REV_TYPE, 0, 3, 127, 3},
        {"enum part of the range", P_REV_TYPE, 1, 2, 63, 1},
        {"enum part of the range, upper", P_REV_TYPE, 1, 2, 64, 2},
        {"enum reversed", P_REV_TYPE, 3, 0, 0, 3},
        {"switch off below 64", P_TRAILS, 0, 1, 63, 0},
        {"switch on from 64", P_TRAILS, 0, 1, 64, 1},
        {"cc out of range is clamped", P_FB, 0, 1, 300, 1},
    };
    // The relative part scales with the expected value and the absolute 1e-6 lets expected zeros
    // pass.
    for (const auto &c : cases)
        EXPECT_NEAR(binding_value(c.param, c.lo, c.hi, c.cc), c.want, 1e-5 * std::fabs(c.want) + 1e-6) << c.name;
}

// The hits bindings_match wrote, and how many there were.
struct Hits {
    std::vector<BindHit> v;
    int n = 0;
};

// Offers room for 8 hits, then trims the vector to the count returned. Bindings is passed by
// non-const reference because matching updates switch state kept inside it.
Hits match(Bindings &b, const MidiEvent &ev) {
    Hits h;
    h.v.resize(8);
    h.n = bindings_match(b, ev, h.v.data(), 8);
    h.v.resize(static_cast<size_t>(h.n));
    return h;
}

// A toggle fires only when its control goes from released to pressed. A repeated 127 while held
// does nothing, and neither does the release. A momentary binding fires on press and again on
// release. The cc 82 sweep crosses 64 upward once, from 30 to 70, and fires. 90 stays above, and
// the drop to 20 does nothing because the binding is not momentary.
TEST(Bindings, SwitchesActOnEdges) {
    Bindings b = parsed("[[bind]]\ncc = 80\naction = \"bypass\"\n"
                        "[[bind]]\ncc = 81\naction = \"bypass\"\nmomentary = true\n"
                        "[[bind]]\nnote = 36\naction = \"next\"\n"
                        "[[bind]]\ncc = 82\naction = \"tuner\"\n");
    struct Step { MidiEvent ev; int hits; int action; } steps[] = {
        {cc(80, 127), 1, ACT_BYPASS}, // toggle: press
        {cc(80, 127), 0, -1},         // held, sent again: nothing
        {cc(80, 0), 0, -1},           // toggle release: nothing
        {cc(80, 127), 1, ACT_BYPASS}, // pressed again
        {cc(81, 127), 1, ACT_BYPASS}, // momentary: press flips
        {cc(81, 100), 0, -1},
        {cc(81, 0), 1, ACT_BYPASS},   // and release flips back
        {{MIDI_NOTE_ON, 0, 36, 100}, 1, ACT_NEXT},
        {{MIDI_NOTE_OFF, 0, 36, 0}, 0, -1},
        {{MIDI_NOTE_ON, 0, 37, 100}, 0, -1}, // another note
        {cc(82, 30), 0, -1},          // an expression pedal sweeping: one edge each way
        {cc(82, 70), 1, ACT_TUNER},
        {cc(82, 90), 0, -1},
        {cc(82, 20), 0, -1},
    };
    for (size_t i = 0; i < std::size(steps); i++) {
        Hits h = match(b, steps[i].ev);
        ASSERT_EQ(h.n, steps[i].hits) << "step " << i;
        if (h.n) {
            EXPECT_EQ(h.v[0].kind, HIT_ACTION) << "step " << i;
            EXPECT_EQ(h.v[0].action, steps[i].action) << "step " << i;
        }
    }
}

// The mix binding's file channel 2 is wire channel 1, so only the any-channel fb binding answers
// channel 0. A program change turns into a HIT_PROGRAM carrying the program number from data1,
// unless program_change is off.
TEST(Bindings, ChannelsAndProgramChange) {
    Bindings b = parsed("[[bind]]\ncc = 7\nparam = \"fb\"\n[[bind]]\ncc = 7\nchannel = 2\nparam = \"mix\"\n");
    EXPECT_EQ(match(b, cc(7, 127, 0)).n, 1);         // only the any-channel binding
    EXPECT_EQ(match(b, cc(7, 127, 1)).n, 2);         // both: one control, two parameters
    Hits p = match(b, {MIDI_PROGRAM, 0, 4, 0});
    ASSERT_EQ(p.n, 1);
    EXPECT_EQ(p.v[0].kind, HIT_PROGRAM);
    EXPECT_EQ(p.v[0].program, 4);
    b.program_change = false;
    EXPECT_EQ(match(b, {MIDI_PROGRAM, 0, 4, 0}).n, 0);
    // With the whole file limited to stored channel 3, the channel-1 CC is dropped. The pitch bend
    // on channel 3 passes the filter but nothing is bound to it.
    b.channel = 3;                                   // the file's filter
    EXPECT_EQ(match(b, cc(7, 127, 1)).n, 0);
    EXPECT_EQ(match(b, {MIDI_PITCH_BEND, 3, 0, 64}).n, 0);
}

// While armed, the next suitable event becomes a binding instead of being applied. A note does not
// suit a parameter, so learning stays armed. The cc 20 on channel 0 is then taken. It takes the
// place of the mix binding, keeps the fb binding on stored channel 5, and is placed last with the
// event's channel.
TEST(Bindings, LearnBindsTheNextControl) {
    Bindings b = parsed("[[bind]]\ncc = 20\nparam = \"mix\"\n[[bind]]\ncc = 20\nchannel = 5\nparam = \"fb\"\n");
    ASSERT_TRUE(learn_param(b, P_TIME));
    EXPECT_EQ(match(b, {MIDI_NOTE_ON, 0, 60, 100}).n, 0); // a note cannot drive a parameter
    EXPECT_TRUE(b.learn.armed);
    BindHit hit;
    bool learned = false;
    // learned reports that the event was used up by learning, so no hit is returned.
    EXPECT_EQ(bindings_match(b, cc(20, 99, 0), &hit, 1, &learned), 0); // taken by learn, not applied
    EXPECT_TRUE(learned);
    EXPECT_FALSE(b.learn.armed);
    ASSERT_EQ(b.list.size(), 2u);                        // replaced cc 20 on channel 1, kept channel 6's
    EXPECT_EQ(b.list[0].param, P_FB);
    EXPECT_EQ(b.list[1].param, P_TIME);
    EXPECT_EQ(b.list[1].channel, 0);
    // With no bounds given, the learned binding spans the parameter's whole range, so 127 gives
    // its max.
    Hits h = match(b, cc(20, 127, 0));
    ASSERT_EQ(h.n, 1);
    EXPECT_FLOAT_EQ(h.v[0].value, orv_param_info(P_TIME)->max);

    // learn_take feeds an event straight to an armed learn. A note suits an action, and the
    // momentary flag carries into the new binding.
    ASSERT_TRUE(learn_action(b, ACT_BYPASS, true));
    Binding made;
    EXPECT_TRUE(learn_take(b, {MIDI_NOTE_ON, 2, 40, 90}, &made));
    EXPECT_EQ(made.source, SRC_NOTE);
    EXPECT_TRUE(made.momentary);
    // the press that taught it is held: its release is the momentary switch's release
    Hits r = match(b, {MIDI_NOTE_OFF, 2, 40, 0});
    ASSERT_EQ(r.n, 1);
    EXPECT_EQ(r.v[0].action, ACT_BYPASS);

    // Ids past the last parameter or action are refused and leave nothing armed.
    EXPECT_FALSE(learn_param(b, P_ALL_COUNT));
    EXPECT_FALSE(learn_action(b, ACT_COUNT, false));
    EXPECT_FALSE(b.learn.armed);
    ASSERT_TRUE(learn_param(b, P_MIX));
    // After cancelling, cc 21 is neither learned nor matched. The list still holds the two CC
    // bindings and the learned note.
    learn_cancel(b);
    EXPECT_EQ(match(b, cc(21, 1)).n, 0);
    EXPECT_EQ(b.list.size(), 3u);
    // A channel of -1 matches both cc 20 bindings, on stored channels 0 and 5, leaving only the
    // note.
    EXPECT_EQ(bindings_remove(b, SRC_CC, -1, 20), 2);
    EXPECT_EQ(b.list.size(), 1u);
}

// Every action name parses back to its id, and parsing is case-sensitive.
TEST(Bindings, ActionNames) {
    for (int a = 0; a < ACT_COUNT; a++)
        EXPECT_EQ(bind_action_parse(bind_action_name(a)), a);
    EXPECT_EQ(bind_action_parse("Bypass"), -1);
}

} // namespace
