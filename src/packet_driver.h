// Packet driver for one RFM69 radio: mode tracking, power in dBm, RSSI, carrier sense and
// word packets of up to 64 words, every register access logged on the console. Included
// by src/paketprobe.cpp and src/paketprobe2.cpp only; each instantiates PacketDriver with
// its own module description inside its anonymous namespace, so the state and every
// operation stay file-local to that module.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <strings.h>

#include "stm32f30x.h"
#include "console.h"
#include "gpio_pins.h"
#include "rfm69_registers.h"
#include "timer.h"

namespace {

using namespace rfm69;

enum RFM69Mode : std::uint8_t {
    RFM69_MODE_SLEEP = 0,
    RFM69_MODE_STANDBY = 1,
    RFM69_MODE_FS = 2,
    RFM69_MODE_TX = 3,
    RFM69_MODE_RX = 4,
};

constexpr unsigned kMaxPacketWords = 64;   // longest request `send` accepts
constexpr int kFreeChannelBelowDBm = -85;   // channelFree: RSSI below this
constexpr std::uint32_t kModeReadyLimitMs = 100;
constexpr std::uint32_t kRssiDoneLimitMs = 10;
constexpr std::uint32_t kCarrierSenseLimitMs = 500;

// What sets one experiment module apart: its radio's port and pins, its base table, the
// texts it prints and the rules in which the two modules differ.
struct PacketModule {
    std::uintptr_t spi;             // SPI2_BASE or SPI3_BASE
    std::uint32_t spiClock;         // RCC_APB1Periph_SPIx
    std::uint16_t clockAndMosiPins; // SCK | MOSI on GPIOB
    std::uint16_t misoPin;          // MISO on GPIOB
    std::uint8_t sckSource, mosiSource, misoSource, alternateFunction;
    std::uintptr_t csPort;          // GPIOx_BASE of the chip-select pin
    std::uint16_t csPin;
    const std::uint8_t (*baseConfig)[2];
    std::uint8_t baseConfigRows;
    bool setModeSkipsRecorded;      // paketprobe: no write when the mode is already recorded
    bool receiveLogsProgress;       // paketprobe: progress texts in _receive
    bool sendLogsProgress;          // paketprobe2: progress texts in send
    bool hasTransferfifo;           // paketprobe2: FIFO burst for send2
    std::uint32_t packetSentLimitMs;
    const char* startText;
    const char* constructorText;
    const char* initText;
    const char* checkreceiveText;
};

template <const PacketModule& M>
struct PacketDriver {
    // Through a constant of its own, so GCC initialises the pointer statically (no
    // start-up constructor).
    static constexpr std::uintptr_t kSpiBase = M.spi;
    static inline SPI_TypeDef* const _spi = reinterpret_cast<SPI_TypeDef*>(kSpiBase);
    static inline std::uint8_t _powerLevel = 0;
    static inline RFM69Mode _mode = RFM69_MODE_SLEEP;
    static inline std::uint8_t _csmaEnabled = 0;
    static inline std::uint8_t _autoReadRSSI = 0;
    static inline std::uint8_t _highPowerDevice = 0;
    static inline std::uint8_t _highPowerSettings = 0;
    static inline std::uint8_t _isInitialized = 0;
    static inline std::uint8_t _isInitializedVonMir = 0;
    static inline int _rssi = 0;
    static inline char _rxBuffer[64] = {};
    static inline unsigned int _rxBufferLength = 0;

    static GPIO_TypeDef* csPort() { return reinterpret_cast<GPIO_TypeDef*>(M.csPort); }

    // ---- state and register access ----

    static void constructor() {
        _isInitialized = 0;
        _mode = RFM69_MODE_STANDBY;
        _highPowerDevice = 0;
        _powerLevel = 0;
        _rssi = -127;
        _autoReadRSSI = 0;
        _highPowerSettings = 0;
        _csmaEnabled = 0;
        _rxBufferLength = 0;
    }

    static void select() { GPIO_WriteBit(csPort(), M.csPin, Bit_RESET); }
    static void unselect() { GPIO_WriteBit(csPort(), M.csPin, Bit_SET); }

    static std::uint16_t transfer(std::uint16_t datain) {
        while ((_spi->SR & SPI_I2S_FLAG_TXE) == 0) {}
        _spi->DR = datain;
        while ((_spi->SR & SPI_I2S_FLAG_RXNE) == 0) {}
        const std::uint16_t dataout = _spi->DR;
        return dataout & 0xFF;
    }

