// The SPI port model against the chip's behaviour: frame timing, bit order, FIFOs and
// their flags, overrun, mode fault, chip select and the trace of chip-select cycles.
#include "spi_fixture.h"

namespace spitest {
namespace {

// ---- Frame size and bit clock -------------------------------------------------------

struct TimingCase {
    unsigned bits;
    unsigned br;
    std::uint32_t pclk1;
};
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.bits << "-bit frames, BR " << c.br << ", PCLK1 " << c.pclk1 << " Hz"; }

class FrameTiming : public SpiPort, public ::testing::WithParamInterface<TimingCase> {};

// A frame of DS bits lasts DS periods of PCLK1 / 2^(BR+1): BSY holds until then, and the
// received frame (RXNE with FRXTH set, so one frame of any size is enough) arrives then.
TEST_P(FrameTiming, FrameLastsItsBitsAtTheBitClock) {
    const auto c = GetParam();
    set_pclk1(c.pclk1);
    setup(c.bits, c.br, 0, FRXTH);
    enable();
    EXPECT_EQ(port.sck_hz(), c.pclk1 >> (c.br + 1));
    port.write(DR, c.bits > 8 ? 2 : 1, 0);
    const Picos end = bits_time(c.bits, c.br, c.pclk1);
    EXPECT_TRUE(sr() & BSY);
    sched.advance_to(end - 1);
    EXPECT_TRUE(sr() & BSY);
    EXPECT_FALSE(sr() & RXNE);
    sched.advance_to(end);
    EXPECT_FALSE(sr() & BSY);
    EXPECT_TRUE(sr() & RXNE);
}

INSTANTIATE_TEST_SUITE_P(SizesPrescalersClocks, FrameTiming,
                         ::testing::Values(TimingCase{4, 0, 36'000'000}, TimingCase{5, 1, 36'000'000},
                                           TimingCase{7, 2, 8'000'000}, TimingCase{8, 0, 36'000'000},
                                           TimingCase{8, 7, 8'000'000}, TimingCase{9, 3, 36'000'000},
                                           TimingCase{12, 5, 8'000'000}, TimingCase{15, 6, 36'000'000},
                                           TimingCase{16, 0, 36'000'000}, TimingCase{16, 7, 36'000'000},
                                           TimingCase{16, 7, 8'000'000}, TimingCase{16, 0, 72'000'000}));

// Each byte reaches the device when its eighth bit is clocked, with the port's SCK rate.
TEST_F(SpiPort, DeviceGetsEachByteWhenItsLastBitIsClocked) {
    setup(16, 7);  // 140.625 kHz, the transmitter's clock
    enable();
    select();
    port.write(DR, 2, 0x8104);
    port.write(DR, 2, 0x2700);
    drain();
    ASSERT_EQ(slave.bytes.size(), 4u);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(slave.bytes[i].time, bits_time(8 * (i + 1), 7, 36'000'000)) << "byte " << i;
        EXPECT_EQ(slave.bytes[i].sck_hz, 140'625u);
    }
    EXPECT_EQ(slave.mosi_bytes(), (std::vector<std::uint8_t>{0x81, 0x04, 0x27, 0x00}));
}

// ---- Bit order ----------------------------------------------------------------------

struct OrderCase {
    unsigned bits;
    bool lsb_first;
    std::vector<std::uint16_t> mosi_frames;
    std::vector<std::uint8_t> device_bytes;  // what the device sees on the wire
    std::vector<std::uint8_t> device_miso;   // what it answers
    std::vector<std::uint16_t> dr_frames;    // frames read from DR
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.bits << "-bit frames, " << (c.lsb_first ? "LSB" : "MSB") << " first"; }

class BitOrder : public SpiPort, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(BitOrder, WireBytesAndReceivedFrames) {
    const auto& c = GetParam();
    setup(c.bits, 0, c.lsb_first ? LSBFIRST : 0, FRXTH);
    enable();
    select();
    slave.miso.assign(c.device_miso.begin(), c.device_miso.end());
    std::vector<std::uint16_t> got;
    const unsigned size = c.bits > 8 ? 2 : 1;
    for (auto f : c.mosi_frames) {
        port.write(DR, size, f);
        drain();
        got.push_back(static_cast<std::uint16_t>(port.read(DR, size)));
    }
    EXPECT_EQ(slave.mosi_bytes(), c.device_bytes);
    EXPECT_EQ(got, c.dr_frames);
}

INSTANTIATE_TEST_SUITE_P(
    MsbAndLsbFirst, BitOrder,
    ::testing::Values(
        OrderCase{16, false, {0x1234}, {0x12, 0x34}, {0xAB, 0xCD}, {0xABCD}},
        // 0x1234 clocked bit 0 first is 0010 1100 0100 1000 on the wire.
        OrderCase{16, true, {0x1234}, {0x2C, 0x48}, {0xAB, 0xCD}, {0xB3D5}},
        OrderCase{8, false, {0x5A}, {0x5A}, {0xC3}, {0xC3}},
        OrderCase{8, true, {0x01}, {0x80}, {0x80}, {0x01}},
        // Frames smaller than a byte: two 4-bit frames make one device byte.
        OrderCase{4, false, {0xA, 0x5}, {0xA5}, {}, {0x0, 0x0}}));

// 12-bit frames: the second device byte spans both frames, and the second frame's bits
// are all covered by bytes completed within it.
TEST_F(SpiPort, DeviceBytesSpanFramesOfTwelveBits) {
    setup(12, 0, 0, FRXTH);
    enable();
    select();
    slave.miso = {0x12, 0x34, 0x56};
    port.write(DR, 2, 0xABC);
    port.write(DR, 2, 0xDEF);
    drain();
    EXPECT_EQ(slave.mosi_bytes(), (std::vector<std::uint8_t>{0xAB, 0xCD, 0xEF}));
    // The second byte completes 4 bits into the second frame.
    ASSERT_EQ(slave.bytes.size(), 3u);
    EXPECT_EQ(slave.bytes[1].time, bits_time(16, 0, 36'000'000));
    const auto first = port.read(DR, 2);
    EXPECT_EQ(first >> 4, 0x12u);  // its low nibble belongs to the byte still open at its end
    EXPECT_EQ(port.read(DR, 2), 0x456u);
}

// ---- FIFOs and their flags ----------------------------------------------------------

// Written with the port not yet enabled, so nothing leaves the TX FIFO.
struct TxFillCase {
    unsigned bits;
    unsigned access;  // DR access size
    std::vector<unsigned> ftlvl;  // after each write
    std::vector<bool> txe;
    unsigned lost;
};
void PrintTo(const TxFillCase& c, std::ostream* os) { *os << c.bits << "-bit frames, " << c.access << "-byte DR writes"; }

class TxFifoFill : public SpiPort, public ::testing::WithParamInterface<TxFillCase> {};

TEST_P(TxFifoFill, LevelsTxeAndLostWrites) {
    const auto& c = GetParam();
    setup(c.bits, 0);
    for (std::size_t i = 0; i < c.ftlvl.size(); ++i) {
        port.write(DR, c.access, 0x1100 + i);
        EXPECT_EQ(ftlvl(), c.ftlvl[i]) << "write " << i;
        EXPECT_EQ((sr() & TXE) != 0, c.txe[i]) << "write " << i;
        EXPECT_FALSE(sr() & BSY);
    }
    EXPECT_EQ(port.faults().tx_lost, c.lost);
    EXPECT_EQ(of<SpiFault>().size(), c.lost);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TxFifoFill,
    ::testing::Values(
        // Two 16-bit frames fill it; the third is lost.
        TxFillCase{16, 2, {2, 3, 3}, {true, false, false}, 1},
        // Four 8-bit frames by 8-bit accesses; the fifth is lost.
        TxFillCase{8, 1, {1, 2, 3, 3, 3}, {true, true, false, false, false}, 1},
        // A 16-bit access with 8-bit frames packs two frames.
        TxFillCase{8, 2, {2, 3, 3}, {true, false, false}, 1}));

// Back to back on an enabled port: the first frame goes straight into the shift register,
// two wait in the FIFO, and a frame written while they wait is lost. Writing after TXE
// loses nothing.
TEST_F(SpiPort, BackToBackWritesLoseTheFrameThatFindsTheFifoFull) {
    setup(16, 0);
    enable();
    select();
    for (std::uint16_t f : {0x0102, 0x0304, 0x0506, 0x0708}) port.write(DR, 2, f);
    EXPECT_EQ(port.faults().tx_lost, 1u);
    auto lost = of<SpiFault>();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].what, SpiFault::What::TxLost);
    EXPECT_EQ(lost[0].frame, 0x0708);
    while (!(sr() & TXE)) sched.advance_to(sched.next_due());
    port.write(DR, 2, 0x090A);
    drain();
    EXPECT_EQ(slave.mosi_bytes(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 9, 10}));
}

