// Packet driver experiment on the transmitting radio: SPI2 (PB13 SCK, PB14 MISO, PB15 MOSI),
// chip select PB6. Exports meinversuch1, checkreceive1 and send1.
#include "packet_driver.h"

namespace {

// 868.150 MHz, 2-byte sync word 0xAA 0x2D, fixed length of 1 byte, no CRC.
constexpr std::uint8_t rfm69_base_config[19][2] = {
    {0x01, 0x04},  // RegOpMode: sequencer on, standby
    {0x07, 0xD9},  // RegFrfMsb
    {0x08, 0x09},  // RegFrfMid
    {0x09, 0x9A},  // RegFrfLsb
    {0x18, 0x88},  // RegLna: 200 ohm, gain by AGC
    {0x19, 0x55},  // RegRxBw: 10.4 kHz
    {0x2E, 0x88},  // RegSyncConfig: sync on, 2 bytes
    {0x2F, 0xAA},  // RegSyncValue1
    {0x30, 0x2D},  // RegSyncValue2
    {0x31, 0xD4},  // RegSyncValue3..8: not compared with a 2-byte sync word
    {0x32, 0x01},
    {0x33, 0x01},
    {0x34, 0x01},
    {0x35, 0x01},
    {0x36, 0x01},
    {0x37, 0x00},  // RegPacketConfig1: fixed length, no DC-free, CRC off
    {0x38, 0x01},  // RegPayloadLength
    {0x3C, 0x8F},  // RegFifoThresh: TX starts on FIFO not empty
    {0x6F, 0x30},  // RegTestDagc
};

constexpr PacketModule kPaketprobe = {
    .spi = SPI2_BASE,
    .spiClock = RCC_APB1Periph_SPI2,
    .clockAndMosiPins = GPIO_Pin_13 | GPIO_Pin_15,
    .misoPin = GPIO_Pin_14,
    .sckSource = GPIO_PinSource13,
    .mosiSource = GPIO_PinSource15,
    .misoSource = GPIO_PinSource14,
    .alternateFunction = GPIO_AF_5,
    .csPort = GPIOB_BASE,
    .csPin = GPIO_Pin_6,
    .baseConfig = rfm69_base_config,
    .baseConfigRows = 19,
    .setModeSkipsRecorded = true,
    .receiveLogsProgress = true,
    .sendLogsProgress = false,
    .hasTransferfifo = false,
    .packetSentLimitMs = 100,
    .startText = "meinversuch1(): Start",
    .constructorText = "meinversuch1(): constructor()",
    .initText = "meinversuch1(): init()",
    .checkreceiveText = "\r\ncheckreceive1",
};

using Driver = PacketDriver<kPaketprobe>;

}  // namespace

extern "C" void meinversuch1() { Driver::meinversuch(); }

extern "C" void checkreceive1() { Driver::checkreceive(); }

extern "C" void send1() {
    // send reads five words: "Hello" and five zero bytes, so nothing beyond the buffer.
    const char testdata[10] = {'H', 'e', 'l', 'l', 'o'};
    uart_printf("\r\nsend1");
    Driver::send(testdata, 5);
}
