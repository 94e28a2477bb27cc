// The chip's system reset: every model on the bus back to its reset values, what stays
// (SRAM, the radios, time), RCC_CSR's reset flags, and the reset_probe image that resets
// itself by SYSRESETREQ.
#include <unicorn/unicorn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "sim/board/board_radios.h"
#include "sim/periph/rcc.h"
#include "sim/tools/board_debug.h"

namespace {

using namespace core_test;
using sim::kPicosPerMs;
using sim::kPicosPerSecond;

constexpr std::uint32_t kCsr = 0x4002'1000 + sim::rcc_reg::CSR;
constexpr std::uint32_t kAircr = 0xE000'ED0C;

// Every word of every mapped block, as the model reads it without side effects.
std::vector<std::vector<std::uint32_t>> block_words(const sim::Board& board) {
    std::vector<std::vector<std::uint32_t>> out;
    for (const sim::BusBlock& b : board.bus().blocks()) {
        out.emplace_back();
        for (std::uint32_t off = 0; off < b.size; off += 4) out.back().push_back(b.model->peek(off, 4));
    }
    return out;
}

// The walk over the bus is the reset: a block left out keeps what the firmware wrote. Each
// block must have moved off its power-on values before the reset, or the test would not see
// it take part.
TEST(Reset, EveryMappedModelReturnsToItsPowerOnValues) {
    sim::Board fresh;
    fresh.load(firmware("duoradio"));
    const auto power_on = block_words(fresh);

    sim::Board board;
    board.load(firmware("duoradio"));
    board.run_for(2 * kPicosPerSecond);  // clocks, ports, the console, SysTick and the radios configured
    const auto& blocks = board.bus().blocks();
    ASSERT_EQ(block_words(board).size(), power_on.size());
    // A block the firmware has left as it was (or put back) gets a store at its first word.
    for (std::size_t b = 0; b < blocks.size(); ++b)
        if (block_words(board)[b] == power_on[b]) blocks[b].model->write(0, 4, 0xFFFF'FFFF);
    const auto booted = block_words(board);
    for (std::size_t b = 0; b < blocks.size(); ++b)
        EXPECT_NE(booted[b], power_on[b]) << blocks[b].name << " still at its power-on values: the test cannot see it reset";

    board.reset(sim::ResetCause::Software);
    const auto after = block_words(board);
    for (std::size_t b = 0; b < blocks.size(); ++b)
        for (std::size_t w = 0; w < after[b].size(); ++w) {
            const std::uint32_t off = static_cast<std::uint32_t>(4 * w);
            std::uint32_t want = power_on[b][w];
            if (blocks[b].base + off == kCsr) want |= sim::rcc_reg::SFTRSTF;  // beside the power-on flags nobody cleared
            EXPECT_EQ(after[b][w], want) << blocks[b].name << " +0x" << std::hex << off;
        }
}

// What the reset leaves: SRAM, the radios' registers (their own supply and reset pin), the
// time (it goes on by the reset pulse); and the cause in CSR next to the flags still set.
struct CauseCase {
    const char* name;
    sim::ResetCause cause;
    std::uint32_t flag;
};
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }
class ResetCauses : public ::testing::TestWithParam<CauseCase> {};

TEST_P(ResetCauses, KeepsSramRadiosAndTimeAndRecordsTheCause) {
    sim::Board board;
    Recorder rec(board);
    board.load(firmware("duoradio"));
    board.run_for(2 * kPicosPerSecond);
    board.bus_write(kCsr, sim::rcc_reg::RMVF);  // the power-on flags gone
    const auto sram = board.read_bytes(0x2000'0000, 16 * 1024);
    std::vector<std::uint8_t> radios;
    for (unsigned spi : {2u, 3u})
        for (unsigned a = 1; a < 0x80; ++a) radios.push_back(board.radios().radio(spi).peek(static_cast<std::uint8_t>(a)));
    const auto mode2 = board.radios().radio(2).mode(), mode3 = board.radios().radio(3).mode();
    const sim::Picos before = board.now();

    board.reset(GetParam().cause);
    EXPECT_EQ(board.bus_read(kCsr), GetParam().flag);
    EXPECT_TRUE(board.read_bytes(0x2000'0000, 16 * 1024) == sram);
    std::vector<std::uint8_t> radios_after;
    for (unsigned spi : {2u, 3u})
        for (unsigned a = 1; a < 0x80; ++a)
            radios_after.push_back(board.radios().radio(spi).peek(static_cast<std::uint8_t>(a)));
    EXPECT_EQ(radios_after, radios);
    EXPECT_EQ(board.radios().radio(2).mode(), mode2);
    EXPECT_EQ(board.radios().radio(3).mode(), mode3);
    EXPECT_EQ(board.now(), before + sim::Board::kResetPulse);
    EXPECT_EQ(board.cpu().reg(UC_ARM_REG_PC) & ~1u, board.read32(4) & ~1u) << "the core at the reset vector";
    const auto resets = rec.of<sim::ChipReset>();
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].cause, sim::to_string(GetParam().cause));
}

INSTANTIATE_TEST_SUITE_P(Reset, ResetCauses,
                         ::testing::Values(CauseCase{"Software", sim::ResetCause::Software, sim::rcc_reg::SFTRSTF},
                                           CauseCase{"Pin", sim::ResetCause::Pin, sim::rcc_reg::PINRSTF}),
                         [](const auto& info) { return std::string(info.param.name); });

// RCC_CSR: the reset flags are read-only; RMVF clears them and reads 0; LSION is stored.
TEST(Reset, CsrFlagsAreReadOnlyAndRmvfClearsThem) {
    using namespace sim::rcc_reg;
    struct Case {
        const char* what;
        std::uint32_t write, reads;
    };
    const Case cases[] = {
        {"flags written as 0 stay", 0, PORRSTF | PINRSTF},
        {"flags written as 1 are not set", kResetFlags, PORRSTF | PINRSTF},
        {"LSION is stored, LSIRDY follows", LSION, PORRSTF | PINRSTF | LSION | LSIRDY},
        {"RMVF clears every flag", RMVF, 0},
        {"RMVF with LSION", RMVF | LSION, LSION | LSIRDY},
    };
    for (const Case& c : cases) {
        sim::Board board;
        board.load(firmware("duoradio"));
        board.bus_write(kCsr, c.write);
        EXPECT_EQ(board.bus_read(kCsr), c.reads) << c.what;
    }
}

// A store of SYSRESETREQ with the key resets the chip; without the key it does nothing.
TEST(Reset, AircrResetsOnlyWithItsKey) {
    struct Case {
        std::uint32_t value;
        bool resets;
    };
    for (const Case c : {Case{0x05FA'0004, true}, Case{0x0000'0004, false}, Case{0x05FA'0000, false}}) {
        sim::Board board;
        board.load(firmware("duoradio"));
        board.run_for(2 * kPicosPerSecond);
        const std::uint32_t cfgr = board.bus_read(0x4002'1004);
        board.bus_write(kAircr, c.value);
        EXPECT_EQ(board.bus_read(0x4002'1004) != cfgr, c.resets) << std::hex << c.value << ": RCC_CFGR";
        EXPECT_EQ((board.bus_read(kCsr) & sim::rcc_reg::SFTRSTF) != 0, c.resets) << std::hex << c.value;
    }
}

// The reset_probe image: power-on, its cause, SYSRESETREQ, the spine's boot again, the
// software cause; one reset, and the same run with fast-forward as without it.
struct ProbeRun {
    std::string console, trace;
    std::uint64_t cycles = 0;
};
ProbeRun run_probe(bool fast_forward) {
    sim::Board board(board_options(true, fast_forward));
    ProbeRun out;
    board.events().subscribe([&](const sim::Event& e) { out.trace += sim::to_json(e) + "\n"; });
    board.on_console([&](std::uint8_t b) {
        char t[24];
        std::snprintf(t, sizeof t, "%llu ", static_cast<unsigned long long>(board.now()));
        out.console += t;
        out.console += static_cast<char>(b);
    });
    board.load(firmware("reset_probe"));
    board.run_for(2 * kPicosPerSecond);
    out.cycles = board.cpu().cycles();
    return out;
}

TEST(ResetProbe, ResetsItselfOnceAndPrintsTheCause) {
    sim::Board board;
    Recorder rec(board);
    board.load(firmware("reset_probe"));
    board.run_for(2 * kPicosPerSecond);
    const std::string& c = board.console();
    const std::string first = kBootText + "reset cause: power-on (RCC_CSR 0x0c000000)\r\nsystem reset requested\r\n";
    ASSERT_EQ(c.substr(0, first.size()), first);
    const std::string second = kBootText + "reset cause: software (RCC_CSR 0x10000000)\r\n\r\n\r\n\r\n"
                                           "running after the software reset\r\n";
    EXPECT_EQ(c.substr(first.size()), second);
    ASSERT_EQ(rec.of<sim::ChipReset>().size(), 1u);
    EXPECT_EQ(rec.of<sim::ChipReset>()[0].cause, "software");

    const ProbeRun fast = run_probe(true), slow = run_probe(false);
    EXPECT_EQ(fast.console, slow.console);
    EXPECT_EQ(fast.trace, slow.trace);
    EXPECT_EQ(fast.cycles, slow.cycles);
}

}  // namespace
