// The air on a bench, at the radio model: a radio of another board, on its own clock, hears
// a signal's start and end at their true times once the sender's run is published, at the
// level the geometry gives, and judges the transmission at its end on its own clock, or by
// the state it was in when its clock had gone past the end; the exchanges that must wait
// for the air; the shortest transmission a radio could take a packet from.
#include "sim/board/bench.h"
#include "tests/radio/radio_bench.h"

namespace {

using namespace radiotest;

class AirBench : public ::testing::Test {
protected:
    AirBench() {
        air.set_bench();
        air.set_board_loss_db(70);
        air.attach(tx, 0, "a/spi2");
        air.attach(rx, 1, "b/spi3");
        Master(tx).write_all(duoradio_set());
        Master(rx).write_all(duoradio_set());
    }
    // RssiValue is -2 x dBm.
    double rssi() { return -Master(rx).read(RegRssiValue) / 2.0; }
    // Sends the duoradio test packet (18 bytes on the air) from a at `t`; returns its start.
    Picos send_at(Picos t) {
        a_clock.advance_to(t);
        Bytes packet{0x0A};
        for (std::uint8_t c = 0x41; c <= 0x4A; ++c) packet.push_back(c);
        Master(tx).write_fifo(packet);
        Master(tx).write(RegOpMode, 0x0C);  // TX: the packet starts once the PA has ramped up
        a_clock.advance_to(t + kPicosPerMs);
        EXPECT_EQ(tx.mode(), Mode::Tx);
        return t + 80 * kPicosPerUs + (5 + 50) * kPicosPerUs + tx.bit_time(1) / 2;  // TS_FS + TS_TR
    }