// A 16-bit write with 8-bit frames sends the low byte first.
TEST_F(SpiPort, PackedWriteSendsLowByteFirst) {
    setup(8, 0, 0, FRXTH);
    enable();
    select();
    slave.miso = {0x11, 0x22};
    port.write(DR, 2, 0xBBAA);
    drain();
    EXPECT_EQ(slave.mosi_bytes(), (std::vector<std::uint8_t>{0xAA, 0xBB}));
    EXPECT_EQ(frlvl(), 2u);
    EXPECT_EQ(port.read(DR, 2), 0x2211u);  // two frames packed, first in the low byte
    EXPECT_EQ(frlvl(), 0u);
}

struct RxCase {
    unsigned bits;
    bool frxth;
    unsigned frames;
    bool rxne;
    unsigned frlvl;
};
void PrintTo(const RxCase& c, std::ostream* os) { *os << c.frames << " " << c.bits << "-bit frames, FRXTH " << c.frxth; }

class RxFifoLevel : public SpiPort, public ::testing::WithParamInterface<RxCase> {};

TEST_P(RxFifoLevel, RxneFollowsTheThreshold) {
    const auto& c = GetParam();
    setup(c.bits, 0, 0, c.frxth ? FRXTH : 0);
    enable();
    for (unsigned i = 0; i < c.frames; ++i) {
        port.write(DR, c.bits > 8 ? 2 : 1, 0);
        drain();
    }
    EXPECT_EQ((sr() & RXNE) != 0, c.rxne);
    EXPECT_EQ(frlvl(), c.frlvl);
    EXPECT_FALSE(sr() & OVR);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, RxFifoLevel,
    ::testing::Values(RxCase{8, false, 1, false, 1}, RxCase{8, false, 2, true, 2}, RxCase{8, true, 1, true, 1},
                      RxCase{8, true, 3, true, 3}, RxCase{8, false, 4, true, 3}, RxCase{16, false, 1, true, 2},
                      RxCase{16, true, 1, true, 2}, RxCase{16, false, 2, true, 3}, RxCase{12, false, 1, true, 2}));