    // FIFO burst of `len` words after the header 0x80 | len. The TX FIFO holds two frames,
    // so every word waits for TXE. The answers are not wanted: once the last frame has
    // left (BSY clear), the RX FIFO is emptied and OVR cleared, so the next transfer
    // reads its own answer.
    static std::uint16_t transferfifo(const std::uint16_t* ptr, std::uint8_t len)
        requires(M.hasTransferfifo)
    {
        while ((_spi->SR & SPI_I2S_FLAG_TXE) == 0) {}
        _spi->DR = static_cast<std::uint16_t>(0x8000 | len);
        for (std::uint8_t i = 0; i < len; i++) {
            while ((_spi->SR & SPI_I2S_FLAG_TXE) == 0) {}
            _spi->DR = ptr[i];
        }
        while ((_spi->SR & SPI_I2S_FLAG_BSY) != 0) {}
        while ((_spi->SR & SPI_I2S_FLAG_RXNE) != 0) (void)_spi->DR;
        // OVR clears on a read of DR followed by a read of SR.
        (void)_spi->DR;
        (void)_spi->SR;
        return len;
    }

    static std::uint8_t readRegister(std::uint8_t reg) {
        select();
        const std::uint16_t value16 = transfer(static_cast<std::uint16_t>(reg << 8));
        unselect();
        if (_isInitializedVonMir)
            uart_printf("    read(%2x) = %4x ", reg, value16);
        else
            uart_p("         r %4x ", value16);
        return static_cast<std::uint8_t>(value16);
    }

    static std::uint8_t writeRegister(std::uint8_t reg, std::uint8_t newval) {
        select();
        const std::uint8_t upper = reg | 0x80;
        const std::uint8_t lower = newval;
        const std::uint16_t output = static_cast<std::uint16_t>((upper << 8) | lower);
        const std::uint16_t value16 = transfer(output);
        unselect();
        if (_isInitializedVonMir)
            uart_printf("    w(%04x)  = %4x ", output, value16);
        else
            uart_p("           w %04x %4x ", output, value16);
        return static_cast<std::uint8_t>(value16);
    }

    // Unsigned difference: a wrap of the millisecond counter does no harm.
    static bool within(std::uint32_t since, std::uint32_t limitMs) { return gettime() - since < limitMs; }

    // ---- configuration, modes and power ----

    static void setCustomConfig(const std::uint8_t (*config)[2], unsigned int length) {
        for (std::uint8_t i = 0; i < length; i++) writeRegister(config[i][0], config[i][1]);
    }

    static std::uint8_t init() {
        setCustomConfig(M.baseConfig, M.baseConfigRows);
        setPASettings(0);
        clearFIFO();
        _isInitialized = 1;
        return _isInitialized;
    }

    static RFM69Mode setMode(RFM69Mode mode) {
        if constexpr (M.setModeSkipsRecorded) {
            if (mode == _mode || mode > RFM69_MODE_RX) return _mode;
        }
        writeRegister(RegOpMode, static_cast<std::uint8_t>(mode << 2));
        _mode = mode;
        return _mode;
    }

    static void sleep() { setMode(RFM69_MODE_SLEEP); }

    static void waitForModeReady() {
        const std::uint32_t timeEntry = gettime();
        do {
            if (readRegister(RegIrqFlags1) & ModeReady) return;
        } while (within(timeEntry, kModeReadyLimitMs));
    }

    static void clearFIFO() { writeRegister(RegIrqFlags2, FifoOverrun); }

    static void setPASettings(std::uint8_t forcePA) {
        writeRegister(RegOcp, _highPowerDevice ? 0x0A : 0x1A);
        std::uint8_t pa;
        if (forcePA == 0) {
            pa = _highPowerDevice == 1 ? Pa1On : Pa0On;
        } else {
            pa = 0;
            if (forcePA & 0x01) pa |= Pa0On;
            if (forcePA & 0x02) pa |= Pa1On;
            if (forcePA & 0x04) pa |= Pa2On;
            _highPowerSettings = (forcePA & 0x08) ? 1 : 0;
            setHighPowerSettings(_highPowerSettings);
        }
        const std::uint8_t old = readRegister(RegPaLevel);
        writeRegister(RegPaLevel, (old & OutputPower) | pa);
    }

    static void setPowerLevel(std::uint8_t power) {
        if (power > 31) power = 31;
        const std::uint8_t old = readRegister(RegPaLevel);
        writeRegister(RegPaLevel, (old & 0xE0) | power);
        _powerLevel = power;
    }

