// The coverage-guided fuzz target itself: how an input becomes packets on the air,
// and that its checks catch a receive path that prints other than it must. The corpus
// replay under CTest (fuzz-receive-replay) runs the target over the committed inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/memory_map.h"
#include "sim/periph/usart.h"
#include "tests/robustness/fuzz_receive.h"

namespace {

using sim::kPicosPerMs;
using sim::kPicosPerUs;
using sim::Picos;
using sim::rfm::CrcMode;

std::string image() { return std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf"; }

// The settings the expected packets rest on: Want's default sync word repeats the two bytes set
// here, and the bit rate and time-on-air checks use the same 9600.
fuzz::Receiver receiver() {
    fuzz::Receiver rx{3, "spi3", 868e6, 9600, 45e3, 125e3, 0, {}};
    rx.format.sync = {0x2D, 0xD4};
    rx.format.variable_length = true;
    rx.format.payload_length = 30;
    return rx;
}

// Well away from 0, so a decoder that ignored its start argument would fail the check of the first
// packet's time.
constexpr Picos kStart = 5 * sim::kPicosPerSecond;

// The defaults describe what an all-zero control and shape byte give, so a case spells out only
// the fields its input changes. The bytes include the length byte but not the preamble, sync word
// or CRC.
struct Want {
    std::vector<std::uint8_t> bytes;
    CrcMode crc = CrcMode::Good;
    std::vector<std::uint8_t> sync{0x2D, 0xD4};
    unsigned preamble = 3;
    bool whitening = false, raw = false;
};

// A case with more than one packet must set next_at, since calling an empty std::function throws;
// with a single packet it is never called.
struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> input;
    std::vector<Want> packets;
    // Start of packet k (k > 0) from packet k - 1's start and end; empty: all at kStart.
    std::function<Picos(Picos start, Picos end)> next_at;
};

class DecodeInput : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeInput, GivesThePacketsItDescribes) {
    const DecodeCase& c = GetParam();
    const auto shots = fuzz::decode_input(c.input.data(), c.input.size(), receiver(), kStart);
    // Fatal, because the loop indexes c.packets by the shot's number.
    ASSERT_EQ(shots.size(), c.packets.size());
    for (std::size_t k = 0; k < shots.size(); ++k) {
        const sim::OutsidePacket& p = shots[k].packet;
        const Want& w = c.packets[k];
        SCOPED_TRACE("packet " + std::to_string(k));
        EXPECT_EQ(p.bytes, w.bytes);
        EXPECT_EQ(p.crc, w.crc);
        EXPECT_EQ(p.sync, w.sync);
        EXPECT_EQ(p.preamble, w.preamble);
        EXPECT_EQ(p.whitening, w.whitening);
        EXPECT_EQ(p.raw, w.raw);
        EXPECT_EQ(p.bitrate, 9600);
        // Later starts are worked out from the decoded start and end of the packet before, so each
        // gap is checked by itself and an error in one does not carry into the next expectation.
        EXPECT_EQ(p.at, k == 0 ? kStart : c.next_at(shots[k - 1].packet.at, shots[k - 1].end));
        // Time on the air: what follows the preamble's start, at the bit rate.
        const std::size_t bits =
            8 * (p.raw ? p.bytes.size() : p.preamble + p.sync.size() + p.bytes.size() + (p.crc == CrcMode::None ? 0 : 2));
        // For good_packet this is 3 preamble, 2 sync, 6 data and 2 CRC bytes: 104 bits, about
        // 10.83 ms at 9600 bit/s. A raw packet counts its own bytes only, so whitening_and_raw
        // lasts 16 bits. The tolerance of 1 ps allows for rounding to whole picoseconds.
        EXPECT_NEAR(static_cast<double>(shots[k].end - p.at), bits * 1e12 / 9600, 1.0);
    }
}

const std::vector<std::uint8_t> kHello{5, 'H', 'e', 'l', 'l', 'o'};

