// What the firmware's receive paths print for a packet, and the receiving radio's settings
// the outside packets are built for. Shared by the seeded fuzz run (fuzz_air) and the
// coverage-guided target (fuzz_receive).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/sim_time.h"
#include "sim/radio/air.h"
#include "sim/radio/packet.h"

namespace fuzz {

// duoradio's console once recv polls the receiving radio.
inline constexpr const char* kListenerReady = "receiving endet\r\n";

// The receiver's settings, as its registers hold them once the firmware has set it up.
struct Receiver {
    unsigned spi;
    std::string radio;
    double carrier_hz, bitrate, fdev_hz, bandwidth_hz;
    unsigned modulation;
    sim::rfm::PacketFormat format;
};
Receiver receiver_of(const sim::Rfm69& radio, unsigned spi);
// A packet from an outside transmitter set up as the receiver is (carrier, bit rate,
// deviation, modulation, sync word, whitening, CRC if on), 3 preamble bytes at -60 dBm.
sim::OutsidePacket packet_for(const Receiver& rx, std::string name);

std::string hex_bytes(const std::vector<std::uint8_t>& v);
std::string seconds(sim::Picos t);  // "4.265838 s"

// The RegOpMode read-back line rfm_rxon prints after the last FIFO read line of `console`
// (the board's own packet during the boot); nullopt without one.
std::optional<std::string> listener_opmode_line(const std::string& console);

// What duoradio's recv prints for a packet whose FIFO held `fifo` (length byte first):
// "receiving...", "rfm_fifo_wnr(): Empfange N bytes", the RegOpMode line, min(N, 29) hex
// lines and "receiving endet", each after 20 blanks.
std::string listener_block(const std::vector<std::uint8_t>& fifo, const std::string& opmode_line);

}  // namespace fuzz
