// The RFM69W radio link, one implementation for every radio module: register access over
// SPI, the packet-mode configuration with its read-back checks, mode control, and the
// transmit and receive paths. Private to src/beacon, src/listener, src/zarvo1 and
// src/zarvo1_receiver: everything here lies in an anonymous namespace, so each module that
// includes it holds its own copy, bound to one radio's port and pins by
// Link<kTransmitterRadio> or Link<kReceiverRadio>. The side's members are constrained to
// it, so a transmitter module has no 16-bit read and a receiver module no transmit path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32f30x.h"

#include "console.h"
#include "gpio_pins.h"
#include "rfm69_registers.h"
#include "timer.h"

namespace {
namespace rfm {

using namespace rfm69;

enum class Side : std::uint8_t { transmitter, receiver };

constexpr std::uint8_t kWrite = 1;
constexpr std::uint8_t kRead = 0;

// Register word: address in the high byte, value in the low byte (RegOpMode <- 0x04 is 0x0104).
constexpr std::uint16_t word(std::uint8_t reg, std::uint8_t value) {
    return static_cast<std::uint16_t>(reg << 8 | value);
}

// Every wait on a radio flag ends after this many register reads.
constexpr std::uint32_t kWaitReads = 8'000'000;

// RegPayloadLength: the receiver accepts at most this many payload bytes ...
constexpr std::uint8_t kMaxPayload = 30;
// ... and one less is the most a packet carries or a receive hands over.
constexpr std::uint8_t kMaxSent = kMaxPayload - 1;
// Length byte and payload as read from the FIFO.
constexpr std::size_t kFifoImage = 1 + kMaxPayload;

// The configuration: rows of writes, each row followed by the read-back checks of its
// registers in the same order. Some registers read back other bits than written.
struct Setting {
    std::uint8_t reg;
    std::uint8_t value;
    std::uint8_t readback;
    bool row_end;
};

constexpr Setting kStandby[] = {
    {RegOpMode, ModeStandby, ModeStandby, true},
};

constexpr Setting kDataModul[] = {
    {RegDataModul, 0x00, 0x00, true},  // packet mode, FSK, no shaping
};

constexpr Setting kPacketSetup[] = {
    {RegOcp, 0x1B, 0x1B, true},            // OcpOn, 100 mA
    {RegDioMapping1, 0x00, 0x00, false},
    {RegDioMapping2, 0x07, 0x07, true},    // ClkOut off
    {RegFrfMsb, 0xD9, 0xD9, false},        // 0xD90000 steps, 868.000 MHz
    {RegFrfMid, 0x00, 0x00, false},
    {RegFrfLsb, 0x00, 0x00, true},
    {RegPacketConfig1, 0x90, 0x90, false}, // variable length, CrcOn
    {RegPayloadLength, kMaxPayload, kMaxPayload, false},
    {RegFifoThresh, 0x80, 0x80, false},    // TxStartCondition FifoNotEmpty
    {RegPacketConfig2, 0x12, 0x12, true},  // InterPacketRxDelay 1, AutoRxRestartOn
    {RegPreambleMsb, 0x00, 0x00, false},
    {RegPreambleLsb, 0x03, 0x03, true},    // 3 bytes
    {RegSyncConfig, 0x88, 0x88, false},    // 2 sync bytes, SyncTol 0
    {RegSyncValue1, 0x2D, 0x2D, false},
    {RegSyncValue2, 0xD4, 0xD4, true},
    {RegLna, 0x00, 0x08, false},           // 50 ohms, AGC; reads back LnaCurrentGain G1
    {RegTestLna, 0x2D, 0x2D, false},       // high sensitivity
    {RegTestDagc, 0x30, 0x30, false},      // improved margin, AFC without low-beta offset
    {RegRssiThresh, 0xDC, 0xDC, false},    // -110 dBm
    {RegAfcFei, 0x2D, 0x1C, true},         // start bits read 0, AfcDone reads 1
};

constexpr Setting kPaLevel[] = {
    {RegPaLevel, 0x92, 0x92, true},  // Pa0On, 0 dBm
};

// A receiver's console lines start after 20 blanks.
constexpr char kIndent[] = "                    ";

// How a radio hangs on the board: its SPI port and pins. Peripherals by base address, so
// a hook-up is a constant.
struct Hookup {
    Side side;
    std::uintptr_t spi;            // SPIx_BASE
    std::uintptr_t bus_port;       // GPIO port of SCK, MISO and MOSI
    std::uint16_t sck_mosi_pins;
    std::uint16_t miso_pin;
    std::uint8_t sck_source;
    std::uint8_t mosi_source;
    std::uint8_t miso_source;
    std::uint8_t af;               // GPIO_AF_x of the three bus pins
    std::uintptr_t cs_port;        // chip select, low = selected
    std::uint16_t cs_pin;
    std::uint32_t spi_clock;       // RCC_APB1Periph_SPIx
    std::uint16_t prescaler;       // SPI_BaudRatePrescaler_x of PCLK1
};

// SPI2: PB13 SCK, PB14 MISO, PB15 MOSI on AF5, chip select PB6; 140.625 kHz from 36 MHz.
constexpr Hookup kTransmitterRadio{
    .side = Side::transmitter,
    .spi = SPI2_BASE,
    .bus_port = GPIOB_BASE,
    .sck_mosi_pins = GPIO_Pin_13 | GPIO_Pin_15,
    .miso_pin = GPIO_Pin_14,
    .sck_source = GPIO_PinSource13,
    .mosi_source = GPIO_PinSource15,
    .miso_source = GPIO_PinSource14,
    .af = GPIO_AF_5,
    .cs_port = GPIOB_BASE,
    .cs_pin = GPIO_Pin_6,
    .spi_clock = RCC_APB1Periph_SPI2,
    .prescaler = SPI_BaudRatePrescaler_256,
};

// SPI3: PB3 SCK, PB4 MISO, PB5 MOSI on AF6, chip select PA10; 18 MHz from 36 MHz.
constexpr Hookup kReceiverRadio{
    .side = Side::receiver,
    .spi = SPI3_BASE,
    .bus_port = GPIOB_BASE,
    .sck_mosi_pins = GPIO_Pin_3 | GPIO_Pin_5,
    .miso_pin = GPIO_Pin_4,
    .sck_source = GPIO_PinSource3,
    .mosi_source = GPIO_PinSource5,
    .miso_source = GPIO_PinSource4,
    .af = GPIO_AF_6,
    .cs_port = GPIOA_BASE,
    .cs_pin = GPIO_Pin_10,
    .spi_clock = RCC_APB1Periph_SPI3,
    .prescaler = SPI_BaudRatePrescaler_2,
};

// One radio's module: register access, configuration and mode control on both sides;
// the transmit path only on a transmitter, the receive path only on a receiver.
template <const Hookup& H>
struct Link {
    static constexpr bool transmitter = H.side == Side::transmitter;
    static constexpr bool receiver = H.side == Side::receiver;

