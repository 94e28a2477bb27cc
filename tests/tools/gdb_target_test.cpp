// The board as the GDB server sees it (BoardDebugTarget), without gdb: side-effect-free
// register reads, what memory reads and writes reach, watchpoints that stop before the
// access and leave the run as it would have been, and the Thumb bit a debugger clears.
#include <array>
#include <functional>
#include <unicorn/unicorn.h>

#include "sim/board/board.h"
#include "sim/core/thumb.h"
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

// reverse-continue from a stop just after a watched access finds that access, also when
// it lies in the very block the stop is in (SysTick_Handler is one block: a load, an add,
// the store, the return): with the breakpoint after the load a read watchpoint goes back
// to the load, after the store a write or access watchpoint (or a breakpoint there) to
// the store, with the word as it was before.
TEST(BoardDebugTarget, ReverseContinueFindsTheAccessJustBefore) {
    struct Case {
        const char* name;
        DebugTarget::Watch kind;
        std::uint16_t made_by, made_mask;  // the access's instruction (LDR or STR, immediate)
        bool breakpoint = false;           // a breakpoint on it in place of the watchpoint
    };
    const Case cases[] = {{"read after the load", DebugTarget::Watch::Read, 0x6800, 0xF800},
                          {"write after the store", DebugTarget::Watch::Write, 0x6000, 0xF800},
                          {"access after the store", DebugTarget::Watch::Access, 0x6000, 0xF800},
                          {"breakpoint on the store", DebugTarget::Watch::Write, 0x6000, 0xF800, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board board;
        board.load(duoradio_image());
        sim::BoardDebugTarget target(board);
        target.keep_history(true);
        target.record(true);  // as the server does when gdb attaches
        const std::uint32_t handler = board.address_of("SysTick_Handler") & ~1u;
        const std::uint32_t counter = board.address_of("currentTime");
        std::uint32_t access = handler;
        while ((board.read16(access) & c.made_mask) != c.made_by && access < handler + 12) access += 2;
        ASSERT_LT(access, handler + 12);
        const std::uint32_t after = access + 2;
        // To 0.5 s in the server's slices, then on to the breakpoint after the access.
        while (board.now() < 500 * sim::kPicosPerMs) {
            ASSERT_EQ(target.resume(board.now() + 2 * sim::kPicosPerMs), DebugTarget::Stop::Reached);
            target.record(false);
        }
        target.set_breakpoint(after);
        ASSERT_EQ(target.resume(sim::kPicosPerSecond), DebugTarget::Stop::Breakpoint) << target.halt_reason();
        target.record(true);
        target.clear_breakpoint(after);
        const std::uint32_t now_value = board.read32(counter);
        const sim::Picos at = board.now();

        if (c.breakpoint) target.set_breakpoint(access);
        else ASSERT_TRUE(target.set_watchpoint(c.kind, counter, 4));
        EXPECT_EQ(target.reverse_resume([] { return false; }),
                  c.breakpoint ? DebugTarget::Stop::Breakpoint : DebugTarget::Stop::Watchpoint);
        EXPECT_EQ(target.read_register(DebugTarget::kPc), access) << std::hex << target.read_register(DebugTarget::kPc);
        if (!c.breakpoint) {
            EXPECT_EQ(target.watch_hit().addr, counter);
        }
        EXPECT_EQ(board.now(), at);  // the same tick
        const bool stored = c.kind != DebugTarget::Watch::Read;
        EXPECT_EQ(board.read32(counter), stored ? now_value - 1 : now_value);
    }
}

// Steps cost what the run does: from a stop, each of 60 steps (out of an interrupt handler
// into a polling loop, through its passes, through an IT block) ends where a run to a
// breakpoint there ends, at the same time and cycle count.
TEST(BoardDebugTarget, StepsEndWhereRunsToTheirBreakpointsDo) {
    struct Case {
        const char* name;
        const char* symbol;  // where the steps start (its first hit)
        sim::Picos after;
    };
    const Case cases[] = {{"out of SysTick_Handler into delay_ms", "SysTick_Handler", 300 * sim::kPicosPerMs},
                          {"through USART_GetFlagStatus", "USART_GetFlagStatus", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board board;
        board.load(duoradio_image());
        sim::BoardDebugTarget target(board);
        board.run_until(c.after);
        const std::uint32_t start = board.address_of(c.symbol) & ~1u;
        target.set_breakpoint(start);
        ASSERT_EQ(target.resume(c.after + sim::kPicosPerSecond), DebugTarget::Stop::Breakpoint);
        target.clear_breakpoint(start);
        const sim::Snapshot from = board.snapshot();
        struct At {
            std::uint32_t pc;
            sim::Picos time;
            std::uint64_t cycles;
        };
        std::vector<At> steps;
        for (int i = 0; i < 60; ++i) {
            ASSERT_EQ(target.step(), DebugTarget::Stop::Stepped);
            steps.push_back({target.read_register(DebugTarget::kPc), board.now(), board.cpu().cycles()});
        }
        for (std::size_t j = 0; j < steps.size(); ++j) {
            board.restore(from);
            const std::uint32_t pc = steps[j].pc;
            target.set_breakpoint(pc);
            // The j-th step's PC, run to as often as the steps came to it.
            for (std::size_t k = 0; k <= j; ++k) {
                if (steps[k].pc == pc) {
                    ASSERT_EQ(target.resume(board.now() + sim::kPicosPerSecond), DebugTarget::Stop::Breakpoint);
                }
            }
            target.clear_breakpoint(pc);
            EXPECT_EQ(board.now(), steps[j].time) << "step " << j + 1 << " at " << std::hex << pc;
            EXPECT_EQ(board.cpu().cycles(), steps[j].cycles) << "step " << j + 1 << " at " << std::hex << pc;
        }
    }
}

// reverse-stepi from stops where the instruction before is not simply the one above:
// after an IT block whose skipped instruction runs no code (the replay cannot stop there),
// at a handler's entry (the interrupted code's instruction), at the reset vector after the
// firmware's SYSRESETREQ (the code that asked for it, whose block the engine reaches by a
// chained jump). Each step back goes to an earlier place, never to the start of the
// history, and a run forward to the stop comes back to it exactly.
TEST(BoardDebugTarget, ReverseStepsRetraceTheRun) {
    struct Case {
        const char* name;
        const char* image;
        std::function<std::uint32_t(sim::Board&)> stop_at;  // the breakpoint
        unsigned hits;                                        // how many times it is run to
    };
    // The instruction after the first IT block of a function (IT: 0xBFxy, y != 0).
    auto after_it = [](const char* fn) {
        return [fn](sim::Board& b) {
            std::uint32_t a = b.address_of(fn) & ~1u;
            for (std::uint32_t end = a + 0x80; a < end; a += sim::thumb::size_of(b.read16(a))) {
                const std::uint16_t op = b.read16(a);
                if ((op & 0xFF00) != 0xBF00 || (op & 0xF) == 0) continue;
                std::uint32_t next = a + 2;
                for (unsigned n = 4 - static_cast<unsigned>(__builtin_ctz(op & 0xF)); n > 0; --n)
                    next += sim::thumb::size_of(b.read16(next));
                return next;
            }
            ADD_FAILURE() << "no IT block in " << fn;
            return a;
        };
    };
    auto symbol = [](const char* name) { return [name](sim::Board& b) { return b.address_of(name) & ~1u; }; };
    const std::string dir = DUORADIO_FIRMWARE_DIR;
    const Case cases[] = {
        {"after an IT block", "duoradio.elf", after_it("USART_GetFlagStatus"), 3},
        {"a handler's entry", "duoradio.elf", symbol("SysTick_Handler"), 300},
        {"the reset vector after SYSRESETREQ", "reset_probe.elf", symbol("Reset_Handler"), 1},
        {"a call", "duoradio.elf", symbol("recv"), 1},
    };
    auto check = [&](const Case& c) {
        sim::Board board;
        board.load(dir + "/" + c.image);
        sim::BoardDebugTarget target(board);
        target.keep_history(true);
        target.record(true);
        const std::uint32_t at = c.stop_at(board);
        target.set_breakpoint(at);
        for (unsigned i = 0; i < c.hits; ++i) {
            // In the server's slices, each a place of the history.
            DebugTarget::Stop s;
            while ((s = target.resume(board.now() + 2 * sim::kPicosPerMs)) == DebugTarget::Stop::Reached)
                target.record(false);
            ASSERT_EQ(s, DebugTarget::Stop::Breakpoint) << target.halt_reason();
            target.record(true);
        }
        target.clear_breakpoint(at);
        const sim::Cpu::Place stop = board.cpu().place();
        const sim::Picos stop_time = board.now();
        const std::uint64_t stop_cycles = board.cpu().cycles();
        ASSERT_EQ(target.read_register(DebugTarget::kPc), at);

        sim::Cpu::Place last = stop;
        sim::Picos last_time = stop_time;
        for (int k = 0; k < 12; ++k) {
            SCOPED_TRACE("step back " + std::to_string(k + 1));
            ASSERT_EQ(target.reverse_step(), DebugTarget::Stop::Stepped);
            const sim::Cpu::Place p = board.cpu().place();
            EXPECT_LT(p.key(), last.key());
            EXPECT_LE(board.now(), last_time);
            EXPECT_EQ(target.read_register(DebugTarget::kPc), board.cpu().instruction_at(p.block, p.done));
            last = p;
            last_time = board.now();
        }
        target.set_breakpoint(at);
        ASSERT_EQ(target.resume(stop_time + sim::kPicosPerSecond), DebugTarget::Stop::Breakpoint);
        EXPECT_EQ(board.now(), stop_time);
        EXPECT_EQ(board.cpu().cycles(), stop_cycles);
        EXPECT_EQ(board.cpu().place().key(), stop.key());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// What the debugger changes is part of the history from where it was made: a step back
// after a write to memory shows the value written, not the run without it; the history
// starts at a write made where it started (as gdb's load is); going back before a write
// undoes it for good (the run forward from there is the one without it, recorded anew); a
// reset by the debugger starts the history again.
TEST(BoardDebugTarget, ChangesMadeByTheDebuggerAreInTheHistory) {
    sim::Board board;
    board.load(duoradio_image());
    sim::BoardDebugTarget target(board);
    target.keep_history(true);
    target.record(true);
    const std::uint32_t counter = board.address_of("currentTime");
    auto write_counter = [&](std::uint32_t v) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        ASSERT_TRUE(target.write_memory(counter, b, 4));
    };
    auto run_to = [&](sim::Picos t) {  // in the server's slices
        while (board.now() < t) {
            ASSERT_EQ(target.resume(std::min(t, board.now() + 2 * sim::kPicosPerMs)), DebugTarget::Stop::Reached);
            target.record(false);
        }
        target.record(true);
    };
    const auto never = [] { return false; };

    // At the history's start: it starts with the value written (the start-up code clears it later).
    write_counter(777);
    run_to(10 * sim::kPicosPerMs);
    ASSERT_EQ(target.reverse_resume(never), DebugTarget::Stop::HistoryStart);
    EXPECT_EQ(board.now(), 0);
    EXPECT_EQ(board.read32(counter), 777u);

    // Later: one instruction back, 1 ms after the write, is in the run with it.
    run_to(300 * sim::kPicosPerMs);
    write_counter(12345);
    run_to(301 * sim::kPicosPerMs);
    const std::uint32_t after_write = board.read32(counter);
    EXPECT_GE(after_write, 12345u);
    ASSERT_EQ(target.reverse_step(), DebugTarget::Stop::Stepped);
    EXPECT_GE(board.read32(counter), after_write - 1);

    // Back before the write and on again: the run without it, and so are steps back in it.
    target.set_breakpoint(board.address_of("SysTick_Handler") & ~1u);  // a tick a millisecond
    for (int i = 0; i < 3 && board.now() >= 300 * sim::kPicosPerMs; ++i)
        ASSERT_EQ(target.reverse_resume(never), DebugTarget::Stop::Breakpoint);
    ASSERT_LT(board.now(), 300 * sim::kPicosPerMs);
    target.record(true);
    target.clear_breakpoint(board.address_of("SysTick_Handler") & ~1u);
    run_to(301 * sim::kPicosPerMs);
    EXPECT_LT(board.read32(counter), 400u);
    ASSERT_EQ(target.reverse_step(), DebugTarget::Stop::Stepped);
    EXPECT_LT(board.read32(counter), 400u);

    // A reset by the debugger: going back stops there.
    target.reset();
    const sim::Picos reset_at = board.now();
    run_to(reset_at + 5 * sim::kPicosPerMs);
    EXPECT_EQ(target.reverse_resume(never), DebugTarget::Stop::HistoryStart);
    EXPECT_EQ(board.now(), reset_at);
}

// A PC written by the debugger (gdb's set $pc, jump), with bit 0 clear or set, leaves the
// execution state as it was: the xPSR reads back with its Thumb bit, which gdb decodes the
// code at the PC by. xPSR written with the Thumb bit clear reads back so, and the next
// instruction faults with INVSTATE instead of running; written back with the bit set, the
// run goes on.
TEST(BoardDebugTarget, ClearedThumbBitFaultsOnTheNextInstruction) {
    sim::Board board;
    board.load(duoradio_image());
    sim::BoardDebugTarget target(board);
    ASSERT_EQ(board.run_until_symbol("send_testdata", 10 * sim::kPicosPerSecond).reason, sim::StopReason::PcReached);
    const std::uint32_t xpsr = target.read_register(DebugTarget::kXpsr);
    const std::uint32_t pc = target.read_register(DebugTarget::kPc);
    ASSERT_TRUE(xpsr & (1u << 24));
    for (const std::uint32_t written : {pc, pc | 1}) {
        target.write_register(DebugTarget::kPc, written);
        EXPECT_EQ(target.read_register(DebugTarget::kPc), pc);
        EXPECT_EQ(target.read_register(DebugTarget::kXpsr), xpsr);
    }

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
