// The RFM69 packet engine's format: what goes on the air after the preamble (sync word,
// length byte, payload, CRC-16, PN9 whitening) and how a receiver takes a bit stream apart.
// Pure functions; the radio model and the air build on them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/radio/air_record.h"

namespace sim::rfm {

// CRC-16 CCITT of the packet engine: polynomial 0x1021, seed 0x1D0F, MSB first, result
// inverted; sent high byte first.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// PN9 whitening (x^9 + x^5 + 1) in place, restarted for each packet. The seed is not
// documented; the model uses 0x1FF (the usual one: the sequence starts 0xFF 0xE1 0x1D 0x9A).
constexpr std::uint16_t kPn9Seed = 0x1FF;
void pn9_whiten(std::span<std::uint8_t> bytes);

enum class CrcMode : std::uint8_t { Good, Bad, None };

// The bytes a transmitter puts on the air: `preamble` bytes 0xAA, the sync word, the
// message (length byte, if any, and payload) and its CRC, whitened if asked (message + CRC).
// A bad CRC is the good one with its low bit flipped.
std::vector<std::uint8_t> air_bytes(unsigned preamble, std::span<const std::uint8_t> sync,
                                    std::span<const std::uint8_t> message, CrcMode crc, bool whitening);

// A receiver's view of a bit stream (MSB of bytes[0] first, nbits of it valid).
struct Decoded {
    RxOutcome outcome = RxOutcome::Sync;
    std::vector<std::uint8_t> fifo;  // for Received/CrcKept: length byte (variable) and payload
    bool crc_ok = false;             // CRC checked and good
    bool sync_found = false;
};
Decoded decode(const PacketFormat& f, std::span<const std::uint8_t> bytes, std::size_t nbits);

}  // namespace sim::rfm