    static int setPowerDBm(std::int8_t dBm) {
        if (dBm < -18 || dBm > 20) return -1;
        if (_highPowerDevice == 0 && dBm > 13) return -1;
        if (_highPowerDevice == 1 && dBm < -2) return -1;
        if (_highPowerDevice == 0) {
            writeRegister(RegPaLevel, static_cast<std::uint8_t>(Pa0On | (dBm + 18)));
        } else {
            if (dBm <= 13)
                writeRegister(RegPaLevel, static_cast<std::uint8_t>(Pa1On | (dBm + 18)));
            else if (dBm <= 17)
                writeRegister(RegPaLevel, static_cast<std::uint8_t>(0x60 | (dBm + 14)));
            else
                writeRegister(RegPaLevel, static_cast<std::uint8_t>(0x60 | (dBm + 11)));
            _highPowerSettings = dBm >= 18 ? 1 : 0;
            setHighPowerSettings(_highPowerSettings);
        }
        return 0;
    }

    static void setHighPowerSettings(std::uint8_t enable) {
        if (enable == 1 && _highPowerDevice == 0) enable = 0;
        writeRegister(RegTestPa1, enable ? 0x5D : 0x55);
        writeRegister(RegTestPa2, enable ? 0x7C : 0x70);
    }

    // ---- packets ----

    static int readRSSI() {
        const int value = readRegister(RegRssiValue);
        _rssi = -value / 2;
        return _rssi;
    }

    static std::uint8_t channelFree() { return readRSSI() < kFreeChannelBelowDBm ? 1 : 0; }

    static void waitForPacketSent() {
        const std::uint32_t timeEntry = gettime();
        do {
            if (readRegister(RegIrqFlags2) & PacketSent) return;
        } while (within(timeEntry, M.packetSentLimitMs));
    }

    static void setCSMA(std::uint8_t enable) { _csmaEnabled = enable; }

    static int _receive(char* data, unsigned int dataLength) {
        if (_mode != RFM69_MODE_RX) {
            if constexpr (M.receiveLogsProgress) uart_p("_receive setMode RX        ");
            setMode(RFM69_MODE_RX);
            if constexpr (M.receiveLogsProgress) uart_p("_receive waitForModeReady  ");
            waitForModeReady();
        }
        if constexpr (M.receiveLogsProgress) uart_p("_receive PayloadReady        ");
        if ((readRegister(RegIrqFlags2) & PayloadReady) == 0) {
            if constexpr (M.receiveLogsProgress) uart_p("_receive return 0\r\n");
            return 0;
        }
        setMode(RFM69_MODE_STANDBY);
        unsigned int bytesRead = 0;
        while ((readRegister(RegIrqFlags2) & FifoNotEmpty) != 0 && bytesRead < dataLength) {
            data[bytesRead] = static_cast<char>(readRegister(RegFifo));
            bytesRead++;
        }
        if (_autoReadRSSI == 1) readRSSI();
        setMode(RFM69_MODE_RX);
        return static_cast<int>(bytesRead);
    }

    // Listen-before-talk set-up: bit 5 of RegPacketConfig2 set, RestartRx written 0.
    static void restartListening() {
        const std::uint8_t old = readRegister(RegPacketConfig2);
        writeRegister(RegPacketConfig2, (old & 0xDB) | 0x20);
    }

    static void waitForRssiDone(std::uint32_t since) {
        do {
            if (readRegister(RegRssiConfig) & RssiDone) return;
        } while (within(since, kRssiDoneLimitMs));
    }

    // Sends min(dataLength, 64) little-endian words from `data`, each high byte first.
    static int send(const void* data, unsigned int dataLength) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        if (_mode != RFM69_MODE_SLEEP) {
            setMode(RFM69_MODE_STANDBY);
            waitForModeReady();
        }
        clearFIFO();
        if (dataLength > kMaxPacketWords) dataLength = kMaxPacketWords;
        if (dataLength == 0) return 0;

        if (_csmaEnabled != 0) {
            restartListening();
            setMode(RFM69_MODE_RX);
            const std::uint32_t timeEntry = gettime();
            waitForRssiDone(timeEntry);
            while (channelFree() == 0 && within(timeEntry, kCarrierSenseLimitMs)) {
                delay_ms(static_cast<std::uint32_t>(std::rand() % 10));
                const int bytesRead = _receive(_rxBuffer, sizeof _rxBuffer);
                if (bytesRead > 0) {
                    _rxBufferLength = static_cast<unsigned int>(bytesRead);
                    restartListening();
                    waitForRssiDone(gettime());
                }
            }
            setMode(RFM69_MODE_STANDBY);
        }

