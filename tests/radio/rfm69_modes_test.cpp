// The sequencer's modes, their timings and flags, the FIFO across mode changes, RC
// calibration, AFC and FEI, and the radio faults of scenarios.
#include "radio_bench.h"

namespace radiotest {
namespace {

// Each test writes registers through m, which takes no simulated time, and then lets the scheduler
// run until a flag appears in the radio. A wait therefore measures from the mode change even when
// register reads stand in between. The radio starts in standby, with its power-on register values.
class Modes : public Bench {
protected:
    // add() must run first, because spi() finds the master by the radio's address; the declaration
    // order of radio and m ensures it. Both references stay valid if nodes grows, since each
    // object is held by its own unique_ptr.
    Modes() : radio(add("spi2")), m(spi(radio)) {}

    // Waits for RxReady in RX and for ModeReady in the other modes. A failed ASSERT returns from
    // this helper only, so the calling test carries on with the failure recorded.
    void reach(Mode mode) { ASSERT_TRUE(enter(radio, mode)) << to_string(mode); }

    Rfm69& radio;
    Master& m;
};

// The datasheet's wake-up times: TS_OSC 250 us (sleep to standby), TS_FS 80 us (standby to
// FS: PLL lock), TS_TR = 5 us + 1.25 PaRamp + Tbit / 2 (FS to TX), with PaRamp from RegPaRamp's
// table and Tbit at the power-on bit rate 0x1A0B.
struct Timed {
    const char* name;
    Mode from, to;
    // RegPaRamp's code, which is also the index into kPaRampUs, so it must stay below 16.
    std::uint8_t pa_ramp;
    bool osc, fs, tx;  // the steps the change takes
};

// The expected time is the sum of the steps a change takes. Standby to TX with code 0x09 (40 us):
// Tbit is 6667 / 32 MHz = 208.34 us, so TS_TR is 5 + 50 + 104.17 = 159.17 us, and with the 80 us
// PLL lock 239.17 us.
TEST_F(Modes, DocumentedTransitionTimes) {
    const double kPaRampUs[16] = {3400, 2000, 1000, 500, 250, 125, 100, 62, 50, 40, 31, 25, 20, 15, 12, 10};
    const double ts_osc = 250e-6, ts_fs = 80e-6, tbit = 0x1A0B / 32e6;
    const Timed kCases[] = {
        {"sleep to standby", Mode::Sleep, Mode::Standby, 0x09, true, false, false},
        {"standby to FS", Mode::Standby, Mode::Fs, 0x09, false, true, false},
        {"sleep to FS", Mode::Sleep, Mode::Fs, 0x09, true, true, false},
        {"FS to TX, PaRamp 40 us", Mode::Fs, Mode::Tx, 0x09, false, false, true},
        {"standby to TX, PaRamp 40 us", Mode::Standby, Mode::Tx, 0x09, false, true, true},
        {"standby to TX, PaRamp 10 us", Mode::Standby, Mode::Tx, 0x0F, false, true, true},
        {"standby to TX, PaRamp 3.4 ms", Mode::Standby, Mode::Tx, 0x00, false, true, true},
        {"sleep to TX, PaRamp 62 us", Mode::Sleep, Mode::Tx, 0x07, true, true, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        reach(c.from);
        // Written before the change to c.to, so that the ramp on entry to TX uses this case's code
        // and not the one left by the case before.
        m.write(RegPaRamp, c.pa_ramp);
        set_mode(radio, c.to);
        EXPECT_EQ(m.read(RegIrqFlags1) & ModeReady, 0) << "ModeReady clears on the mode change";
        EXPECT_EQ(m.read(RegOpMode), unsigned(c.to) << 2) << "the mode bits read the new mode at once";
        const double ts_tr = 5e-6 + 1.25 * kPaRampUs[c.pa_ramp] * 1e-6 + tbit / 2;
        const double expected = (c.osc ? ts_osc : 0) + (c.fs ? ts_fs : 0) + (c.tx ? ts_tr : 0);
        EXPECT_NEAR(double(time_to(radio, RegIrqFlags1, ModeReady)) * 1e-12, expected, 1e-11);
        if (c.tx) {
            EXPECT_NE(m.read(RegIrqFlags1) & TxReady, 0) << "TxReady after the PA ramp";
        }
        reach(Mode::Standby);
    }
}

TEST_F(Modes, PllLockAfterTheSynthesizerSettles) {
    set_mode(radio, Mode::Fs);
    EXPECT_EQ(time_to(radio, RegIrqFlags1, PllLock), 80 * kPicosPerUs);
    // FS to RX keeps the synthesizer running, so the lock still reads 1 once RX is ready; standby
    // turns it off.
    reach(Mode::Rx);
    EXPECT_NE(m.read(RegIrqFlags1) & PllLock, 0);
    set_mode(radio, Mode::Standby);
    EXPECT_EQ(m.read(RegIrqFlags1) & PllLock, 0);
}

TEST_F(Modes, ReceiveModeBecomesReadyThenRxReady) {
    set_mode(radio, Mode::Rx);
    EXPECT_EQ(m.read(RegIrqFlags1) & (ModeReady | RxReady), 0);
    const Picos mode_ready = time_to(radio, RegIrqFlags1, ModeReady);
    EXPECT_GT(mode_ready, 80 * kPicosPerUs) << "the PLL locks first";
    // The clock already stands at ModeReady, so this is the gap between the two flags; 0 would
    // mean that they rose together.
    const Picos rx_ready = time_to(radio, RegIrqFlags1, RxReady);
    ASSERT_NE(rx_ready, kNever);
    EXPECT_GT(rx_ready, 0) << "RxReady after ModeReady";
    set_mode(radio, Mode::Standby);
    EXPECT_EQ(m.read(RegIrqFlags1) & RxReady, 0) << "RxReady clears on leaving RX";
}

// The receiver start-up's timing against the datasheet: datasheet_test.cpp.

TEST_F(Modes, LeavingTxClearsTxReadyAndPacketSent) {
    // Variable length without CRC: the FIFO's first byte, 0x01, is the length and 0x99 the whole
    // payload.
    m.write(RegPacketConfig1, 0x80);
    m.write(RegFifoThresh, TxStartCondition);
    ASSERT_TRUE(send(radio, {0x01, 0x99}));
    EXPECT_NE(m.read(RegIrqFlags1) & TxReady, 0);
    // send() returns with the radio still in TX, so both flags are set until this change.
    set_mode(radio, Mode::Rx);
    EXPECT_EQ(m.read(RegIrqFlags1) & TxReady, 0);
    EXPECT_EQ(m.read(RegIrqFlags2) & PacketSent, 0);
}

TEST_F(Modes, RewritingTheCurrentModeChangesNothing) {
    set_mode(radio, Mode::Standby);
    EXPECT_NE(m.read(RegIrqFlags1) & ModeReady, 0);
    // The bus records from the fixture's construction on, so this also requires that creating the
    // radio publishes no mode event.
    EXPECT_TRUE(of<RadioMode>().empty());
}

TEST_F(Modes, ModeChangesAreTraced) {
    reach(Mode::Rx);
    reach(Mode::Standby);
    const auto modes = of<RadioMode>();
    // Only the requested modes are traced: the PLL's settling on the way to RX adds no record of
    // its own.
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].radio, "spi2");
    EXPECT_EQ(modes[0].from, "standby");
    EXPECT_EQ(modes[0].to, "rx");
    EXPECT_EQ(modes[1].from, "rx");
}

struct FifoRule {
    Mode from, to;
    bool kept;
};

TEST_F(Modes, FifoKeptOrClearedOnModeChanges) {
    static constexpr FifoRule kCases[] = {
        {Mode::Standby, Mode::Rx, false}, {Mode::Sleep, Mode::Rx, false},     {Mode::Rx, Mode::Tx, false},
        {Mode::Tx, Mode::Standby, false}, {Mode::Tx, Mode::Sleep, false},     {Mode::Tx, Mode::Rx, false},
        {Mode::Rx, Mode::Standby, true},  {Mode::Rx, Mode::Sleep, true},      {Mode::Standby, Mode::Tx, true},
        {Mode::Standby, Mode::Sleep, true}, {Mode::Sleep, Mode::Standby, true},
    };
    // Bit 7 (TxStartCondition) is clear too; with it set, the first FIFO byte would start a packet
    // and empty the FIFO in the standby to TX case.
    m.write(RegFifoThresh, 0x7F);  // FifoLevel > 127 never holds: TX never starts a packet
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(to_string(c.from)) + " to " + to_string(c.to));
        reach(c.from);
        // Written after c.from is reached, so only the change to c.to can clear the bytes.
        m.write_fifo({0x01, 0x02, 0x03});
        set_mode(radio, c.to);
        run_for(5 * kPicosPerMs);
        EXPECT_EQ(radio.fifo_level(), c.kept ? 3u : 0u);
        // Writing FifoOverrun empties the FIFO. Without it the bytes kept in sleep after "rx to
        // sleep" would survive into standby, and the next case would count 6 instead of 3.
        m.write(RegIrqFlags2, FifoOverrun);
    }
}

