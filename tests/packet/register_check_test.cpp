// meinversuch's register check and the driver's two register log forms, on the console
// byte for byte against the SPI traffic that produced them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "probe_board.h"

namespace packettest {
namespace {

using namespace sim;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        lines.push_back(text.substr(pos, end + 2 - pos));
    if (pos < text.size()) lines.push_back(text.substr(pos));  // unterminated rest
    return lines;
}

struct CheckCase {
    const Probe* probe;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> fault;  // register reads back this value
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.probe->name;
    if (c.fault) *os << format(" reg 0x%02x reads 0x%02x", c.fault->first, c.fault->second);
}

class RegisterCheck : public ::testing::TestWithParam<CheckCase> {};

// One line per table row: the address, the value before, the write frame with the byte
// that came back, the value after and "FEHLER!" where that differs from the table.
TEST_P(RegisterCheck, OneLinePerRowWithFehlerWhereTheValueReadsBackWrong) {
    const Probe& probe = *GetParam().probe;
    RadioScenario scenario;
    if (GetParam().fault) scenario.slot(probe.spi).reg_reads.push_back(*GetParam().fault);
    ProbeBoard pb(probe, scenario, false);
    const std::string start = std::string(probe.entry) + "(): Start\r\n";
    const std::string end = std::string(probe.entry) + "(): constructor()\r\n";
    ASSERT_EQ(pb.board().run_until_console(end, 20 * kPicosPerSecond).reason, StopReason::Condition);

    const std::string& console = pb.board().console();
    const std::size_t from = console.find(start);
    ASSERT_NE(from, std::string::npos);
    const std::size_t to = console.find(end, from);
    const std::vector<std::string> lines = split_lines(console.substr(from + start.size(), to - from - start.size()));
    const std::vector<Cycle> cycles = pb.cycles_since_mark();
    const auto& table = base_table(probe);
    ASSERT_EQ(lines.size(), probe.rows);
    ASSERT_GE(cycles.size(), 3 * table.size());

    unsigned fehler = 0;
    for (std::size_t i = 0; i < table.size(); i++) {
        const auto [reg, value] = table[i];
        const Cycle& before = cycles[3 * i];
        const Cycle& write = cycles[3 * i + 1];
        const Cycle& after = cycles[3 * i + 2];
        ASSERT_EQ(describe(before), format("r %02x", reg)) << "row " << i + 1;
        ASSERT_EQ(describe(write), format("w %02x %02x", reg, value)) << "row " << i + 1;
        ASSERT_EQ(describe(after), format("r %02x", reg)) << "row " << i + 1;
        const bool wrong = after.answer() != value;
        fehler += wrong;
        EXPECT_EQ(wrong, GetParam().fault && GetParam().fault->first == reg) << "row " << i + 1;
        const std::string expected = format(" reg %2x ", reg) + format("         r %4x ", before.answer()) +
                                     format("           w %04x %4x ", write.mosi[0], write.miso[0] & 0xFF) +
                                     format("         r %4x ", after.answer()) + (wrong ? "FEHLER!" : "") + "\r\n";
        EXPECT_EQ(lines[i], expected) << "row " << i + 1;
    }
    EXPECT_EQ(fehler, GetParam().fault ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Experiments, RegisterCheck,
                         ::testing::Values(CheckCase{&kPaketprobe, {}}, CheckCase{&kPaketprobe2, {}},
                                           CheckCase{&kPaketprobe, {{0x19, 0x00}}},
                                           CheckCase{&kPaketprobe2, {{0x58, 0x00}}}),
                         [](const auto& info) {
                             return std::string(info.param.probe->name) + (info.param.fault ? "_fault" : "");
                         });

// The short form builds the check's lines and ends none; the long form is one line per access.
struct LogCase {
    const char* what;
    bool long_form;
    bool write;
    const char* expected;
};

TEST(RegisterLog, ShortAndLongFormsByteForByte) {
    static const LogCase cases[] = {
        {"long read", true, false, "    read( 1) =    4 \r\n"},
        {"short read", false, false, "         r    4 "},
        {"long write", true, true, "    w(8104)  =    4 \r\n"},
        {"short write", false, true, "           w 8104    4 "},
    };
    ProbeBoard pb(kPaketprobe);  // RegOpMode holds standby (0x04) after meinversuch1
    for (const auto& c : cases) {
        pb.call("probe_set_long_log", {c.long_form});
        pb.mark();
        const int got = c.write ? pb.call_int("probe_writeRegister", {0x01, 0x04}) : pb.call_int("probe_readRegister", {0x01});
        EXPECT_EQ(got, 4) << c.what;
        EXPECT_EQ(pb.console_since_mark(), c.expected) << c.what;
        EXPECT_EQ(describe(pb.cycles_since_mark()), std::vector<std::string>{c.write ? "w 01 04" : "r 01"}) << c.what;
    }
}

// A frame whose high byte comes back nonzero (no radio, MISO high): only the low byte counts.
TEST(RegisterLog, TransferKeepsOnlyTheLowByte) {
    RadioScenario scenario;
    scenario.slot(2).presence = RadioFaults::Presence::AbsentHigh;
    ProbeBoard pb(kPaketprobe, scenario);
    pb.mark();
    EXPECT_EQ(pb.call_int("probe_transfer", {0x0100}), 0xFF);
    ASSERT_EQ(pb.cycles_since_mark().size(), 1u);
    EXPECT_EQ(pb.cycles_since_mark()[0].miso[0], 0xFFFF);
    pb.mark();
    EXPECT_EQ(pb.call_int("probe_readRegister", {0x01}), 0xFF);
    EXPECT_EQ(pb.console_since_mark(), "    read( 1) =   ff \r\n");
}

}  // namespace
}  // namespace packettest