    // The radio's SPI port, fixed at build time.
    static SPI_TypeDef* _spi() { return reinterpret_cast<SPI_TypeDef*>(H.spi); }
    static GPIO_TypeDef* bus_port() { return reinterpret_cast<GPIO_TypeDef*>(H.bus_port); }
    static GPIO_TypeDef* cs_port() { return reinterpret_cast<GPIO_TypeDef*>(H.cs_port); }

    // A line of the configuration: at the margin on a transmitter, indented on a receiver.
    static void say(const char* text) { uart_printf("%s%s", receiver ? kIndent : "", text); }

    // ---- register access -------------------------------------------------------------

    static void select() { GPIO_WriteBit(cs_port(), H.cs_pin, Bit_RESET); }
    static void unselect() { GPIO_WriteBit(cs_port(), H.cs_pin, Bit_SET); }

    // One 16-bit frame on the port; returns the whole frame received.
    static std::uint16_t exchange(std::uint16_t datain) {
        SPI_TypeDef* const spi = _spi();
        while ((spi->SR & SPI_I2S_FLAG_TXE) == 0) {
        }
        spi->DR = datain;
        while ((spi->SR & SPI_I2S_FLAG_RXNE) == 0) {
        }
        return spi->DR;
    }

    static std::uint16_t transfer(std::uint16_t datain) { return exchange(datain) & 0xFF; }

