// The board as the GDB server sees it (BoardDebugTarget), without gdb: side-effect-free
// register reads, what memory reads and writes reach, watchpoints that stop before the
// access and leave the run as it would have been, and the Thumb bit a debugger clears.
#include <array>
#include <unicorn/unicorn.h>

#include "sim/board/board.h"
#include "sim/periph/rcc.h"
#include "sim/periph/spi.h"
#include "sim/periph/systick.h"
#include "sim/periph/usart.h"
#include "sim/board/board_radios.h"
#include "sim/tools/board_debug.h"
#include "tools_support.h"

namespace {

using namespace tools_test;
using sim::DebugTarget;

constexpr std::uint32_t kApb1enr = sim::chip::kRccBase + sim::rcc_reg::APB1ENR;

std::uint32_t peek32(DebugTarget& t, std::uint32_t addr) {
    std::uint8_t b[4] = {};
    EXPECT_EQ(t.read_memory(addr, b, 4), 4u) << std::hex << addr;
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// A frame received by SPI2 (from its radio: PB6 floats low before the firmware runs) waits in its RX FIFO: the debugger's reads show it and leave it
// there; the firmware's read pops it. SysTick's COUNTFLAG survives the debugger's reads
// of CTRL and clears at the firmware's.
TEST(BoardDebugTarget, RegisterReadsHaveNoSideEffects) {
    sim::Board board;
    board.load(duoradio_image());
    board.cpu().set_reg(UC_ARM_REG_PC, sim::chip::kTrapBase | 1);  // the core spins (b .) while time goes on
    sim::BoardDebugTarget target(board);
    using namespace sim::spi_reg;
    const std::uint32_t spi = sim::chip::kSpi2Base;
    board.bus_write(kApb1enr, 1u << sim::rcc_reg::SPI2EN);
    board.bus_write(spi + CR2, FRXTH | (7u << DS_SHIFT));
    board.bus_write(spi + CR1, MSTR | SSM | SSI | SPE | (7u << BR_SHIFT));
    board.bus_write(spi + DR, 0xA5, 1);
    board.run_for(sim::kPicosPerMs);  // 8 bits at 8 MHz / 256
    const std::uint32_t frame = peek32(target, spi + DR);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(peek32(target, spi + DR), frame);
        EXPECT_TRUE(peek32(target, spi + SR) & RXNE);
    }
    EXPECT_EQ(board.bus_read(spi + DR, 1), frame);
    EXPECT_FALSE(peek32(target, spi + SR) & RXNE);

    const std::uint32_t ctrl = sim::chip::kSysTickBase + sim::SysTick::CTRL;
    board.bus_write(sim::chip::kSysTickBase + sim::SysTick::LOAD, 999);
    board.bus_write(ctrl, sim::SysTick::ENABLE | sim::SysTick::CLKSOURCE);
    board.run_for(sim::kPicosPerMs);
    EXPECT_TRUE(peek32(target, ctrl) & sim::SysTick::COUNTFLAG);
    EXPECT_TRUE(peek32(target, ctrl) & sim::SysTick::COUNTFLAG);
    EXPECT_TRUE(board.bus_read(ctrl) & sim::SysTick::COUNTFLAG);
    EXPECT_FALSE(peek32(target, ctrl) & sim::SysTick::COUNTFLAG);
}

// Reads stop where the mapped memory does; a block whose clock is off reads 0, as on the
// part; writes reach SRAM and the registers (as stores), never flash but through the
// flash calls.
TEST(BoardDebugTarget, WhatMemoryAccessesReach) {
    sim::Board board;
    board.load(duoradio_image());
    sim::BoardDebugTarget target(board);
    std::vector<std::uint8_t> buf(0x100);
    struct Read {
        std::uint32_t addr;
        std::size_t length, readable;
    };
    const Read reads[] = {
        {0x2000'3FF0, 0x40, 0x10},    // to the end of SRAM
        {0x0800'FFFE, 8, 2},          // to the end of flash
        {0x0000'0000, 8, 8},          // the boot alias
        {0x5000'0000, 4, 0},          // nothing
        {0x4000'3000, 4, 0},          // a block the board does not model
        {0x4000'47FE, 8, 2},          // USART2's block ends
        {0xE000'ED00, 8, 8},          // SCB
        {0xFFFF'FFFC, 8, 0},
    };
    for (const auto& r : reads)
        EXPECT_EQ(target.read_memory(r.addr, buf.data(), r.length), r.readable) << std::hex << r.addr;
    EXPECT_EQ(peek32(target, 0xE000'ED00), 0x410F'C241u);  // CPUID

    const std::uint32_t isr = sim::chip::kUsart2Base + sim::Usart::ISR;
    EXPECT_EQ(peek32(target, isr), 0u);  // USART2EN clear
    const std::uint8_t enable[4] = {0, 0, 2, 0};  // bit 17
    ASSERT_TRUE(target.write_memory(kApb1enr, enable, 4));
    EXPECT_EQ(peek32(target, isr), sim::Usart::TXE | sim::Usart::TC);

    // Two bytes to a 16-bit SPI register go as one half-word store: a byte store there
    // would reach it as the byte in both lanes.
    const std::uint32_t crcpr = sim::chip::kSpi2Base + sim::spi_reg::CRCPR;
    const std::uint8_t half[2] = {0x44, 0x03};
    ASSERT_TRUE(target.write_memory(kApb1enr, std::array<std::uint8_t, 4>{0, 0x40, 2, 0}.data(), 4));  // SPI2EN
    ASSERT_TRUE(target.write_memory(crcpr, half, 2));
    EXPECT_EQ(peek32(target, crcpr), 0x0344u);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings().front();

    const std::uint8_t word[4] = {1, 2, 3, 4};
    EXPECT_TRUE(target.write_memory(0x2000'0100, word, 4));
    EXPECT_EQ(board.read32(0x2000'0100), 0x0403'0201u);
    EXPECT_FALSE(target.write_memory(0x2000'3FFE, word, 4));  // past SRAM's end
    EXPECT_FALSE(target.write_memory(0x0800'0000, word, 4));
    EXPECT_FALSE(target.write_memory(0x0000'0000, word, 4));
    EXPECT_FALSE(target.write_memory(0x5000'0000, word, 4));
    EXPECT_FALSE(target.erase_flash(0x0800'0100, 0x800));  // not a page start
    ASSERT_TRUE(target.erase_flash(0x0800'F800, 0x800));
    EXPECT_EQ(board.read32(0x0800'F800), 0xFFFF'FFFFu);
    ASSERT_TRUE(target.program_flash(0x0800'F800, word, 4));
    EXPECT_EQ(board.read32(0x0800'F800), 0x0403'0201u);
    EXPECT_FALSE(target.program_flash(0x0800'FFFE, word, 4));
}

// A write watchpoint on currentTime stops with the PC at SysTick_Handler's store and the
// old value still in memory; the store runs on resume. Stopping at every tick leaves
// the run as it is without the debugger: time, console, SRAM.
TEST(BoardDebugTarget, WatchpointStopsBeforeTheStoreAndChangesNothing) {
    const sim::Picos end = 3'700 * sim::kPicosPerMs;
    sim::Board free_board;
    free_board.load(duoradio_image());
    ASSERT_EQ(free_board.run_until(end).reason, sim::StopReason::TimeReached);

    sim::Board board;
    board.load(duoradio_image());
    sim::BoardDebugTarget target(board);
    const std::uint32_t counter = board.address_of("currentTime");
    ASSERT_EQ(board.run_until(3'690 * sim::kPicosPerMs).reason, sim::StopReason::TimeReached);
    ASSERT_TRUE(target.set_watchpoint(DebugTarget::Watch::Write, counter, 4));
    const std::uint32_t handler = board.address_of("SysTick_Handler") & ~1u;
    unsigned stops = 0;
    for (;;) {
        const std::uint32_t before = board.read32(counter);
        const DebugTarget::Stop s = target.resume(end);
        if (s == DebugTarget::Stop::Reached) break;
        ASSERT_EQ(s, DebugTarget::Stop::Watchpoint) << target.halt_reason();
        ++stops;
        const std::uint32_t pc = target.read_register(DebugTarget::kPc);
        EXPECT_GT(pc, handler);
        EXPECT_LT(pc, handler + 12);
        EXPECT_EQ(board.read16(pc) & 0xF800, 0x6000u);  // STR (immediate), not yet run
        EXPECT_EQ(board.read32(counter), before);
        EXPECT_EQ(target.watch_hit().addr, counter);
        EXPECT_EQ(target.watch_hit().kind, DebugTarget::Watch::Write);
        // gdb steps the store with its watchpoints out.
        target.clear_watchpoint(DebugTarget::Watch::Write, counter, 4);
        ASSERT_EQ(target.step(), DebugTarget::Stop::Stepped);
        EXPECT_EQ(board.read32(counter), before + 1);
        ASSERT_TRUE(target.set_watchpoint(DebugTarget::Watch::Write, counter, 4));
    }
    EXPECT_EQ(stops, 10u);  // one a millisecond
    EXPECT_EQ(board.now(), free_board.now());
    EXPECT_EQ(board.cpu().cycles(), free_board.cpu().cycles());
    EXPECT_EQ(board.console(), free_board.console());
    EXPECT_EQ(board.read_bytes(sim::chip::kSramBase, sim::chip::kSramSize),
              free_board.read_bytes(sim::chip::kSramBase, sim::chip::kSramSize));

    // Four comparators, SRAM only.
    target.clear_watchpoint(DebugTarget::Watch::Write, counter, 4);
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_TRUE(target.set_watchpoint(DebugTarget::Watch::Access, 0x2000'0200 + 4 * i, 4));
    EXPECT_FALSE(target.set_watchpoint(DebugTarget::Watch::Read, 0x2000'0300, 4));
    target.clear_watchpoint(DebugTarget::Watch::Access, 0x2000'0200, 4);
    EXPECT_FALSE(target.set_watchpoint(DebugTarget::Watch::Read, 0x0800'0000, 4));
    EXPECT_TRUE(target.set_watchpoint(DebugTarget::Watch::Read, 0x2000'0300, 4));
}

// A read watchpoint on what delay_ms polls stops at every read, at the same simulated
// times and PCs as on a board without the fast-forward: a pass that reads the watched
// word is never skipped.
TEST(BoardDebugTarget, ReadWatchpointSeesEveryPassOfAnIdleLoop) {
    auto stops = [](bool fast_forward) {
        sim::BoardOptions o;
        o.fast_forward = fast_forward;
        sim::Board board(o);
        board.load(duoradio_image());
        sim::BoardDebugTarget target(board);
        EXPECT_EQ(board.run_until_symbol("delay_ms", 10 * sim::kPicosPerSecond).reason, sim::StopReason::PcReached);
        const std::uint32_t counter = board.address_of("currentTime");
        std::vector<std::pair<sim::Picos, std::uint32_t>> seen;
        for (int i = 0; i < 200; ++i) {
            EXPECT_TRUE(target.set_watchpoint(DebugTarget::Watch::Read, counter, 4));
            if (target.resume(board.now() + sim::kPicosPerSecond) != DebugTarget::Stop::Watchpoint) break;
            seen.emplace_back(board.now(), target.read_register(DebugTarget::kPc));
            target.clear_watchpoint(DebugTarget::Watch::Read, counter, 4);
            EXPECT_EQ(target.step(), DebugTarget::Stop::Stepped);
        }
        return seen;
    };
    const auto fast = stops(true);
    EXPECT_EQ(fast.size(), 200u);
    EXPECT_EQ(fast, stops(false));
}

// xPSR written with the Thumb bit clear reads back so, and the next instruction faults
// with INVSTATE instead of running; written back with the bit set, the run goes on.
TEST(BoardDebugTarget, ClearedThumbBitFaultsOnTheNextInstruction) {
    sim::Board board;
    board.load(duoradio_image());
    sim::BoardDebugTarget target(board);
    ASSERT_EQ(board.run_until_symbol("send_testdata", 10 * sim::kPicosPerSecond).reason, sim::StopReason::PcReached);
    const std::uint32_t xpsr = target.read_register(DebugTarget::kXpsr);
    const std::uint32_t pc = target.read_register(DebugTarget::kPc);
    ASSERT_TRUE(xpsr & (1u << 24));

    target.write_register(DebugTarget::kXpsr, xpsr & ~(1u << 24));
    EXPECT_EQ(target.read_register(DebugTarget::kXpsr), xpsr & ~(1u << 24));
    target.write_register(DebugTarget::kXpsr, xpsr);
    EXPECT_EQ(target.step(), DebugTarget::Stop::Stepped);

    const std::uint32_t pc2 = target.read_register(DebugTarget::kPc);
    target.write_register(DebugTarget::kXpsr, xpsr & ~(1u << 24));
    EXPECT_EQ(target.step(), DebugTarget::Stop::Halted);
    EXPECT_NE(target.halt_reason().find("INVSTATE"), std::string::npos) << target.halt_reason();
    EXPECT_EQ(target.read_register(DebugTarget::kPc), pc2);
    EXPECT_NE(pc2, pc);
    EXPECT_EQ(target.resume(board.now() + sim::kPicosPerMs), DebugTarget::Stop::Halted);  // a fault is final
}

}  // namespace