    Scheduler air_clock, a_clock, b_clock;
    EventBus bus;
    Air air{air_clock, bus};
    Rfm69 tx{"spi2", a_clock, bus};
    Rfm69 rx{"spi3", b_clock, bus};
};

TEST_F(AirBench, AnotherBoardsPacketIsHeardAtItsTimesAndJudgedOnTheReceiversClock) {
    Master(rx).write(RegOpMode, 0x10);  // RX
    b_clock.advance_to(10 * kPicosPerMs);
    ASSERT_NE(rx.rx_ready_since(), kNever);
    const Picos start = send_at(10 * kPicosPerMs);
    const Picos end = start + tx.bit_time(18 * 8);
    a_clock.advance_to(end + kPicosPerMs);  // a's run goes past the packet: b knows nothing yet
    EXPECT_TRUE(air.history().empty());
    air.publish();
    EXPECT_EQ(b_clock.next_due(), end) << "its judgement, on b's clock";
    b_clock.advance_to(start);
    EXPECT_DOUBLE_EQ(rssi(), kNoiseFloorDbm) << "a change at b's time comes after b's own doings then";
    b_clock.advance_to(start + 1);
    EXPECT_DOUBLE_EQ(rssi(), 0 - 70.0) << "PaLevel 0x92: 0 dBm, less 70 dB between the boards";
    b_clock.advance_to(end - 1);
    EXPECT_EQ(Master(rx).read(RegIrqFlags2) & PayloadReady, 0);
    b_clock.advance_to(end);
    EXPECT_DOUBLE_EQ(rssi(), -70.0);
    EXPECT_NE(Master(rx).read(RegIrqFlags2) & PayloadReady, 0) << "taken at its end, on b's clock";
    b_clock.advance_to(end + 1);
    EXPECT_DOUBLE_EQ(rssi(), kNoiseFloorDbm);

    EXPECT_TRUE(air.history().empty()) << "given once every board has gone past it";
    air.emit_until(end + 1, end + 1);
    ASSERT_EQ(air.history().size(), 1u);
    const AirRecord& r = air.history()[0];
    EXPECT_EQ(r.sender, "a/spi2");
    EXPECT_EQ(r.start, start);
    EXPECT_EQ(r.end, end);
    EXPECT_EQ(r.outcome("b/spi3"), RxOutcome::Received);
    ASSERT_EQ(r.rx_level_dbm.size(), 1u);
    EXPECT_DOUBLE_EQ(r.rx_level_dbm[0], -70.0);
}

// b's clock had gone past the packet's end (in standby, it could not take it): judged by
// the state b was in at the end, which b has left since.
TEST_F(AirBench, AReceiverPastTheEndIsJudgedByTheStateItWasIn) {
    const Picos start = send_at(10 * kPicosPerMs);
    const Picos end = start + tx.bit_time(18 * 8);
    a_clock.advance_to(end + kPicosPerMs);
    b_clock.advance_to(end + 100 * kPicosPerUs);
    Master(rx).write(RegOpMode, 0x10);  // RX after the end
    b_clock.advance_to(end + 10 * kPicosPerMs);
    ASSERT_NE(rx.rx_ready_since(), kNever);
    air.publish();
    EXPECT_EQ(b_clock.next_due(), kNever);
    air.emit_until(end + 1, end + 1);
    ASSERT_EQ(air.history().size(), 1u);
    EXPECT_EQ(air.history()[0].outcome("b/spi3"), RxOutcome::NotRx);
    EXPECT_EQ(Master(rx).read(RegIrqFlags2) & PayloadReady, 0);
}

TEST_F(AirBench, PairLossOutOfRangeIsWeak) {
    air.set_pair_loss_db(0, 1, 120);
    EXPECT_EQ(air.loss_db(1, 0), 120.0);
    EXPECT_EQ(air.loss_db(0, 0), Air::kDefaultPathLossDb);
    Master(rx).write(RegOpMode, 0x10);
    b_clock.advance_to(10 * kPicosPerMs);
    a_clock.advance_to(10 * kPicosPerMs);
    Master(tx).write_fifo({0x01, 0x41});
    Master(tx).write(RegOpMode, 0x0C);
    a_clock.advance_to(40 * kPicosPerMs);
    air.publish();
    b_clock.advance_to(40 * kPicosPerMs);
    air.emit_until(40 * kPicosPerMs, 40 * kPicosPerMs);
    ASSERT_EQ(air.history().size(), 1u);
    EXPECT_EQ(air.history()[0].outcome("b/spi3"), RxOutcome::Weak);
}

// The sync word at the fastest bit rate the receiver follows (6.5 % above its own).
TEST_F(AirBench, ShortestTakeIsTheSyncWordAtTheFastestBitRateFollowed) {
    const auto sync_time = [](double bits, double bitrate) {
        return static_cast<Picos>(bits / (bitrate * 1.065) * 1e12) - kPicosPerNs;
    };
    EXPECT_EQ(rx.shortest_take(), sync_time(16, 32e6 / 0x0D0D)) << "2 sync bytes at 9.578 kbit/s";
    EXPECT_EQ(air.shortest_take(1), rx.shortest_take());
    Master(rx).write(RegBitrateMsb, 0x00);
    Master(rx).write(RegBitrateLsb, 0x6B);  // 299 kbit/s
    Master(rx).write(RegSyncConfig, 0x80);  // one sync byte
    EXPECT_EQ(rx.shortest_take(), sync_time(8, 32e6 / 0x6B));
    Master(rx).write(RegSyncConfig, 0x00);  // no sync word: nothing is ever decoded
    EXPECT_EQ(rx.shortest_take(), kNever);
}

// The earliest carrier a radio could start (or end), from its mode, when nothing can be
// written to it before `quiet`: TS_TR at the shortest PaRamp, TS_FS from standby, TS_OSC
// from sleep; at once in TX.
TEST_F(AirBench, EarliestChangeFollowsTheModeOfTheSequencer) {
    const Picos quiet = 10 * kPicosPerMs;
    const Picos ramp = 5 * kPicosPerUs + 10 * kPicosPerUs * 5 / 4;  // 5 us + 1.25 x 10 us
    struct Case {
        std::uint8_t op_mode;
        Picos after;
    } cases[] = {{0x00, 250 * kPicosPerUs + 80 * kPicosPerUs + ramp},  // sleep
                 {0x04, 80 * kPicosPerUs + ramp},                      // standby
                 {0x08, ramp},                                         // FS
                 {0x10, ramp},                                         // RX
                 {0x0C, 0}};                                           // TX
    for (const Case& c : cases) {
        Master(tx).write(RegOpMode, c.op_mode);
        EXPECT_EQ(tx.earliest_change(quiet), quiet + c.after) << int{c.op_mode};
    }
    Master(tx).write(RegOpMode, 0x04);
    EXPECT_EQ(air.earliest_change(0, quiet), quiet + 80 * kPicosPerUs + ramp);
}

// Which exchanges are fenced events (they wait until the air is known there): by the
// register, the direction, the value and the radio's mode.
TEST_F(AirBench, FencedExchangesAreThoseThatLookAtOrChangeWhatTheAirMoves) {
    struct Case {
        const char* what;
        std::uint8_t op_mode;  // the radio's mode first
        std::uint8_t addr;     // with 0x80 for a write
        std::uint8_t value;
        bool fenced;
    } cases[] = {
        {"RSSI read in RX", 0x10, RegRssiValue, 0, true},
        {"RSSI read in standby (the value RX left)", 0x04, RegRssiValue, 0, false},
        {"IrqFlags1 (the Rssi flag) in RX", 0x10, RegIrqFlags1, 0, true},
        {"IrqFlags2 in RX (a packet comes at its end)", 0x10, RegIrqFlags2, 0, false},
        {"FIFO read in RX", 0x10, RegFifo, 0, false},
        {"RX left", 0x10, 0x80 | RegOpMode, 0x04, true},
        {"RX written again", 0x10, 0x80 | RegOpMode, 0x10, false},
        {"TX from standby (its carrier comes TS_TR later)", 0x04, 0x80 | RegOpMode, 0x0C, false},
        {"TX left", 0x0C, 0x80 | RegOpMode, 0x04, true},
        {"FIFO write in TX (may start the packet)", 0x0C, 0x80 | RegFifo, 0x41, true},
        {"FIFO write in standby", 0x04, 0x80 | RegFifo, 0x41, false},
        {"RssiThresh in RX", 0x10, 0x80 | RegRssiThresh, 0xB4, true},
        {"RxBw in RX", 0x10, 0x80 | RegRxBw, 0x55, true},
        {"RxBw in standby", 0x04, 0x80 | RegRxBw, 0x55, false},
        {"a faster bit rate (shorter packets it could take)", 0x04, 0x80 | RegBitrateMsb, 0x01, true},
        {"a slower bit rate", 0x04, 0x80 | RegBitrateMsb, 0x1A, false},
        {"a shorter sync word", 0x04, 0x80 | RegSyncConfig, 0x80, true},
        {"a longer sync word", 0x04, 0x80 | RegSyncConfig, 0x98, false},
        {"PaLevel", 0x10, 0x80 | RegPaLevel, 0x9F, false},
    };
    for (const Case& c : cases) {
        Master(rx).write(RegOpMode, c.op_mode);
        b_clock.advance_to(b_clock.now() + 10 * kPicosPerMs);  // RxReady, TxReady
        SpiSlave& s = rx;
        s.set_nss(false);
        EXPECT_FALSE(s.fences(c.addr)) << c.what << ": the address byte";
        s.exchange(c.addr, 1'000'000);
        EXPECT_EQ(s.fences(c.value), c.fenced) << c.what;
        s.set_nss(true);
    }
}

}  // namespace
