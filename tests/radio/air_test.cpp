// Radios on the air: exchanges with the firmware's register sets, what a receiver accepts,
// collisions, reception restarts, the transmitter's one packet per TX entry, RSSI, trace.

#include "radio_bench.h"

namespace radiotest {
namespace {

// Thirteen bytes: the length byte 10, ten letters and two zeros that the length does not cover, so
// they are written to the FIFO but not sent.
Bytes test_packet() {  // rfm_fifo_write of the ten-byte test packet
    Bytes b{0x0A};
    for (std::uint8_t c = 0x41; c <= 0x4A; ++c) b.push_back(c);
    b.insert(b.end(), {0x00, 0x00});
    return b;
}

Bytes test_packet_on_air() {  // what the packet engine takes: length byte and payload
    Bytes b = test_packet();
    b.resize(b.size() - 2);
    return b;
}

// Bench with two radios: tx sits on "spi2" and rx on "spi3", the names under which an AirRecord
// lists its sender and its outcomes. Neither is configured here, so a test must write a register
// set before it sends or listens.
class OnAir : public Bench {
protected:
    OnAir() : tx(add("spi2")), rx(add("spi3")) {}

    void configure(Rfm69& r, const RegSet& set, const RegSet& extra = {}) {
        spi(r).write_all(set);
        // Written after the set, so an entry in extra for the same register replaces the set's
        // value.
        spi(r).write_all(extra);
    }
    // The receiver configured and listening.
    void listen(Rfm69& r, const RegSet& set = duoradio_set(), const RegSet& extra = {}) {
        configure(r, set, extra);
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(enter(r, Mode::Rx));
    }
    // The delay counts from this call, not from the injection. Fields that are not set here keep
    // the OutsidePacket defaults, which match duoradio_set closely enough to be received, as the
    // "good" case below shows.
    OutsidePacket outside(Bytes bytes, Picos in = kPicosPerMs) {
        OutsidePacket p;
        p.at = sched.now() + in;
        p.bytes = std::move(bytes);
        return p;
    }
    const AirRecord& last() {
        EXPECT_FALSE(air.history().empty());
        return air.history().back();
    }

