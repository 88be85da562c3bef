// Nothing on the audio path allocates once eng_create has returned: every call a host or a
// real-time thread makes while audio runs, through type changes, crossfades, spills and their
// forced end, recoveries, bypass, clears and every state of the input ring. The counter sees
// the whole process, so any allocation on the way (ours, the C++ library's, the C library's)
// counts; the scenarios also check that they reached the states they are meant to cover.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "alloc_count.hpp"
#include "engine/params.hpp"
#include "live/live.hpp"

namespace {

TEST(Counter, SeesEveryAllocationOfEngineCreation) {
    Eng *g = nullptr;
    AllocCount made = allocations_in([&] { g = eng_create(48000, 256); });
    ASSERT_TRUE(g);
    // delay lines, chorus ring, input ring, scope rings, thirteen reverb lines and the record
    EXPECT_GE(made.calls, 20u);
    EXPECT_GE(made.bytes, 2 * 131072 * sizeof(float));
    std::printf("eng_create(48000, 256): %llu allocations, %llu bytes\n", (unsigned long long)made.calls,
                (unsigned long long)made.bytes);
    RecordProperty("create_allocations", (int)made.calls);
    RecordProperty("create_bytes", (int)made.bytes);
    AllocCount after = allocations_in([&] {
        float in[2 * 64] = {}, out[2 * 64];
        eng_process(g, in, out, 64);
    });
    EXPECT_EQ(after.calls, 0u);
    std::printf("after eng_create: %llu allocations\n", (unsigned long long)after.calls);
    eng_destroy(g);
}

// Everything a scenario needs is allocated before the counted window opens.
struct AudioPath : ::testing::Test {
    Eng *g = eng_create(48000, 256);
    float p[P_COUNT];
    std::vector<float> in = std::vector<float>(2 * 20000), out = std::vector<float>(2 * 20000);
    float status[STATUS_COUNT];
    double ph = 0;
    long frames = 0;

    void SetUp() override {
        ASSERT_TRUE(g);
        std::memcpy(p, PARAM_DEFAULTS, sizeof p);
    }
    void TearDown() override { eng_destroy(g); }