    static std::uint8_t readRegister(std::uint8_t reg) {
        select();
        const auto value = static_cast<std::uint8_t>(transfer(static_cast<std::uint16_t>(reg << 8)));
        unselect();
        return value;
    }

    static std::uint8_t writeRegister(std::uint8_t reg, std::uint8_t newval) {
        select();
        const auto old = static_cast<std::uint8_t>(transfer(word(reg | 0x80, newval)));
        unselect();
        return old;
    }

    static std::uint8_t rfm_cmd(std::uint16_t data, std::uint8_t writeOrRead) {
        const auto reg = static_cast<std::uint8_t>(data >> 8);
        if (writeOrRead != 0) {
            writeRegister(reg, static_cast<std::uint8_t>(data & 0xFF));
            return 0;
        }
        return readRegister(reg);
    }

    static void _assert(std::uint16_t data) {
        const unsigned reg = data >> 8;
        const unsigned expectedValue = data & 0xFF;
        const unsigned actualValue = readRegister(static_cast<std::uint8_t>(reg));
        if (actualValue == expectedValue) {
            uart_printf("                    reg %2x = %2x", reg, actualValue);
        } else {
            uart_printf("                    reg %2x = %2x  expected %2x    FAILED", reg, actualValue,
                        expectedValue);
        }
    }

    // ---- configuration and mode control ----------------------------------------------

    // Reads reg until one of the bits in flag is set, at most kWaitReads times; false when
    // the count ran out.
    static bool wait_for(std::uint8_t reg, std::uint8_t flag) {
        std::uint32_t utimer = kWaitReads;
        for (;;) {
            if ((rfm_cmd(word(reg, 0xFF), kRead) & flag) != 0) return true;
            if (--utimer == 0) return false;
        }
    }

    template <std::size_t N>
    static void apply(const Setting (&table)[N]) {
        std::size_t row = 0;
        for (std::size_t i = 0; i < N; ++i) {
            rfm_cmd(word(table[i].reg, table[i].value), kWrite);
            if (!table[i].row_end) continue;
            for (; row <= i; ++row) _assert(word(table[row].reg, table[row].readback));
        }
    }

    static void rfm_setbit(std::uint32_t bitrate) {
        say("rfm_setbit() start");
        std::uint16_t freqdev;
        std::uint8_t bw;
        if (bitrate == 38400 || bitrate == 57600) {
            freqdev = 1475;  // 90.03 kHz, 250 kHz bandwidth
            bw = 1;
        } else if (bitrate == 115200) {
            freqdev = 1966;  // 120.00 kHz, 400 kHz bandwidth (bit 3 is RxBwMant)
            bw = 8;
        } else {
            freqdev = 737;  // 44.98 kHz, 125 kHz bandwidth
            bw = 2;
        }
        const auto msb = static_cast<std::uint8_t>(freqdev >> 8);
        const auto lsb = static_cast<std::uint8_t>(freqdev & 0xFF);
        rfm_cmd(word(RegFdevMsb, msb), kWrite);
        for (int i = 0; i < 5; ++i) rfm_cmd(word(RegFdevLsb, lsb), kWrite);
        _assert(word(RegFdevMsb, msb));
        _assert(word(RegFdevLsb, lsb));
        // 32 MHz / 0x0D0D, about 9.58 kbit/s, whatever the argument.
        rfm_cmd(word(RegBitrateMsb, 0x0D), kWrite);
        rfm_cmd(word(RegBitrateLsb, 0x0D), kWrite);
        _assert(word(RegBitrateMsb, 0x0D));
        _assert(word(RegBitrateLsb, 0x0D));
        const auto rxbw = static_cast<std::uint8_t>(0x80 | bw);  // DccFreq 4
        rfm_cmd(word(RegRxBw, rxbw), kWrite);
        _assert(word(RegRxBw, rxbw));
        say("rfm_setbit() ende");
    }

