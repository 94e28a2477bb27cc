// The register file and the SPI protocol of the RFM69 model: power-on values, read-back
// rules, writes returning the old value, bursts, NSS ending a transaction, the FIFO.
#include "radio_bench.h"

namespace radiotest {
namespace {

// Fixture with one radio left in its power-on state, which is standby. The tests compare what SPI
// transactions return with the register rules, and use fifo_level() where the count has to be seen
// without taking bytes out. radio is declared before m because m is looked up from it.
class Registers : public Bench {
protected:
    Registers() : radio(add("spi2")), m(spi(radio)) {}
    Rfm69& radio;
    Master& m;
};

struct PowerOn {
    std::uint8_t addr;
    std::uint8_t value;
};

TEST_F(Registers, PowerOnValues) {
    static constexpr PowerOn kCases[] = {
        {RegOpMode, 0x04},      {RegDataModul, 0x00},    {RegBitrateMsb, 0x1A},   {RegBitrateLsb, 0x0B},
        {RegFdevMsb, 0x00},     {RegFdevLsb, 0x52},      {RegFrfMsb, 0xE4},       {RegFrfMid, 0xC0},
        {RegFrfLsb, 0x00},      {RegOsc1, 0x41},         {RegVersion, 0x24},      {RegPaLevel, 0x9F},
        {RegPaRamp, 0x09},      {RegOcp, 0x1A},          {RegLna, 0x08},          {RegRxBw, 0x86},
        {RegAfcBw, 0x8A},       {RegAfcFei, 0x10},       {RegRssiConfig, 0x02},   {RegRssiValue, 0xFF},
        {RegDioMapping1, 0x00}, {RegDioMapping2, 0x05},  {RegIrqFlags1, 0x80},    {RegIrqFlags2, 0x00},
        {RegRssiThresh, 0xFF},  {RegPreambleMsb, 0x00},  {RegPreambleLsb, 0x03},  {RegSyncConfig, 0x98},
        {0x2F, 0x00},           {0x30, 0x00},            {0x31, 0x00},            {0x32, 0x00},
        {0x33, 0x00},           {0x34, 0x00},            {0x35, 0x00},            {0x36, 0x00},
        {RegPacketConfig1, 0x10}, {RegPayloadLength, 0x40}, {RegFifoThresh, 0x0F}, {RegPacketConfig2, 0x02},
        {RegTestLna, 0x1B},     {RegTestPa1, 0x55},      {RegTestPa2, 0x70},      {RegTestDagc, 0x00},
        // reserved registers
        {0x0C, 0x02},           {0x14, 0x40},            {0x15, 0xB0},            {0x16, 0x7B},
        {0x17, 0x9B},
    };
    // The address is cast to int because a std::uint8_t would be streamed as a character.
    for (const auto& c : kCases) EXPECT_EQ(m.read(c.addr), c.value) << "register 0x" << std::hex << int(c.addr);
}

struct ReadBack {
    const char* what;
    std::uint8_t addr;
    std::uint8_t written;
    std::uint8_t reads;
};

// In standby, out of any calibration.
TEST_F(Registers, ReadBackRules) {
    static constexpr ReadBack kCases[] = {
        {"OpMode bits 1:0 read 0", RegOpMode, 0x07, 0x04},
        {"Osc1 bits 5:0 read 000001, RcCalDone 1", RegOsc1, 0x3F, 0x41},
        {"Lna LnaCurrentGain reads G1", RegLna, 0x00, 0x08},
        {"Lna bit 6 reads 0, gain field read-only", RegLna, 0xFF, 0x8F},
        {"Lna as paketprobe writes it", RegLna, 0x88, 0x88},
        {"AfcFei start bits read 0, AfcDone 1 in standby", RegAfcFei, 0x2D, 0x1C},
        {"AfcFei cleared", RegAfcFei, 0x00, 0x10},
        {"RssiConfig RssiStart reads 0, RssiDone read-only", RegRssiConfig, 0xFD, 0x02},
        {"RssiValue read-only", RegRssiValue, 0x00, 0xFF},
        {"IrqFlags1 read-only", RegIrqFlags1, 0x00, 0x80},
        {"IrqFlags2 read-only but FifoOverrun", RegIrqFlags2, 0xEF, 0x00},
        {"PacketConfig2 RestartRx reads 0", RegPacketConfig2, 0x16, 0x12},
        {"PacketConfig2 plain", RegPacketConfig2, 0x12, 0x12},
        {"Version read-only", RegVersion, 0x00, 0x24},
        {"DataModul plain", RegDataModul, 0x08, 0x08},
        {"Fdev plain", RegFdevLsb, 0xE1, 0xE1},
        {"Frf plain", RegFrfMsb, 0xD9, 0xD9},
        {"RxBw plain", RegRxBw, 0x82, 0x82},
        {"DioMapping2 plain", RegDioMapping2, 0x07, 0x07},
        {"RssiThresh plain", RegRssiThresh, 0xDC, 0xDC},
        {"SyncValue8 plain", 0x36, 0x01, 0x01},
        {"FifoThresh plain", RegFifoThresh, 0x8F, 0x8F},
        {"TestDagc plain", RegTestDagc, 0x30, 0x30},
        {"PaLevel plain", RegPaLevel, 0x92, 0x92},
    };
    // Rows share one radio, so earlier writes stay in force, and the rows must keep it in standby
    // for AfcDone and ModeReady to read 1. As an example, RegLna written 0xFF reads 0x8F: bit 7
    // and the low three bits are kept, bit 6 reads 0, and bits 5:3 show the current gain, 001.
    for (const auto& c : kCases) {
        m.write(c.addr, c.written);
        EXPECT_EQ(m.read(c.addr), c.reads) << c.what;
    }
}

TEST_F(Registers, WriteReturnsTheOldValue) {
    EXPECT_EQ(m.write(RegPayloadLength, 0x1E), 0x40);
    EXPECT_EQ(m.write(RegPayloadLength, 0x20), 0x1E);
    // The old value as it reads, read-back rules included.
    EXPECT_EQ(m.write(RegLna, 0x00), 0x08);
    EXPECT_EQ(m.write(RegAfcFei, 0x2D), 0x10);
    // The old value is 0x1C rather than the 0x2D just written: the start bits read 0 and AfcDone
    // reads 1 in standby.
    EXPECT_EQ(m.write(RegAfcFei, 0x00), 0x1C);
}

TEST_F(Registers, BurstsAutoIncrementWithOldValues) {
    // The first MISO byte belongs to the address byte, so the old register values start at index
    // 1. The address then steps by one per data byte, through RegFrfMsb, RegFrfMid and RegFrfLsb.
    const Bytes miso = m.transaction({0x80 | RegFrfMsb, 0xD9, 0x00, 0x00});
    EXPECT_EQ(Bytes(miso.begin() + 1, miso.end()), (Bytes{0xE4, 0xC0, 0x00}));
    const Bytes back = m.transaction({RegFrfMsb, 0, 0, 0});
    EXPECT_EQ(Bytes(back.begin() + 1, back.end()), (Bytes{0xD9, 0x00, 0x00}));
    // The three bytes form 0xD90000. One step of the top byte is 65536 * 32 MHz / 2^19 = 4 MHz,
    // and 0xD9 is 217, which gives exactly 868 MHz.
    EXPECT_DOUBLE_EQ(radio.carrier_hz(), 868e6);
    // A read burst runs on from RegSyncConfig into RegSyncValue1.
    const Bytes more = m.transaction({RegSyncConfig, 0, 0, 0});
    EXPECT_EQ(more[1], 0x98);
    EXPECT_EQ(more[2], 0x00);
}

TEST_F(Registers, FifoBurstsStayAtTheFifo) {
    // Address 0 does not auto-increment, so all four bytes enter the FIFO, and the read burst
    // below takes them out in the same order.
    m.write_fifo({0x0A, 0x41, 0x42, 0x43});
    EXPECT_EQ(radio.fifo_level(), 4u);
    EXPECT_EQ(m.read(RegOpMode), 0x04) << "a FIFO burst must not run into RegOpMode";
    EXPECT_EQ(m.read_fifo(4), (Bytes{0x0A, 0x41, 0x42, 0x43}));
    EXPECT_EQ(m.read(RegIrqFlags2) & FifoNotEmpty, 0);
}

TEST_F(Registers, SixteenBitFramesAsTheFirmwareSendsThem) {
    // rfm_fifo_write: 0x80 0x0A, 0x41 0x42 ... 0x49 0x4A, 0x00 0x00 in one cycle.
    Bytes frames{0x80, 0x0A};
    for (std::uint8_t b = 0x41; b <= 0x4A; ++b) frames.push_back(b);
    frames.insert(frames.end(), {0x00, 0x00});
    m.transaction(frames);
    // Fourteen bytes were clocked and the first is the address, leaving the length byte, ten
    // characters and two padding zeros. The read below clocks five data bytes, so 13 - 5 = 8
    // remain.
    EXPECT_EQ(radio.fifo_level(), 13u);
    // rfm_fifo_read: 0x0000 gives the length byte in the low half, then 0x1A1A fillers.
    const Bytes miso = m.transaction({0x00, 0x00, 0x1A, 0x1A, 0x1A, 0x1A});
    EXPECT_EQ(miso[1], 0x0A);
    EXPECT_EQ(Bytes(miso.begin() + 2, miso.end()), (Bytes{0x41, 0x42, 0x43, 0x44}));
    EXPECT_EQ(radio.fifo_level(), 8u);
}

TEST_F(Registers, NssRisingEndsTheTransaction) {
    // Address byte only: nothing written, and the next byte is an address again.
    m.transaction({0x80 | RegPayloadLength});
    EXPECT_EQ(m.read(RegPayloadLength), 0x40);
    // A burst cut after its first data byte writes that byte only.
    m.transaction({0x80 | RegFrfMsb, 0xD9});
    EXPECT_EQ(m.read(RegFrfMsb), 0xD9);
    EXPECT_EQ(m.read(RegFrfMid), 0xC0);
    // A FIFO write burst cut short keeps what was clocked.
    m.transaction({0x80, 0x01, 0x02});
    // The first byte after NSS falls is taken as an address. Had the FIFO burst stayed open, both
    // bytes would have landed in the FIFO and its level would be 4 instead of 2.
    m.transaction({0x80 | RegSyncValue1, 0x5A});
    EXPECT_EQ(radio.fifo_level(), 2u);
    EXPECT_EQ(m.read(RegSyncValue1), 0x5A);
}

TEST_F(Registers, SckAboveTheRatingIsNotedOnce) {
    m.set_sck(10'000'000);
    m.read(RegVersion);
    EXPECT_TRUE(of<RadioNote>().empty()) << "10 MHz is within the rating";
    m.set_sck(18'000'000);
    // Twenty reads exchange 40 bytes above the rating, yet a single note is expected. The data
    // still comes back right, so the note reports the clock without disturbing the transfer.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(m.read(RegVersion), 0x24);
    const auto notes = of<RadioNote>();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].radio, "spi2");
    EXPECT_EQ(notes[0].cause, sim::RadioNote::Cause::Sck);
    EXPECT_EQ(notes[0].value, 18'000'000);
}

