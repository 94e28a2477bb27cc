// The whole job on the simulated board: both radios configured with every register read
// back, the test packet sent by the SPI2 radio and printed by the SPI3 radio's side; for
// duoradio and for the zarvo image (the zarvo modules in place of beacon and listener),
// on a board with and one without the HSE clock. Each board boots once for all cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "link_traffic.h"

namespace linktest {
namespace {

struct Image {
    const char* name;
    const Entries* entries;
};

void PrintTo(const Image& i, std::ostream* os) { *os << i.name; }

const Image kDuoradio{"duoradio", &kDuoradioEntries};
const Image kZarvo{"zarvo", &kZarvoEntries};

using Param = std::tuple<Image, bool>;  // image, HSE

// One booted board per image and clock, run until the test packet has been printed.
LinkBoard& booted(const Param& p) {
    static std::map<std::pair<std::string, bool>, std::unique_ptr<LinkBoard>> boards;
    const auto& [image, hse] = p;
    auto& b = boards[{image.name, hse}];
    if (!b) {
        b = std::make_unique<LinkBoard>(image.name, hse);
        EXPECT_TRUE(b->run_until_console(kIndent + "receiving endet\r\n", 30 * kPicosPerSecond));
    }
    return *b;
}

class EndToEnd : public ::testing::TestWithParam<Param> {
protected:
    LinkBoard& board() { return booted(GetParam()); }
    const Entries& entries() const { return *std::get<0>(GetParam()).entries; }
};

TEST_P(EndToEnd, ConsoleFromPowerUpToThePrintedPacket) {
    EXPECT_EQ(board().console(), expected_console(entries()) + received_lines(10, kTestPacket));
}

TEST_P(EndToEnd, PausesBetweenLines) {
    // A pause of P after a line: its last byte went into the transmit register one
    // character time before it left, the next line's first byte leaves one character
    // time after it went in. So gap + one character = P plus the code in between.
    LinkBoard& b = board();
    const std::string& text = b.console();
    const Picos character = b.byte_time(1) - b.byte_time(0);
    struct Pause {
        std::string after;  // the line before the pause, whole
        Picos length;
    };
    const Pause pauses[] = {
        {"Initialisieren GPIOB...fertig\r\n", 100 * kPicosPerMs},
        {line(entries().receiver_start[0]), 500 * kPicosPerMs},
        {line(entries().transmitter_start[0]), 500 * kPicosPerMs},
        // step 1 to step 3 of each configuration: RegOpMode's check, then 5 ms
        {line(entries().receiver_start[1]) + check_line(0x01, 0x04, 0x04), 5 * kPicosPerMs},
        {line(entries().transmitter_start[1]) + check_line(0x01, 0x04, 0x04), 5 * kPicosPerMs},
    };
    for (const auto& p : pauses) {
        const auto at = text.find(p.after);
        ASSERT_NE(at, std::string::npos) << p.after;
        const std::size_t last = at + p.after.size() - 1;
        const Picos gap = b.byte_time(last + 1) - b.byte_time(last);
        // delay_ms(P) lasts more than P - 1 ms; SPI2 set-up and frames at 31.25 kHz add < 2 ms.
        EXPECT_GE(gap + character, p.length - kPicosPerMs) << "after " << p.after;
        EXPECT_LE(gap + character, p.length + 2 * kPicosPerMs) << "after " << p.after;
    }
}

TEST_P(EndToEnd, ReceiverTrafficOnSpi3) {
    // Configuration, polls for PayloadReady, the ten-byte packet read in one burst
    // (0x0000 then five 0x1A1A), then polling again.
    const SpiLog& spi3 = board().spi(3);
    std::size_t pos = 0;
    ASSERT_TRUE(traffic_matches(spi3, pos, Traffic().steps(configuration(true)).receive(10)));
    ASSERT_TRUE(traffic_matches(spi3, pos, Traffic().read(0x28, 1, kForever)));
    EXPECT_EQ(pos, spi3.runs().size());
}

TEST_P(EndToEnd, TransmitterTrafficOnSpi2) {
    // Configuration, then the test packet: seven frames in one chip-select cycle.
    const SpiLog& spi2 = board().spi(2);
    const std::vector<std::uint16_t> burst{0x800A, 0x4142, 0x4344, 0x4546, 0x4748, 0x494A, 0x0000};
    ASSERT_EQ(write_burst(kTestPacket), burst);
    std::size_t pos = 0;
    ASSERT_TRUE(traffic_matches(spi2, pos, Traffic().steps(configuration(false)).transmit(burst)));
    EXPECT_EQ(pos, spi2.runs().size()) << "SPI2 traffic after the transmission";
}

std::string name(const ::testing::TestParamInfo<Param>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_hse" : "_hsi");
}

INSTANTIATE_TEST_SUITE_P(Images, EndToEnd,
                         ::testing::Combine(::testing::Values(kDuoradio, kZarvo), ::testing::Bool()), name);

}  // namespace
}  // namespace linktest