// Sync bits count from the first byte's top bit: bit 9 is 0x40 of the second byte, so 0xD4 becomes
// 0x94, and bit 16 wraps to bit 0, turning 0x2D into 0xAD. Shape 0xE0 gives (3 + 7) % 8 = 2
// preamble bytes. In at_most_four_packets the fourth control byte still announces another packet,
// yet the fifth must not appear.
INSTANTIATE_TEST_SUITE_P(
    FuzzReceive, DecodeInput,
    ::testing::Values(
        DecodeCase{"empty_input_is_one_empty_good_packet", {}, {Want{}}, {}},
        DecodeCase{"good_packet", {0, 0, 0, 6, 5, 'H', 'e', 'l', 'l', 'o'}, {Want{kHello}}, {}},
        DecodeCase{"crc_modes", {0x81, 0, 0, 1, 9, 0x82, 0, 0, 1, 8, 0x03, 0, 0, 1, 7},
                   {Want{{9}, CrcMode::Bad}, Want{{8}, CrcMode::None}, Want{{7}, CrcMode::Good}},
                   [](Picos, Picos end) { return end; }},
        DecodeCase{"sync_bit_9_flipped", {0x04, 0, 0x09, 1, 0}, {Want{{0}, CrcMode::Good, {0x2D, 0x94}}}, {}},
        DecodeCase{"sync_bit_modulo_its_width", {0x04, 0, 0x10, 1, 0}, {Want{{0}, CrcMode::Good, {0xAD, 0xD4}}}, {}},
        DecodeCase{"preamble_from_shape", {0, 0, 0xE0, 1, 0}, {Want{{0}, CrcMode::Good, {0x2D, 0xD4}, 2}}, {}},
        DecodeCase{"whitening_and_raw", {0x18, 0, 0, 2, 0xAA, 0x2D},
                   {Want{{0xAA, 0x2D}, CrcMode::Good, {0x2D, 0xD4}, 3, true, true}}, {}},
        DecodeCase{"length_cut_to_the_input", {0, 0, 0, 200, 1, 2}, {Want{{1, 2}}}, {}},
        DecodeCase{"gap_in_8_us_steps", {0x80, 0, 0, 1, 0, 0x00, 7, 0, 1, 0}, {Want{{0}}, Want{{0}}},
                   [](Picos, Picos end) { return end + 56 * kPicosPerUs; }},
        DecodeCase{"gap_in_ms", {0x80, 0, 0, 1, 0, 0x20, 10, 0, 1, 0}, {Want{{0}}, Want{{0}}},
                   [](Picos, Picos end) { return end + 10 * kPicosPerMs; }},
        DecodeCase{"overlapping_from_half_way", {0x80, 0, 0, 1, 0, 0x40, 128, 0, 1, 0}, {Want{{0}}, Want{{0}}},
                   [](Picos start, Picos end) { return start + (end - start) / 256 * 128; }},
        DecodeCase{"gap_in_4_ms_steps", {0x80, 0, 0, 1, 0, 0x60, 2, 0, 1, 0}, {Want{{0}}, Want{{0}}},
                   [](Picos, Picos end) { return end + 8 * kPicosPerMs; }},
        DecodeCase{"at_most_four_packets",
                   {0x80, 0, 0, 1, 1, 0x80, 0, 0, 1, 2, 0x80, 0, 0, 1, 3, 0x80, 0, 0, 1, 4, 0x00, 0, 0, 1, 5},
                   {Want{{1}}, Want{{2}}, Want{{3}}, Want{{4}}}, [](Picos, Picos end) { return end; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The checks against a receive path that goes wrong: a byte printed in another form, and
// console output no packet explains; the same inputs on the unchanged image pass.
struct Fault {
    const char* name;
    // Takes the booted board and may alter its memory or drive its peripherals; whatever it does
    // must show up as a difference on the console.
    std::function<void(sim::Board&)> make;  // after the boot, before the input
    std::vector<std::uint8_t> input;
};

class FuzzReceiveChecks : public ::testing::TestWithParam<Fault> {};

// The input first has to pass on an untouched target, which ties the later failure to the fault
// alone. The broken run uses a second target, so nothing left over from the first can affect it.
TEST_P(FuzzReceiveChecks, CatchWhatRecvMustNotPrint) {
    const Fault& f = GetParam();
    fuzz::ReceiveTarget clean(image());
    EXPECT_EQ(clean.feed(f.input.data(), f.input.size()), "");

    fuzz::ReceiveTarget broken(image());
    f.make(broken.board());
    const std::string failure = broken.feed(f.input.data(), f.input.size());
    // Any failure is not enough: the text must show that the console comparison caught it, not a
    // guard trip or a stopped loop.
    EXPECT_NE(failure.find("the console is not what recv prints"), std::string::npos) << failure;
    EXPECT_NE(failure.find("in1.fuzz0"), std::string::npos) << "the input's packets are not named: " << failure;
}

// "0x%02x" in the image's constants, the format of recv's byte lines.
void patch_byte_format(sim::Board& b) {
    const std::string from = "0x%02x";
    const auto flash = b.read_bytes(sim::chip::kFlashBase, sim::chip::kFlashSize);
    // Finds the first match only. The search string carries no terminator, so the format is also
    // found at the start of a longer string.
    const auto at = std::search(flash.begin(), flash.end(), from.begin(), from.end());
    ASSERT_NE(at, flash.end());
    // Offset 1 is the x of the 0x prefix, so the byte 3 would print as 0X03 instead of 0x03. The
    // length stays the same and nothing else in flash moves.
    b.write8(sim::chip::kFlashBase + static_cast<std::uint32_t>(at - flash.begin()) + 1, 'X');
}

// The first input needs payload bytes, as the patched format shows only when a byte line is
// printed. The second fault puts a character straight into the USART's transmit register, so the
// console gets output that no packet caused.
INSTANTIATE_TEST_SUITE_P(
    FuzzReceive, FuzzReceiveChecks,
    ::testing::Values(Fault{"byte_printed_in_another_form", patch_byte_format, {0, 0, 0, 4, 3, 'a', 'b', 'c'}},
                      Fault{"output_no_packet_explains",
                            [](sim::Board& b) { b.bus_write(sim::chip::kUsart2Base + sim::Usart::TDR, '?'); },
                            {0, 0, 0, 2, 31, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
