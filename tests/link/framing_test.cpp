// Packets through the FIFO bursts: payloads of any length handed to the transmit path
// (link_probes image), packets of chosen length bytes from an outside transmitter, and
// length bytes above what the receiver is set to accept.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "link_traffic.h"

namespace linktest {
namespace {

std::vector<std::uint8_t> bytes_from(std::uint8_t first, std::size_t n, std::uint8_t step = 1) {
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(first + i * step));
    return v;
}

const std::string kEnd = kIndent + "receiving endet\r\n";

// ---- the transmit path with any payload ---------------------------------------------------

struct Payload {
    const char* name;
    std::vector<std::uint8_t> bytes;
};

void PrintTo(const Payload& p, std::ostream* os) { *os << p.name; }

class TransmitFraming : public ::testing::TestWithParam<Payload> {
protected:
    // One board for all payloads, past its own test packet and in the receive loop.
    static void SetUpTestSuite() {
        board_ = std::make_unique<LinkBoard>("link_probes");
        ASSERT_TRUE(board_->run_until_console(kEnd, 30 * kPicosPerSecond));
    }
    static void TearDownTestSuite() { board_.reset(); }
    static std::unique_ptr<LinkBoard> board_;
};

std::unique_ptr<LinkBoard> TransmitFraming::board_;

TEST_P(TransmitFraming, OneBurstOnSpi2AndThePayloadPrintedBySpi3) {
    ASSERT_TRUE(board_);
    LinkBoard& b = *board_;
    const std::vector<std::uint8_t>& payload = GetParam().bytes;
    // At most 29 bytes go out, the first ones.
    const std::vector<std::uint8_t> sent(payload.begin(), payload.begin() + (payload.size() < 29 ? payload.size() : 29));

    // In the heap room nothing uses, behind bytes that show if anything past the payload
    // went out (the filler of an odd last byte is 0x00, not the byte after the payload).
    const std::uint32_t buffer = (b.board().address_of("_ebss") + 3) & ~3u;
    const std::vector<std::uint8_t> guard(300, 0xEE);
    b.board().write_bytes(buffer, guard.data(), static_cast<std::uint32_t>(guard.size()));
    if (!payload.empty()) b.board().write_bytes(buffer, payload.data(), static_cast<std::uint32_t>(payload.size()));
    const std::size_t console_from = b.console().size();
    std::size_t pos = b.spi(2).runs().size();

    const sim::CallResult r = b.board().call("probe_rfm_transmit", {buffer, static_cast<std::uint32_t>(payload.size())});
    ASSERT_TRUE(r.returned) << r.stop.describe();
    EXPECT_EQ(r.r0, 0u);
    EXPECT_TRUE(traffic_matches(b.spi(2), pos, Traffic().transmit(write_burst(sent))));
    EXPECT_EQ(pos, b.spi(2).runs().size());

    ASSERT_TRUE(b.run_until_console(kEnd, 5 * kPicosPerSecond));
    EXPECT_EQ(b.console().substr(console_from),
              line("rfm_transmit(): wait for package sent abgeschlossen") + received_lines(sent.size(), sent));
}

INSTANTIATE_TEST_SUITE_P(Payloads, TransmitFraming,
                         ::testing::Values(Payload{"empty", {}}, Payload{"three_bytes", {0x61, 0x62, 0x63}},
                                           Payload{"twenty_nine_high_bytes", bytes_from(0xE3, 29)},
                                           Payload{"thirty_bytes", bytes_from(0x80, 30)},
                                           Payload{"two_hundred_fifty_five_bytes", bytes_from(0x11, 255, 7)}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- packets from an outside transmitter ---------------------------------------------------

// Radio bytes after the sync word: length byte first, then the payload; CRC made good.
struct Outside {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool accepted;  // length byte within RegPayloadLength 30
};

// An outside transmitter starts a packet now (the board's own radio settings).
void inject(LinkBoard& b, std::vector<std::uint8_t> bytes) {
    sim::OutsidePacket p;
    p.at = b.board().now();
    p.bytes = std::move(bytes);
    b.board().radios().air().inject(std::move(p));
}

TEST(OutsidePackets, EachLengthByteReadAndPrintedAsTheRadioKeptIt) {
    std::vector<std::uint8_t> thirty{30};
    for (auto v : bytes_from(0x90, 30)) thirty.push_back(v);
    const std::vector<std::uint8_t> three{3, 0xFF, 0x80, 0x7F};
    std::vector<std::uint8_t> too_long{31};
    for (auto v : bytes_from(0x20, 31)) too_long.push_back(v);
    const Outside cases[] = {
        {"length_0", {0}, true},
        {"length_3", three, true},
        {"length_30", thirty, true},
        {"length_31_dropped_by_the_radio", too_long, false},
        {"length_3_after_the_dropped_one", three, true},
    };
    LinkBoard b("duoradio");
    ASSERT_TRUE(b.run_until_console(kEnd, 30 * kPicosPerSecond));

    for (const Outside& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t console_from = b.console().size();
        std::size_t pos = b.spi(3).runs().size() - 1;  // the polls going on
        inject(b, c.bytes);
        if (!c.accepted) {
            // 31 bytes and more take under 50 ms on the air.
            b.board().run_for(100 * kPicosPerMs);
            EXPECT_EQ(b.console().substr(console_from), "");
            EXPECT_TRUE(traffic_matches(b.spi(3), pos, Traffic().read(0x28, 1, kForever)));
            continue;
        }
        ASSERT_TRUE(b.run_until_console(kEnd, 2 * kPicosPerSecond));
        const unsigned length = c.bytes[0];
        const std::vector<std::uint8_t> payload(c.bytes.begin() + 1, c.bytes.end());
        EXPECT_EQ(b.console().substr(console_from), received_lines(length, payload));
        EXPECT_TRUE(traffic_matches(b.spi(3), pos, Traffic().receive(length)));
    }
}

// ---- length bytes above 30 reaching the firmware --------------------------------------------

// The radio drops a packet whose length byte is above RegPayloadLength, so a larger one
// reaches the firmware only from a faulty module: one whose RegFifo reads a wrong value
// (the length byte read as 200 and each payload byte too), or an empty position whose
// MISO is pulled high (PayloadReady always set, every byte 0xFF).
struct Malformed {
    const char* name;
    sim::RadioScenario scenario;
    unsigned length;        // as read
    std::uint8_t byte;      // each payload byte as read
    unsigned rx_mode;       // RegOpMode as read after rfm_rxon
};

void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

sim::RadioScenario fifo_reads(std::uint8_t value) {
    sim::RadioScenario s;
    s.spi3.reg_reads.push_back({0x00, value});
    return s;
}

sim::RadioScenario receiver_absent_high() {
    sim::RadioScenario s;
    s.spi3.presence = sim::RadioFaults::Presence::AbsentHigh;
    return s;
}

class LengthAbove30 : public ::testing::TestWithParam<Malformed> {};

TEST_P(LengthAbove30, ReadsAtMost30BytesAndHandsOver29) {
    const Malformed& m = GetParam();
    LinkBoard b("duoradio", true, m.scenario);
    ASSERT_TRUE(b.run_until_console(line(kDuoradioEntries.recv_first), 30 * kPicosPerSecond));
    const std::size_t console_from = b.console().size();
    // Two packets: the receive loop carries on after the first. (Behind MISO pulled high
    // PayloadReady never clears; a faulty RegFifo needs a second packet from outside.)
    ASSERT_TRUE(b.run_until_console(kEnd, 30 * kPicosPerSecond));
    if (!m.scenario.spi3.absent()) inject(b, {3, 1, 2, 3});
    ASSERT_TRUE(b.run_until_console(kEnd, 2 * kPicosPerSecond));

    const std::string block = received_lines(m.length, std::vector<std::uint8_t>(29, m.byte), m.rx_mode);
    EXPECT_EQ(b.console().substr(console_from), block + block);

    // Each FIFO read: the length frame and 15 frames for 30 bytes, never more.
    std::size_t bursts = 0;
    const auto& runs = b.spi(3).runs();
    for (std::size_t i = b.spi(3).next_burst(); i < runs.size(); i = b.spi(3).next_burst(i + 1)) {
        std::vector<std::uint16_t> read{0x0000};
        read.insert(read.end(), 15, 0x1A1A);
        EXPECT_EQ(frames(runs[i].mosi), frames(read));
        bursts += runs[i].count;
    }
    EXPECT_EQ(bursts, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    FaultyReceiver, LengthAbove30,
    ::testing::Values(Malformed{"fifo_reads_200", fifo_reads(200), 200, 200, 0x10},
                      Malformed{"absent_miso_high", receiver_absent_high(), 255, 0xFF, 0xFF}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linktest
