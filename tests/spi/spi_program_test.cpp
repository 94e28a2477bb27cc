// The radio options of duoradio-sim: listed in --help, refused with a one-line message
// and exit status 2 when malformed, and applied to the board (seen in the trace).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/child.h"

namespace {

namespace fs = std::filesystem;

using Result = tools_test::ProgramResult;

class SimProgram : public tools_test::ProgramTest {
protected:
    SimProgram() : ProgramTest("spi") {}

    static std::string image() { return std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf"; }

    // MISO frames of every "spi" event of the port in the trace.
    std::vector<std::vector<long>> miso_of(const std::string& port) {
        std::vector<std::vector<long>> cycles;
        std::istringstream lines(tools_test::slurp(dir_ / "trace.jsonl"));
        const std::regex re("\"type\":\"spi\",\"port\":\"" + port + "\".*\"miso\":\\[([0-9,]*)\\]");
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, re)) continue;
            std::vector<long> frames;
            std::istringstream list(m[1].str());
            for (std::string n; std::getline(list, n, ',');) frames.push_back(std::stol(n));
            cycles.push_back(frames);
        }
        return cycles;
    }
};

TEST_F(SimProgram, HelpListsTheRadioOptions) {
    const Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* o : {"--radio", "--inject", "--channel-busy", "--spi-idle", "--path-loss", "absent-high",
                          "no-mode-ready", "no-packet-sent", "no-rc-cal", "no-afc", "reg=ADDR:VALUE"})
        EXPECT_NE(r.out.find(o), std::string::npos) << o;
}

struct BadCase {
    std::vector<std::string> args;
    const char* message;
};
void PrintTo(const BadCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << ' ';
}

class SimProgramBad : public SimProgram, public ::testing::WithParamInterface<BadCase> {};

TEST_P(SimProgramBad, OneLineAndStatusTwo) {
    std::vector<std::string> args = GetParam().args;
    args.push_back(image());
    const Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("duoradio-sim: ") + GetParam().message + "\n");
    EXPECT_TRUE(r.out.empty()) << "nothing ran";
}

INSTANTIATE_TEST_SUITE_P(
    Options, SimProgramBad,
    ::testing::Values(BadCase{{"--radio", "spi1:absent"}, "--radio: 'spi1:absent' does not start with spi2: or spi3:"},
                      BadCase{{"--inject", "at=1,bytes=0a,crc=ok"}, "--inject: crc=ok is not good, bad or none"},
                      BadCase{{"--spi-idle=0x1234"}, "--spi-idle: '0x1234' is not 0x0000 or 0xffff"}));

// The scenario reaches the board: with SPI3's radio absent (MISO high) every frame of
// every SPI3 cycle reads 0xffff; with it present the radio answers.
TEST_F(SimProgram, AbsentRadioShowsInTheTrace) {
    const std::string trace = (dir_ / "trace.jsonl").string();
    ASSERT_EQ(run({"--seconds", "1", "--trace", trace, image()}).status, 0);
    const auto present = miso_of("spi3");
    ASSERT_FALSE(present.empty());
    bool all_high = true;
    for (auto& c : present)
        for (long f : c) all_high = all_high && f == 0xFFFF;
    EXPECT_FALSE(all_high);

    ASSERT_EQ(run({"--seconds", "1", "--trace", trace, "--radio", "spi3:absent-high", image()}).status, 0);
    const auto absent = miso_of("spi3");
    ASSERT_FALSE(absent.empty());
    for (auto& c : absent)
        for (long f : c) EXPECT_EQ(f, 0xFFFF);
}

}  // namespace