// Draining by 8-bit reads walks FRLVL down byte by byte; RXNE (FRXTH 0) drops below 16 bits.
TEST_F(SpiPort, ByteReadsOfSixteenBitFrames) {
    setup(16, 0);
    enable();
    select();
    slave.miso = {0x12, 0x34, 0x56, 0x78};
    port.write(DR, 2, 0);
    port.write(DR, 2, 0);
    drain();
    // Three bytes have no level of their own: FRLVL reads full (11) until two remain.
    const std::vector<std::pair<unsigned, bool>> after = {{3, true}, {2, true}, {1, false}, {0, false}};
    const std::vector<std::uint32_t> bytes = {0x34, 0x12, 0x78, 0x56};
    EXPECT_EQ(frlvl(), 3u);
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(port.read(DR, 1), bytes[i]);
        EXPECT_EQ(frlvl(), after[i].first);
        EXPECT_EQ((sr() & RXNE) != 0, after[i].second);
    }
}

// ---- Overrun -------------------------------------------------------------------------

TEST_F(SpiPort, OverrunLosesFramesUntilClearedByDrReadThenSrRead) {
    setup(16, 0);
    enable();
    select();
    slave.miso = {0xA1, 0xA2, 0xB1, 0xB2, 0xC1, 0xC2, 0xD1, 0xD2, 0xE1, 0xE2, 0xF1, 0xF2};
    for (int i = 0; i < 4; ++i) {
        port.write(DR, 2, 0);
        drain();
    }
    EXPECT_TRUE(sr() & OVR);
    EXPECT_TRUE(sr() & OVR) << "an SR read alone does not clear OVR";
    EXPECT_EQ(port.faults().rx_overrun, 2u);
    auto faults = of<SpiFault>();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].what, SpiFault::What::Overrun);
    EXPECT_EQ(faults[0].frame, 0xC1C2);

    // The FIFO keeps the frames that arrived before the overrun.
    EXPECT_EQ(port.read(DR, 2), 0xA1A2u);
    // Still lost while OVR stands, even with room in the FIFO.
    port.write(DR, 2, 0);
    drain();
    EXPECT_EQ(port.faults().rx_overrun, 3u);
    EXPECT_TRUE(sr() & OVR) << "the SR read after the DR read still shows OVR";
    EXPECT_FALSE(sr() & OVR);
    EXPECT_EQ(port.read(DR, 2), 0xB1B2u);
    port.write(DR, 2, 0);
    drain();
    EXPECT_FALSE(sr() & OVR);
    EXPECT_EQ(port.read(DR, 2), 0xF1F2u);
}