// The datasheet prints no time for the RC calibration: the model takes 1 ms (docs/fidelity.md).
TEST_F(Modes, RcCalibrationFinishes) {
    // The flag is already set at power-on, so the start has to clear it, or the wait below would
    // end at once with 0.
    EXPECT_NE(m.read(RegOsc1) & RcCalDone, 0);
    m.write(RegOsc1, RcCalStart);
    EXPECT_EQ(m.read(RegOsc1), 0x01) << "RcCalDone clears, RcCalStart reads 0";
    EXPECT_EQ(time_to(radio, RegOsc1, RcCalDone, 20 * kPicosPerMs), 1 * kPicosPerMs);
}

// A change to a lower mode (the crystal, PLL or PA only turned off) has no printed time:
// the model's ModeReady comes 10 us after it (docs/fidelity.md).
TEST_F(Modes, LowerModesAreReadyAfterTenMicroseconds) {
    const std::pair<Mode, Mode> kChanges[] = {
        {Mode::Tx, Mode::Fs},      {Mode::Tx, Mode::Standby}, {Mode::Tx, Mode::Sleep}, {Mode::Rx, Mode::Fs},
        {Mode::Rx, Mode::Standby}, {Mode::Fs, Mode::Standby}, {Mode::Standby, Mode::Sleep},
    };
    m.write(RegFifoThresh, 0x7F);  // TX sends nothing
    for (const auto& [from, to] : kChanges) {
        SCOPED_TRACE(std::string(to_string(from)) + " to " + to_string(to));
        // Waits until the mode is ready, so the time below covers the downward change alone.
        // ModeReady must drop at that change, or time_to would return 0.
        reach(from);
        set_mode(radio, to);
        EXPECT_EQ(time_to(radio, RegIrqFlags1, ModeReady), 10 * kPicosPerUs);
    }
}