        const auto header = static_cast<std::uint16_t>(0x8000 | dataLength);
        select();
        if constexpr (M.sendLogsProgress) uart_p("transfer %4x               ", header);
        transfer(header);
        for (std::uint8_t i = 0; i < dataLength; i++) {
            const auto word = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            if constexpr (M.sendLogsProgress) uart_p("payload %4x                \r\n", word);
            transfer(word);
        }
        unselect();
        if constexpr (M.sendLogsProgress) uart_p("setMode1\r\n");
        setMode(RFM69_MODE_TX);
        waitForPacketSent();
        if constexpr (M.sendLogsProgress) uart_p("setMode2\r\n");
        setMode(RFM69_MODE_STANDBY);
        return static_cast<int>(dataLength);
    }

    // ---- experiment entry points shared by both modules ----

    static void meinversuch() {
        _isInitializedVonMir = 0;
        uart_printf("%s", M.startText);

        GPIO_InitTypeDef GPIO_InitStructure =
            push_pull(M.clockAndMosiPins, GPIO_Mode_AF, GPIO_Speed_Level_3, GPIO_PuPd_NOPULL);
        GPIO_Init(GPIOB, &GPIO_InitStructure);
        GPIO_PinAFConfig(GPIOB, M.sckSource, M.alternateFunction);
        GPIO_PinAFConfig(GPIOB, M.mosiSource, M.alternateFunction);

        GPIO_InitStructure.GPIO_Pin = M.misoPin;
        GPIO_Init(GPIOB, &GPIO_InitStructure);
        GPIO_PinAFConfig(GPIOB, M.misoSource, M.alternateFunction);

        GPIO_InitStructure = push_pull(M.csPin, GPIO_Mode_OUT, GPIO_Speed_Level_2, GPIO_PuPd_UP);
        GPIO_Init(csPort(), &GPIO_InitStructure);

        RCC_APB1PeriphClockCmd(M.spiClock, ENABLE);

        SPI_InitTypeDef SPI_InitStructure;
        SPI_InitStructure.SPI_Direction = SPI_Direction_2Lines_FullDuplex;
        SPI_InitStructure.SPI_Mode = SPI_Mode_Master;
        SPI_InitStructure.SPI_DataSize = SPI_DataSize_16b;
        SPI_InitStructure.SPI_CPOL = SPI_CPOL_Low;
        SPI_InitStructure.SPI_CPHA = SPI_CPHA_1Edge;
        SPI_InitStructure.SPI_NSS = SPI_NSS_Soft;
        SPI_InitStructure.SPI_BaudRatePrescaler = SPI_BaudRatePrescaler_2;
        SPI_InitStructure.SPI_FirstBit = SPI_FirstBit_MSB;
        SPI_InitStructure.SPI_CRCPolynomial = 7;
        SPI_Init(_spi, &SPI_InitStructure);
        SPI_CalculateCRC(_spi, DISABLE);
        SPI_Cmd(_spi, ENABLE);

        unselect();
        delay_ms(500);

        // Register check, one console line per row: the value before, the write with the
        // byte that came back, the value after.
        for (std::uint8_t i = 0; i < M.baseConfigRows; i++) {
            const std::uint8_t reg = M.baseConfig[i][0];
            const std::uint8_t newval = M.baseConfig[i][1];
            uart_p(" reg %2x ", reg);
            readRegister(reg);
            writeRegister(reg, newval);
            const std::uint8_t istwert = readRegister(reg);
            if (istwert != newval) uart_p("FEHLER!");
            uart_p("\r\n");
        }

        _isInitializedVonMir = 1;
        uart_printf("%s", M.constructorText);
        constructor();
        uart_printf("%s", M.initText);
        init();
        setPowerDBm(10);
    }

    // Bytes from the air reach the terminal as characters only when printable ASCII.
    static char printable(char c) { return c >= 0x20 && c <= 0x7E ? c : '.'; }

    static void checkreceive() {
        char rx[64];
        uart_printf("%s", M.checkreceiveText);
        bzero(rx, sizeof rx);
        const int bytesReceived = _receive(rx, sizeof rx);
        if (bytesReceived > 0) {
            uart_printf("%d bytes received.", bytesReceived);
            for (std::uint8_t i = 0; i < bytesReceived; i++)
                uart_printf("%d %c", static_cast<std::uint8_t>(rx[i]), printable(rx[i]));
        }
    }
};

}  // namespace
