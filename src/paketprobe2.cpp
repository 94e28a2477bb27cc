// Packet driver experiment on the receiving radio: SPI3 (PB3 SCK, PB4 MISO, PB5 MOSI),
// chip select PA10. Exports meinversuch2, checkreceive2 and send2.
#include <cstring>

#include "packet_driver.h"

namespace {

// 868.150 MHz, 10 kbit/s, 20 kHz deviation, 2-byte sync word 0x41 0x48, variable length
// up to 64 with CRC and whitening.
constexpr std::uint8_t rfm69_base_config[21][2] = {
    {0x01, 0x04},  // RegOpMode: sequencer on, standby
    {0x02, 0x00},  // RegDataModul: packet mode, FSK
    {0x03, 0x0C},  // RegBitrateMsb: 32 MHz / 0x0C80
    {0x04, 0x80},  // RegBitrateLsb
    {0x05, 0x01},  // RegFdevMsb: 0x0148 steps
    {0x06, 0x48},  // RegFdevLsb
    {0x07, 0xD9},  // RegFrfMsb
    {0x08, 0x09},  // RegFrfMid
    {0x09, 0x9A},  // RegFrfLsb
    {0x18, 0x88},  // RegLna: 200 ohm, gain by AGC
    {0x19, 0x4C},  // RegRxBw: 25 kHz
    {0x2C, 0x00},  // RegPreambleMsb
    {0x2D, 0x03},  // RegPreambleLsb: 3 bytes
    {0x2E, 0x88},  // RegSyncConfig: sync on, 2 bytes
    {0x2F, 0x41},  // RegSyncValue1
    {0x30, 0x48},  // RegSyncValue2
    {0x37, 0xD0},  // RegPacketConfig1: variable length, whitening, CRC on
    {0x38, 0x40},  // RegPayloadLength: 64
    {0x3C, 0x8F},  // RegFifoThresh: TX starts on FIFO not empty
    {0x58, 0x1B},  // RegTestLna: normal sensitivity
    {0x6F, 0x30},  // RegTestDagc
};

constexpr PacketModule kPaketprobe2 = {
    .spi = SPI3_BASE,
    .spiClock = RCC_APB1Periph_SPI3,
    .clockAndMosiPins = GPIO_Pin_3 | GPIO_Pin_5,
    .misoPin = GPIO_Pin_4,
    .sckSource = GPIO_PinSource3,
    .mosiSource = GPIO_PinSource5,
    .misoSource = GPIO_PinSource4,
    .alternateFunction = GPIO_AF_6,
    .csPort = GPIOA_BASE,
    .csPin = GPIO_Pin_10,
    .baseConfig = rfm69_base_config,
    .baseConfigRows = 21,
    .setModeSkipsRecorded = false,
    .receiveLogsProgress = false,
    .sendLogsProgress = true,
    .hasTransferfifo = true,
    .packetSentLimitMs = 500,
    .startText = "meinversuch2(): Start",
    .constructorText = "meinversuch2(): constructor()",
    .initText = "meinversuch2(): init()",
    .checkreceiveText = "\r\ncheckreceive2",
};

using Driver = PacketDriver<kPaketprobe2>;

}  // namespace

extern "C" void meinversuch2() { Driver::meinversuch(); }

extern "C" void checkreceive2() { Driver::checkreceive(); }

// Step-by-step transmission of the FIFO burst. "BADCFE" as little-endian words is 0x4142,
// 0x4344, 0x4546; sent high byte first they put ABCDEF on the wire.
extern "C" void send2() {
    std::uint16_t testdata[3];
    std::memcpy(testdata, "BADCFE", sizeof testdata);
    uart_printf("\r\nsend2");
    uart_p("waitForPacketSend          ");
    Driver::waitForPacketSent();
    uart_p("mode standby               \r\n");
    Driver::setMode(RFM69_MODE_STANDBY);
    uart_p("wait for mode ready        ");
    Driver::waitForModeReady();
    uart_p("clear fifo                 ");
    Driver::clearFIFO();
    Driver::select();
    Driver::transferfifo(testdata, 3);
    Driver::unselect();
    uart_p("mode TX                    ");
    Driver::setMode(RFM69_MODE_TX);
    uart_p("waitForPacketSend          ");
    Driver::waitForPacketSent();
    uart_p("mode standby               ");
    Driver::setMode(RFM69_MODE_STANDBY);
}