TEST_F(Modes, AfcDoneOutOfRxAndWithAfcAutoOn) {
    m.write(RegAfcFei, AfcAutoclearOn | AfcAutoOn | AfcStart | FeiStart);
    // The start bits are triggers and read 0; only the two settings stay in the register.
    EXPECT_EQ(m.read(RegAfcFei), AfcDone | AfcAutoclearOn | AfcAutoOn) << "AfcDone 1, FeiDone 0 in standby";
    set_mode(radio, Mode::Rx);
    EXPECT_EQ(m.read(RegAfcFei) & AfcDone, 0) << "AfcAutoOn: AFC runs on entry to RX";
    EXPECT_NE(time_to(radio, RegAfcFei, AfcDone, 10 * kPicosPerMs), kNever);
    // A write replaces the settings as well, so AfcAutoOn is repeated to keep it on.
    m.write(RegAfcFei, AfcAutoOn | AfcStart);
    EXPECT_EQ(m.read(RegAfcFei) & AfcDone, 0) << "AfcStart in RX";
    EXPECT_NE(time_to(radio, RegAfcFei, AfcDone, 10 * kPicosPerMs), kNever);
    m.write(RegAfcFei, AfcAutoOn | FeiStart);
    EXPECT_NE(time_to(radio, RegAfcFei, FeiDone, 10 * kPicosPerMs), kNever) << "FEI in RX";
    set_mode(radio, Mode::Standby);
    // Leaving RX brings back the idle values: AfcDone reads 1, and FeiDone drops although the FEI
    // had finished.
    EXPECT_EQ(m.read(RegAfcFei) & (AfcDone | FeiDone), AfcDone);
}

TEST_F(Modes, RssiDoneOutOfRxAndAfterRssiStart) {
    EXPECT_NE(m.read(RegRssiConfig) & RssiDone, 0);
    reach(Mode::Rx);
    // By RxReady the start-up's own RSSI measurement is done, so the flag must clear at RssiStart
    // for the wait below to mean anything.
    EXPECT_NE(m.read(RegRssiConfig) & RssiDone, 0);
    m.write(RegRssiConfig, RssiStart);
    EXPECT_EQ(m.read(RegRssiConfig), 0x00);
    EXPECT_NE(time_to(radio, RegRssiConfig, RssiDone, 10 * kPicosPerMs), kNever);
}

// --- Faults ------------------------------------------------------------------------

