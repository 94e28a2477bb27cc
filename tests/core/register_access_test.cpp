// Byte, half-word and word loads and stores at every lane of one register per block, on
// the board's bus, against the rule of the block's documentation:
// - AHB blocks (RCC, GPIO) take every width: a narrow store changes only its lanes.
// - APB blocks (USART2, SPI2) take the widths their registers list (USART: words; SPI:
//   half-words and words, DR also bytes); the AHB-APB bridge turns any other store into a
//   word store of the data copied into every lane. The flash interface (words only) is
//   modelled the same way.
// - The system control space takes words, the priority registers also bytes and
//   half-words; the model drops stores of the widths the architecture leaves UNPREDICTABLE.
// Loads of every width give the lanes of the word.
#include "core_fixture.h"
#include "sim/board/board_radios.h"
#include "sim/core/system_control.h"
#include "sim/periph/flash_iface.h"
#include "sim/periph/gpio.h"
#include "sim/periph/rcc.h"
#include "sim/periph/spi.h"
#include "sim/periph/systick.h"
#include "sim/periph/usart.h"
#include "sim/tools/board_debug.h"

namespace {

using namespace core_test;

constexpr std::uint32_t kRcc = 0x4002'1000, kFlash = 0x4002'2000, kGpioB = 0x4800'0400, kUsart2 = 0x4000'4400,
                        kSpi2 = 0x4000'3800, kSysTick = 0xE000'E010, kScs = 0xE000'E000;

enum class Narrow { Lanes, Replicated, Dropped };

struct WidthCase {
    const char* name;
    std::uint32_t addr;
    std::uint32_t bits;    // the bits the register stores
    std::uint8_t widths;   // 1 | 2 | 4: the widths it takes
    Narrow other;          // what a store of another width does
};
void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

constexpr WidthCase kWidthCases[] = {
    {"RccAhbenr", kRcc + sim::rcc_reg::AHBENR, 0xFFFF'FFFF, 7, Narrow::Lanes},
    {"RccCfgr3", kRcc + sim::rcc_reg::CFGR3, 0xFFFF'FFFF, 7, Narrow::Lanes},
    {"GpioAfrl", kGpioB + sim::Gpio::AFRL, 0xFFFF'FFFF, 7, Narrow::Lanes},
    {"GpioOdr", kGpioB + sim::Gpio::ODR, 0x0000'FFFF, 7, Narrow::Lanes},
    {"UsartRtor", kUsart2 + sim::Usart::RTOR, 0xFFFF'FFFF, 4, Narrow::Replicated},
    {"UsartBrr", kUsart2 + sim::Usart::BRR, 0x0000'FFFF, 4, Narrow::Replicated},
    {"SpiCrcpr", kSpi2 + sim::spi_reg::CRCPR, 0x0000'FFFF, 6, Narrow::Replicated},
    {"FlashAr", kFlash + sim::FlashInterface::AR, 0xFFFF'FFFF, 4, Narrow::Replicated},
    {"SysTickLoad", kSysTick + sim::SysTick::LOAD, 0x00FF'FFFF, 4, Narrow::Dropped},
    {"ScbVtor", kScs + sim::SystemControl::VTOR, 0x3FFF'FF80, 4, Narrow::Dropped},
    {"ScbShpr3", kScs + sim::SystemControl::SHPR1 + 8, 0xF0F0'F0F0, 7, Narrow::Lanes},
    {"NvicIpr1", kScs + sim::SystemControl::IPR + 4, 0xF0F0'F0F0, 7, Narrow::Lanes},
};

struct WidthBoard {
    WidthBoard() : board(board_options(true)) {
        board.load(CORE_PROBE_IMAGE);
        using namespace sim::rcc_reg;
        board.bus_write(kRcc + AHBENR, board.bus_read(kRcc + AHBENR) | (1u << GPIOBEN));
        board.bus_write(kRcc + APB1ENR, (1u << USART2EN) | (1u << SPI2EN));
    }
    sim::Board board;
};

constexpr std::uint32_t lanes_of(unsigned lane, unsigned size) {
    return (size == 4 ? 0xFFFF'FFFFu : size == 2 ? 0xFFFFu : 0xFFu) << (8 * lane);
}

class Widths : public ::testing::TestWithParam<WidthCase> {};

TEST_P(Widths, StoresAndLoadsAtEveryLaneFollowTheBlocksRule) {
    const WidthCase& c = GetParam();
    WidthBoard w;
    constexpr std::uint32_t kStart = 0x1357'9BDF, kData = 0xA4C2'E681;
    for (unsigned size : {1u, 2u, 4u}) {
        for (unsigned lane = 0; lane < 4; lane += size) {
            SCOPED_TRACE("size " + std::to_string(size) + " at +" + std::to_string(lane));
            w.board.bus_write(c.addr, kStart);
            const std::uint32_t before = w.board.bus_read(c.addr);
            ASSERT_EQ(before & c.bits, kStart & c.bits) << "the word store";
            const std::uint32_t data = size == 4 ? kData : kData & lanes_of(0, size);
            w.board.bus_write(c.addr + lane, data, size);

            std::uint32_t want = before;
            if (c.widths & size) {
                const std::uint32_t m = lanes_of(lane, size) & c.bits;
                want = (before & ~m) | ((data << (8 * lane)) & m);
            } else if (c.other == Narrow::Replicated) {
                const std::uint32_t copies = size == 1 ? data * 0x0101'0101u : data * 0x0001'0001u;
                want = (before & ~c.bits) | (copies & c.bits);
            } else if (c.other == Narrow::Lanes) {
                ADD_FAILURE() << "a block that merges lanes takes every width";
            }
            const std::uint32_t got = w.board.bus_read(c.addr);
            EXPECT_EQ(got, want) << std::hex << "before 0x" << before << ", got 0x" << got << ", want 0x" << want;

            for (unsigned lsize : {1u, 2u}) {
                for (unsigned l = 0; l < 4; l += lsize)
                    EXPECT_EQ(w.board.bus_read(c.addr + l, lsize), (got & lanes_of(l, lsize)) >> (8 * l))
                        << "load of " << lsize << " at +" << l;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, Widths, ::testing::ValuesIn(kWidthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A byte store into a lane of a register whose other lanes hold state: the AHB clock
// enables keep SRAMEN and FLITFEN.
TEST(Widths, RccByteStoreKeepsTheOtherLanes) {
    WidthBoard w;
    const std::uint32_t ahbenr = kRcc + sim::rcc_reg::AHBENR;
    w.board.bus_write(ahbenr, 0x14);
    w.board.bus_write(ahbenr + 2, 0x02, 1);  // GPIOAEN
    EXPECT_EQ(w.board.bus_read(ahbenr), 0x0002'0014u);
}

// Stores whose effect is a hook see the data as the register receives it.
struct HookCase {
    const char* name;
    std::uint32_t addr;
    unsigned size;
    std::uint32_t data;
    std::uint32_t want;    // the register's word afterwards
    const char* warning;   // the run's warning about the width ("": none)
};
void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class WidthHooks : public ::testing::TestWithParam<HookCase> {};

TEST_P(WidthHooks, NarrowStoresReachTheHook) {
    const HookCase& c = GetParam();
    WidthBoard w;
    w.board.bus_write(c.addr, c.data, c.size);
    EXPECT_EQ(w.board.bus_read(c.addr & ~3u), c.want) << std::hex << w.board.bus_read(c.addr & ~3u);
    w.board.bus_write(c.addr, c.data, c.size);
    const std::vector<std::string> once = *c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{};
    EXPECT_EQ(w.board.warnings(), once) << "a width the register does not take is reported, once";
}

INSTANTIATE_TEST_SUITE_P(
    Models, WidthHooks,
    ::testing::Values(
        // LATENCY 2 and PRFTBE from the copy in lane 0; PRFTBS follows PRFTBE.
        HookCase{"FlashAcrByteInLane1", kFlash + sim::FlashInterface::ACR + 1, 1, 0x12, 0x32,
                 "FLASH: byte store to ACR+1, a register of word access: taken as the word 0x12121212"},
        // HSION is forced while HSI is the system clock; HSEON from the byte in lane 2.
        HookCase{"RccCrByteInLane2", kRcc + sim::rcc_reg::CR + 2, 1, 0x01, 0x0001'0083, ""},
        // SSI and SSM in lane 1 only; lane 0 keeps its reset value.
        HookCase{"SpiCr1HalfWord", kSpi2 + sim::spi_reg::CR1, 2, 0x0300, 0x0300, ""},
        // A byte store to CR1 is the byte in both lanes of the 16-bit register.
        HookCase{"SpiCr1Byte", kSpi2 + sim::spi_reg::CR1 + 1, 1, 0x03, 0x0303,
                 "SPI2: byte store to CR1+1, a register of half-word and word access: taken as the word 0x03030303"},
        // DS 4 bits from the half-word, FRXTH from lane 1.
        HookCase{"SpiCr2HalfWord", kSpi2 + sim::spi_reg::CR2, 2, 0x1300, 0x1300, ""},
        // Lane 0's byte copied to UE, RE and TE; BRR left at 0 does not matter.
        HookCase{"UsartCr1Byte", kUsart2 + sim::Usart::CR1 + 3, 1, 0x0D, 0x0D0D'0D0D & 0x1FFF'FFFF,
                 "USART2: byte store to CR1+3, a register of word access: taken as the word 0x0D0D0D0D"},
        // A half-word store to AIRCR cannot carry VECTKEY: dropped, PRIGROUP stays 0.
        HookCase{"ScbAircrHalfWord", kScs + sim::SystemControl::AIRCR, 2, 0x0500, 0xFA05'0000,
                 "SCS: half-word store to AIRCR+0, a register of word access: dropped"},
        // The SysTick priority byte (0xE000ED23): top 4 bits kept.
        HookCase{"ScbShpr3Byte", kScs + sim::SystemControl::SHPR1 + 11, 1, 0xFF, 0xF000'0000, ""},
        // NVIC_ISER1 (interrupts 32-63): a byte store is UNPREDICTABLE, dropped.
        HookCase{"NvicIserByte", kScs + sim::SystemControl::ISER + 5, 1, 0xFF, 0,
                 "SCS: byte store to ISER1+1, a register of word access: dropped"}),
    [](const auto& info) { return std::string(info.param.name); });

// A system reset brings every register of the table back to its power-on value, whatever
// the firmware wrote (RCC CSR keeps its reset flags and adds SFTRSTF).
TEST(Widths, ResetRestoresEveryTableRegister) {
    sim::Board board;
    board.load(firmware("duoradio"));
    struct Block {
        sim::Peripheral* model;
        std::vector<std::pair<std::string, std::uint32_t>> rows;
    };
    auto rows_of = [](const auto& model) {
        std::vector<std::pair<std::string, std::uint32_t>> out;
        for (const auto& r : model.registers().rows)
            for (unsigned i = 0; i < r.count; ++i) out.emplace_back(r.name, r.offset + 4 * i);
        return out;
    };
    std::vector<Block> blocks = {
        {&board.rcc(), rows_of(board.rcc())},     {&board.flash_iface(), rows_of(board.flash_iface())},
        {&board.gpioa(), rows_of(board.gpioa())}, {&board.gpiob(), rows_of(board.gpiob())},
        {&board.usart2(), rows_of(board.usart2())}, {&board.radios().port(2), rows_of(board.radios().port(2))},
        {&board.radios().port(3), rows_of(board.radios().port(3))}, {&board.systick(), rows_of(board.systick())},
        {&board.scs(), rows_of(board.scs())},
    };
    std::vector<std::vector<std::uint32_t>> power_on;
    for (const auto& b : blocks) {
        power_on.emplace_back();
        for (const auto& [name, off] : b.rows) power_on.back().push_back(b.model->peek(off, 4));
    }
    board.run_for(2 * sim::kPicosPerSecond);  // clocks, ports, the console and the radios configured
    EXPECT_NE(board.rcc().peek(sim::rcc_reg::CFGR, 4), power_on[0][1]) << "the firmware ran";
    sim::BoardDebugTarget(board).reset();  // a debugger's system reset
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (std::size_t i = 0; i < blocks[b].rows.size(); ++i) {
            const auto& [name, off] = blocks[b].rows[i];
            SCOPED_TRACE(name + " +" + std::to_string(off));
            std::uint32_t want = power_on[b][i];
            if (blocks[b].model == &board.rcc() && off == sim::rcc_reg::CSR) want |= 1u << 28;  // SFTRSTF
            EXPECT_EQ(blocks[b].model->peek(off, 4), want) << std::hex << "power-on 0x" << want;
        }
    }
}

}  // namespace
