// Radio scenarios of the simulated board: radios made absent or faulty, packets from an
// outside transmitter, a busy channel, the MISO idle level, the path loss. Built in C++
// or parsed from the values of the program's options (--radio, --inject, --channel-busy,
// --spi-idle, --path-loss).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/radio/air.h"
#include "sim/radio/rfm69.h"

namespace sim {

struct RadioScenario {
    RadioFaults spi2, spi3;
    std::vector<OutsidePacket> injections;  // outside transmitters
    std::vector<CarrierHold> busy;          // the channel held busy
    bool spi_idle_high = false;           // MISO with no device selected: 0x0000 or 0xFFFF
    std::optional<double> path_loss_db;   // between the board's two radios; unset: the air's default

    RadioFaults& slot(unsigned spi) { return spi == 2 ? spi2 : spi3; }
    const RadioFaults& slot(unsigned spi) const { return spi == 2 ? spi2 : spi3; }
};

// The values of the options, each added to the scenario. A malformed value throws
// std::invalid_argument with a message that starts with the option's name ("--inject: crc=ok
// is not good, bad or none"); repeated options add up (several --radio settings, several
// packets).
void parse_radio(std::string_view value, RadioScenario& scenario);         // spiN:SETTING,...
void parse_inject(std::string_view value, RadioScenario& scenario);        // KEY=VALUE,...
void parse_channel_busy(std::string_view value, RadioScenario& scenario);  // at=S,for=S,...
void parse_spi_idle(std::string_view value, RadioScenario& scenario);      // 0x0000 or 0xffff
void parse_path_loss(std::string_view value, RadioScenario& scenario);     // DB
// The shortest plain decimal (no exponent) that the options read back as v, to the last bit.
std::string decimal_text(double v);
using ScenarioParser = void (*)(std::string_view value, RadioScenario& scenario);

}  // namespace sim