TEST_F(Registers, FifoFillsTo66AndOverruns) {
    // Values 1 to 67, one more than the FIFO holds, are all different, so the read-back would show
    // a lost, repeated or overwritten byte. The overrun has to drop the newest byte and keep the
    // first 66 in order.
    Bytes bytes(kFifoSize + 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    m.write_fifo(Bytes(bytes.begin(), bytes.end() - 1));
    EXPECT_EQ(m.read(RegIrqFlags2) & (FifoFull | FifoNotEmpty | FifoOverrun), FifoFull | FifoNotEmpty);
    m.write_fifo({bytes.back()});  // lost
    EXPECT_EQ(m.read(RegIrqFlags2) & (FifoFull | FifoOverrun), FifoFull | FifoOverrun);
    EXPECT_EQ(m.read_fifo(kFifoSize), Bytes(bytes.begin(), bytes.end() - 1));
    EXPECT_EQ(m.read(RegIrqFlags2) & (FifoFull | FifoNotEmpty), 0);
}

TEST_F(Registers, WritingFifoOverrunEmptiesTheFifo) {
    m.write_fifo(Bytes(kFifoSize + 3, 0x55));
    ASSERT_NE(m.read(RegIrqFlags2) & FifoOverrun, 0);
    // The write clears the overrun flag and discards the 66 stored bytes together, so the whole
    // flag register reads 0 afterwards.
    m.write(RegIrqFlags2, FifoOverrun);
    EXPECT_EQ(radio.fifo_level(), 0u);
    EXPECT_EQ(m.read(RegIrqFlags2), 0x00);
}

// The comparison is strict: with threshold 5, five bytes leave FifoLevel clear, the sixth sets it,
// and reading one byte back to five clears it. Bit 7 of 0x85 is not part of the threshold.
TEST_F(Registers, FifoLevelAboveTheThreshold) {
    m.write(RegFifoThresh, 0x85);  // threshold 5
    m.write_fifo(Bytes(5, 0x11));
    EXPECT_EQ(m.read(RegIrqFlags2) & FifoLevel, 0);
    m.write_fifo({0x11});
    EXPECT_NE(m.read(RegIrqFlags2) & FifoLevel, 0);
    m.read(RegFifo);
    EXPECT_EQ(m.read(RegIrqFlags2) & FifoLevel, 0);
}

// FifoLevel is worked out when the FIFO is accessed, not when RegFifoThresh is written. Four bytes
// against a new threshold of 2 still read clear until one is taken out, and three bytes against 10
// still read set until another is put in.
TEST_F(Registers, FifoLevelFollowsAThresholdChangeAtTheNextFifoAccess) {
    m.write(RegFifoThresh, 0x85);  // threshold 5
    m.write_fifo(Bytes(4, 0x11));
    m.write(RegFifoThresh, 0x82);  // threshold 2: the flag keeps the old comparison
    EXPECT_EQ(m.read(RegIrqFlags2) & FifoLevel, 0);
    m.read(RegFifo);               // 3 left, now compared with 2
    EXPECT_NE(m.read(RegIrqFlags2) & FifoLevel, 0);
    m.write(RegFifoThresh, 0x8A);  // threshold 10
    EXPECT_NE(m.read(RegIrqFlags2) & FifoLevel, 0);
    m.write_fifo({0x11});
    EXPECT_EQ(m.read(RegIrqFlags2) & FifoLevel, 0);
}

TEST_F(Registers, ReadingAnEmptyFifoChangesNothing) {
    // Reading with nothing stored must not take the level below zero or move the read position, so
    // the byte written next is still the first one read.
    m.read_fifo(3);
    EXPECT_EQ(radio.fifo_level(), 0u);
    EXPECT_EQ(m.read(RegIrqFlags2), 0x00);
    m.write_fifo({0x77});
    EXPECT_EQ(m.read(RegFifo), 0x77);
}

}  // namespace
}  // namespace radiotest
