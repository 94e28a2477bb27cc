/*
 * Turns each radio transmission event into one record of a pcap stream. The constructor writes the
 * 24-byte file header, so it must run before anything else goes to the output. After that on_event
 * puts a 16-byte little-endian record header before the big-endian frame that frame() builds.
 * Write failures are kept by the OutputFile, not reported here.
 */
#include "sim/tools/pcap_writer.h"

#include <algorithm>
#include <bit>

namespace sim {
namespace {

// The file in libpcap's format with nanosecond time stamps (magic 0xA1B23C4D), written
// little-endian; the frame header is big-endian, as protocol headers are.
constexpr std::uint32_t kMagicNs = 0xA1B23C4D;
constexpr std::uint32_t kSnapLen = 65535;

void le32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void le16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
// Appends the low `bytes` bytes of v, highest first: be(s, 0x1234, 2) gives 12 34.
void be(std::string& s, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void be_f64(std::string& s, double v) { be(s, std::bit_cast<std::uint64_t>(v), 8); }
void be_f32(std::string& s, float v) { be(s, std::bit_cast<std::uint32_t>(v), 4); }
// A name of at most 255 bytes, its length first.
void name(std::string& s, const std::string& n) {
    const std::size_t len = std::min<std::size_t>(n.size(), 255);
    s += static_cast<char>(len);
    s.append(n, 0, len);
}

}  // namespace

PcapWriter::PcapWriter(OutputFile& out) : out_(out) {
    std::string h;
    le32(h, kMagicNs);
    le16(h, 2);  // version 2.4
    le16(h, 4);
    le32(h, 0);  // time zone offset
    le32(h, 0);  // accuracy
    le32(h, kSnapLen);
    le32(h, kLinkType);
    out_.write(h);
    out_.flush();
}

std::string PcapWriter::frame(const AirRecord& r) {
    // The bytes sent in full: a transmission cut short sent fewer.
    const std::size_t sent = std::min(r.bytes.size(), r.nbits / 8);
    std::uint8_t flags = 0;
    if (r.data) flags |= kData;
    if (r.raw) flags |= kRaw;
    // With 10 bytes and nbits 37 the frame is marked cut and carries 37 / 8 = 4 bytes; the five
    // odd bits show only in the nbits field.
    if (r.nbits < r.bytes.size() * 8) flags |= kCut;
    const rfm::PacketFormat& f = r.format;
    std::uint8_t coding = 0;
    if (f.sync_on) coding |= kSyncOn;
    if (f.variable_length) coding |= kVariableLength;
    if (f.whitening) coding |= kWhitening;
    if (f.crc_on) coding |= kCrcOn;
    if (f.crc_auto_clear_off) coding |= kCrcAutoClearOff;

    std::string s;
    s += static_cast<char>(kVersion);
    s += static_cast<char>(flags);
    s.append(2, '\0');  // header length, filled in below
    // The record header's time stamp stops at nanoseconds; these fields keep the full resolution.
    be(s, static_cast<std::uint64_t>(r.start), 8);  // picoseconds
    be(s, static_cast<std::uint64_t>(r.end), 8);
    be(s, r.nbits, 4);
    be_f64(s, r.carrier_hz);
    be_f64(s, r.bitrate);
    be_f64(s, r.fdev_hz);
    be_f32(s, static_cast<float>(r.level_dbm));
    s += static_cast<char>(r.modulation);
    s += static_cast<char>(coding);
    s += static_cast<char>(f.address_filtering);
    s += static_cast<char>(f.node_address);
    s += static_cast<char>(f.broadcast_address);
    s += static_cast<char>(f.payload_length);
    be(s, f.preamble, 2);
    const std::size_t sync = std::min<std::size_t>(f.sync.size(), 255);
    s += static_cast<char>(sync);
    s.append(f.sync.begin(), f.sync.begin() + static_cast<std::ptrdiff_t>(sync));
    name(s, r.sender);
    // Receivers while the header's length fits its 16 bits (a bench of thousands of boards).
    const std::size_t count_at = s.size();
    s.append(2, '\0');
    std::size_t receivers = 0;
    // 261 is the largest entry: 1 length byte, 255 of name, 4 of level and 1 of result. Testing
    // for it before appending keeps the header length within 16 bits, and the count is filled in
    // afterwards because the loop can stop early.
    for (std::size_t i = 0; i < r.rx.size() && s.size() + 261 <= 0xFFFF; ++i, ++receivers) {
        name(s, r.rx[i].first);
        // The level list may be shorter than the receiver list; the rest get the transmission's
        // own level.
        be_f32(s, static_cast<float>(i < r.rx_level_dbm.size() ? r.rx_level_dbm[i] : r.level_dbm));
        s += static_cast<char>(r.rx[i].second);
    }
    s[count_at] = static_cast<char>(receivers >> 8);
    s[count_at + 1] = static_cast<char>(receivers & 0xFF);
    // Must come before the air bytes are appended: here s holds the header alone, so its size is
    // the header length.
    s[2] = static_cast<char>(s.size() >> 8);
    s[3] = static_cast<char>(s.size() & 0xFF);
    s.append(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(sent));
    return s;
}

void PcapWriter::on_event(const Event& e) {
    const AirRecord* r = e.get<AirRecord>();
    if (!r) return;
    const std::string f = frame(*r);
    const std::uint64_t ns = to_ns(r->start);
    std::string rec;
    // A start at 1.5 s is stored as 1 and 500000000.
    le32(rec, static_cast<std::uint32_t>(ns / 1000000000));
    le32(rec, static_cast<std::uint32_t>(ns % 1000000000));
    le32(rec, static_cast<std::uint32_t>(f.size()));
    le32(rec, static_cast<std::uint32_t>(f.size()));
    out_.write(rec);
    out_.write(f);
    out_.flush();
    ++frames_;
}

}  // namespace sim
