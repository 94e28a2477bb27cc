/*
 * Builds the byte stream of a packet and decodes such a stream back into FIFO contents.
 * air_bytes() appends the CRC to the message, whitens both and puts preamble and sync word in
 * front; decode() finds the sync word at any bit offset, then undoes the whitening while reading
 * and checks length, address and CRC in that order. Both directions share crc16() and start a new
 * Pn9 for each packet, which keeps them in step.
 */
#include "sim/radio/packet.h"

#include <algorithm>

namespace sim::rfm {
namespace {

// PN9 generator: each call gives the next whitening byte (the low 8 bits of the LFSR),
// then steps the register 8 times.
class Pn9 {
public:
    std::uint8_t next() {
        const auto out = static_cast<std::uint8_t>(lfsr_ & 0xFF);
        for (int i = 0; i < 8; ++i) {
            // Bits 0 and 5 feed bit 8 after the shift: 0x1FF gives feedback 0 and becomes 0x0FF.
            // An all-zero register would stay zero.
            const unsigned fb = (lfsr_ ^ (lfsr_ >> 5)) & 1u;
            lfsr_ = static_cast<std::uint16_t>((lfsr_ >> 1) | (fb << 8));
        }
        return out;
    }

private:
    std::uint16_t lfsr_ = kPn9Seed;
};

// Bit 0 is the top bit of byte 0; the caller keeps i within the span.
bool bit_at(std::span<const std::uint8_t> bytes, std::size_t i) {
    return (bytes[i / 8] >> (7 - i % 8)) & 1u;
}

std::uint8_t byte_at(std::span<const std::uint8_t> bytes, std::size_t bit) {
    std::uint8_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = static_cast<std::uint8_t>((v << 1) | bit_at(bytes, bit + i));
    return v;
}

// First bit offset at which the sync word matches with at most tol bit errors.
bool find_sync(std::span<const std::uint8_t> bytes, std::size_t nbits, std::span<const std::uint8_t> sync,
               unsigned tol, std::size_t& at) {
    const std::size_t n = sync.size() * 8;
    // Without the zero test an empty sync word would match at offset 0.
    if (n == 0 || nbits < n) return false;
    for (std::size_t off = 0; off + n <= nbits; ++off) {
        unsigned errors = 0;
        for (std::size_t i = 0; i < n && errors <= tol; ++i)
            errors += bit_at(bytes, off + i) != bit_at(sync, i);
        if (errors <= tol) {
            // Position of the first bit after the sync word: a 16-bit word matched at offset 24
            // gives 40.
            at = off + n;
            return true;
        }
    }
    return false;
}

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0x1D0F;
    for (std::uint8_t b : bytes) {
        crc = static_cast<std::uint16_t>(crc ^ (b << 8));
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    // The complement applies to empty input too, which gives 0xE2F0.
    return static_cast<std::uint16_t>(~crc);
}

void pn9_whiten(std::span<std::uint8_t> bytes) {
    Pn9 pn;
    for (auto& b : bytes) b ^= pn.next();
}

std::vector<std::uint8_t> air_bytes(unsigned preamble, std::span<const std::uint8_t> sync,
                                    std::span<const std::uint8_t> message, CrcMode crc, bool whitening) {
    std::vector<std::uint8_t> coded(message.begin(), message.end());
    if (crc != CrcMode::None) {
        std::uint16_t c = crc16(message);
        if (crc == CrcMode::Bad) c ^= 1;
        coded.push_back(static_cast<std::uint8_t>(c >> 8));
        coded.push_back(static_cast<std::uint8_t>(c & 0xFF));
    }
    // Preamble and sync word stay unwhitened, because decode() searches for the sync word in the
    // raw bits.
    if (whitening) pn9_whiten(coded);
    std::vector<std::uint8_t> out(preamble, 0xAA);
    out.insert(out.end(), sync.begin(), sync.end());
    out.insert(out.end(), coded.begin(), coded.end());
    return out;
}

Decoded decode(const PacketFormat& f, std::span<const std::uint8_t> bytes, std::size_t nbits) {
    Decoded d;
    nbits = std::min(nbits, bytes.size() * 8);
    std::size_t pos = 0;
    if (!f.sync_on || !find_sync(bytes, nbits, f.sync, f.sync_tol, pos)) return d;
    d.sync_found = true;

    Pn9 pn;
    bool cut = false;
    auto next = [&]() -> std::uint8_t {
        // pos stays put on a short read, so later reads of 8 bits fail as well and cut remains
        // set.
        if (pos + 8 > nbits) {
            cut = true;
            return 0;
        }
        std::uint8_t b = byte_at(bytes, pos);
        pos += 8;
        return f.whitening ? static_cast<std::uint8_t>(b ^ pn.next()) : b;
    };

    std::size_t payload = f.payload_length;
    if (f.variable_length) {
        const std::uint8_t len = next();
        if (cut) return d.outcome = RxOutcome::Cut, d;
        if (len > f.payload_length) return d.outcome = RxOutcome::Length, d;
        // The length byte is kept in front of the payload because the CRC below is computed over
        // it too.
        d.fifo.push_back(len);
        payload = len;
    } else if (payload == 0) {
        return d.outcome = RxOutcome::Length, d;  // unlimited-length format: not modelled
    }
    for (std::size_t i = 0; i < payload; ++i) d.fifo.push_back(next());
    std::uint16_t sent = 0;
    if (f.crc_on) {
        // Read in its own statement: the operands of | have no fixed evaluation order, and the
        // high byte comes first.
        const std::uint8_t hi = next();
        sent = static_cast<std::uint16_t>(hi << 8 | next());
    }
    if (cut) {
        d.fifo.clear();
        return d.outcome = RxOutcome::Cut, d;
    }

    if (f.address_filtering == 1 || f.address_filtering == 2) {
        const std::size_t at = f.variable_length ? 1 : 0;
        // The size test rejects a variable-length packet of length 0, which has no address byte.
        const bool ok = d.fifo.size() > at &&
                        (d.fifo[at] == f.node_address ||
                         (f.address_filtering == 2 && d.fifo[at] == f.broadcast_address));
        if (!ok) {
            d.fifo.clear();
            return d.outcome = RxOutcome::Address, d;
        }
    }
    if (!f.crc_on) return d.outcome = RxOutcome::Received, d;
    d.crc_ok = crc16(d.fifo) == sent;
    if (d.crc_ok) return d.outcome = RxOutcome::Received, d;
    // Here the FIFO keeps its bytes despite the CRC mismatch; otherwise it is emptied.
    if (f.crc_auto_clear_off) return d.outcome = RxOutcome::CrcKept, d;
    d.fifo.clear();
    return d.outcome = RxOutcome::Crc, d;
}

}  // namespace sim::rfm