struct AbsentCase {
    const char* name;
    RadioFaults::Presence presence;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes, so it must stay in AbsentCase's namespace.
void PrintTo(const AbsentCase& c, std::ostream* os) { *os << c.name; }

class Absent : public Modes, public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(Absent, MisoStuckAndNothingResponds) {
    RadioFaults f;
    f.presence = GetParam().presence;
    radio.set_faults(f);
    // The level the stuck MISO line gives for every bit of a byte.
    const std::uint8_t level = GetParam().presence == RadioFaults::Presence::AbsentHigh ? 0xFF : 0x00;
    for (std::uint8_t a : {RegVersion, RegOpMode, RegIrqFlags1, RegIrqFlags2, RegFifo, RegPayloadLength})
        EXPECT_EQ(m.read(a), level);
    EXPECT_EQ(m.write(RegPayloadLength, 0x1E), level);
    m.write_fifo({0x01, 0x02});
    set_mode(radio, Mode::Tx);
    run_for(10 * kPicosPerMs);
    // mode(), fifo_level() and peek() look into the model without SPI, where every read would give
    // the stuck level. They show the power-on state: standby, an empty FIFO and a payload length
    // of 0x40, not the 0x1E written.
    EXPECT_EQ(radio.mode(), Mode::Standby);
    EXPECT_EQ(radio.fifo_level(), 0u);
    EXPECT_EQ(radio.peek(RegPayloadLength), 0x40);
    EXPECT_TRUE(air.history().empty());
    EXPECT_TRUE(events.empty());
}

// The last argument turns the case's name into the test's suffix, so names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Levels, Absent,
                         ::testing::Values(AbsentCase{"MisoLow", RadioFaults::Presence::AbsentLow},
                                           AbsentCase{"MisoHigh", RadioFaults::Presence::AbsentHigh}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Modes, FaultNoModeReady) {
    RadioFaults f;
    f.no_mode_ready = true;
    radio.set_faults(f);
    set_mode(radio, Mode::Rx);
    // kNever means that the full 50 ms have passed, so the receiver has had time to finish its
    // start-up before RxReady is read.
    EXPECT_EQ(time_to(radio, RegIrqFlags1, ModeReady, 50 * kPicosPerMs), kNever);
    EXPECT_NE(m.read(RegIrqFlags1) & RxReady, 0) << "only the flag is missing: the radio is in RX";
    EXPECT_EQ(m.read(RegOpMode), 0x10);
}

TEST_F(Modes, FaultNoRcCal) {
    RadioFaults f;
    f.no_rc_cal = true;
    radio.set_faults(f);
    m.write(RegOsc1, RcCalStart);
    // The start still clears RcCalDone; a working calibration would set it again after 1 ms.
    EXPECT_EQ(time_to(radio, RegOsc1, RcCalDone, 100 * kPicosPerMs), kNever);
}

TEST_F(Modes, FaultNoAfc) {
    RadioFaults f;
    f.no_afc = true;
    radio.set_faults(f);
    EXPECT_NE(m.read(RegAfcFei) & AfcDone, 0) << "no AFC started yet";
    // The configuration's write (AfcStart in standby) starts an AFC that never finishes.
    m.write(RegAfcFei, 0x2D);
    EXPECT_EQ(time_to(radio, RegAfcFei, AfcDone, 50 * kPicosPerMs), kNever);
    // RxReady still comes although the AFC on entry never reports done, so reach() succeeds here.
    reach(Mode::Rx);
    EXPECT_EQ(time_to(radio, RegAfcFei, AfcDone, 50 * kPicosPerMs), kNever);
}

TEST_F(Modes, FaultRegisterReadsBackWrong) {
    RadioFaults f;
    // Pairs of a register and the value its reads return; registers not listed keep their own
    // values.
    f.reg_reads = {{RegLna, 0x00}};
    radio.set_faults(f);
    m.write(RegLna, 0x00);
    EXPECT_EQ(m.read(RegLna), 0x00);
    EXPECT_EQ(m.read(RegRxBw), 0x86) << "other registers read as usual";
    EXPECT_EQ(m.read(RegVersion), 0x24);
}

TEST_F(Modes, FaultNoPacketSentStillSends) {
    RadioFaults f;
    f.no_packet_sent = true;
    radio.set_faults(f);
    m.write(RegPacketConfig1, 0x90);
    m.write(RegFifoThresh, TxStartCondition);
    // Without PacketSent, send() waits out its 100 ms limit and returns false. The packet has
    // still gone out exactly once and emptied the FIFO, as the next two checks show.
    EXPECT_FALSE(send(radio, {0x02, 0x11, 0x22}));
    ASSERT_EQ(air.history().size(), 1u);
    EXPECT_EQ(radio.fifo_level(), 0u);
}

}  // namespace
}  // namespace radiotest
