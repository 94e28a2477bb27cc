// The air on a bench, at the radio model: a radio of another board, on its own clock,
// hears a signal's start and end the bench's lag late, at the level the geometry gives;
// the reception is judged when the air settles; the shortest packet the radios would send.
#include "sim/board/bench.h"
#include "tests/radio/radio_bench.h"

namespace {

using namespace radiotest;

class AirBench : public ::testing::Test {
protected:
    AirBench() {
        air.set_bench(sim::Bench::kAirLag);
        air.set_board_loss_db(70);
        air.attach(tx, 0, "a/spi2");
        air.attach(rx, 1, "b/spi3");
        Master(tx).write_all(duoradio_set());
        Master(rx).write_all(duoradio_set());
    }
    // Both boards' clocks to t, as the bench's rounds take them.
    void to(Picos t) {
        a_clock.advance_to(t);
        b_clock.advance_to(t);
        air_clock.advance_to(t);
    }
    // RssiValue is -2 x dBm.
    double rssi() { return -Master(rx).read(RegRssiValue) / 2.0; }

    Scheduler air_clock, a_clock, b_clock;
    EventBus bus;
    Air air{air_clock, bus};
    Rfm69 tx{"spi2", a_clock, bus};
    Rfm69 rx{"spi3", b_clock, bus};
};

TEST_F(AirBench, AnotherBoardsPacketIsHeardLagLateAndJudgedWhenTheAirSettles) {
    Master(rx).write(RegOpMode, 0x10);  // RX
    to(10 * kPicosPerMs);
    ASSERT_EQ(rx.mode(), Mode::Rx);
    Bytes packet{0x0A};
    for (std::uint8_t c = 0x41; c <= 0x4A; ++c) packet.push_back(c);
    Master(tx).write_fifo(packet);
    Master(tx).write(RegOpMode, 0x0C);  // TX: the packet starts once the PA has ramped up
    to(11 * kPicosPerMs);
    const Picos end = air.next_end();
    ASSERT_NE(end, kNever);
    const Picos start = end - tx.bit_time(18 * 8);
    EXPECT_DOUBLE_EQ(rssi(), kNoiseFloorDbm) << "not yet: the news is on b's clock for start + lag";
    to(start + sim::Bench::kAirLag - 1);
    EXPECT_DOUBLE_EQ(rssi(), kNoiseFloorDbm);
    to(start + sim::Bench::kAirLag);
    EXPECT_DOUBLE_EQ(rssi(), 0 - 70.0) << "PaLevel 0x92: 0 dBm, less 70 dB between the boards";

    to(end);
    EXPECT_TRUE(air.history().empty()) << "judged only when the air settles";
    air.settle();
    ASSERT_EQ(air.history().size(), 1u);
    const AirRecord& r = air.history()[0];
    EXPECT_EQ(r.sender, "a/spi2");
    EXPECT_EQ(r.start, start);
    EXPECT_EQ(r.outcome("b/spi3"), RxOutcome::Received);
    ASSERT_EQ(r.rx_level_dbm.size(), 1u);
    EXPECT_DOUBLE_EQ(r.rx_level_dbm[0], -70.0);
    EXPECT_NE(Master(rx).read(RegIrqFlags2) & PayloadReady, 0);
    // The end reaches b's RSSI the lag late too.
    to(end + sim::Bench::kAirLag - 1);
    EXPECT_DOUBLE_EQ(rssi(), -70.0);
    to(end + sim::Bench::kAirLag);
    EXPECT_DOUBLE_EQ(rssi(), kNoiseFloorDbm);
}

TEST_F(AirBench, PairLossOutOfRangeIsWeak) {
    air.set_pair_loss_db(0, 1, 120);
    EXPECT_EQ(air.loss_db(1, 0), 120.0);
    EXPECT_EQ(air.loss_db(0, 0), Air::kDefaultPathLossDb);
    Master(rx).write(RegOpMode, 0x10);
    to(10 * kPicosPerMs);
    Master(tx).write_fifo({0x01, 0x41});
    Master(tx).write(RegOpMode, 0x0C);
    to(40 * kPicosPerMs);
    air.settle();
    ASSERT_EQ(air.history().size(), 1u);
    EXPECT_EQ(air.history()[0].outcome("b/spi3"), RxOutcome::Weak);
}

// duoradio's settings: 3 preamble bytes, 2 sync bytes, the length byte and the CRC at 0x0D0D.
TEST_F(AirBench, ShortestPacketFollowsTheRadiosSettings) {
    EXPECT_EQ(air.shortest_packet(), tx.bit_time(8 * (3 + 2 + 1 + 2)));
    Master(rx).write(RegBitrateMsb, 0x00);
    Master(rx).write(RegBitrateLsb, 0x6B);  // 300 kbit/s
    EXPECT_EQ(air.shortest_packet(), rx.bit_time(8 * 8));
    EXPECT_LT(air.shortest_packet(), sim::Bench::kRound);
}

}  // namespace