    void set() { eng_set_params(g, p); }
    void tone(int n, float amp) {
        for (int i = 0; i < n; i++, ph += 0.05) in[2 * i] = in[2 * i + 1] = amp * (float)std::sin(ph);
    }
    // count blocks of n frames, a tone of amplitude amp as input
    void run(int count, int n, float amp = 0.5f) {
        for (int b = 0; b < count; b++) {
            tone(n, amp);
            eng_process(g, in.data(), out.data(), n);
            frames += n;
        }
    }
    float stat(int slot) {
        eng_status(g, status, STATUS_COUNT);
        return status[slot];
    }
    void report(const char *what, AllocCount a) {
        std::printf("%s: %llu allocations over %ld frames\n", what, (unsigned long long)a.calls, frames);
    }
};

TEST_F(AudioPath, EveryTypeOfEverySlotAndTheChangesBetweenThem) {
    const int block_sizes[] = {1, 7, 64, 256, 1024};
    AllocCount a = allocations_in([&] {
        p[P_DRV_AMT] = 0.5f, p[P_MOD_DEPTH] = 0.7f, p[P_MOD_MIX] = 0.5f, p[P_REV_MIX] = 0.4f;
        p[P_EQ_LOW] = 6, p[P_EQ_MID] = -3, p[P_EQ_HIGH] = 2;
        for (int k = 0; k < 24; k++) {
            p[P_DRV_TYPE] = (float)(k % 4);
            p[P_MOD_TYPE] = (float)(k % 6);
            p[P_DLY_TYPE] = (float)((k / 3) % 4);
            p[P_MODE] = (float)(k % 3);
            p[P_REV_TYPE] = (float)((k / 2) % 4);
            p[P_EQ_TYPE] = (float)(k % 2);
            p[P_ROUTE] = (float)(k % 4);
            p[P_TIME] = 0.05f + 0.1f * (float)(k % 5);
            set();
            run(3, block_sizes[k % 5]); // changes land mid-crossfade, too
        }
    });
    report("types and changes", a);
    EXPECT_EQ(a.calls, 0u);
}

// The cabinet's changes between a loaded file, the built-ins and none: crossfades and resets of
// its convolvers, at every block size; the file is loaded before the window opens.
TEST_F(AudioPath, CabinetChanges) {
    const int block_sizes[] = {1, 7, 64, 256, 1024};
    std::vector<float> ir(4000), full(PARAM_DEFAULTS, PARAM_DEFAULTS + P_ALL_COUNT);
    for (size_t i = 0; i < ir.size(); i++) ir[i] = (float)std::exp(-0.002 * (double)i) * (i % 7 ? 0.1f : -0.3f);
    ASSERT_EQ(0, eng_load_cab(g, ir.data(), (int)ir.size(), 1, 44100, nullptr, 0));
    AllocCount a = allocations_in([&] {
        for (int k = 0; k < 18; k++) {
            full[P_CAB_TYPE] = (float)(k % CAB_TYPE_COUNT);
            eng_set_params_n(g, full.data(), P_ALL_COUNT);
            run(3, block_sizes[k % 5]); // changes land mid-crossfade, too
        }
    });
    report("cabinet changes", a);
    EXPECT_EQ(a.calls, 0u);
}

TEST_F(AudioPath, SpillsAndTheirForcedEnd) {
    bool delay_spilled = false, reverb_spilled = false, delay_ended = false, forced = false;
    AllocCount a = allocations_in([&] {
        p[P_FB] = 0.3f, p[P_REV_TYPE] = REV_HALL, p[P_REV_DECAY] = 0.5f, p[P_REV_MIX] = 0.5f;
        set();
        run(40, 256);
        p[P_DLY_TYPE] = 0, p[P_REV_TYPE] = 0;
        set();
        for (int b = 0; b < 1200 && !delay_ended; b++) { // tails ring on, then end when quiet
            run(1, 256, 0);
            delay_spilled |= stat(STATUS_DELAY_SPILL) == 1;
            reverb_spilled |= stat(STATUS_REVERB_SPILL) == 1;
            delay_ended = delay_spilled && g->slots.xf[SLOT_DELAY].cur == 0;
        }
        // a tail that never falls quiet is forced out after twenty seconds
        p[P_DLY_TYPE] = 1, p[P_FB] = 1, p[P_HICUT] = 20000, p[P_LOCUT] = 0;
        set();
        run(40, 256);
        p[P_DLY_TYPE] = 0;
        set();
        for (int b = 0; b < 5000 && !forced; b++) {
            run(1, 1024, 0);
            forced = g->slots.xf[SLOT_DELAY].force != 0;
        }
        run(100, 1024, 0);
    });
    report("spills", a);
    EXPECT_EQ(a.calls, 0u);
    EXPECT_TRUE(delay_spilled);
    EXPECT_TRUE(reverb_spilled);
    EXPECT_TRUE(delay_ended);
    EXPECT_TRUE(forced);
}

TEST_F(AudioPath, RecoveriesFromNonFiniteInputAndParameters) {
    AllocCount a = allocations_in([&] {
        p[P_DRV_TYPE] = DRV_FUZZ, p[P_MOD_TYPE] = MOD_PHASER, p[P_REV_TYPE] = REV_ROOM, p[P_EQ_TYPE] = 1;
        set();
        run(8, 256);
        tone(256, 0.5f);
        in[100] = NAN;
        eng_process(g, in.data(), out.data(), 256);
        run(4, 256);
        p[P_DRV_LEVEL] = INFINITY;
        set();
        run(4, 256);
        p[P_DRV_LEVEL] = 1, p[P_EQ_MID] = NAN;
        set();
        run(4, 256);
        p[P_EQ_MID] = 0;
        set();
        run(8, 256);
    });
    report("recoveries", a);
    EXPECT_EQ(a.calls, 0u);
    EXPECT_GE(ld(g->meters.nan_resets), 3);
}

TEST_F(AudioPath, BypassClearsAndReadouts) {
    AllocCount a = allocations_in([&] {
        p[P_REV_TYPE] = REV_PLATE;
        set();
        run(20, 256);
        p[P_ON] = 0, p[P_TRAILS] = 1; // off with trails: the slots keep running
        set();
        run(20, 256);
        p[P_TRAILS] = 0; // and without: memories cleared on entry to the fully-off state
        set();
        run(20, 256);
        p[P_ON] = 1;
        set();
        run(20, 256);
        eng_clear(g);
        eng_set_params(g, nullptr);
        eng_process(g, in.data(), out.data(), 0);
        eng_process(g, in.data(), out.data(), -1);
        eng_process(g, in.data(), out.data(), 1500);
        for (int which = 0; which < 2; which++) {
            eng_scope(g, which, out.data(), 7168);
            eng_scope(g, which, out.data(), 20000);
            eng_scope(g, which, out.data(), -3);
        }
        eng_status(g, status, STATUS_COUNT);
        eng_status(g, status, 4);
        eng_status(g, status, -1);
    });
    report("bypass, clear, read-outs", a);
    EXPECT_EQ(a.calls, 0u);
    EXPECT_EQ(g->chain.cleared, 0); // back on: the slots ran again after the clearing
}

// The same ring sequence for either drift controller; the smooth one also switches back and
// forth and takes stamps that it has to reject.
void ring_sequence(AudioPath &t, int mode) {
    Eng *g = t.g;
    auto &in = t.in;
    auto &out = t.out;
    auto &frames = t.frames;
    auto tone = [&](int n, float amp) { t.tone(n, amp); };
    eng_set_drift_mode(g, mode);
    int got_data = 0;
    auto pull = [&](int n) {
        frames += n < 1024 ? n : 1024;
        return eng_pull(g, out.data(), n);
    };
    AllocCount a = allocations_in([&] {
        pull(256); // priming
        tone(2048, 0.5f);
        eng_push_input(g, in.data(), 2048);
        for (int k = 0; k < 8; k++) { // reading, then underruns once the ring runs dry
            got_data += pull(256);
            eng_push_input(g, in.data(), 128);
        }
        eng_set_target(g, 1024);
        tone(16384, 0.5f);
        eng_push_input(g, in.data(), 16384);
        got_data += pull(1024); // leaves priming
        eng_push_input(g, in.data(), 15000);
        got_data += pull(2000); // overflow: skips ahead
        eng_push_input(g, in.data(), 20000); // longer than the ring
        eng_push_input(g, in.data(), 0);
        eng_push_input(g, nullptr, 5);
        eng_pull(g, out.data(), 0);
        eng_pull(g, nullptr, 64);
        eng_set_target(g, -5);
        pull(64);
        if (mode == 1) {
            eng_set_target(g, 512);
            for (int k = 0; k < 64; k++) {
                eng_push_input_at(g, in.data(), 128, k * 0.00267);
                got_data += eng_pull_at(g, out.data(), 128, k % 7 ? k * 0.00267 : NAN);
                if (k == 40) eng_set_drift_mode(g, 0);
                if (k == 50) eng_set_drift_mode(g, 1);
            }
        }
    });
    t.report(mode ? "input ring, smooth controller" : "input ring", a);
    EXPECT_EQ(a.calls, 0u);
    EXPECT_GT(got_data, 0);
    EXPECT_GT(ld(g->ring.rs_under), 0);
    EXPECT_GT(ld(g->ring.rs_over), 0);
}

TEST_F(AudioPath, InputRingPrimingUnderrunAndOverflow) { ring_sequence(*this, 0); }
TEST_F(AudioPath, InputRingWithTheSmoothController) { ring_sequence(*this, 1); }

} // namespace
