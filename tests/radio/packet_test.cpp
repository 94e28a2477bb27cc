// The packet engine's coding: CRC-16, PN9 whitening, and decoding streams.
#include <gtest/gtest.h>

#include "sim/radio/packet.h"

namespace {

using namespace sim::rfm;
using Bytes = std::vector<std::uint8_t>;

// The inversion turns 0xE5CC into 0x1A33, the value crc16() has to return here. A fixed check
// string ties the routine to the published algorithm and not merely to its own use on both the
// sending and the receiving side.
TEST(Crc16, CcittWithSeed1D0FInverted) {
    // CRC-16/AUG-CCITT (poly 0x1021, init 0x1D0F, no final xor) checks "123456789" as
    // 0xE5CC; the radio sends it inverted.
    const std::string check = "123456789";
    EXPECT_EQ(crc16(Bytes(check.begin(), check.end())), 0xFFFF ^ 0xE5CC);
}

TEST(Pn9, SequenceFromSeed1FF) {
    Bytes zeros(8, 0x00);
    // Whitening is an XOR, so zeros come out as the sequence itself.
    pn9_whiten(zeros);
    EXPECT_EQ(zeros, (Bytes{0xFF, 0xE1, 0x1D, 0x9A, 0xED, 0x85, 0x33, 0x24}));
    // Whitening twice restores the bytes; the sequence repeats after 511 bits only.
    Bytes data(64);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37);
    Bytes twice = data;
    pn9_whiten(twice);
    EXPECT_NE(twice, data);
    pn9_whiten(twice);
    EXPECT_EQ(twice, data);
}

TEST(AirBytes, PreambleSyncMessageCrc) {
    const Bytes msg{0x03, 0x61, 0x62, 0x63};
    const Bytes sync{0x2D, 0xD4};
    const Bytes b = air_bytes(3, sync, msg, CrcMode::Good, false);
    // Preamble, sync word, message with its length byte, and CRC: 11 bytes. The CRC covers the
    // message alone, and with CrcMode::None its two bytes are left out, not zeroed, which gives 9.
    ASSERT_EQ(b.size(), 3u + 2 + 4 + 2);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 9), (Bytes{0xAA, 0xAA, 0xAA, 0x2D, 0xD4, 0x03, 0x61, 0x62, 0x63}));
    const std::uint16_t crc = crc16(msg);
    EXPECT_EQ(b[9], crc >> 8) << "CRC high byte first";
    EXPECT_EQ(b[10], crc & 0xFF);
    EXPECT_NE(air_bytes(3, sync, msg, CrcMode::Bad, false), b);
    EXPECT_EQ(air_bytes(3, sync, msg, CrcMode::None, false).size(), 9u);
}

// A receiver that matches air_bytes() with the sync word 2D D4. The fields not set here keep
// PacketFormat's defaults, under which the table's "good" row is received. payload_length is
// stored in one byte, so 255 is the largest usable argument.
PacketFormat variable(unsigned payload_length = 30) {
    PacketFormat f;
    f.sync = {0x2D, 0xD4};
    f.variable_length = true;
    f.payload_length = static_cast<std::uint8_t>(payload_length);
    return f;
}

struct DecodeCase {
    const char* name;
    Bytes stream;
    // Counted in bits from the start of the stream, preamble included.
    std::size_t cut_bits;  // 0: the whole stream
    PacketFormat format;
    RxOutcome outcome;
    Bytes fifo;
};

