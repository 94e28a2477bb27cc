// The cycle model against the Cortex-M4 timing table: sequences assembled by the cross
// toolchain (images/cycles.S), each with the count the table gives, at zero and at two
// flash wait states, with and without the prefetch buffer.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/cycle_table.h"
#include "sim/core/elf_image.h"
#include "sim/periph/gpio_events.h"
#include "sim/periph/spi_events.h"
#include "sim/radio/radio_scenario.h"
#include "tests/cycles/disassembly.h"

namespace {

using sim::cycles::BlockCost;
using sim::cycles::Fetch;

struct Case {
    const char* name;  // seq_NAME in cycles.S
    Fetch fetch;
    unsigned cycles;       // falling through at the end
    unsigned taken_extra;  // P when the last instruction leaves the straight line
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " at " << c.fetch.wait_states << " wait states"; }

constexpr Fetch kZero{0, true}, kTwo{2, true}, kTwoNoPrefetch{2, false};

// P = 1 + wait states: 1 at zero, 3 at two.
const Case kCases[] = {
    {"data_processing", kTwo, 7, 0},     // 7 x 1
    {"multiplies", kTwo, 7, 0},          // MUL 1, MLA 2, MLS 2, UMULL 1, SMLAL 1
    {"loads_pipelined", kTwo, 4, 0},     // LDR 2, LDR 1, STR 1: each after a load pipelines
    {"load_dependent", kTwo, 4, 0},      // LDR 2, LDR 2: its base is the register just loaded
    {"store_then_load", kTwo, 4, 0},     // STR 2, LDR 2: nothing pipelines after a store
    {"push_pop", kTwo, 11, 0},           // PUSH 1+5, POP 1+4
    {"multiple", kTwo, 9, 0},            // LDM 1+3, STM 1+4
    {"exclusive", kTwo, 4, 0},           // LDREX 2, STREX 2
    {"pop_pc", kZero, 4, 0},             // POP {r4, pc} 1+2+P
    {"pop_pc", kTwo, 6, 0},
    {"dual", kTwo, 6, 0},                // LDRD 1+2, STRD 1+2
    {"literal", kZero, 2, 0},            // LDR literal 2
    {"literal", kTwo, 4, 0},             //   + the flash's wait states
    {"it_folded", kTwo, 2, 0},           // CMP 1, IT folded 0, MOVEQ 1
    {"it_after_wide", kTwo, 3, 0},       // CMP.W 1, IT 1, MOVEQ 1
    {"poll", kZero, 4, 1},               // LDR 2, TST.W 1, BEQ 1 (+P taken)
    {"poll", kTwo, 4, 3},
    {"cbz", kTwo, 2, 3},                 // ADDS 1, CBZ 1 (+P taken)
    {"call", kZero, 3, 0},               // MOV 1, BL 1+P
    {"call", kTwo, 5, 0},
    {"bx_lr", kTwo, 4, 0},               // BX 1+P
    {"table_branch", kZero, 3, 0},       // TBB 2+P
    {"table_branch", kTwo, 7, 0},        //   + the table byte read from flash
    {"divide", kTwo, 4, 0},              // UDIV, SDIV 2 each before early termination's share
    {"system", kTwo, 9, 0},              // MRS, CPSID, MSR, DSB, NOP: 1 each; ISB 1 + P
    {"straight_line", kTwo, 8, 0},       // 8 NOPs from the prefetch buffer
    {"straight_line", kTwoNoPrefetch, 12, 0},  // + 2 wait states for each of two 64-bit lines
};

// Rows of the Cortex-M4 Technical Reference Manual (r0p1, section 3.3, Table 3-1 and its
// notes on load/store timings), each sequence's cycles by the formula printed there: P the
// pipeline refill (this model's choice: 1 + the flash's wait states), B a barrier's.
struct TrmCase {
    const char* name;  // seq_NAME in cycles.S
    const char* printed;
    unsigned (*cycles)(unsigned p);
};
const TrmCase kTrmCases[] = {
    {"store_after_load", "LDR 2; a neighbouring STR pipelines its address and data phases: 1",
     [](unsigned) { return 2u + 1u; }},
    {"store_dependent", "LDR 2; an STR whose base register the LDR loads is not pipelined: 2",
     [](unsigned) { return 2u + 2u; }},
    {"load_dependent", "LDR 2; an LDR whose base register the LDR loads is not pipelined: 2",
     [](unsigned) { return 2u + 2u; }},
    {"isb", "ISB: 1 + B, B at least the cycles of a pipeline flush: P", [](unsigned p) { return 1 + p; }},
    {"dsb_dmb", "DSB, DMB: 1 + B each, B at least 0 (no transfer outstanding)", [](unsigned) { return 2 * (1u + 0u); }},
};
constexpr unsigned refill(unsigned wait_states) { return 1 + wait_states; }

class Sequences : public ::testing::TestWithParam<Case> {
protected:
    static const sim::ElfImage& image() {
        static const sim::ElfImage img = sim::ElfImage::load(CYCLES_IMAGE);
        return img;
    }
    static BlockCost cost(const std::string& name, Fetch f) {
        const auto& img = image();
        const std::uint32_t from = img.symbol("seq_" + name).address;
        const std::uint32_t to = img.symbol("seq_" + name + "_end").address;
        const auto& seg = img.segments().front();
        const std::span<const std::uint8_t> code(seg.bytes.data() + (from - seg.address), to - from);
        return sim::cycles::cost_block(code, from, true, f);
    }
};

TEST_P(Sequences, CostWhatTheTimingTableGives) {
    const Case& c = GetParam();
    const BlockCost b = cost(c.name, c.fetch);
    EXPECT_EQ(b.cycles, c.cycles);
    EXPECT_EQ(b.taken_extra, c.taken_extra);
    EXPECT_EQ(b.size, image().symbol(std::string("seq_") + c.name + "_end").address -
                          image().symbol(std::string("seq_") + c.name).address)
        << "every instruction decoded";
}

INSTANTIATE_TEST_SUITE_P(CycleTable, Sequences, ::testing::ValuesIn(kCases), [](const auto& info) {
    const Case& c = info.param;
    return std::string(c.name) + "_ws" + std::to_string(c.fetch.wait_states) + (c.fetch.prefetch ? "" : "_noprefetch");
});

TEST_F(Sequences, RowsAsTheTrmPrintsThem) {
    for (const TrmCase& c : kTrmCases)
        for (const Fetch f : {kZero, kTwo})
            EXPECT_EQ(cost(c.name, f).cycles, c.cycles(refill(f.wait_states)))
                << c.name << " at " << f.wait_states << " wait states: " << c.printed;
}

// A poll's load reads the register one cycle into the block (its data phase), so a write
// before it and the read are apart by the cycles between them.
TEST_F(Sequences, AccessesHappenAtTheirInstructionsCycle) {
    EXPECT_EQ(cost("poll", kTwo).access_cycles, (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(cost("loads_pipelined", kTwo).access_cycles, (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_TRUE(cost("literal", kTwo).access_cycles.empty()) << "a literal load reads flash, not a peripheral";
    EXPECT_TRUE(cost("push_pop", kTwo).access_cycles.empty()) << "the stack is in SRAM";
}

// Every row of the table but the one that stops or faults has a sequence above.
TEST_F(Sequences, EveryRowHasASequence) {
    std::set<unsigned> seen;
    for (const Case& c : kCases) {
        const auto& img = image();
        const std::uint32_t from = img.symbol(std::string("seq_") + c.name).address;
        const std::uint32_t to = img.symbol(std::string("seq_") + c.name + "_end").address;
        const auto& seg = img.segments().front();
        for (std::uint32_t a = from; a < to;) {
            const auto hw = [&](std::uint32_t at) {
                const std::size_t o = at - seg.address;
                return static_cast<std::uint16_t>(seg.bytes[o] | seg.bytes[o + 1] << 8);
            };
            const sim::thumb::Insn i = sim::thumb::decode(hw(a), hw(a + 2));
            seen.insert(static_cast<unsigned>(i.cls));
            a += i.size;
        }
    }
    for (unsigned k = 0; k < static_cast<unsigned>(sim::cycles::Class::Count); ++k) {
        if (static_cast<sim::cycles::Class>(k) == sim::cycles::Class::Breakpoint) continue;
        EXPECT_TRUE(seen.count(k)) << "no sequence for " << sim::cycles::kTable[k].name;
    }
}

TEST(CycleTable, OneRowPerClassInClassOrder) {
    for (unsigned i = 0; i < static_cast<unsigned>(sim::cycles::Class::Count); ++i)
        EXPECT_EQ(static_cast<unsigned>(sim::cycles::kTable[i].cls), i) << sim::cycles::kTable[i].name;
}

TEST(CycleTable, DivideTerminatesEarlyByQuotientSize) {
    struct Div {
        std::uint32_t dividend, divisor;
        unsigned cycles;
    };
    const Div kDivs[] = {
        {100, 0, 2},            // divide by zero: result 0 at once
        {5, 10, 2},             // quotient 0
        {7, 7, 3},              // 1 quotient bit
        {0xFF, 1, 5},           // 8 bits
        {0xFFFF, 1, 8},         // 16 bits
        {0xFFFF'FFFF, 1, 12},   // 32 bits: 2 + 11, at most 12
        {0xFFFF'FFFF, 0x10000, 8},
    };
    for (const auto& d : kDivs)
        EXPECT_EQ(sim::cycles::divide_cycles(d.dividend, d.divisor), d.cycles) << d.dividend << " / " << d.divisor;
}



TEST(CycleTable, ApbAccessesTakeTwoApbClocks) {
    EXPECT_EQ(sim::cycles::apb_access_extra(1), 1u);  // APB at HCLK: 2 cycles in place of 1
    EXPECT_EQ(sim::cycles::apb_access_extra(2), 3u);  // APB1 at 36 MHz under 72 MHz: 4 in place of 1
}

// --- The decoder against the cross toolchain's disassembler ---------------------------

class Disassembly : public ::testing::TestWithParam<const char*> {};

// Every instruction of a firmware image decodes to the class and size of its mnemonic.
TEST_P(Disassembly, EveryInstructionOfTheImageDecodesToItsClass) {
    const std::string elf = std::string(DUORADIO_FIRMWARE_DIR) + "/" + GetParam();
    FILE* p = popen(("arm-none-eabi-objdump -d " + elf + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    unsigned checked = 0;
    disassembly::Line l;
    while (std::fgets(line, sizeof line, p)) {
        const std::string s(line);
        if (!disassembly::parse(s, l)) continue;
        const auto expected = disassembly::class_of(l.mnemonic);
        ASSERT_TRUE(expected) << "no class for " << l.mnemonic << " in: " << s;
        const auto insn = sim::thumb::decode(l.h1(), l.h2());
        EXPECT_EQ(static_cast<unsigned>(insn.cls), static_cast<unsigned>(*expected))
            << sim::cycles::row(insn.cls).name << " for: " << s;
        EXPECT_EQ(insn.size, l.halves.size() * 2) << s;
        ++checked;
    }
    pclose(p);
    EXPECT_GT(checked, 500u) << "the disassembly was read";
}

INSTANTIATE_TEST_SUITE_P(CycleTable, Disassembly,
                         ::testing::Values("duoradio.elf", "zarvo.elf", "paketprobe1.elf", "paketprobe2.elf"),
                         [](const auto& info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

// --- The cycle model on the simulated core ---------------------------------------------

constexpr std::uint32_t kFlashAcr = 0x4002'2000, kRccCfgr = 0x4002'1004, kRccApb1enr = 0x4002'101C;
constexpr std::uint32_t kSysTickCtrl = 0xE000'E010, kSysTickLoad = 0xE000'E014, kSysTickVal = 0xE000'E018;
constexpr std::uint32_t kUsart2Isr = 0x4000'441C;
constexpr std::uint32_t kSram = 0x2000'0100;  // r0-r3 of the calls point here, 64 bytes apart

class OnTheCore : public ::testing::Test {
protected:
    OnTheCore() : board(options()) { board.load(CYCLES_IMAGE); }
    static sim::BoardOptions options() {
        sim::BoardOptions o;
        o.cycle_model = true;
        return o;
    }
    void wait_states(unsigned w) { board.bus_write(kFlashAcr, 0x10 | w); }  // prefetch on
    // Cycles of a call, from the function's first instruction to its return.
    std::uint64_t cycles_of(const std::string& fn, std::initializer_list<std::uint32_t> args) {
        const std::uint64_t c0 = board.cpu().cycles();
        const sim::CallResult r = board.call(fn, args);
        EXPECT_TRUE(r.returned) << fn << ": " << r.stop.describe();
        return board.cpu().cycles() - c0;
    }
    std::uint64_t cost(const std::string& seq) {
        const std::initializer_list<std::uint32_t> args = {kSram, kSram + 64, kSram + 128, kSram + 192};
        return cycles_of("seq_" + seq, args) - cycles_of("seq_bx_lr", args);  // the BX LR that returns
    }
    sim::Board board;
};

// Each callable sequence costs on the core what the table gives for it (the calls' BX LR
// taken off), at zero and at two wait states.
TEST_F(OnTheCore, CallsCostWhatTheTableGives) {
    const std::set<std::string> callable = {"data_processing", "multiplies", "loads_pipelined", "load_dependent",
                                            "store_then_load", "push_pop", "multiple", "exclusive", "dual",
                                            "literal", "it_folded",
                                            "it_after_wide", "poll", "divide", "system", "straight_line"};
    board.write32(kSram + 128 + 8, 1);  // the poll's flag: set, so the loop ends at once
    for (const Case& c : kCases) {
        if (!callable.count(c.name) || !c.fetch.prefetch) continue;
        wait_states(c.fetch.wait_states);
        EXPECT_EQ(cost(c.name), c.cycles) << c.name << " at " << c.fetch.wait_states << " wait states";
    }
}

// The same rows on the core: the sequences called, their cycles counted.
TEST_F(OnTheCore, RowsAsTheTrmPrintsThem) {
    board.write32(kSram + 64, kSram + 32);  // the address store_dependent's STR loads through r1
    for (const TrmCase& c : kTrmCases)
        for (unsigned w : {0u, 2u}) {
            wait_states(w);
            EXPECT_EQ(cost(c.name), c.cycles(refill(w))) << c.name << " at " << w << " wait states: " << c.printed;
        }
}

// WFI (1 + W: W the cycles until the core wakes) sleeps until an exception would preempt
// were PRIMASK clear: SysTick's, which pends LOAD + 1 processor clocks after it is enabled
// with VAL 0 (the counter reloads, counts LOAD down and pends at 0). Then the exception's
// entry (12 + W), the handler's BX LR (1 + P), the return (10 + W) and the call's BX LR.
// With PRIMASK set it wakes all the same and goes on without the handler; WFE (its event
// register, set by SEV, is not modelled) sleeps on while the exception is masked.
TEST_F(OnTheCore, AWfiSleepsUntilAnExceptionWakesIt) {
    constexpr std::uint32_t kIcsr = 0xE000'ED04, kPendStClr = 1u << 25;
    const auto arm = [&](std::uint32_t load) {
        board.bus_write(kSysTickCtrl, 0);
        board.bus_write(kSysTickLoad, load);
        board.bus_write(kSysTickVal, 0);
        board.bus_write(kSysTickCtrl, 0x7);  // enabled, its interrupt, the processor clock
    };
    const auto disarm = [&] {
        board.bus_write(kSysTickCtrl, 0);
        board.bus_write(kIcsr, kPendStClr);
    };
    for (unsigned w : {0u, 2u}) {
        wait_states(w);
        const unsigned bx_lr = sim::cycles::row(sim::cycles::Class::BranchExchange).cycles + refill(w);
        const unsigned wfi = sim::cycles::row(sim::cycles::Class::Hint).cycles;
        for (std::uint32_t load : {2000u, 5000u}) {
            arm(load);
            const std::uint64_t asleep = (load + 1) - wfi;  // W
            EXPECT_EQ(cycles_of("wait_wfi", {}), wfi + asleep + sim::cycles::kExceptionEntry + w + bx_lr +
                                                      sim::cycles::kExceptionReturn + w + bx_lr)
                << "LOAD " << load << " at " << w << " wait states";
            disarm();
        }
    }
    // PRIMASK set: woken, no handler.
    wait_states(0);
    board.cpu().set_reg(UC_ARM_REG_PRIMASK, 1);
    arm(3000);
    EXPECT_EQ(cycles_of("wait_wfi", {}), 3000u + 1 + sim::cycles::row(sim::cycles::Class::BranchExchange).cycles + 1);
    disarm();
    arm(3000);
    const sim::CallResult r = board.call("wait_wfe", {}, 50 * sim::kPicosPerUs);
    EXPECT_FALSE(r.returned) << "a WFE woke for an exception PRIMASK masks";
    disarm();
}

// Code written anew into flash (a debugger's load) is costed from its new instructions: the
// first of a sequence, a 1-cycle ADDS, overwritten by a 2-cycle LDR of the same width.
TEST_F(OnTheCore, NewCodeInFlashIsCostedAnew) {
    wait_states(0);
    const std::uint64_t before = cost("data_processing");
    const std::uint32_t at = board.address_of("seq_data_processing") & ~1u;
    ASSERT_EQ(board.read16(at), 0x1888u) << "adds r0, r1, r2";
    board.write16(at, 0x6808);  // ldr r0, [r1]
    const unsigned more = sim::cycles::row(sim::cycles::Class::Load).cycles -
                          sim::cycles::row(sim::cycles::Class::DataProcessing).cycles;
    EXPECT_EQ(cost("data_processing"), before + more);
}

// A taken CBZ costs its refill more than one that falls through: P = 1 + the wait states.
TEST_F(OnTheCore, ATakenBranchCostsItsRefill) {
    for (unsigned w : {0u, 2u}) {
        wait_states(w);
        const auto not_taken = cycles_of("seq_cbz", {0});     // r0 + 1 = 1: falls through
        const auto taken = cycles_of("seq_cbz", {0xFFFF'FFFF});  // r0 + 1 = 0: taken
        EXPECT_EQ(taken - not_taken, 1 + w) << w << " wait states";
    }
}

// Two reads of SysTick's counter 20 NOPs apart in one block see 22 cycles between them
// (the first read's data phase, the NOPs, the second load's address phase).
TEST_F(OnTheCore, AccessesInABlockHappenAtTheirInstructionsCycle) {
    board.bus_write(kSysTickLoad, 0xFF'FFFF);
    board.bus_write(kSysTickVal, 0);
    board.bus_write(kSysTickCtrl, 0x5);  // enabled, on the processor clock, no interrupt
    const sim::CallResult r = board.call("systick_pair", {0, kSysTickVal});
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, 22u);
}

// An exception costs its entry (the TRM's 12, the handler's first fetch from flash + W),
// the handler (here one BX LR: 1 + P, P = 1 + W) and the return (the TRM's 10, the
// interrupted code's refetch + W). The counts are the printed ones, not the model's.
TEST_F(OnTheCore, AnExceptionCostsItsEntryAndReturn) {
    constexpr std::uint32_t kIcsr = 0xE000'ED04, kPendSvSet = 1u << 28;
    constexpr unsigned kEntry = 12, kReturn = 10;
    for (unsigned w : {0u, 2u}) {
        wait_states(w);
        const auto plain = cycles_of("pend_pendsv", {kIcsr, 0});
        const auto pended = cycles_of("pend_pendsv", {kIcsr, kPendSvSet});
        const unsigned p = 1 + w, bx_lr = 1 + p;
        EXPECT_EQ(pended - plain, kEntry + w + bx_lr + kReturn + w) << w << " wait states";
    }
}

// SDIV and UDIV terminate early by their operands, read as they run: 2 cycles when the
// quotient is 0 or the divisor is, else 2 + one per 3 quotient bits the operands' widths
// allow, at most 12. SDIV looks at the magnitudes.
struct DivideCase {
    std::uint32_t dividend, divisor;
    unsigned udiv, sdiv;
};
constexpr DivideCase kDivideCases[] = {
    {100, 0, 2, 2},                  // divide by zero
    {5, 10, 2, 2},                   // quotient 0
    {1000, 10, 5, 5},                // 10 - 4 + 1 = 7 bits: 2 + 3
    {0xFFFF'FFFF, 1, 12, 3},         // UDIV 32 bits, capped; SDIV -1 / 1: 1 bit
    {0x8000'0000, 2, 12, 12},        // SDIV: the magnitude of INT_MIN is 2^31
    {0xFFFF'FC18, 10, 12, 5},        // SDIV -1000 / 10 as 1000 / 10
    {0x0001'0000, 0xFFFF'FFFF, 2, 8},  // UDIV quotient 0; SDIV 65536 / -1: 17 bits
};

TEST_F(OnTheCore, DividesCostWhatTheirOperandsGive) {
    wait_states(2);
    for (const DivideCase& d : kDivideCases) {
        const auto divide = cycles_of("seq_divide", {0, d.dividend, d.divisor});
        const auto ret = cycles_of("seq_bx_lr", {0});
        EXPECT_EQ(divide - ret, d.udiv + d.sdiv) << d.dividend << " / " << d.divisor;
    }
}

// The cycles a divide takes beyond the table's 2 move the block's later accesses too.
TEST_F(OnTheCore, ADivideDelaysTheAccessesAfterIt) {
    board.bus_write(kSysTickLoad, 0xFF'FFFF);
    board.bus_write(kSysTickVal, 0);
    board.bus_write(kSysTickCtrl, 0x5);
    for (const DivideCase& d : kDivideCases) {
        const sim::CallResult r = board.call("systick_divide", {d.dividend, kSysTickVal, d.divisor});
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(r.r0, d.udiv + 2) << d.dividend << " / " << d.divisor << ": the first read's data phase, "
                                    << "the divide, the second read's address phase";
    }
}

// An access behind the AHB-APB1 bridge takes two APB clocks, 2 x HCLK / PCLK1 HCLK cycles,
// in place of an SRAM access's one: at each of PPRE1's dividers (1 at 72 / 36 MHz is 3 more).
TEST_F(OnTheCore, ApbAccessesCostTheBridgesCycles) {
    board.bus_write(kRccApb1enr, 1u << 17);  // USART2 clocked
    const auto sram = cycles_of("load_r1", {0, kSram});
    struct Divider {
        std::uint32_t ppre1;  // CFGR[10:8]: 0xx /1, 100 /2, 101 /4, 110 /8, 111 /16
        unsigned divider;
    };
    for (const Divider d : {Divider{0, 1}, Divider{4, 2}, Divider{5, 4}, Divider{6, 8}, Divider{7, 16}}) {
        board.bus_write(kRccCfgr, d.ppre1 << 8);
        EXPECT_EQ(cycles_of("load_r1", {0, kUsart2Isr}) - sram, 2 * d.divider - 1) << "PCLK1 = HCLK / " << d.divider;
    }
}

// Without the model every instruction is one cycle, wherever its operands are.
TEST(CycleModelOff, OneCyclePerInstruction) {
    sim::BoardOptions o;
    o.cycle_model = false;
    sim::Board board(o);
    board.load(CYCLES_IMAGE);
    board.bus_write(kFlashAcr, 0x12);
    const auto c0 = board.cpu().cycles();
    ASSERT_TRUE(board.call("seq_multiplies", {kSram, kSram, kSram, kSram}).returned);
    EXPECT_EQ(board.cpu().cycles() - c0, 6u) << "5 multiplies and BX LR";
}

}  // namespace

namespace {

// --- The firmware's register polls on the simulated board ------------------------------

// Every block the core runs as the execution observer gives it (its cycles, where it went
// on, the accesses made up to its end), and the SPI cycles of a port (one per register
// read: select, frame, unselect) as boundaries between passes.
struct PassRecorder final : sim::ExecutionObserver {
    struct Seen {
        sim::Executed block;
        std::uint64_t bus, gpio;  // accesses up to its end
    };
    sim::Board& board;
    std::vector<Seen> blocks;
    std::vector<std::size_t> cuts;  // the first block of each pass
    std::uint64_t gpio = 0;

    PassRecorder(sim::Board& b, const char* port) : board(b) {
        board.events().subscribe({sim::kind::spi, sim::kind::gpio}, [this, port](const sim::Event& e) {
            if (e.kind == sim::kind::gpio) ++gpio;
            // The cycle ends in the block running now, given once it is done: the pass
            // begins with the one after it.
            else if (e.get<sim::SpiCycle>()->port == port) cuts.push_back(blocks.size() + 1);
        });
        board.cpu().set_execution_observer(this);
    }
    ~PassRecorder() { board.cpu().set_execution_observer(nullptr); }
    void executed(std::uint64_t, const sim::Executed& e) override {
        if (e.kind == sim::Executed::Kind::Block) blocks.push_back({e, board.cpu().stats().bus_accesses, gpio});
    }
    void repeated(const sim::Repeat&) override { ADD_FAILURE() << "a skip with fast-forward off"; }

    // What the table gives for the blocks of pass m at the flash's wait states: each block's
    // cost, the refill where it went on elsewhere than its fall-through, and the APB
    // bridge's cycles for each access that is not the chip select's GPIO write.
    std::uint64_t table(std::size_t m, sim::cycles::Fetch f, unsigned apb_extra) const {
        const std::size_t from = cuts[m], to = cuts[m + 1];
        std::uint64_t c = 0;
        for (std::size_t k = from; k < to; ++k) {
            const sim::Executed& b = blocks[k].block;
            const auto cost = sim::cycles::cost_block(board.read_bytes(b.addr, b.size), b.addr, true, f);
            c += cost.cycles;
            if (cost.ends_in_branch && b.next != b.addr + b.size) c += cost.taken_extra;
        }
        const std::uint64_t apb = (blocks[to - 1].bus - blocks[from - 1].bus) - (blocks[to - 1].gpio - blocks[from - 1].gpio);
        return c + apb * apb_extra;
    }
    // The cycles the observer was given for the pass's blocks.
    std::uint64_t measured(std::size_t m) const {
        std::uint64_t c = 0;
        for (std::size_t k = cuts[m]; k < cuts[m + 1]; ++k) c += blocks[k].block.cycles;
        return c;
    }
    bool has_exception(std::size_t m, std::uint32_t handler) const {
        for (std::size_t k = cuts[m] - 1; k <= cuts[m + 1]; ++k)
            if (blocks[k].block.addr == handler || blocks[k].block.next == handler) return true;
        return false;
    }
};

// The firmware runs at 72 MHz from flash with 2 wait states and the prefetch buffer on, APB1
// at HCLK / 2: the bridge adds 3 cycles to each SPI register access.
constexpr sim::cycles::Fetch kFirmwareFetch{2, true};
const unsigned kApb1Extra = sim::cycles::apb_access_extra(2);

struct PollCase {
    const char* name;
    const char* radio;     // --radio setting, or nullptr
    const char* after;     // console text after which the poll runs
    sim::Picos settle;     // then this long with fast-forward on
    const char* port;
};
void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class FirmwarePolls : public ::testing::TestWithParam<PollCase> {};

// Each pass of the poll (one SPI cycle to the next) costs on the board exactly what the
// table gives for the blocks it ran.
TEST_P(FirmwarePolls, EachPassCostsWhatTheTableGivesForItsBlocks) {
    const PollCase& c = GetParam();
    sim::BoardOptions o;
    if (c.radio) {
        ASSERT_NO_THROW(sim::parse_radio(c.radio, o.radio));
    }
    sim::Board board(o);
    board.load(std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf");
    ASSERT_EQ(board.run_until_console(c.after, 10 * sim::kPicosPerSecond).reason, sim::StopReason::Condition);
    board.run_for(c.settle);
    board.cpu().set_fast_forward(false);
    const std::uint32_t tick = board.address_of("SysTick_Handler") & ~1u;
    PassRecorder rec(board, c.port);
    board.run_for(2 * sim::kPicosPerMs);
    ASSERT_GT(rec.cuts.size(), 10u) << "the poll's SPI cycles";
    std::map<std::uint64_t, unsigned> passes;  // cycles: how often
    for (std::size_t m = 0; m + 2 < rec.cuts.size(); ++m) {
        if (rec.has_exception(m, tick)) continue;
        EXPECT_EQ(rec.measured(m), rec.table(m, kFirmwareFetch, kApb1Extra)) << "pass " << m;
        ++passes[rec.measured(m)];
    }
    ASSERT_FALSE(passes.empty());
    const auto most = std::max_element(passes.begin(), passes.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    std::printf("%s: %zu passes, most often %llu cycles (%.3f us)\n", c.name, rec.cuts.size() - 1,
                static_cast<unsigned long long>(most->first), static_cast<double>(most->first) / 72.0);
}

INSTANTIATE_TEST_SUITE_P(
    Duoradio, FirmwarePolls,
    ::testing::Values(PollCase{"spi3_recv", nullptr, "recv(): Starte Endlosschleife", 500 * sim::kPicosPerMs, "spi3"},
                      PollCase{"spi2_packet_sent", "spi2:no-packet-sent", "sendzarvo1() startet", 100 * sim::kPicosPerMs,
                               "spi2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
