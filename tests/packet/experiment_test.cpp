// The experiments' receive entry points and images against packets from an outside
// transmitter set up like each module's radio: the count line, one line per byte with
// its decimal value and the character only where it is printable ASCII.
#include <gtest/gtest.h>

#include <string>
#include <vector>


#include "probe_board.h"

#include "sim/periph/spi_events.h"

namespace packettest {
namespace {

using namespace sim;
using Bytes = std::vector<std::uint8_t>;

constexpr Picos kStart = 6 * kPicosPerSecond;

// What checkreceive prints after its register logs for the bytes of one packet.
std::string printed(const Bytes& fifo) {
    std::string out = format("%zu bytes received.\r\n", fifo.size());
    for (std::uint8_t b : fifo) out += format("%d %c\r\n", b, b >= 0x20 && b <= 0x7E ? b : '.');
    return out;
}

struct ReceiveCase {
    const Probe* probe;
    const char* check;        // the entry point
    std::vector<Bytes> packets;  // as sent after the sync word
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.check; }

class Checkreceive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(Checkreceive, PrintsEachPacketByteByByte) {
    const ReceiveCase& c = GetParam();
    RadioScenario scenario;
    for (std::size_t i = 0; i < c.packets.size(); i++)
        scenario.injections.push_back(
            packet_like(*c.probe, kStart + (2000 * i + 100) * kPicosPerMs, c.packets[i]));
    ProbeBoard pb(*c.probe, scenario);
    ASSERT_LT(pb.board().now(), kStart);
    pb.call(c.check);  // nothing there yet; leaves the radio listening
    const std::string heading = std::string("\r\n") + c.check + "\r\n";
    EXPECT_TRUE(pb.console_since_mark().starts_with(heading));
    EXPECT_EQ(pb.console_since_mark().find("bytes received."), std::string::npos);
    for (std::size_t i = 0; i < c.packets.size(); i++) {
        pb.idle_until(kStart + (2000 * i + 400) * kPicosPerMs);
        pb.mark();
        pb.call(c.check);
        const std::string console = pb.console_since_mark();
        const std::size_t at = console.find("bytes received.");
        ASSERT_NE(at, std::string::npos) << "packet " << i << ": " << console;
        const std::size_t line = console.rfind("\r\n", at);
        EXPECT_EQ(console.substr(line + 2), printed(c.packets[i])) << "packet " << i;
        EXPECT_TRUE(console.starts_with(heading));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Experiments, Checkreceive,
    ::testing::Values(ReceiveCase{&kPaketprobe, "checkreceive1", {{'A'}, {0x1B}, {0xFF}, {' '}}},
                      ReceiveCase{&kPaketprobe2, "checkreceive2",
                                  {{7, 'A', 0x07, 0xFF, 0x00, '~', ' ', 0x7F}, {5, 'H', 'e', 'l', 'l', 'o'}}}),
    [](const auto& info) { return std::string(info.param.check); });

// The images a user runs: the outside transmitter sends every 200 ms; the image sends its
// own test packet and prints what it hears.
struct ImageCase {
    const Probe* probe;
    Bytes packet;
    Bytes sent;  // its own packet's FIFO burst on the wire
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.probe->image; }

class ExperimentImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ExperimentImage, ReceivesAndPrintsPacketsFromAnOutsideTransmitter) {
    const ImageCase& c = GetParam();
    RadioScenario scenario;
    for (int i = 0; i < 20; i++)
        scenario.injections.push_back(packet_like(*c.probe, kStart + i * 200 * kPicosPerMs, c.packet));
    BoardOptions options;
    options.radio = scenario;
    Board board(options);
    unsigned bursts = 0;
    std::vector<Bytes> burst_bytes;
    const std::string port = "spi" + std::to_string(c.probe->spi);
    board.events().subscribe({kind::spi}, [&](const Event& e) {
        const auto* spi = e.get<SpiCycle>();
        if (spi->port != port || spi->mosi.size() < 2) return;
        Bytes b;
        for (auto f : spi->mosi) b.insert(b.end(), {static_cast<std::uint8_t>(f >> 8), static_cast<std::uint8_t>(f)});
        burst_bytes.push_back(b);
        ++bursts;
    });
    board.load(std::string(DUORADIO_FIRMWARE_DIR) + "/" + c.probe->image);
    const StopInfo stop = board.run_until(kStart + 4 * kPicosPerSecond);
    ASSERT_EQ(stop.reason, StopReason::TimeReached) << stop.describe();

    Bytes fifo = c.packet;
    const std::string& console = board.console();
    EXPECT_NE(console.find(printed(fifo)), std::string::npos) << console.substr(console.size() > 3000 ? console.size() - 3000 : 0);
    EXPECT_NE(console.find(std::string(c.probe->entry) + "(): init()\r\n"), std::string::npos);
    ASSERT_GE(bursts, 2u) << "the image sends its own packet again and again";
    for (const auto& b : burst_bytes) EXPECT_EQ(b, c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Experiments, ExperimentImage,
    ::testing::Values(ImageCase{&kPaketprobe, {'Z'}, {0x80, 0x05, 'e', 'H', 'l', 'l', 0, 'o', 0, 0, 0, 0}},
                      ImageCase{&kPaketprobe2, {5, 'H', 'e', 'l', 'l', 'o'}, {0x80, 0x03, 'A', 'B', 'C', 'D', 'E', 'F'}}),
    [](const auto& info) { return std::string(info.param.probe->name); });

}  // namespace
}  // namespace packettest
