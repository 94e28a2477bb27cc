// The packet driver's configuration on the simulated radio: init's writes, power in dBm
// for both module kinds, the output level's clamp, the amplifier choice, the two setMode
// rules and the ModeReady limit. Observed as register accesses on the experiment's port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_board.h"

namespace packettest {
namespace {

using namespace sim;
using Accesses = std::vector<std::string>;

class Config : public ::testing::TestWithParam<const Probe*> {
protected:
    const Probe& probe() const { return *GetParam(); }
};

TEST_P(Config, InitWritesTheTableThenAmplifierAndFifo) {
    ProbeBoard pb(probe());
    EXPECT_EQ(pb.call_int("probe_init"), 1);
    const std::vector<Cycle> cycles = pb.cycles_since_mark();
    Accesses expected;
    for (auto [reg, value] : base_table(probe())) expected.push_back(format("w %02x %02x", reg, value));
    expected.push_back("w 13 1a");
    expected.push_back("r 11");
    ASSERT_EQ(cycles.size(), probe().rows + 4);
    const std::uint8_t pa_level = cycles[probe().rows + 1].answer();
    expected.push_back(format("w 11 %02x", (pa_level & 0x1F) | 0x80));
    expected.push_back("w 28 10");
    EXPECT_EQ(describe(cycles), expected);
    EXPECT_EQ(pb.call_int("probe_isInitialized"), 1);
}

struct PowerCase {
    int high_power_device;
    int dBm;
    int result;
    int pa_level;     // written whole, or -1: nothing written
    int test_pa;      // 0: not written, 1: normal (0x55, 0x70), 2: +20 dBm (0x5D, 0x7C)
    int settings;     // _highPowerSettings afterwards, -1: not touched
};

TEST_P(Config, SetPowerDBmAcceptedAndRefusedForBothModuleKinds) {
    static const PowerCase cases[] = {
        {0, 10, 0, 0x9C, 0, -1}, {0, 13, 0, 0x9F, 0, -1}, {0, -18, 0, 0x80, 0, -1},
        {0, 14, -1, -1, 0, -1},  {0, 21, -1, -1, 0, -1},  {0, -19, -1, -1, 0, -1},
        {1, -3, -1, -1, 0, -1},  {1, -2, 0, 0x50, 1, 0},  {1, 13, 0, 0x5F, 1, 0},
        {1, 14, 0, 0x7C, 1, 0},  {1, 17, 0, 0x7F, 1, 0},  {1, 18, 0, 0x7D, 2, 1},
        {1, 20, 0, 0x7F, 2, 1},  {1, 21, -1, -1, 0, -1},  {1, -19, -1, -1, 0, -1},
    };
    ProbeBoard pb(probe());
    for (const auto& c : cases) {
        const std::string what = format("_highPowerDevice %d, %d dBm", c.high_power_device, c.dBm);
        pb.call("probe_set_high_power_device", {static_cast<std::uint32_t>(c.high_power_device)});
        // A marker value, to see whether _highPowerSettings is touched.
        pb.call("probe_setPASettings", {c.settings == 1 ? 0x01u : 0x09u});
        const int settings_before = pb.call_int("probe_highPowerSettings");
        pb.mark();
        EXPECT_EQ(pb.call_int("probe_setPowerDBm", {static_cast<std::uint32_t>(c.dBm)}), c.result) << what;
        Accesses expected;
        if (c.pa_level >= 0) expected.push_back(format("w 11 %02x", c.pa_level));
        if (c.test_pa == 1) expected.insert(expected.end(), {"w 5a 55", "w 5c 70"});
        if (c.test_pa == 2) expected.insert(expected.end(), {"w 5a 5d", "w 5c 7c"});
        EXPECT_EQ(describe(pb.cycles_since_mark()), expected) << what;
        EXPECT_EQ(pb.call_int("probe_highPowerSettings"), c.settings < 0 ? settings_before : c.settings) << what;
    }
}

TEST_P(Config, SetPowerLevelClampsTo31AndKeepsTheAmplifierBits) {
    ProbeBoard pb(probe());
    for (int power : {7, 31, 40, 255}) {
        pb.mark();
        pb.call("probe_setPowerLevel", {static_cast<std::uint32_t>(power)});
        const std::vector<Cycle> cycles = pb.cycles_since_mark();
        ASSERT_EQ(cycles.size(), 2u) << power;
        EXPECT_EQ(describe(cycles[0]), "r 11");
        const int level = power > 31 ? 31 : power;
        EXPECT_EQ(describe(cycles[1]), format("w 11 %02x", (cycles[0].answer() & 0xE0) | level)) << power;
        EXPECT_EQ(pb.call_int("probe_powerLevel"), level) << power;
    }
}

struct PaCase {
    int high_power_device;
    int force_pa;
    int ocp;
    int test_pa;   // 0: not written, 1: normal values, 2: +20 dBm values
    int pa_bits;   // bits 7-5 written into RegPaLevel
    int settings;  // _highPowerSettings afterwards, -1: not touched
};

TEST_P(Config, SetPASettingsChoosesAmplifiersAndKeepsTheLevel) {
    static const PaCase cases[] = {
        {0, 0x00, 0x1A, 0, 0x80, -1},  // PA0 for a low-power module
        {1, 0x00, 0x0A, 0, 0x40, -1},  // PA1 for a high-power module, OCP off
        {0, 0x0F, 0x1A, 1, 0xE0, 1},   // +20 dBm asked for, but a low-power module gets normal values
        {1, 0x0F, 0x0A, 2, 0xE0, 1},
        {0, 0x02, 0x1A, 1, 0x40, 0},
        {0, 0xF4, 0x1A, 1, 0x20, 0},   // bits 4 to 7 ignored
    };
    ProbeBoard pb(probe());
    for (const auto& c : cases) {
        const std::string what = format("_highPowerDevice %d, forcePA 0x%02x", c.high_power_device, c.force_pa);
        pb.call("probe_set_high_power_device", {static_cast<std::uint32_t>(c.high_power_device)});
        const int settings_before = pb.call_int("probe_highPowerSettings");
        pb.mark();
        pb.call("probe_setPASettings", {static_cast<std::uint32_t>(c.force_pa)});
        const std::vector<Cycle> cycles = pb.cycles_since_mark();
        ASSERT_GE(cycles.size(), 3u) << what;
        Accesses expected = {format("w 13 %02x", c.ocp)};
        if (c.test_pa == 1) expected.insert(expected.end(), {"w 5a 55", "w 5c 70"});
        if (c.test_pa == 2) expected.insert(expected.end(), {"w 5a 5d", "w 5c 7c"});
        expected.push_back("r 11");
        const std::uint8_t old = cycles[cycles.size() - 2].answer();
        expected.push_back(format("w 11 %02x", (old & 0x1F) | c.pa_bits));
        EXPECT_EQ(describe(cycles), expected) << what;
        EXPECT_EQ(pb.call_int("probe_highPowerSettings"), c.settings < 0 ? settings_before : c.settings) << what;
    }
}

// paketprobe writes RegOpMode only for a new mode up to RX; paketprobe2 writes every request.
TEST_P(Config, SetModeRules) {
    struct ModeCase {
        int mode;
        bool writes;  // in paketprobe (paketprobe2 always writes)
        int recorded; // _mode afterwards in paketprobe
    };
    static const ModeCase cases[] = {
        {1, false, 1},  // standby again, right after constructor and init
        {4, true, 4}, {4, false, 4}, {5, false, 4}, {0, true, 0}, {1, true, 1},
    };
    ProbeBoard pb(probe());
    for (const auto& c : cases) {
        pb.mark();
        const bool writes = c.writes || !probe().set_mode_skips;
        const int recorded = probe().set_mode_skips ? c.recorded : c.mode;
        EXPECT_EQ(pb.call_int("probe_setMode", {static_cast<std::uint32_t>(c.mode)}), recorded) << c.mode;
        EXPECT_EQ(describe(pb.cycles_since_mark()), writes ? Accesses{format("w 01 %02x", c.mode << 2)} : Accesses{})
            << "setMode(" << c.mode << ")";
        EXPECT_EQ(pb.call_int("probe_mode"), recorded) << c.mode;
    }
}

TEST_P(Config, ConstructorResetsStateWithoutTouchingTheRadio) {
    ProbeBoard pb(probe());
    pb.call("probe_setMode", {4});
    pb.call("probe_setCSMA", {1});
    pb.call("probe_readRSSI");
    pb.mark();
    pb.call("probe_constructor");
    EXPECT_TRUE(pb.cycles_since_mark().empty());
    EXPECT_EQ(pb.call_int("probe_mode"), 1);
    EXPECT_EQ(pb.call_int("probe_rssi"), -127);
    EXPECT_EQ(pb.call_int("probe_csmaEnabled"), 0);
    EXPECT_EQ(pb.call_int("probe_isInitialized"), 0);
    EXPECT_EQ(pb.call_int("probe_isInitializedVonMir"), 1);
}

TEST_P(Config, WaitForModeReadyReturnsAfterOneReadWhenReady) {
    ProbeBoard pb(probe());
    pb.call("probe_waitForModeReady");
    EXPECT_EQ(describe(pb.cycles_since_mark()), Accesses{"r 27"});
}

// A radio that never raises ModeReady: the wait ends at the first look after 100 ms.
TEST_P(Config, WaitForModeReadyGivesUpAfter100ms) {
    RadioScenario scenario;
    scenario.slot(probe().spi).no_mode_ready = true;
    ProbeBoard pb(probe(), scenario);
    pb.call("probe_setMode", {4});
    pb.mark();
    pb.call("probe_waitForModeReady");
    const std::vector<Cycle> cycles = pb.cycles_since_mark();
    ASSERT_FALSE(cycles.empty());
    for (const auto& c : cycles) EXPECT_EQ(describe(c), "r 27");
    EXPECT_GE(ms(pb.last_call_time()), 100.0);
    // One logged read (22 characters at 9600 baud) more at the most.
    EXPECT_LT(ms(pb.last_call_time()), 100.0 + 30.0);
}

INSTANTIATE_TEST_SUITE_P(Experiments, Config, ::testing::Values(&kPaketprobe, &kPaketprobe2),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace packettest
