// Faulty and missing radios on duoradio: every wait ends within its bound of register
// reads, a register that holds another value shows as its FAILED line only, and the run
// goes on to the receive loop.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "link_traffic.h"

namespace linktest {
namespace {

using Presence = sim::RadioFaults::Presence;

const std::string kRecvFirst = line(kDuoradioEntries.recv_first);

TEST(PacketSentNeverComes, WaitEndsAfterItsBoundAndSaysSo) {
    sim::RadioScenario scenario;
    scenario.spi2.no_packet_sent = true;
    LinkBoard b("duoradio", true, scenario);
    // 8,000,000 frames of 114 us at 140.625 kHz: about 18 minutes.
    ASSERT_TRUE(b.run_until_console(kRecvFirst, 1500 * kPicosPerSecond));

    // The packet still goes out (only the flag is missing) and is printed.
    ASSERT_TRUE(b.run_until_console(kIndent + "receiving endet\r\n", 10 * kPicosPerSecond));
    EXPECT_EQ(b.console(), expected_console(kDuoradioEntries, as_expected, as_expected,
                                            "rfm_transmit(): wait for package sent FAILED") +
                               received_lines(10, kTestPacket));

    // Exactly 8,000,000 reads of RegIrqFlags2, then receive mode as after a packet sent.
    Traffic t;
    t.steps(configuration(false));
    t.write(0x01, 0x04).wait(0x27).write(0x28, 0x10).add(write_burst(kTestPacket));
    t.write(0x01, 0x0C).wait(0x27).wait(0x27);
    t.read(0x28, kWaitReads, kWaitReads);
    t.write(0x01, 0x10).wait(0x27).wait(0x27);
    std::size_t pos = 0;
    EXPECT_TRUE(traffic_matches(b.spi(2), pos, t));
    EXPECT_EQ(pos, b.spi(2).runs().size());
}

TEST(AfcDoneNeverComes, WaitEndsSilentlyAfterItsBound) {
    sim::RadioScenario scenario;
    scenario.spi3.no_afc = true;
    LinkBoard b("duoradio", true, scenario);
    // 8,000,000 frames on SPI3 at 18 MHz: about 12 s.
    ASSERT_TRUE(b.run_until_console(kIndent + "receiving endet\r\n", 40 * kPicosPerSecond));

    // No line of its own; only RegAfcFei's check, just before, reads AfcDone clear.
    const Readback afc_running = [](unsigned reg, unsigned expected) { return reg == 0x1E ? 0x0C : expected; };
    EXPECT_EQ(b.console(), expected_console(kDuoradioEntries, afc_running) + received_lines(10, kTestPacket));
    // RegAfcFei's read-back check, then exactly 8,000,000 reads waiting for AfcDone,
    // then RegPaLevel.
    const auto& runs = b.spi(3).runs();
    std::size_t i = 0;
    while (i < runs.size() && runs[i].mosi != std::vector<std::uint16_t>{0x1E00}) ++i;
    ASSERT_LT(i + 1, runs.size());
    EXPECT_EQ(runs[i].count, 1 + kWaitReads);
    EXPECT_EQ(frames(runs[i + 1].mosi), frames({0x9192}));
}

// rfm_rxon's waits end on their own flag and no other: RegIrqFlags1 made to read with
// SyncAddressMatch (bit 0) and one of ModeReady and RxReady set. The wait on the clear one
// runs its whole bound; the other ends at its first read.
struct FlagWait {
    const char* name;
    std::uint8_t irq_flags1;
    std::uint64_t mode_ready_reads, rx_ready_reads;
};

void PrintTo(const FlagWait& f, std::ostream* os) { *os << f.name; }

class RxOnWaits : public ::testing::TestWithParam<FlagWait> {};

TEST_P(RxOnWaits, EachEndsOnItsOwnFlagOnly) {
    const FlagWait& f = GetParam();
    sim::RadioScenario scenario;
    scenario.spi3.reg_reads.push_back({0x27, f.irq_flags1});
    LinkBoard b("duoradio", true, scenario);
    // 8,000,000 frames on SPI3 at 18 MHz: about 12 s.
    ASSERT_TRUE(b.run_until_console(kIndent + "Nach rxon()\r\n", 40 * kPicosPerSecond));
    const auto& runs = b.spi(3).runs();
    std::size_t i = 0;
    while (i < runs.size() && runs[i].mosi != std::vector<std::uint16_t>{0x8110}) ++i;  // RegOpMode <- RX
    ASSERT_LT(i + 3, runs.size());
    EXPECT_EQ(frames(runs[i + 1].mosi), frames({0x2700}));
    EXPECT_EQ(runs[i + 1].count, f.mode_ready_reads) << "reads waiting for ModeReady";
    EXPECT_EQ(frames(runs[i + 2].mosi), frames({0x0100}));  // RegOpMode's check between them
    EXPECT_EQ(frames(runs[i + 3].mosi), frames({0x2700}));
    EXPECT_EQ(runs[i + 3].count, f.rx_ready_reads) << "reads waiting for RxReady";
}

INSTANTIATE_TEST_SUITE_P(Duoradio, RxOnWaits,
                         ::testing::Values(FlagWait{"mode_ready_clear", 0x41, kWaitReads, 1},
                                           FlagWait{"rx_ready_clear", 0x81, 1, kWaitReads}),
                         [](const auto& info) { return std::string(info.param.name); });

// A radio position left empty: MISO pulled low or high.
struct Absent {
    const char* name;
    unsigned spi;
    Presence presence;
};

void PrintTo(const Absent& a, std::ostream* os) { *os << a.name; }

class AbsentRadio : public ::testing::TestWithParam<Absent> {};

TEST_P(AbsentRadio, ChecksFailAndTheRunReachesTheReceiveLoop) {
    const Absent& a = GetParam();
    sim::RadioScenario scenario;
    scenario.slot(a.spi).presence = a.presence;
    LinkBoard b("duoradio", true, scenario);
    // With MISO low every wait of that radio runs its full 8,000,000 reads: four on SPI3,
    // about 51 s of simulated time.
    ASSERT_TRUE(b.run_until_console(kRecvFirst, 200 * kPicosPerSecond));

    const unsigned miso = a.presence == Presence::AbsentHigh ? 0xFF : 0x00;
    const Readback absent = [miso](unsigned, unsigned) { return miso; };
    // Read as 0xFF, PacketSent looks set; read as 0x00, its wait runs out.
    const std::string sent = a.spi == 2 && miso == 0x00 ? "rfm_transmit(): wait for package sent FAILED"
                                                        : "rfm_transmit(): wait for package sent abgeschlossen";
    EXPECT_EQ(b.console(), expected_console(kDuoradioEntries, a.spi == 3 ? absent : as_expected,
                                            a.spi == 2 ? absent : as_expected, sent));

    // Every wait on the absent radio's ModeReady, RxReady, TxReady and RcCalDone ran out
    // after exactly its bound (two waits in a row fold into one run).
    if (miso == 0x00) {
        for (const auto& r : b.spi(a.spi).runs()) {
            if (r.mosi.size() == 1 && (r.mosi[0] == 0x2700 || r.mosi[0] == 0x0A00)) {
                EXPECT_EQ(r.count % kWaitReads, 0u) << frames(r.mosi) << " read " << r.count << " times";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Duoradio, AbsentRadio,
                         ::testing::Values(Absent{"receiver_low", 3, Presence::AbsentLow},
                                           Absent{"receiver_high", 3, Presence::AbsentHigh},
                                           Absent{"transmitter_high", 2, Presence::AbsentHigh}),
                         [](const auto& info) { return std::string(info.param.name); });

// A register that reads back another value than configured.
struct WrongReadback {
    const char* name;
    unsigned spi;
    std::uint8_t reg, value;
};

void PrintTo(const WrongReadback& w, std::ostream* os) { *os << w.name; }

class RegisterReadsBackWrong : public ::testing::TestWithParam<WrongReadback> {};

TEST_P(RegisterReadsBackWrong, ItsCheckFailsAndEverythingElseGoesOn) {
    const WrongReadback& w = GetParam();
    sim::RadioScenario scenario;
    scenario.slot(w.spi).reg_reads.push_back({w.reg, w.value});
    LinkBoard b("duoradio", true, scenario);
    ASSERT_TRUE(b.run_until_console(kIndent + "receiving endet\r\n", 30 * kPicosPerSecond));

    const Readback wrong = [w](unsigned reg, unsigned expected) { return reg == w.reg ? w.value : expected; };
    const unsigned rx_mode = w.spi == 3 && w.reg == 0x01 ? w.value : 0x10;
    EXPECT_EQ(b.console(), expected_console(kDuoradioEntries, w.spi == 3 ? wrong : as_expected,
                                            w.spi == 2 ? wrong : as_expected) +
                               received_lines(10, kTestPacket, rx_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Duoradio, RegisterReadsBackWrong,
    ::testing::Values(WrongReadback{"receiver_lna_gain_0", 3, 0x18, 0x00},
                      WrongReadback{"transmitter_pa_level_at_power_on", 2, 0x11, 0x9F},
                      WrongReadback{"receiver_opmode_standby", 3, 0x01, 0x04},
                      WrongReadback{"transmitter_sync_value_2", 2, 0x30, 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linktest