// ---- Mode fault ----------------------------------------------------------------------

struct ModeCase {
    const char* name;
    std::uint16_t cr1;
    bool fault;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ModeFault : public SpiPort, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeFault, SoftwareNssNeedsSsi) {
    const auto& c = GetParam();
    port.write(CR2, 2, 15u << DS_SHIFT);
    port.write(CR1, 2, c.cr1);
    EXPECT_EQ((sr() & MODF) != 0, c.fault);
    const std::uint16_t cr1 = static_cast<std::uint16_t>(port.read(CR1, 2));
    if (c.fault) {
        EXPECT_EQ(cr1 & (MSTR | SPE), 0u);
        EXPECT_EQ(cr1 & ~(MSTR | SPE), c.cr1 & ~(MSTR | SPE));
        EXPECT_EQ(port.faults().modf, 1u);
        ASSERT_EQ(of<SpiFault>().size(), 1u);
        EXPECT_EQ(of<SpiFault>()[0].what, SpiFault::What::Modf);
    } else {
        EXPECT_EQ(cr1, c.cr1);
    }
    // A faulted port sends nothing.
    select();
    port.write(DR, 2, 0x1234);
    drain();
    EXPECT_EQ(slave.bytes.empty(), c.fault || !(c.cr1 & SPE));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ModeFault,
    ::testing::Values(ModeCase{"master_ssm_without_ssi", MSTR | SSM | SPE, true},
                      ModeCase{"master_ssm_ssi", MSTR | SSM | SSI | SPE, false},
                      ModeCase{"firmware_setting_prescaler_256", MSTR | SSM | SSI | SPE | (7u << BR_SHIFT), false},
                      ModeCase{"not_yet_enabled", MSTR | SSM, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpiPort, ModeFaultClearsBySrAccessThenCr1Write) {
    port.write(CR1, 2, MSTR | SSM | SPE);
    ASSERT_TRUE(port.read(SR, 2) & MODF);  // this SR read arms the clearing
    port.write(CR1, 2, kMaster | SPE);
    EXPECT_FALSE(sr() & MODF);
    EXPECT_EQ(port.read(CR1, 2) & (MSTR | SPE), MSTR | SPE);

    // Without the SR access first, a CR1 write neither clears MODF nor re-enables.
    Spi other{"spi3", sched, clocks, bus};
    other.write(CR1, 2, MSTR | SSM | SPE);
    other.write(CR1, 2, kMaster | SPE);
    EXPECT_EQ(other.read(CR1, 2) & (MSTR | SPE), 0u);
    EXPECT_TRUE(other.read(SR, 2) & MODF);
}

// ---- Chip select -----------------------------------------------------------------------

struct CutCase {
    unsigned bits_before_edge;
    std::vector<std::uint8_t> device_sees;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << "chip select up after " << c.bits_before_edge << " bits"; }

class ChipSelectCut : public SpiPort, public ::testing::WithParamInterface<CutCase> {};

// Raising the chip select while BSY cuts the frame: the device sees the bytes completed
// before the edge and the edge itself; the trace marks how many bits were clocked.
TEST_P(ChipSelectCut, DeviceSeesOnlyCompletedBytes) {
    const auto& c = GetParam();
    setup(16, 3);
    enable();
    select();
    port.write(DR, 2, 0x8142);
    sched.advance_to(bits_time(c.bits_before_edge, 3, 36'000'000));
    ASSERT_TRUE(sr() & BSY);
    deselect();
    drain();
    EXPECT_EQ(slave.mosi_bytes(), c.device_sees);
    ASSERT_EQ(slave.edges.size(), 2u);
    EXPECT_TRUE(slave.edges[1].second);
    EXPECT_EQ(slave.edges[1].first, bits_time(c.bits_before_edge, 3, 36'000'000));
    auto cycles = of<SpiCycle>();
    ASSERT_EQ(cycles.size(), 1u);
    EXPECT_EQ(cycles[0].mosi, (std::vector<std::int64_t>{0x8142}));
    EXPECT_EQ(cycles[0].cut, c.bits_before_edge);
    EXPECT_TRUE(sr() & RXNE) << "the port still completes its frame";
}

INSTANTIATE_TEST_SUITE_P(Edges, ChipSelectCut,
                         ::testing::Values(CutCase{1, {}}, CutCase{7, {}}, CutCase{8, {0x81}},
                                           CutCase{12, {0x81}}, CutCase{15, {0x81}}));

// A later cycle starts the device's byte count afresh and carries no cut mark.
TEST_F(SpiPort, NextCycleAfterACutIsWhole) {
    setup(16, 0);
    enable();
    select();
    port.write(DR, 2, 0xFFFF);
    sched.advance_to(bits_time(4, 0, 36'000'000));
    deselect();
    drain();
    port.read(DR, 2);
    select();
    port.write(DR, 2, 0x1234);
    drain();
    deselect();
    EXPECT_EQ(slave.mosi_bytes(), (std::vector<std::uint8_t>{0x12, 0x34}));
    auto cycles = of<SpiCycle>();
    ASSERT_EQ(cycles.size(), 2u);
    EXPECT_EQ(cycles[1].cut, -1);
}

struct IdleCase {
    bool idle_high;
    bool device_attached;
    std::uint32_t expect;
};
void PrintTo(const IdleCase& c, std::ostream* os) { *os << (c.idle_high ? "idle 0xffff" : "idle 0x0000") << (c.device_attached ? ", device attached" : ", no device"); }

class NothingSelected : public SpiPort, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(NothingSelected, ReadsTheIdleLevel) {
    const auto& c = GetParam();
    if (!c.device_attached) port.attach(nullptr);
    port.set_idle_level(c.idle_high);
    slave.miso = {0x5A, 0x5A};
    setup(16, 0);
    enable();
    if (!c.device_attached) select();  // a low chip select with nothing behind it
    port.write(DR, 2, 0x1234);
    drain();
    EXPECT_EQ(port.read(DR, 2), c.expect);
    EXPECT_TRUE(slave.bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(Levels, NothingSelected,
                         ::testing::Values(IdleCase{false, true, 0x0000}, IdleCase{true, true, 0xFFFF},
                                           IdleCase{false, false, 0x0000}, IdleCase{true, false, 0xFFFF}));

// ---- Trace of a chip-select cycle ---------------------------------------------------

TEST_F(SpiPort, CycleEventCarriesFramesAndTimes) {
    setup(16, 7);
    enable();
    sched.advance_to(1'000'000);  // 1 us
    select();
    slave.miso = {0x00, 0x24, 0x00, 0x55};
    port.write(DR, 2, 0x1000);
    while (!(sr() & RXNE)) sched.advance_to(sched.next_due());
    port.read(DR, 2);
    port.write(DR, 2, 0x2700);
    while (!(sr() & RXNE)) sched.advance_to(sched.next_due());
    port.read(DR, 2);
    const Picos end = sched.now() + 500'000;
    sched.advance_to(end);
    deselect();

    auto cycles = of<SpiCycle>();
    ASSERT_EQ(cycles.size(), 1u);
    const SpiCycle& c = cycles[0];
    const std::int64_t frame_ns = static_cast<std::int64_t>(to_ns(bits_time(16, 7, 36'000'000)));
    EXPECT_EQ(c.port, "spi2");
    EXPECT_EQ(c.start_ns, 1000);
    EXPECT_EQ(c.end_ns, static_cast<std::int64_t>(to_ns(end)));
    EXPECT_EQ(c.sck_hz, 140625u);
    EXPECT_EQ(c.mosi, (std::vector<std::int64_t>{0x1000, 0x2700}));
    EXPECT_EQ(c.miso, (std::vector<std::int64_t>{0x0024, 0x0055}));
    EXPECT_EQ(c.frame_start_ns, (std::vector<std::int64_t>{1000, 1000 + frame_ns}));
    EXPECT_EQ(c.cut, -1);
    EXPECT_EQ(c.frame_bits, 16u);
    EXPECT_FALSE(c.lsb_first);
    const std::string line = to_json(events.back());
    EXPECT_EQ(line.find("\"cut\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"frame_bits\""), std::string::npos) << "16-bit frames: no field: " << line;
    EXPECT_EQ(events.back().time, end);
}

// Frames of another size than 16 bits, and LSB-first frames, are named, so that the VCD
// and the register decoder clock and split them right.
TEST_F(SpiPort, CycleEventNamesFrameSizeAndBitOrder) {
    for (unsigned bits : {8u, 12u})
        for (bool lsb : {false, true}) {
            events.clear();
            setup(bits, 7, lsb ? LSBFIRST : 0);
            enable();
            select();
            port.write(DR, bits > 8 ? 2 : 1, 0x81);
            drain();
            deselect();
            auto cycles = of<SpiCycle>();
            ASSERT_EQ(cycles.size(), 1u) << bits;
            EXPECT_EQ(cycles[0].frame_bits, bits);
            EXPECT_EQ(cycles[0].lsb_first, lsb) << bits;
            EXPECT_NE(to_json(events.back()).find(",\"frame_bits\":" + std::to_string(bits)), std::string::npos);
            port.write(CR1, 2, 0);
        }
}

// ---- Clock changes and the polling contract -------------------------------------------

// A PCLK1 change applies to the bits still to come and to every later frame.
TEST_F(SpiPort, BitClockFollowsPclk1) {
    set_pclk1(8'000'000);
    setup(16, 0);  // 4 MHz, 250 ns a bit
    enable();
    select();
    port.write(DR, 2, 0xAAAA);
    port.write(DR, 2, 0x5555);
    sched.advance_to(bits_time(8, 0, 8'000'000));
    set_pclk1(36'000'000);  // 18 MHz from here
    drain();
    ASSERT_EQ(slave.bytes.size(), 4u);
    const Picos t8 = bits_time(8, 0, 8'000'000);
    EXPECT_EQ(slave.bytes[1].time, t8 + bits_time(8, 0, 36'000'000));
    EXPECT_EQ(slave.bytes[3].time, t8 + bits_time(24, 0, 36'000'000));
    EXPECT_EQ(slave.bytes[3].sck_hz, 18'000'000u);
}

// Every change of SR happens in a scheduled event or a register write: just before each
// event the port reads as it did right after the previous one, so a CPU polling SR may
// skip ahead to the next event.
TEST_F(SpiPort, StatusChangesOnlyAtEvents) {
    setup(16, 1);
    enable();
    select();
    for (std::uint16_t f : {0x0001, 0x0002, 0x0003}) port.write(DR, 2, f);
    int events_seen = 0;
    while (sched.next_due() != kNever) {
        const auto before = sr();
        const Picos next = sched.next_due();
        if (next > sched.now() + 1) {
            sched.set_now(next - 1);
            EXPECT_EQ(sr(), before) << "at " << sched.now();
        }
        sched.advance_to(next);
        ++events_seen;
        if (sr() & RXNE) port.read(DR, 2);
    }
    EXPECT_GT(events_seen, 0);
    EXPECT_EQ(slave.bytes.size(), 6u);
}

// RCC reset of the port: registers back to their reset values, FIFOs empty.
TEST_F(SpiPort, ResetRestoresResetValues) {
    setup(16, 5, LSBFIRST, FRXTH);
    port.write(CRCPR, 2, 0x1021);
    port.write(DR, 2, 0x1111);
    port.reset();
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> regs = {
        {CR1, 0x0000}, {CR2, 0x0700}, {SR, 0x0002}, {CRCPR, 0x0007}, {RXCRCR, 0}, {TXCRCR, 0}, {I2SCFGR, 0},
        {I2SPR, 0x0002}};
    for (auto [off, v] : regs) EXPECT_EQ(port.read(off, 4), v) << "offset " << off;
}

}  // namespace
}  // namespace spitest