    static void rfm_fifo_clear() { rfm_cmd(word(RegIrqFlags2, FifoOverrun), kWrite); }

    static void rfm_rxoff() {
        rfm_cmd(word(RegOpMode, ModeStandby), kWrite);
        wait_for(RegIrqFlags1, ModeReady);
    }

    static void rfm_rxon() {
        rfm_cmd(word(RegOpMode, ModeRx), kWrite);
        wait_for(RegIrqFlags1, ModeReady);
        if constexpr (receiver) _assert(word(RegOpMode, ModeRx));
        wait_for(RegIrqFlags1, RxReady);
    }

    // From power-up to packet-mode reception; every write is read back on the console.
    static void rfm_init() {
        apply(kStandby);
        delay_ms(5);
        apply(kDataModul);
        rfm_setbit(9600);
        apply(kPacketSetup);
        wait_for(RegAfcFei, AfcDone);
        say("Nach while1");
        apply(kPaLevel);
        rfm_cmd(word(RegOsc1, RcCalStart), kWrite);
        wait_for(RegOsc1, RcCalDone);
        say("Nach while2");
        rfm_rxon();
        if constexpr (receiver) uart_printf("                    Nach rxon()");
    }

    static void init_pins(GPIO_TypeDef* port, std::uint32_t pins, GPIOMode_TypeDef mode,
                          GPIOSpeed_TypeDef speed, GPIOPuPd_TypeDef pull) {
        GPIO_InitTypeDef GPIO_InitStructure = push_pull(pins, mode, speed, pull);
        GPIO_Init(port, &GPIO_InitStructure);
    }

    // The radio's start: SCK and MOSI, then MISO, on their alternate function; chip select
    // as an output; the SPI clock; the port as a master with 16-bit frames; then chip
    // select high and 500 ms for the radio. `record` is the module's SPI set-up record.
    static void bring_up(SPI_InitTypeDef& record) {
        init_pins(bus_port(), H.sck_mosi_pins, GPIO_Mode_AF, GPIO_Speed_Level_3, GPIO_PuPd_NOPULL);
        GPIO_PinAFConfig(bus_port(), H.sck_source, H.af);
        GPIO_PinAFConfig(bus_port(), H.mosi_source, H.af);
        init_pins(bus_port(), H.miso_pin, GPIO_Mode_AF, GPIO_Speed_Level_3, GPIO_PuPd_NOPULL);
        GPIO_PinAFConfig(bus_port(), H.miso_source, H.af);
        init_pins(cs_port(), H.cs_pin, GPIO_Mode_OUT, GPIO_Speed_Level_2, GPIO_PuPd_UP);

        RCC_APB1PeriphClockCmd(H.spi_clock, ENABLE);

        record.SPI_Direction = SPI_Direction_2Lines_FullDuplex;
        record.SPI_Mode = SPI_Mode_Master;
        record.SPI_DataSize = SPI_DataSize_16b;
        record.SPI_CPOL = SPI_CPOL_Low;
        record.SPI_CPHA = SPI_CPHA_1Edge;
        record.SPI_NSS = SPI_NSS_Soft;
        record.SPI_BaudRatePrescaler = H.prescaler;
        record.SPI_FirstBit = SPI_FirstBit_MSB;
        record.SPI_CRCPolynomial = 7;
        SPI_Init(_spi(), &record);
        SPI_CalculateCRC(_spi(), DISABLE);
        SPI_Cmd(_spi(), ENABLE);

        unselect();
        delay_ms(500);
    }

    // ---- transmitter side ------------------------------------------------------------

    static void rfm_txon()
        requires(transmitter)
    {
        rfm_cmd(word(RegOpMode, ModeTx), kWrite);
        wait_for(RegIrqFlags1, ModeReady);
        wait_for(RegIrqFlags1, TxReady);
    }

