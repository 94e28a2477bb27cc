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

namespace sim {

// What one radio position (the radio behind SPI2 or SPI3) is made to do.
struct RadioSlotScenario {
    enum class Presence { Present, AbsentLow, AbsentHigh };  // absent: MISO reads 0x00 / 0xFF
    Presence presence = Presence::Present;
    bool no_mode_ready = false;   // ModeReady never sets after a mode change
    bool no_packet_sent = false;  // PacketSent never sets
    bool no_rc_cal = false;       // RcCalDone never sets after RcCalStart
    bool no_afc = false;          // AfcDone never sets in RX
    std::vector<std::pair<std::uint8_t, std::uint8_t>> reg_reads;  // register reads back this value

    bool present() const { return presence == Presence::Present; }
};

// A packet from a transmitter outside the board. bytes go on the air after preamble and
// sync word as given (the length byte included, so any length byte can be sent); the CRC
// is appended as chosen; whitening covers bytes and CRC.
struct InjectedPacket {
    enum class Crc { Good, Bad, None };
    Picos at = 0;
    std::uint32_t carrier_hz = 868'000'000;
    std::uint32_t bitrate = 9578;
    std::uint32_t fdev_hz = 45'000;
    std::vector<std::uint8_t> sync{0x2D, 0xD4};
    std::vector<std::uint8_t> bytes;
    Crc crc = Crc::Good;
    bool whiten = false;
    unsigned preamble = 3;  // 0xAA bytes
    double rssi_dbm = -60;  // level at the board's radios
};

// The channel held busy (an unmodulated carrier, nothing decodable) for a time.
struct ChannelBusy {
    Picos at = 0;
    Picos duration = 0;
    double rssi_dbm = -60;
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