    Rfm69& tx;
    Rfm69& rx;
};

// --- Exchanges with the firmware's register sets -----------------------------------

struct Exchange {
    const char* name;
    RegSet (*set)();
    Bytes fifo;      // written into the sender's FIFO
    Bytes received;  // what the receiver's FIFO holds afterwards
    RegSet other_sync, other_rate, other_carrier;  // a third radio set apart this way
};
void PrintTo(const Exchange& c, std::ostream* os) { *os << c.name; }

// WithParamInterface instead of TestWithParam, because OnAir already brings the Test base and a
// second one would make it ambiguous.
class Exchanges : public OnAir, public ::testing::WithParamInterface<Exchange> {};

// Five radios share the air. Each of the three extra ones differs from the receiver in a single
// register, so its outcome has to name exactly that mismatch.
TEST_P(Exchanges, ReceivedByTheMatchingRadioOnly) {
    const Exchange& c = GetParam();
    Rfm69& sync = add("other_sync");
    Rfm69& rate = add("other_rate");
    Rfm69& carrier = add("other_carrier");
    configure(tx, c.set());
    listen(rx, c.set());
    listen(sync, c.set(), c.other_sync);
    listen(rate, c.set(), c.other_rate);
    listen(carrier, c.set(), c.other_carrier);

    ASSERT_TRUE(send(tx, c.fifo));
    const AirRecord& r = last();
    EXPECT_EQ(r.sender, "spi2");
    EXPECT_STREQ(to_string(r.outcome("spi3")), "received");
    EXPECT_STREQ(to_string(r.outcome("other_sync")), "sync");
    EXPECT_STREQ(to_string(r.outcome("other_rate")), "bitrate");
    EXPECT_STREQ(to_string(r.outcome("other_carrier")), "carrier");

    EXPECT_NE(spi(rx).read(RegIrqFlags2) & PayloadReady, 0);
    // The whole register must be zero: a rejected packet leaves neither PayloadReady nor a byte in
    // the FIFO.
    for (Rfm69* other : {&sync, &rate, &carrier}) EXPECT_EQ(spi(*other).read(RegIrqFlags2), 0x00);
    // The FIFO keeps the bytes of the packet sent (length byte included) in order.
    EXPECT_EQ(drain(rx), c.received);
    EXPECT_EQ(spi(rx).read(RegIrqFlags2) & PayloadReady, 0) << "cleared when the FIFO is empty";
    // The bytes after the packet stay in the sender's FIFO until it leaves TX.
    EXPECT_EQ(tx.fifo_level(), c.fifo.size() - c.received.size());
    set_mode(tx, Mode::Rx);
    EXPECT_EQ(tx.fifo_level(), 0u);
}

// The three overrides of a case go to the sync, bit rate and carrier radios in this order. For
// duoradio, sync byte 0xD5 differs from 0xD4 in one bit, a divider of 0x0C0D instead of 0x0D0D
// gives 10373 instead of 9578 bit/s (8 % off), and RegFrfMid 0x10 instead of 0x00 moves the
// carrier by 4096 steps of 61 Hz, which is 250 kHz.
INSTANTIATE_TEST_SUITE_P(
    RegisterSets, Exchanges,
    ::testing::Values(
        Exchange{"duoradio", duoradio_set, test_packet(), test_packet_on_air(),
                 {{0x30, 0xD5}}, {{RegBitrateMsb, 0x0C}}, {{RegFrfMid, 0x10}}},
        // paketprobe2's send2: length byte 3, then "ABCDEF"; the packet carries three bytes.
        Exchange{"paketprobe2", paketprobe2_set, {0x03, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46}, {0x03, 0x41, 0x42, 0x43},
                 {{0x2F, 0x42}}, {{RegBitrateMsb, 0x0B}}, {{RegFrfMid, 0x0A}}},
        // paketprobe's send1: fixed length 1, so only the length byte goes out.
        Exchange{"paketprobe", paketprobe_set, {0x05, 'H', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0}, {0x05},
                 {{0x30, 0x2E}}, {{RegBitrateMsb, 0x18}}, {{RegFrfMid, 0x0B}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OnAir, TestPacketTakes15MsOnAir) {
    configure(tx, duoradio_set());
    listen(rx);
    ASSERT_TRUE(send(tx, test_packet()));
    const AirRecord& r = last();
    ASSERT_EQ(r.bytes.size(), 18u) << "3 preamble, 2 sync, length, 10 payload, 2 CRC";
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 6), (Bytes{0xAA, 0xAA, 0xAA, 0x2D, 0xD4, 0x0A}));
    // 18 bytes are 144 bits of 0x0D0D = 3341 periods of the 32 MHz clock each, 481104 periods or
    // 15.03 ms in all. Counting clock periods keeps the comparison exact.
    EXPECT_EQ(r.end - r.start, periods(18 * 8 * 0x0D0D, 32'000'000));
    EXPECT_NEAR(double(r.end - r.start) / kPicosPerMs, 15.0, 0.05);
    EXPECT_DOUBLE_EQ(r.carrier_hz, 868e6);
    EXPECT_NEAR(r.bitrate, 9577.97, 0.01);
    // The low five bits of 0x92 are 18, and PA0 gives -18 + 18 = 0 dBm, from which the default
    // path loss is taken off.
    EXPECT_DOUBLE_EQ(r.level_dbm, 0 - Air::kDefaultPathLossDb) << "PaLevel 0x92: PA0 at 0 dBm";
}

// --- What a receiver accepts --------------------------------------------------------

struct Accept {
    const char* name;
    // Changes the good packet in place before it is injected; rx_extra changes the receiver
    // instead.
    void (*packet)(OutsidePacket&);
    RegSet rx_extra;
    RxOutcome outcome;
    Bytes fifo;  // the receiver's FIFO afterwards
    // Separate from the outcome, because a packet kept despite a bad CRC raises PayloadReady
    // without CrcOk.
    bool crc_ok;
};
void PrintTo(const Accept& c, std::ostream* os) { *os << c.name; }

void none(OutsidePacket&) {}

class Acceptance : public OnAir, public ::testing::WithParamInterface<Accept> {};

TEST_P(Acceptance, OutsidePacketIntoTheBoardsReceiver) {
    const Accept& c = GetParam();
    // RegPacketConfig1 in the cases: 0x98 keeps a packet with a bad CRC, 0xD0 adds whitening to
    // variable length and CRC, and 0x10 selects fixed length with CRC.
    listen(rx, duoradio_set(), c.rx_extra);
    OutsidePacket p = outside({0x03, 0x61, 0x62, 0x63});
    c.packet(p);
    air.inject(p);
    // The longest case has 32 bytes, 39 with preamble, sync word and CRC. That is about 33 ms, so
    // every packet is over by then.
    run_for(100 * kPicosPerMs);
    EXPECT_STREQ(to_string(last().outcome("spi3")), to_string(c.outcome));
    const bool ready = c.outcome == RxOutcome::Received || c.outcome == RxOutcome::CrcKept;
    // Read once and before the drain, because emptying the FIFO clears PayloadReady.
    const std::uint8_t flags = spi(rx).read(RegIrqFlags2);
    EXPECT_EQ((flags & PayloadReady) != 0, ready);
    EXPECT_EQ((flags & CrcOk) != 0, c.crc_ok);
    EXPECT_EQ(drain(rx), c.fifo);
}

const Bytes kAbc{0x03, 0x61, 0x62, 0x63};

// Some cases pair up around a limit: length 30 passes and 31 does not, a bit rate 6 % off passes
// and 7 % does not. With whitening on one side only, the length byte 0x03 is XORed with the first
// whitening byte 0xFF and reads as 252, above 30, hence Length. Without a CRC from the sender the
// receiver still expects two more bytes, hence Cut. RegSyncConfig 0x89 tolerates one wrong bit;
// 0x90 asks for a third sync byte, 0x77, where the packet has its length 0x03.
INSTANTIATE_TEST_SUITE_P(
    Cases, Acceptance,
    ::testing::Values(
        Accept{"good", none, {}, RxOutcome::Received, kAbc, true},
        Accept{"length_0", [](OutsidePacket& p) { p.bytes = {0x00}; }, {}, RxOutcome::Received, {0x00}, true},
        Accept{"length_at_PayloadLength",
               [](OutsidePacket& p) { p.bytes = Bytes(31, 0x11); p.bytes[0] = 30; }, {}, RxOutcome::Received,
               [] { Bytes b(31, 0x11); b[0] = 30; return b; }(), true},
        Accept{"length_above_PayloadLength",
               [](OutsidePacket& p) { p.bytes = Bytes(32, 0x11); p.bytes[0] = 31; }, {}, RxOutcome::Length, {}, false},
        Accept{"length_255", [](OutsidePacket& p) { p.bytes = {0xFF, 0x01}; }, {}, RxOutcome::Length, {}, false},
        Accept{"bad_crc_cleared", [](OutsidePacket& p) { p.crc = CrcMode::Bad; }, {}, RxOutcome::Crc, {}, false},
        Accept{"bad_crc_kept", [](OutsidePacket& p) { p.crc = CrcMode::Bad; }, {{RegPacketConfig1, 0x98}},
               RxOutcome::CrcKept, kAbc, false},
        Accept{"no_crc_sent", [](OutsidePacket& p) { p.crc = CrcMode::None; }, {}, RxOutcome::Cut, {}, false},
        Accept{"other_sync_word", [](OutsidePacket& p) { p.sync = {0x2D, 0xD5}; }, {}, RxOutcome::Sync, {}, false},
        Accept{"one_sync_bit_off_SyncTol_1", [](OutsidePacket& p) { p.sync = {0x2D, 0xD5}; },
               {{RegSyncConfig, 0x89}}, RxOutcome::Received, kAbc, true},
        Accept{"longer_sync_word_needed", none, {{RegSyncConfig, 0x90}, {0x31, 0x77}}, RxOutcome::Sync, {}, false},
        Accept{"whitening_sender_only", [](OutsidePacket& p) { p.whitening = true; }, {}, RxOutcome::Length, {}, false},
        Accept{"whitening_receiver_only", none, {{RegPacketConfig1, 0xD0}}, RxOutcome::Length, {}, false},
        Accept{"whitening_both", [](OutsidePacket& p) { p.whitening = true; }, {{RegPacketConfig1, 0xD0}},
               RxOutcome::Received, kAbc, true},
        Accept{"fixed_length_receiver", none, {{RegPacketConfig1, 0x10}, {RegPayloadLength, 4}}, RxOutcome::Received,
               kAbc, true},
        Accept{"carrier_50kHz_off", [](OutsidePacket& p) { p.carrier_hz += 50e3; }, {}, RxOutcome::Received, kAbc, true},
        Accept{"carrier_100kHz_off", [](OutsidePacket& p) { p.carrier_hz -= 100e3; }, {}, RxOutcome::Carrier, {}, false},
        Accept{"bitrate_2pc_off", [](OutsidePacket& p) { p.bitrate *= 1.02; }, {}, RxOutcome::Received, kAbc, true},
        Accept{"bitrate_6pc_off", [](OutsidePacket& p) { p.bitrate *= 0.94; }, {}, RxOutcome::Received, kAbc, true},
        Accept{"bitrate_7pc_off", [](OutsidePacket& p) { p.bitrate *= 1.07; }, {}, RxOutcome::Bitrate, {}, false},
        Accept{"bitrate_10pc_off", [](OutsidePacket& p) { p.bitrate *= 0.90; }, {}, RxOutcome::Bitrate, {}, false},
        Accept{"deviation_3x", [](OutsidePacket& p) { p.fdev_hz /= 3; }, {}, RxOutcome::Deviation, {}, false},
        Accept{"ook", [](OutsidePacket& p) { p.modulation = 1; }, {}, RxOutcome::Modulation, {}, false},
        Accept{"too_weak", [](OutsidePacket& p) { p.level_dbm = -120; }, {}, RxOutcome::Weak, {}, false},
        Accept{"raw_stream_without_sync", [](OutsidePacket& p) { p.raw = true; p.bytes = Bytes(12, 0xAA); }, {},
               RxOutcome::Sync, {}, false},
        Accept{"raw_stream_cut_in_the_payload",
               [](OutsidePacket& p) { p.raw = true; p.bytes = {0xAA, 0xAA, 0xAA, 0x2D, 0xD4, 0x03, 0x61}; }, {},
               RxOutcome::Cut, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Who is listening ---------------------------------------------------------------

TEST_F(OnAir, ReceiverMustListenBeforeThePreamble) {
    configure(rx, duoradio_set());
    air.inject(outside(kAbc));
    run_for(50 * kPicosPerMs);
    EXPECT_STREQ(to_string(last().outcome("spi3")), "not_rx") << "in standby";

    // Starts at once, so after 1 ms about ten of the 24 preamble bits are gone before the receiver
    // even begins to start up.
    air.inject(outside(kAbc, 0));
    run_for(kPicosPerMs);  // into the preamble
    ASSERT_TRUE(enter(rx, Mode::Rx));
    run_for(50 * kPicosPerMs);
    EXPECT_STREQ(to_string(last().outcome("spi3")), "not_rx") << "RxReady came during the packet";
    EXPECT_EQ(rx.fifo_level(), 0u);
}

// The receiver locks on 12 preamble bits after RxReady: with 3 preamble bytes RxReady may
// come up to 12 bit periods after the preamble has started.
TEST_F(OnAir, ReceiverNeedsTwelvePreambleBitsAfterRxReady) {
    struct Case {
        const char* name;
        double ready_bit;  // RxReady, in bit periods after the preamble starts
        RxOutcome outcome;
    };
    // Of 24 preamble bits, 12.5 are left when RxReady comes 11.5 bits in, and 11.5 when it comes
    // 12.5 bits in: half a bit to either side of the 12 needed.
    const Case kCases[] = {{"11.5 bits in", 11.5, RxOutcome::Received}, {"12.5 bits in", 12.5, RxOutcome::NotRx}};
    for (const auto& c : kCases) {
        configure(rx, duoradio_set());
        ASSERT_TRUE(enter(rx, Mode::Standby));
        set_mode(rx, Mode::Rx);
        // Measured on the same radio and then undone, so that the second entry into RX below
        // repeats the same transition.
        const Picos startup = time_to(rx, RegIrqFlags1, RxReady);  // standby to RxReady
        ASSERT_TRUE(enter(rx, Mode::Standby));
        const auto tbit = static_cast<Picos>(1e12 / OutsidePacket{}.bitrate);
        // Enter RX so that RxReady comes ready_bit periods into the preamble.
        OutsidePacket p = outside(kAbc, startup - static_cast<Picos>(c.ready_bit * double(tbit)));
        air.inject(p);
        set_mode(rx, Mode::Rx);
        run_for(100 * kPicosPerMs);
        EXPECT_STREQ(to_string(last().outcome("spi3")), to_string(c.outcome)) << c.name;
        // The first case leaves a packet in the FIFO; the next one must start from an empty one.
        drain(rx);
    }
}

// The restart delay runs from the moment the FIFO is emptied. Counted from there, the packet at
// 100 ms falls within the 2048 bits / 9578 bit/s = 214 ms, and the last one, at 150 + 150 = 300
// ms, comes after them.
TEST_F(OnAir, AReceivedPacketBlocksTheNextUntilTheFifoIsEmptied) {
    listen(rx, duoradio_set(), {{RegPacketConfig2, 0xB2}});  // InterPacketRxDelay 11: 2048 bits, 214 ms
    air.inject(outside(kAbc));
    run_for(30 * kPicosPerMs);
    air.inject(outside({0x01, 0x77}));
    run_for(30 * kPicosPerMs);
    EXPECT_STREQ(to_string(last().outcome("spi3")), "busy");
    EXPECT_EQ(drain(rx), kAbc) << "the first packet is untouched";

    air.inject(outside({0x01, 0x78}, 100 * kPicosPerMs));  // within the restart delay
    run_for(150 * kPicosPerMs);
    EXPECT_STREQ(to_string(last().outcome("spi3")), "busy");
    air.inject(outside({0x01, 0x79}, 150 * kPicosPerMs));  // 250 ms after the FIFO emptied
    run_for(200 * kPicosPerMs);
    EXPECT_STREQ(to_string(last().outcome("spi3")), "received");
    EXPECT_EQ(drain(rx), (Bytes{0x01, 0x79}));
}

TEST_F(OnAir, WithoutAutoRxRestartRestartRxResumesReception) {
    // Bit 0x02, AutoRxRestart, is clear here, so emptying the FIFO does not bring the receiver
    // back and the second packet finds it busy.
    listen(rx, duoradio_set(), {{RegPacketConfig2, 0x10}});
    air.inject(outside(kAbc));
    run_for(30 * kPicosPerMs);
    ASSERT_EQ(drain(rx), kAbc);
    air.inject(outside({0x01, 0x77}, 5 * kPicosPerMs));
    run_for(50 * kPicosPerMs);
    EXPECT_STREQ(to_string(last().outcome("spi3")), "busy");
    // The same value with RestartRx added restarts reception without leaving RX.
    spi(rx).write(RegPacketConfig2, 0x10 | RestartRx);
    air.inject(outside({0x01, 0x78}));
    run_for(50 * kPicosPerMs);
    EXPECT_STREQ(to_string(last().outcome("spi3")), "received");
}

TEST_F(OnAir, ReenteringRxAfterReadingReceivesAgain) {
    // The firmware's receiver: standby, FIFO read and emptied, back to RX.
    listen(rx);
    for (std::uint8_t n = 1; n <= 3; ++n) {
        // The changing payload byte n would show a packet left over from an earlier round.
        air.inject(outside({0x01, n}));
        run_for(30 * kPicosPerMs);
        ASSERT_TRUE(enter(rx, Mode::Standby));
        EXPECT_EQ(spi(rx).read_fifo(2), (Bytes{0x01, n}));
        // Writing a one to FifoOverrun clears the FIFO along with the flag.
        spi(rx).write(RegIrqFlags2, FifoOverrun);
        ASSERT_TRUE(enter(rx, Mode::Rx));
    }
}

// --- Collisions ---------------------------------------------------------------------

TEST_F(OnAir, OverlappingPacketsCorruptEachOther) {
    listen(rx);
    air.inject(outside(kAbc));
    // The first packet is 88 bits long and runs from 1 ms to about 10.2 ms, so this one starts 4
    // ms into it.
    OutsidePacket second = outside({0x01, 0x55}, 5 * kPicosPerMs);  // starts inside the first
    second.name = "second";
    air.inject(second);
    run_for(50 * kPicosPerMs);
    ASSERT_EQ(air.history().size(), 2u);
    EXPECT_STREQ(to_string(air.history()[0].outcome("spi3")), "collision");
    EXPECT_STREQ(to_string(air.history()[1].outcome("spi3")), "collision");
    EXPECT_EQ(rx.fifo_level(), 0u);
}

TEST_F(OnAir, ASignalOutsideTheChannelDoesNotCollide) {
    listen(rx);
    air.inject(outside(kAbc));
    OutsidePacket far = outside({0x01, 0x55}, 5 * kPicosPerMs);
    // The timing is that of the collision above, so only the carrier distance of 500 kHz keeps the
    // two apart.
    far.carrier_hz += 500e3;
    air.inject(far);
    run_for(50 * kPicosPerMs);
    EXPECT_STREQ(to_string(air.history()[0].outcome("spi3")), "received");
    EXPECT_STREQ(to_string(air.history()[1].outcome("spi3")), "carrier");
}

TEST_F(OnAir, ABusyChannelCorruptsAPacket) {
    listen(rx);
    // Present from 2 to 5 ms, while the packet lasts from 1 to about 10 ms: a partial overlap is
    // enough to spoil it.
    air.hold_carrier({"jammer", sched.now() + 2 * kPicosPerMs, 3 * kPicosPerMs});
    air.inject(outside(kAbc));
    run_for(50 * kPicosPerMs);
    EXPECT_STREQ(to_string(air.history().back().outcome("spi3")), "collision");
}

// --- The transmitter ----------------------------------------------------------------

TEST_F(OnAir, OnePacketPerEntryIntoTx) {
    configure(tx, duoradio_set());
    listen(rx);
    // Two complete three-byte packets in one write, to show that the second does not follow by
    // itself.
    ASSERT_TRUE(send(tx, {0x02, 0x11, 0x22, 0x02, 0x33, 0x44}));
    run_for(100 * kPicosPerMs);
    ASSERT_EQ(air.history().size(), 1u);
    EXPECT_EQ(tx.fifo_level(), 3u) << "the second packet waits in the FIFO";
    EXPECT_NE(spi(tx).read(RegIrqFlags2) & PacketSent, 0);
    // Leaving TX throws the waiting packet away, which is why it is written again below.
    ASSERT_TRUE(enter(tx, Mode::Standby));
    EXPECT_EQ(spi(tx).read(RegIrqFlags2) & (PacketSent | FifoNotEmpty), 0) << "leaving TX";
    EXPECT_EQ(drain(rx), (Bytes{0x02, 0x11, 0x22}));

    run_for(kPicosPerMs);  // the receiver restarts after InterPacketRxDelay
    ASSERT_TRUE(send(tx, {0x02, 0x33, 0x44}));
    ASSERT_EQ(air.history().size(), 2u);
    EXPECT_EQ(drain(rx), (Bytes{0x02, 0x33, 0x44}));
}

TEST_F(OnAir, TxStartsWhenTheFifoPassesTheThreshold) {
    configure(tx, duoradio_set(), {{RegFifoThresh, 0x04}});  // TxStartCondition 0: FifoLevel > 4
    ASSERT_TRUE(enter(tx, Mode::Tx));
    // Four bytes make the level equal to the threshold, not above it. The fifth byte below starts
    // the packet and also completes it, as length 4 means five bytes with the length byte.
    spi(tx).write_fifo({0x04, 0x01, 0x02, 0x03});
    run_for(50 * kPicosPerMs);
    EXPECT_TRUE(air.history().empty());
    spi(tx).write_fifo({0x04});
    EXPECT_NE(time_to(tx, RegIrqFlags2, PacketSent), kNever);
    ASSERT_EQ(air.history().size(), 1u);
}

TEST_F(OnAir, LeavingTxCutsThePacket) {
    configure(tx, duoradio_set());
    listen(rx);
    enter(tx, Mode::Standby);
    spi(tx).write_fifo(test_packet());
    set_mode(tx, Mode::Tx);
    // The packet needs 15 ms on the air, so 8 ms after the switch to TX it is still being sent.
    run_for(8 * kPicosPerMs);
    set_mode(tx, Mode::Standby);
    const AirRecord& r = last();
    EXPECT_LT(r.nbits, r.bytes.size() * 8);
    // Shorter than the 8 ms spent in TX, because the transmitter starts up before its first bit.
    EXPECT_LT(r.end - r.start, 8 * kPicosPerMs);
    EXPECT_STREQ(to_string(r.outcome("spi3")), "cut");
    run_for(50 * kPicosPerMs);
    // Checked long after the full packet would have ended, so a late PacketSent would show too.
    EXPECT_EQ(spi(tx).read(RegIrqFlags2) & PacketSent, 0);
}

// --- RSSI ---------------------------------------------------------------------------

TEST_F(OnAir, RssiFollowsTheStrongestSignalInTheChannel) {
    listen(rx);
    // RegRssiValue counts half decibels below zero, so a larger value means a weaker signal: 200
    // is -100 dBm and 100 is -50 dBm.
    EXPECT_GE(spi(rx).read(RegRssiValue), 200) << "noise floor: -100 dBm or below";
    EXPECT_EQ(spi(rx).read(RegIrqFlags1) & Rssi, 0);

    air.hold_carrier({"busy", sched.now() + kPicosPerMs, 10 * kPicosPerMs, 868e6, -50});
    // Stronger by 20 dB but 1 MHz away, so it must not raise the reading.
    CarrierHold far{"far", sched.now() + kPicosPerMs, 10 * kPicosPerMs, 869e6, -30};
    air.hold_carrier(far);
    run_for(5 * kPicosPerMs);
    EXPECT_EQ(spi(rx).read(RegRssiValue), 100) << "-50 dBm; the stronger one is in another channel";
    EXPECT_NE(spi(rx).read(RegIrqFlags1) & Rssi, 0) << "above RssiThresh -110 dBm";
    // Both carriers end 11 ms after they were set up, so at 15 ms only the noise floor is left.
    run_for(10 * kPicosPerMs);
    EXPECT_GE(spi(rx).read(RegRssiValue), 200);

    configure(tx, duoradio_set());  // PA0 at 0 dBm
    air.set_path_loss_db(55);
    enter(tx, Mode::Standby);
    spi(tx).write_fifo(test_packet());
    set_mode(tx, Mode::Tx);
    run_for(5 * kPicosPerMs);
    // 0 dBm less 55 dB of path loss is -55 dBm, or 110 half decibels. After 5 ms the 15 ms packet
    // is still on the air.
    EXPECT_EQ(spi(rx).read(RegRssiValue), 110);
}

// --- Trace --------------------------------------------------------------------------

TEST_F(OnAir, AirEventsCarryBytesAndOutcomes) {
    configure(tx, duoradio_set());
    listen(rx);
    ASSERT_TRUE(send(tx, {0x01, 0x42}));
    const auto airs = sim_test::of_kind(events, kind::air);
    ASSERT_EQ(airs.size(), 1u);
    const Event& e = airs[0];
    const AirRecord& r = last();
    const AirRecord* a = e.get<AirRecord>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sender, "spi2");
    EXPECT_EQ(a->start, r.start);
    EXPECT_EQ(a->end, r.end);
    // The event is dated at the end of the packet, not at its start.
    EXPECT_EQ(e.time, r.end);
    EXPECT_EQ(a->bytes, r.bytes);
    EXPECT_EQ(a->outcome("spi3"), rfm::RxOutcome::Received);
    const std::string line = to_json(e);
    // The bit rate of 9577.97 appears rounded to 9578, and the closing brace makes rx_spi3 the
    // last field.
    for (const char* field : {",\"carrier_hz\":868000000,", ",\"bitrate\":9578,", ",\"rx_spi3\":\"received\""})
        EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
    EXPECT_EQ(line.find("rx_spi2"), std::string::npos) << "no entry for the sender: " << line;

    bool sent = false, ready = false;
    // The flag events also hold other flags and the falling edges, so the loop looks for one rise
    // of each of the two.
    for (const auto& f : of<RadioFlag>()) {
        sent |= f.radio == "spi2" && f.flag == "PacketSent" && f.value;
        ready |= f.radio == "spi3" && f.flag == "PayloadReady" && f.value;
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(ready);
}

TEST_F(OnAir, AnAbsentRadioIsReportedAsSuch) {
    RadioFaults f;
    f.presence = RadioFaults::Presence::AbsentHigh;
    // The receiver is never put into RX here, yet the outcome must be "absent" and not "not_rx".
    rx.set_faults(f);
    air.inject(outside(kAbc));
    run_for(50 * kPicosPerMs);
    EXPECT_STREQ(to_string(last().outcome("spi3")), "absent");
}

}  // namespace
}  // namespace radiotest