    // One FIFO burst: length byte, the payload two bytes a frame (0x00 filler after an odd
    // last byte), then a closing frame of two 0x00 bytes.
    static void rfm_fifo_write(const std::uint8_t* data, std::uint8_t len)
        requires(transmitter)
    {
        select();
        transfer(static_cast<std::uint16_t>(0x8000 | len));
        for (unsigned k = 0; 2 * k < len; ++k) {
            const unsigned high = data[2 * k];
            const unsigned low = 2 * k + 1 < len ? data[2 * k + 1] : 0x00;
            transfer(static_cast<std::uint16_t>(high << 8 | low));
        }
        transfer(0x0000);
        unselect();
    }

    static std::uint8_t rfm_transmit(const char* data, std::uint8_t length)
        requires(transmitter)
    {
        rfm_rxoff();
        rfm_fifo_clear();
        if (length > kMaxSent) length = kMaxSent;
        rfm_fifo_write(reinterpret_cast<const std::uint8_t*>(data), length);
        rfm_txon();
        if (wait_for(RegIrqFlags2, PacketSent)) {
            uart_printf("rfm_transmit(): wait for package sent abgeschlossen");
        } else {
            uart_printf("rfm_transmit(): wait for package sent FAILED");
        }
        rfm_rxon();
        return 0;
    }

    // The test packet: the letters A to J.
    static void send_testdata()
        requires(transmitter)
    {
        uart_printf("sendzarvo1() startet");
        char array[kFifoImage];
        for (int i = 0; i < 10; ++i) array[i] = static_cast<char>(0x41 + i);
        rfm_transmit(array, 10);
        uart_printf("sendzarvo1() endet");
    }

    // ---- receiver side ---------------------------------------------------------------

    static std::uint16_t transferRead16(std::uint16_t datain)
        requires(receiver)
    {
        return exchange(datain);
    }

    static std::uint8_t rfm_receiving()
        requires(receiver)
    {
        const std::uint8_t status = (rfm_cmd(word(RegIrqFlags2, 0xFF), kRead) & PayloadReady) != 0 ? 1 : 0;
        return status;
    }

    // One FIFO burst: the length byte, then the payload two bytes a frame. A length byte
    // above what the radio is set to accept reads no more than kMaxPayload bytes, so
    // data (kFifoImage bytes) is never overrun.
    static void rfm_fifo_read(char* data, std::uint8_t wnr)
        requires(receiver)
    {
        select();
        if (wnr == 0) {
            const auto len = static_cast<std::uint8_t>(transfer(0x0000));
            data[0] = static_cast<char>(len);
            uart_printf("                    rfm_fifo_wnr(): Empfange %d bytes", static_cast<int>(len));
            const unsigned n = len < kMaxPayload ? len : kMaxPayload;
            for (unsigned k = 0; 2 * k < n; ++k) {
                const std::uint16_t temp = transferRead16(0x1A1A);  // filler: ignored by the radio
                data[2 * k + 1] = static_cast<char>(temp >> 8);
                data[2 * k + 2] = static_cast<char>(temp & 0xFF);
            }
        }
        unselect();
    }

    static std::uint8_t rfm_receive(char* data, std::uint8_t* length)
        requires(receiver)
    {
        char fifoarray[kFifoImage];
        rfm_rxoff();
        rfm_fifo_read(fifoarray, 0);
        std::uint8_t length_local = static_cast<std::uint8_t>(fifoarray[0]);
        if (length_local > kMaxSent) length_local = kMaxSent;
        for (unsigned i = 0; i < length_local; ++i) data[i] = fifoarray[i + 1];
        data[length_local] = 0;
        rfm_fifo_clear();
        rfm_rxon();
        *length = length_local;
        return 1;
    }

    // Polls for packets for ever and prints each payload byte on a line of its own.
    [[noreturn]] static void receive_loop()
        requires(receiver)
    {
        char array[kFifoImage];
        std::uint8_t rx_length = 0;
        for (;;) {
            if (rfm_receiving() == 0) continue;
            uart_printf("                    receiving...");
            rfm_receive(array, &rx_length);
            for (unsigned i = 0; i < rx_length; ++i) {
                uart_printf("                    0x%02x", static_cast<unsigned>(static_cast<std::uint8_t>(array[i])));
            }
            uart_printf("                    receiving endet");
        }
    }
};

}  // namespace rfm
}  // namespace
