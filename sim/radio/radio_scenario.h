// Radio scenarios of the simulated board: radios made absent or faulty, packets from an
// outside transmitter, a busy channel, the MISO idle level, the path loss. Built in C++
// or parsed from the program's options (--radio, --inject, --channel-busy, --spi-idle,
// --path-loss).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/sim_time.h"
#include "sim/radio/packet.h"
#include "sim/radio/rfm69.h"

namespace sim {

// What the radio behind SPI2 or SPI3 is made to do (absent, never ModeReady, ...).
using RadioSlotScenario = RadioFaults;

// A packet from a transmitter outside the board. bytes go on the air after preamble and
// sync word as given (the length byte included, so any length byte can be sent); the CRC
// is appended as chosen; whitening covers bytes and CRC. The air takes it as an OutsidePacket.
struct InjectedPacket {
    using Crc = rfm::CrcMode;
    Picos at = 0;
    std::uint32_t carrier_hz = 868'000'000;
    std::uint32_t bitrate = 9578;
    std::uint32_t fdev_hz = 45'000;
    std::vector<std::uint8_t> sync{0x2D, 0xD4};
    std::vector<std::uint8_t> bytes;
    Crc crc = Crc::Good;
    bool whiten = false;
    unsigned preamble = 3;         // 0xAA bytes
    double rssi_dbm = -60;         // level at the board's radios
    unsigned modulation = 0;       // 0 FSK, 1 OOK
    bool raw = false;              // bytes are the whole stream: nothing added, nothing whitened
    std::string name = "outside";  // sender in the trace
};

// The channel held busy (an unmodulated carrier, nothing decodable) for a time.
struct ChannelBusy {
    Picos at = 0;
    Picos duration = 0;
    double rssi_dbm = -60;
    std::uint32_t carrier_hz = 868'000'000;
};

struct RadioScenario {
    RadioSlotScenario spi2, spi3;
    std::vector<InjectedPacket> injections;
    std::vector<ChannelBusy> busy;
    bool spi_idle_high = false;           // MISO with no device selected: 0x0000 or 0xFFFF
    std::optional<double> path_loss_db;   // between the board's two radios; unset: the air's default

    RadioSlotScenario& slot(unsigned spi) { return spi == 2 ? spi2 : spi3; }
    const RadioSlotScenario& slot(unsigned spi) const { return spi == 2 ? spi2 : spi3; }
};

// Parses one option by name (with its leading dashes) and value into the scenario.
// Returns false with a message in error when the name is not a radio option (error
// empty) or the value is malformed (error set).
bool parse_radio_option(std::string_view name, std::string_view value, RadioScenario& scenario,
                        std::string& error);

// For a command line: looks at args[i] ("--radio X" or "--radio=X"). Returns the number of
// arguments taken (1 or 2), 0 when args[i] is not a radio option, -1 with error set when
// its value is missing or malformed.
int parse_radio_args(std::span<char* const> args, std::size_t i, RadioScenario& scenario, std::string& error);

// The options' lines for the program's --help.
std::string radio_options_help();

}  // namespace sim
