/*
 * Builds outside packets that suit a receiving radio, and the console text expected once one is
 * received. receiver_of copies the radio's settings at the moment of the call, so the radio must
 * be set up before. listener_opmode_line lifts one line out of a console capture, and
 * listener_block puts it unchanged into the text it builds.
 */
#include "tests/robustness/receive_path.h"

#include <algorithm>
#include <cstdio>

#include "sim/radio/rfm69.h"

namespace fuzz {

Receiver receiver_of(const sim::Rfm69& radio, unsigned spi) {
    return Receiver{spi,           radio.name(),       radio.carrier_hz(), radio.bitrate(),
                    radio.fdev_hz(), radio.rx_bandwidth_hz(), radio.modulation(), radio.packet_format()};
}

// Leaves the send time and the bytes for the caller to fill in.
sim::OutsidePacket packet_for(const Receiver& rx, std::string name) {
    sim::OutsidePacket p;
    p.name = std::move(name);
    p.carrier_hz = rx.carrier_hz;
    p.bitrate = rx.bitrate;
    p.fdev_hz = rx.fdev_hz;
    p.modulation = rx.modulation;
    p.level_dbm = -60;
    p.preamble = 3;
    p.sync = rx.format.sync;
    p.whitening = rx.format.whitening;
    p.crc = rx.format.crc_on ? sim::rfm::CrcMode::Good : sim::rfm::CrcMode::None;
    return p;
}

std::string hex_bytes(const std::vector<std::uint8_t>& v) {
    std::string s;
    char buf[4];
    for (auto b : v) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

std::string seconds(sim::Picos t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f s", static_cast<double>(t) / 1e12);
    return buf;
}

std::optional<std::string> listener_opmode_line(const std::string& c) {
    const std::size_t at = c.rfind("rfm_fifo_wnr(): Empfange ");
    // A missing marker passes on as npos, so one test covers both failed searches.
    const std::size_t from = at == std::string::npos ? at : c.find("\r\n", at);
    if (from == std::string::npos) return std::nullopt;
    const std::size_t end = c.find("\r\n", from + 2);
    if (end == std::string::npos) return std::nullopt;
    // Keeps the line's leading blanks and its CRLF, because listener_block adds neither.
    return c.substr(from + 2, end + 2 - (from + 2));
}

namespace {
std::string pad(const std::string& text) { return std::string(20, ' ') + text + "\r\n"; }
}  // namespace

std::string listener_block(const std::vector<std::uint8_t>& fifo, const std::string& opmode_line) {
    // The count comes from the length byte, not from the FIFO's size.
    const unsigned n = fifo.empty() ? 0 : fifo[0];
    std::string s = pad("receiving...") + pad("rfm_fifo_wnr(): Empfange " + std::to_string(n) + " bytes") + opmode_line;
    char buf[8];
    for (unsigned i = 0; i < std::min(n, 29u); ++i) {
        // Bytes the FIFO lacks print as zero: {3, 1} gives 0x01, 0x00, 0x00.
        std::snprintf(buf, sizeof buf, "0x%02x", 1 + i < fifo.size() ? fifo[1 + i] : 0);
        s += pad(buf);
    }
    return s + pad("receiving endet");
}

}  // namespace fuzz