TEST(Decode, Table) {
    const Bytes sync{0x2D, 0xD4};
    const Bytes msg{0x02, 0x10, 0x20};
    // Takes the format by value and returns the changed copy, so each row starts from a fresh
    // format and rows cannot affect each other.
    auto with = [](PacketFormat f, auto change) {
        change(f);
        return f;
    };
    const Bytes good = air_bytes(3, sync, msg, CrcMode::Good, false);
    const Bytes whitened = air_bytes(3, sync, msg, CrcMode::Good, true);
    Bytes shifted(1, 0x55);  // the packet starts 4 bits into the stream
    // Each byte is split: its high nibble fills the low half of the last byte, its low nibble
    // opens a new one. The first 0xAA turns 0x55 into 0x5A and appends 0xA0. The 10 bytes become
    // 11, the last one padded with four zero bits.
    for (std::size_t i = 0; i < good.size(); ++i) {
        shifted.back() = static_cast<std::uint8_t>((shifted.back() & 0xF0) | (good[i] >> 4));
        shifted.push_back(static_cast<std::uint8_t>(good[i] << 4));
    }
    Bytes one_error = good;
    // Index 4 follows three preamble bytes and 0x2D; 0xD4 becomes 0xDC, exactly one bit away.
    one_error[4] ^= 0x08;  // a bit of the second sync byte
    // Whitening on one side turns the length 0x02 into 0xFD = 253. Against PayloadLength 30 that
    // is Length; with 255 it is allowed, and the stream ends first, hence Cut. Fixed length 2
    // takes 02 10 as the message and 20 with the first CRC byte as its CRC. The cut at 56 bits
    // leaves the length and one of two payload bytes. Address filtering looks at the byte after
    // the length, here 0x10.
    const DecodeCase kCases[] = {
        {"good", good, 0, variable(), RxOutcome::Received, {0x02, 0x10, 0x20}},
        {"sync anywhere in the stream", shifted, 0, variable(), RxOutcome::Received, {0x02, 0x10, 0x20}},
        {"other sync word", good, 0, with(variable(), [](auto& f) { f.sync = {0x2D, 0xD5}; }), RxOutcome::Sync, {}},
        {"SyncOn clear", good, 0, with(variable(), [](auto& f) { f.sync_on = false; }), RxOutcome::Sync, {}},
        {"one sync bit wrong, SyncTol 0", one_error, 0, variable(), RxOutcome::Sync, {}},
        {"one sync bit wrong, SyncTol 1", one_error, 0, with(variable(), [](auto& f) { f.sync_tol = 1; }),
         RxOutcome::Received, {0x02, 0x10, 0x20}},
        {"length at PayloadLength", good, 0, variable(2), RxOutcome::Received, {0x02, 0x10, 0x20}},
        {"length above PayloadLength", good, 0, variable(1), RxOutcome::Length, {}},
        {"bad CRC", air_bytes(3, sync, msg, CrcMode::Bad, false), 0, variable(), RxOutcome::Crc, {}},
        {"bad CRC kept", air_bytes(3, sync, msg, CrcMode::Bad, false), 0,
         with(variable(), [](auto& f) { f.crc_auto_clear_off = true; }), RxOutcome::CrcKept, {0x02, 0x10, 0x20}},
        {"CRC off, none sent", air_bytes(3, sync, msg, CrcMode::None, false), 0,
         with(variable(), [](auto& f) { f.crc_on = false; }), RxOutcome::Received, {0x02, 0x10, 0x20}},
        {"whitened both sides", whitened, 0, with(variable(), [](auto& f) { f.whitening = true; }),
         RxOutcome::Received, {0x02, 0x10, 0x20}},
        {"whitened sender only", whitened, 0, variable(), RxOutcome::Length, {}},
        {"whitening receiver only", good, 0, with(variable(255), [](auto& f) { f.whitening = true; }),
         RxOutcome::Cut, {}},
        {"fixed length 3", good, 0, with(variable(), [](auto& f) { f.variable_length = false; f.payload_length = 3; }),
         RxOutcome::Received, {0x02, 0x10, 0x20}},
        {"fixed length 2: CRC over the wrong bytes", good, 0,
         with(variable(), [](auto& f) { f.variable_length = false; f.payload_length = 2; }), RxOutcome::Crc, {}},
        {"cut in the payload", good, 8 * 7, variable(), RxOutcome::Cut, {}},
        {"node address matches", good, 0,
         with(variable(), [](auto& f) { f.address_filtering = 1; f.node_address = 0x10; }), RxOutcome::Received,
         {0x02, 0x10, 0x20}},
        {"node address differs", good, 0,
         with(variable(), [](auto& f) { f.address_filtering = 1; f.node_address = 0x11; }), RxOutcome::Address, {}},
        {"broadcast address", good, 0,
         with(variable(), [](auto& f) { f.address_filtering = 2; f.broadcast_address = 0x10; }),
         RxOutcome::Received, {0x02, 0x10, 0x20}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.format, c.stream, c.cut_bits ? c.cut_bits : c.stream.size() * 8);
        // Compared as text so that a failure prints the names of the outcomes.
        EXPECT_STREQ(to_string(d.outcome), to_string(c.outcome));
        EXPECT_EQ(d.fifo, c.fifo);
    }
}

TEST(Decode, ReceiverWhiteningOnlyFailsWhateverTheLength) {
    // With whitening on the receiver only, the length byte is garbled: either above
    // PayloadLength, past the end of the stream, or the CRC fails.
    const Bytes sync{0x2D, 0xD4};
    for (unsigned len = 0; len <= 30; ++len) {
        Bytes msg(len + 1, 0x5A);
        msg[0] = static_cast<std::uint8_t>(len);
        // The largest PayloadLength keeps the length limit from refusing the packet, so the
        // failure has to come from a later stage.
        PacketFormat f = variable(255);
        f.whitening = true;
        // The bit count is the whole stream: 3 preamble, 2 sync, len + 1 message and 2 CRC bytes.
        // The receiver sees the length as len ^ 0xFF, which is 255 for 0 and 225 for 30, far more
        // than the bytes that follow.
        const Decoded d = decode(f, air_bytes(3, sync, msg, CrcMode::Good, false), (3 + 2 + len + 3) * 8);
        EXPECT_NE(d.outcome, RxOutcome::Received) << "length " << len;
    }
}

}  // namespace
