// Packet receive and send of the driver on the simulated radios: _receive's bounds, send's
// framing and length cut, carrier sense against a busy channel and a packet arriving in
// the back-off, the PacketSent limits, RSSI and the free-channel threshold, and the test
// packets of send1 and send2 on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "probe_board.h"

namespace packettest {
namespace {

using namespace sim;
using Accesses = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Boots end before this; cases that need the air at a known time start from here.
constexpr Picos kStart = 6 * kPicosPerSecond;

std::vector<Cycle> bursts(const std::vector<Cycle>& cycles) {
    std::vector<Cycle> out;
    std::copy_if(cycles.begin(), cycles.end(), std::back_inserter(out), [](const Cycle& c) { return !c.single(); });
    return out;
}

std::size_t count(const std::vector<Cycle>& cycles, const std::string& access) {
    return static_cast<std::size_t>(
        std::count_if(cycles.begin(), cycles.end(), [&](const Cycle& c) { return describe(c) == access; }));
}

void run_to_start(ProbeBoard& pb) {
    ASSERT_LT(pb.board().now(), kStart) << "boot took longer than the cases allow for";
    pb.idle_until(kStart);
    pb.mark();
}

// At the cases' start, carrier sense on, two words to send, the channel held busy for 2 s.
std::unique_ptr<ProbeBoard> ready_to_sense_busy_channel(const Probe& probe) {
    RadioScenario scenario;
    hold_channel(scenario, probe, kStart, 2 * kPicosPerSecond);
    auto pb = std::make_unique<ProbeBoard>(probe, scenario);
    run_to_start(*pb);
    pb->write_buffer({0x11, 0x22, 0x33, 0x44});
    pb->call("probe_setCSMA", {1});
    return pb;
}

class Packets : public ::testing::TestWithParam<const Probe*> {
protected:
    const Probe& probe() const { return *GetParam(); }
};

TEST_P(Packets, ReceiveWithPayloadReadyClearReadsNoFifoByte) {
    ProbeBoard pb(probe());
    EXPECT_EQ(pb.call_int("probe_receive", {64}), 0);
    const std::vector<Cycle> cycles = pb.cycles_since_mark();
    EXPECT_EQ(count(cycles, "r 00"), 0u);
    EXPECT_EQ(pb.call_int("probe_mode"), 4);  // left listening
    ASSERT_EQ(describe(cycles), (Accesses{"w 01 10", "r 27", "r 28"}));
    if (probe().spi == 2) {
        const std::string expected = std::string("_receive setMode RX        ") + "    w(8110)  =    4 \r\n" +
                                     "_receive waitForModeReady  " +
                                     format("    read(27) = %4x \r\n", cycles[1].answer()) +
                                     "_receive PayloadReady        " +
                                     format("    read(28) = %4x \r\n", cycles[2].answer()) + "_receive return 0\r\n";
        EXPECT_EQ(pb.console_since_mark(), expected);
    }
}

// Ten bytes in the FIFO (length 9 and its payload), a buffer of four.
TEST(Receive, StoresNoMoreThanTheBufferHolds) {
    RadioScenario scenario;
    scenario.injections.push_back(
        packet_like(kPaketprobe2, kStart + 100 * kPicosPerMs, {9, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39}));
    ProbeBoard pb(kPaketprobe2, scenario);
    pb.call("probe_setMode", {4});
    run_to_start(pb);
    pb.idle_until(kStart + 200 * kPicosPerMs);
    pb.write_buffer(Bytes(8, 0xEE));
    pb.mark();
    EXPECT_EQ(pb.call_int("probe_receive", {4}), 4);
    EXPECT_EQ(pb.read_buffer(8), (Bytes{9, 0x31, 0x32, 0x33, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(count(pb.cycles_since_mark(), "r 00"), 4u);
}

TEST_P(Packets, SendOfNothingSendsNothing) {
    ProbeBoard pb(probe());
    EXPECT_EQ(pb.call_int("probe_send", {0}), 0);
    const std::vector<Cycle> cycles = pb.cycles_since_mark();
    EXPECT_TRUE(bursts(cycles).empty());
    EXPECT_EQ(count(cycles, "w 01 0c"), 0u);
    EXPECT_EQ(count(cycles, "w 28 10"), 1u);  // the FIFO cleared
    EXPECT_EQ(pb.call_int("probe_mode"), 1);
}

TEST_P(Packets, SendFramesWordsHighByteFirstAndCutsAt64) {
    struct SendCase {
        unsigned words;
        unsigned sent;
    };
    for (const SendCase c : {SendCase{2, 2}, SendCase{64, 64}, SendCase{100, 64}}) {
        ProbeBoard pb(probe());
        Bytes data(2 * c.words);
        for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
        pb.write_buffer(data);
        pb.mark();
        EXPECT_EQ(pb.call_int("probe_send", {c.words}), static_cast<int>(c.sent)) << c.words;
        const std::vector<Cycle> cycles = pb.cycles_since_mark();
        const std::vector<Cycle> b = bursts(cycles);
        ASSERT_EQ(b.size(), 1u) << c.words;
        Bytes expected = {0x80, static_cast<std::uint8_t>(c.sent)};
        for (unsigned i = 0; i < c.sent; i++) expected.insert(expected.end(), {data[2 * i + 1], data[2 * i]});
        EXPECT_EQ(wire_bytes(b[0]), expected) << c.words;
        // Then transmit, wait for PacketSent, back to standby.
        const auto after = std::find_if(cycles.begin(), cycles.end(), [](const Cycle& x) { return !x.single(); });
        const Accesses tail = describe(std::vector<Cycle>(after + 1, cycles.end()));
        ASSERT_GE(tail.size(), 3u);
        EXPECT_EQ(tail.front(), "w 01 0c");
        EXPECT_EQ(tail.back(), "w 01 04");
        EXPECT_EQ(pb.call_int("probe_mode"), 1);
    }
}

// The example from the driver's description: bytes 11 22 33 44 go out as 22 11 44 33.
TEST_P(Packets, SendOfTwoWordsSwapsEachPair) {
    ProbeBoard pb(probe());
    pb.write_buffer({0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(pb.call_int("probe_send", {2}), 2);
    const std::vector<Cycle> b = bursts(pb.cycles_since_mark());
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(wire_bytes(b[0]), (Bytes{0x80, 0x02, 0x22, 0x11, 0x44, 0x33}));
}

TEST_P(Packets, WaitForPacketSentGivesUpAtItsLimit) {
    RadioScenario scenario;
    scenario.slot(probe().spi).no_packet_sent = true;
    ProbeBoard pb(probe(), scenario);
    pb.call("probe_waitForPacketSent");
    const double limit = probe().packet_sent_ms;
    EXPECT_GE(ms(pb.last_call_time()), limit);
    EXPECT_LT(ms(pb.last_call_time()), limit + 30.0);  // one logged read more at the most
    for (const auto& c : pb.cycles_since_mark()) EXPECT_EQ(describe(c), "r 28");
}

// Carrier sense against a channel that stays busy: listening stops at the first look after
// 500 ms, and the packet goes out all the same.
TEST_P(Packets, CarrierSenseGivesUpAfter500msThenSends) {
    const auto sensing = ready_to_sense_busy_channel(probe());
    ProbeBoard& pb = *sensing;
    pb.mark();
    EXPECT_EQ(pb.call_int("probe_send", {2}), 2);
    const std::vector<Cycle> cycles = pb.cycles_since_mark();
    const auto listen = std::find_if(cycles.begin(), cycles.end(), [](const Cycle& c) { return describe(c) == "w 01 10"; });
    const auto tx = std::find_if(cycles.begin(), cycles.end(), [](const Cycle& c) { return describe(c) == "w 01 0c"; });
    ASSERT_NE(listen, cycles.end());
    ASSERT_NE(tx, cycles.end());
    EXPECT_LT(listen, tx);
    EXPECT_GE(count(cycles, "r 24"), 2u);  // looked at the channel more than once
    // The listening ran its 500 ms; then one more round at most (back-off, a look, the logs).
    EXPECT_GE(ms(tx->end - listen->end), 500.0);
    EXPECT_LT(ms(tx->end - listen->end), 500.0 + 250.0);
    const std::vector<Cycle> b = bursts(cycles);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(wire_bytes(b[0]), (Bytes{0x80, 0x02, 0x22, 0x11, 0x44, 0x33}));
}

// The carrier-sense window to the millisecond: the millisecond counter is held from the
// switch to RX (so send's start time is known) until the first look at the channel has
// been logged, and set for that look to 499 or 500 ms after the start. At 499 ms send
// listens on (a second look, by then past 500 ms); at 500 ms it stops and sends.
TEST_P(Packets, CarrierSenseWindowEndsAtExactly500ms) {
    constexpr std::uint32_t kSysTickCtrl = 0xE000'E010;  // SYST_CSR, bit 0 ENABLE
    struct WindowCase {
        std::uint32_t elapsed_ms;  // at the first look
        std::size_t looks;         // RegRssiValue reads before the transmission
    };
    for (const WindowCase c : {WindowCase{499, 2}, WindowCase{500, 1}}) {
        const auto sensing = ready_to_sense_busy_channel(probe());
        ProbeBoard& pb = *sensing;
        Board& board = pb.board();
        const auto tick = [&board](bool on) {
            const std::uint32_t ctrl = board.bus_read(kSysTickCtrl);
            board.bus_write(kSysTickCtrl, on ? ctrl | 1U : ctrl & ~1U);
        };
        enum { before_rx, held, first_look, running } phase = before_rx;
        std::uint32_t start_ms = 0;
        pb.on_cycle([&](const Cycle& cycle) {
            if (phase == before_rx && describe(cycle) == "w 01 10") {
                tick(false);
                start_ms = board.read32("currentTime");
                phase = held;
            } else if (phase == held && describe(cycle) == "r 24") {
                board.write32("currentTime", start_ms + c.elapsed_ms);
                phase = first_look;
            }
        });
        std::string line;
        board.on_console([&](std::uint8_t byte) {
            line += static_cast<char>(byte);
            if (byte != '\n') return;
            // The look's log line is out, so send has compared the time: let it run on.
            if (phase == first_look && line.find("read(24)") != std::string::npos) {
                tick(true);
                phase = running;
            }
            line.clear();
        });
        pb.mark();
        EXPECT_EQ(pb.call_int("probe_send", {2}), 2) << c.elapsed_ms;
        ASSERT_EQ(phase, running) << c.elapsed_ms;
        const std::vector<Cycle> cycles = pb.cycles_since_mark();
        const auto tx = std::find_if(cycles.begin(), cycles.end(), [](const Cycle& x) { return describe(x) == "w 01 0c"; });
        ASSERT_NE(tx, cycles.end());
        EXPECT_EQ(count(std::vector<Cycle>(cycles.begin(), tx), "r 24"), c.looks) << c.elapsed_ms << " ms";
    }
}

// Listen-before-talk restarts listening with RegPacketConfig2's bit 5 set, RestartRx
// (bit 2) written 0 and the other bits as read.
TEST_P(Packets, CarrierSenseSetsBit5OfRegPacketConfig2AndLeavesRestartRxClear) {
    struct RestartCase {
        int reads;    // what RegPacketConfig2 reads, -1: the radio's own value (0x02)
        int written;
    };
    for (const RestartCase c : {RestartCase{-1, 0x22}, RestartCase{0xFF, 0xFB}, RestartCase{0x04, 0x20}}) {
        RadioScenario scenario;
        if (c.reads >= 0) scenario.slot(probe().spi).reg_reads.push_back({0x3D, static_cast<std::uint8_t>(c.reads)});
        ProbeBoard pb(probe(), scenario);
        pb.write_buffer({0x11, 0x22, 0x33, 0x44});
        pb.call("probe_setCSMA", {1});
        pb.mark();
        EXPECT_EQ(pb.call_int("probe_send", {2}), 2);
        Accesses restarts;
        for (const auto& cycle : pb.cycles_since_mark())
            if (cycle.single() && cycle.reg() == 0x3D) restarts.push_back(describe(cycle));
        EXPECT_EQ(restarts, (Accesses{"r 3d", format("w 3d %02x", c.written)})) << "RegPacketConfig2 reads " << c.reads;
    }
}

// send first takes the radio to standby and waits for ModeReady, unless the driver has
// put it to sleep: then it clears the FIFO straight away (and stays asleep for nothing
// to send). paketprobe's setMode writes nothing for the mode it has recorded.
TEST_P(Packets, SendGoesToStandbyFirstUnlessAsleep) {
    struct StartCase {
        std::uint32_t mode;
        Accesses before_fifo_clear;
        int mode_after;
    };
    const bool skips = probe().set_mode_skips;
    const StartCase cases[] = {
        {0, {}, 0},
        {4, {"w 01 04", "r 27"}, 1},
        {1, skips ? Accesses{"r 27"} : Accesses{"w 01 04", "r 27"}, 1},
        {0, {}, 0},  // asleep again after standby
    };
    ProbeBoard pb(probe());
    for (const StartCase& c : cases) {
        pb.call("probe_setMode", {c.mode});
        pb.mark();
        EXPECT_EQ(pb.call_int("probe_send", {0}), 0);
        Accesses expected = c.before_fifo_clear;
        expected.push_back("w 28 10");
        EXPECT_EQ(describe(pb.cycles_since_mark()), expected) << "from mode " << c.mode;
        EXPECT_EQ(pb.call_int("probe_mode"), c.mode_after) << "from mode " << c.mode;
    }
}

// A packet that arrives while send listens is received into _rxBuffer during the back-off;
// the caller's packet follows once the channel is free. send starts listening about
// 118 ms after the call (six logged register accesses); the packet comes just after, and
// a long transmission right behind it keeps the channel busy for the first looks.
TEST(CarrierSense, PacketDuringBackOffLandsInRxBuffer) {
    const Bytes heard = {5, 'h', 'e', 'a', 'r', 'd'};
    Bytes long_one(200, 0x55);
    long_one[0] = 199;  // above PayloadLength: nobody takes it, it only holds the channel
    RadioScenario scenario;
    scenario.injections.push_back(packet_like(kPaketprobe2, kStart + 125 * kPicosPerMs, heard));
    scenario.injections.push_back(packet_like(kPaketprobe2, kStart + 137 * kPicosPerMs, long_one));
    ProbeBoard pb(kPaketprobe2, scenario);
    run_to_start(pb);
    pb.write_buffer({0x11, 0x22, 0x33, 0x44});
    pb.call("probe_setCSMA", {1});
    pb.mark();
    EXPECT_EQ(pb.call_int("probe_send", {2}), 2);
    EXPECT_EQ(pb.call_int("probe_rxBufferLength"), static_cast<int>(heard.size()));
    const std::uint32_t rx = pb.call("probe_rxBuffer");
    EXPECT_EQ(pb.board().read_bytes(rx, static_cast<std::uint32_t>(heard.size())), heard);
    const std::vector<Cycle> cycles = pb.cycles_since_mark();
    const std::vector<Cycle> b = bursts(cycles);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(wire_bytes(b[0]), (Bytes{0x80, 0x02, 0x22, 0x11, 0x44, 0x33}));
    EXPECT_EQ(count(cycles, "r 00"), heard.size());
}

// RegRssiValue read back as given: -value/2 truncated, free below -85 dBm.
TEST(Rssi, ReadRssiAndChannelFreeAroundTheThreshold) {
    struct RssiCase {
        std::uint8_t value;
        int dBm;
        int free;
    };
    for (const RssiCase c : {RssiCase{170, -85, 0}, RssiCase{171, -85, 0}, RssiCase{172, -86, 1}, RssiCase{0, 0, 0}}) {
        RadioScenario scenario;
        scenario.spi2.reg_reads.push_back({0x24, c.value});
        ProbeBoard pb(kPaketprobe, scenario);
        EXPECT_EQ(pb.call_int("probe_readRSSI"), c.dBm) << int(c.value);
        EXPECT_EQ(pb.call_int("probe_rssi"), c.dBm) << int(c.value);
        EXPECT_EQ(pb.call_int("probe_channelFree"), c.free) << int(c.value);
        EXPECT_EQ(describe(pb.cycles_since_mark()), (Accesses{"r 24", "r 24"})) << "no RssiStart written";
    }
}

// send1: "Hello" and five zero bytes as five words.
TEST(Send1, HelloAndFiveZerosOnTheWire) {
    ProbeBoard pb(kPaketprobe);
    pb.call("send1");
    const std::vector<Cycle> b = bursts(pb.cycles_since_mark());
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(wire_bytes(b[0]), (Bytes{0x80, 0x05, 'e', 'H', 'l', 'l', 0, 'o', 0, 0, 0, 0}));
    EXPECT_TRUE(pb.console_since_mark().starts_with("\r\nsend1\r\n"));
}

// send2's burst: ABCDEF after the header, no frame lost or cut, and the register access
// after it reads its own answer (RegOpMode's standby value, not a stale burst word).
TEST(Send2, BurstOnTheWireAndTheNextAnswerIsItsOwn) {
    ProbeBoard pb(kPaketprobe2);
    pb.call("send2");
    const std::vector<Cycle> cycles = pb.cycles_since_mark();
    const std::vector<Cycle> b = bursts(cycles);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(wire_bytes(b[0]), (Bytes{0x80, 0x03, 'A', 'B', 'C', 'D', 'E', 'F'}));
    EXPECT_FALSE(b[0].cut);
    EXPECT_EQ(pb.lost_frames_since_mark(), 0u);
    const std::string console = pb.console_since_mark();
    const std::string pieces[] = {
        std::string("\r\nsend2\r\n") + "waitForPacketSend          " + "    read(28) = ",
        std::string("mode standby               \r\n") + "    w(8104)  = ",
        std::string("wait for mode ready        ") + "    read(27) = ",
        std::string("clear fifo                 ") + "    w(a810)  = ",
        std::string("mode TX                    ") + "    w(810c)  =    4 \r\n",
        std::string("mode TX                    ") + "    w(810c)  =    4 \r\n" + "waitForPacketSend          " +
            "    read(28) = ",
    };
    for (const auto& piece : pieces) EXPECT_NE(console.find(piece), std::string::npos) << "missing: " << piece;
    EXPECT_TRUE(console.ends_with(std::string("mode standby               ") +
                                  format("    w(8104)  = %4x \r\n", cycles.back().miso[0] & 0xFF)));
    EXPECT_EQ(pb.call_int("probe_mode"), 1);
}

TEST(Transferfifo, EmptyBurstIsTheHeaderAlone) {
    ProbeBoard pb(kPaketprobe2);
    EXPECT_EQ(pb.call_int("probe_transferfifo", {0}), 0);
    const std::vector<Cycle> cycles = pb.cycles_since_mark();
    ASSERT_EQ(cycles.size(), 1u);
    EXPECT_EQ(cycles[0].mosi, std::vector<std::uint16_t>{0x8000});
    EXPECT_EQ(pb.call_int("probe_readRegister", {0x01}), 0x04);
}

INSTANTIATE_TEST_SUITE_P(Experiments, Packets, ::testing::Values(&kPaketprobe, &kPaketprobe2),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace packettest
