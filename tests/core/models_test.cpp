// The models' own behaviour where the duoradio firmware never goes, on a probe image
// (tests/core/images/probe.S) that spins in thread mode and counts SysTick exceptions.
#include <unicorn/unicorn.h>

#include <memory>
#include <vector>

#include "core_fixture.h"
#include "sim/periph/flash_iface.h"
#include "sim/periph/rcc.h"
#include "sim/periph/systick.h"
#include "sim/periph/usart.h"

namespace {

using namespace core_test;
using sim::kPicosPerMs;
using sim::kPicosPerUs;

constexpr std::uint32_t kRcc = 0x4002'1000, kRccCr = kRcc + 0x00, kRccCfgr = kRcc + 0x04, kRccAhbenr = kRcc + 0x14,
                        kRccApb1enr = kRcc + 0x1C;
constexpr std::uint32_t kGpioA = 0x4800'0000, kGpioB = 0x4800'0400, kUsart2 = 0x4000'4400;
constexpr std::uint32_t kSysTick = 0xE000'E010, kShpr3 = 0xE000'ED20, kFlashAcr = 0x4002'2000;
// Three words in SRAM that the tests read after a run, at addresses that have to agree with the
// probe image: the SysTick count, the stack pointer in the handler and the xPSR stacked on entry.
constexpr std::uint32_t kTicks = 0x2000'0000, kHandlerSp = 0x2000'0004, kStackedXpsr = 0x2000'0008;

// A board with the probe image loaded and a recorder on its events. Each test or inner pass makes
// its own, so clocks, registers, warnings and events start afresh and exact counts can be
// expected.
struct Probe {
    explicit Probe(bool hse = true) : board(board_options(hse)), rec(board) { board.load(CORE_PROBE_IMAGE); }
    std::uint32_t rd(std::uint32_t a) { return board.bus_read(a); }
    void wr(std::uint32_t a, std::uint32_t v) { board.bus_write(a, v); }
    // Read, OR, write back: other bits keep their values, but a field can only gain bits. Writing
    // 2 to the SW field of CFGR this way selects the PLL because the field held 0 before.
    void set(std::uint32_t a, std::uint32_t bits) { wr(a, rd(a) | bits); }
    void run_us(std::uint64_t us) { board.run_for(us * kPicosPerUs); }
    // GPIOA and USART2 clocked, PA2 in the mode (2: alternate) and alternate function given.
    void usart_pins(unsigned pa2_mode = 2, unsigned pa2_af = 7) {
        set(kRccAhbenr, 1u << sim::rcc_reg::GPIOAEN);
        set(kRccApb1enr, 1u << sim::rcc_reg::USART2EN);
        // The clock enables above come first, since an unclocked block ignores writes. PA2's mode
        // is bits 5:4 of MODER; only these are replaced, so the other pins keep theirs.
        wr(kGpioA + 0x00, (rd(kGpioA) & ~(3u << 4)) | (pa2_mode << 4));
        // PA2's function is bits 11:8 of this register, so 7 is written as 0x700. The whole word
        // is replaced, which puts the other pins in it back to function 0.
        wr(kGpioA + 0x20, pa2_af << 8);
    }
    // HSE, PLL x9 from HSE, APB1 /2, then SYSCLK from the PLL: 72 MHz where HSE starts.
    void to_72mhz(unsigned latency) {
        // The wait states go in before the switch, because a LATENCY below what HCLK needs is
        // reported once the PLL drives it.
        wr(kFlashAcr, 0x10 | latency);
        set(kRccCr, sim::rcc_reg::HSEON);
        // HSE takes time to start: the Oscillator test still finds it not ready after 50 us. The
        // PLL locks only on a running HSE, so this wait cannot be dropped.
        run_us(200);
        // PLLMUL holds the factor less 2, so 7 means x9: 8 MHz x 9 = 72 MHz. The 4 in bits 10:8
        // halves APB1 to 36 MHz, its limit. This is written while the PLL is still off, as its
        // settings are fixed once it runs.
        wr(kRccCfgr, sim::rcc_reg::PLLSRC | (7u << 18) | (4u << 8));
        set(kRccCr, sim::rcc_reg::PLLON);
        // Time for the PLL to lock before SW asks for it. On a board without HSE it never locks
        // and SYSCLK stays on the 8 MHz HSI, while the APB1 divider takes effect all the same.
        run_us(200);
        set(kRccCfgr, 2);
    }
    // Declared before the recorder, which is built from it: members are constructed in this order
    // and destroyed in the reverse one, so the board outlives its recorder.
    sim::Board board;
    Recorder rec;
};

// --- USART2: what reaches the console ---

struct UsartCase {
    const char* name;
    unsigned pa2_mode;  // MODER field: 2 alternate, 1 output
    unsigned pa2_af;
    std::uint32_t cr1;
    bool reaches_console;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the bytes of the struct.
void PrintTo(const UsartCase& c, std::ostream* os) { *os << c.name; }

class UsartConsole : public ::testing::TestWithParam<UsartCase> {};

// The three bytes are written with no time passing between them, so the same cases also show that
// the transmitter holds two bytes at most: one shifting, one waiting.
TEST_P(UsartConsole, BytesLeaveOnlyThroughPa2Af7WithUeAndTe) {
    const auto& c = GetParam();
    Probe p;
    p.usart_pins(c.pa2_mode, c.pa2_af);
    p.wr(kUsart2 + sim::Usart::BRR, 833);  // 9600 baud from PCLK1 8 MHz
    p.wr(kUsart2 + sim::Usart::CR1, c.cr1);
    // A std::string is walked rather than the literal, whose terminating NUL would be sent as a
    // fourth byte.
    for (char ch : std::string("abc")) p.wr(kUsart2 + sim::Usart::TDR, static_cast<std::uint8_t>(ch));
    // A frame is 10 bits of 833 clocks at 8 MHz, about 1.04 ms, so 10 ms is ample for the two
    // bytes that can leave.
    p.run_us(10'000);
    // 'a' moved to the shift register at once, 'b' waited in TDR, 'c' found TXE clear.
    EXPECT_EQ(p.board.console(), c.reaches_console ? "ab" : "");
}

// The last argument turns each case into a test name, so names must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Models, UsartConsole,
    ::testing::Values(UsartCase{"Af7UeTe", 2, 7, sim::Usart::UE | sim::Usart::TE, true},
                      UsartCase{"Af7UeTeRe", 2, 7, sim::Usart::UE | sim::Usart::TE | sim::Usart::RE, true},
                      UsartCase{"Af1", 2, 1, sim::Usart::UE | sim::Usart::TE, false},
                      UsartCase{"Pa2Output", 1, 7, sim::Usart::UE | sim::Usart::TE, false},
                      UsartCase{"TeWithoutUe", 2, 7, sim::Usart::TE, false},
                      UsartCase{"UeWithoutTe", 2, 7, sim::Usart::UE, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows two bytes through the transmitter and checks the flags just before and just after each
// frame boundary, so that a frame of the wrong length fails on one side or the other.
TEST(Usart, TxeAndTcFollowTheFrames) {
    Probe p;
    p.usart_pins();
    p.wr(kUsart2 + sim::Usart::BRR, 833);
    p.wr(kUsart2 + sim::Usart::CR1, sim::Usart::UE | sim::Usart::TE);
    // Only these two flags are compared, so whatever else ISR holds does not matter.
    const auto isr = [&] { return p.rd(kUsart2 + sim::Usart::ISR) & (sim::Usart::TXE | sim::Usart::TC); };
    EXPECT_EQ(isr(), sim::Usart::TXE | sim::Usart::TC);
    // Taken just before the first write to TDR, as the first frame begins with that write and the
    // later limits are measured from here.
    const sim::Picos t0 = p.board.now();
    p.wr(kUsart2 + sim::Usart::TDR, 'a');
    EXPECT_EQ(isr(), sim::Usart::TXE) << "the byte moved to the shift register";
    p.wr(kUsart2 + sim::Usart::TDR, 'b');
    p.wr(kUsart2 + sim::Usart::TDR, 'c');  // lost
    EXPECT_EQ(isr(), 0u);
    // In picoseconds: 10 x 833 x 10^12 / 8,000,000 = 1,041,250,000, or 1041.25 us. The product is
    // about 8.3 x 10^15, which fits 64 bits, and the division leaves no remainder.
    const sim::Picos frame = 10 * 833 * sim::kPicosPerSecond / 8'000'000;
    p.board.run_until(t0 + frame - kPicosPerUs);
    EXPECT_EQ(isr(), 0u);
    p.board.run_until(t0 + frame + kPicosPerUs);
    EXPECT_EQ(isr(), sim::Usart::TXE) << "'b' moved on after one frame";
    // 'b' follows 'a' without a gap, so both are out after two frames, 2082.5 us. TC rises only
    // now, since at the first boundary another byte was waiting.
    p.board.run_until(t0 + 2 * frame + kPicosPerUs);
    EXPECT_EQ(isr(), sim::Usart::TXE | sim::Usart::TC);
    EXPECT_EQ(p.board.console(), "ab");
    const auto lost = p.rec.of<sim::UsartDrop>();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].why, sim::UsartDrop::Why::Lost);
    EXPECT_EQ(lost[0].byte, 'c');
}

// The reference manual's character frame: a start bit, the word of M bits (M1:M0 00: 8,
// 01: 9, 10: 7; with PCE the parity bit is the word's last bit, not one more), the stop bits
// (STOP 00: 1, 01: 0.5, 10: 2, 11: 1.5), each bit USARTDIV / f_CK with OVER8 0, or
// USARTDIV / (2 f_CK) with OVER8 1, where BRR[2:0] = USARTDIV[3:0] >> 1. f_CK is PCLK1.
struct UsartFrame {
    const char* name;
    std::uint32_t cr1, cr2, brr;
    // Includes the parity bit when there is one, so the same M bits give the same number with and
    // without PCE.
    unsigned word_bits;
    double stop_bits;
};
void PrintTo(const UsartFrame& c, std::ostream* os) { *os << c.name; }

class UsartFrameTime : public ::testing::TestWithParam<UsartFrame> {};

// Sends one byte and compares the recorded start and end of its frame with the length worked out
// here from the register values, independently of the model.
TEST_P(UsartFrameTime, FollowsTheCharacterFrame) {
    const auto& c = GetParam();
    Probe p;
    p.usart_pins();
    p.wr(kUsart2 + sim::Usart::BRR, c.brr);
    p.wr(kUsart2 + sim::Usart::CR2, c.cr2);
    // Baud rate and stop bits are set before UE, since the frame format is meant to be chosen
    // while the USART is disabled.
    p.wr(kUsart2 + sim::Usart::CR1, c.cr1 | sim::Usart::UE | sim::Usart::TE);
    p.wr(kUsart2 + sim::Usart::TDR, 'x');
    p.run_us(20'000);
    const auto bytes = p.rec.of<sim::ConsoleByte>();
    ASSERT_EQ(bytes.size(), 1u);
    const bool over8 = (c.cr1 & sim::Usart::OVER8) != 0;
    // With OVER8, BRR 0x0681 gives 0x0680 | (1 << 1) = 1666. At two counts per clock that is 1666
    // / 16 MHz = 104.125 us a bit, the same as 833 without OVER8.
    const double usartdiv = over8 ? double((c.brr & 0xFFF0) | ((c.brr & 7) << 1)) : double(c.brr);
    const double fck = 8e6;  // PCLK1 on the HSI after reset
    const double bit = usartdiv / (over8 ? 2 * fck : fck);
    // One start bit, the word and the stop bits. BRR 0x0027 with OVER8 gives USARTDIV 46, so 2.875
    // us a bit, and 1 + 8 + 2 bits take 31.625 us. The tolerance of 1e-11 s is 10 ps, which leaves
    // room for rounding in the doubles but not for a clock of error.
    EXPECT_NEAR(double(bytes[0].frame_end - bytes[0].frame_start) * 1e-12, (1 + c.word_bits + c.stop_bits) * bit, 1e-11);
}

INSTANTIATE_TEST_SUITE_P(
    Reference, UsartFrameTime,
    ::testing::Values(UsartFrame{"Word8Stop1", 0, 0, 833, 8, 1},
                      UsartFrame{"Word8ParityStop1", sim::Usart::PCE, 0, 833, 8, 1},
                      UsartFrame{"Word9Stop2", sim::Usart::M0, 2u << 12, 833, 9, 2},
                      UsartFrame{"Word9ParityStop1Half", sim::Usart::M0 | sim::Usart::PCE, 3u << 12, 417, 9, 1.5},
                      UsartFrame{"Word7Stop1", sim::Usart::M1, 0, 69, 7, 1},
                      UsartFrame{"Word7ParityStopHalf", sim::Usart::M1 | sim::Usart::PCE, 1u << 12, 69, 7, 0.5},
                      UsartFrame{"Over8Word8Stop1", sim::Usart::OVER8, 0, 0x0681, 8, 1},
                      UsartFrame{"Over8Word8ParityStop2", sim::Usart::OVER8 | sim::Usart::PCE, 2u << 12, 0x0027, 8, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- clock gating, seen from the CPU ---

struct GateCase {
    const char* name;
    // The enable bit is a position, shifted where it is used. The last value is what the register
    // reads once clocked and otherwise untouched, so it also shows whether an earlier write got
    // through.
    std::uint32_t enable_reg, enable_bit, addr, value_when_clocked;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class Gating : public ::testing::TestWithParam<GateCase> {};

// The accesses are made by probe functions running on the simulated CPU, so they take the path of
// guest loads and stores rather than the board's own bus calls.
TEST_P(Gating, UnclockedBlockReadsZeroAndIgnoresWrites) {
    const auto& c = GetParam();
    Probe p;
    auto cpu_read = [&](std::uint32_t a) {
        const auto r = p.board.call("probe_read", {a});
        EXPECT_TRUE(r.returned) << r.stop.describe();
        return r.r0;
    };
    EXPECT_EQ(cpu_read(c.addr), 0u);
    ASSERT_TRUE(p.board.call("probe_write", {c.addr, 0x5555'5555u}).returned);
    // One event for the read and one for the write. The count is taken before the clock goes on,
    // as the accesses after that are not gated.
    EXPECT_EQ(p.rec.of<sim::GatedAccess>().size(), 2u);
    p.set(c.enable_reg, 1u << c.enable_bit);
    EXPECT_EQ(cpu_read(c.addr), c.value_when_clocked) << "the write while gated changed the register";
}

INSTANTIATE_TEST_SUITE_P(
    Models, Gating,
    ::testing::Values(GateCase{"GpioaModer", kRccAhbenr, sim::rcc_reg::GPIOAEN, kGpioA, 0xA800'0000},
                      GateCase{"GpiobModer", kRccAhbenr, sim::rcc_reg::GPIOBEN, kGpioB, 0x0000'0280},
                      GateCase{"Usart2Isr", kRccApb1enr, sim::rcc_reg::USART2EN, kUsart2 + sim::Usart::ISR, 0xC0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- RCC: HSE, PLL and the switch; flash wait states ---

class Oscillator : public ::testing::TestWithParam<bool> {};

// Runs once with and once without a crystal on the board. Ready is checked at 50 us, when it would
// be too soon, and after a further 100 ms, when a start that is still missing will not come.
TEST_P(Oscillator, HseStartsOnlyOnABoardWithHse) {
    const bool hse = GetParam();
    Probe p(hse);
    p.set(kRccCr, sim::rcc_reg::HSEON);
    p.run_us(50);
    EXPECT_EQ(p.rd(kRccCr) & sim::rcc_reg::HSERDY, 0u) << "HSE ready too soon";
    p.run_us(100'000);
    EXPECT_EQ((p.rd(kRccCr) & sim::rcc_reg::HSERDY) != 0, hse);

    p.to_72mhz(2);
    EXPECT_EQ((p.rd(kRccCr) & sim::rcc_reg::PLLRDY) != 0, hse) << "the PLL locks on a running HSE only";
    // SWS, bits 3:2, shows the source in use and not the one asked for: 2 is the PLL, 0 the HSI
    // that stays in use when the PLL has not locked.
    EXPECT_EQ((p.rd(kRccCfgr) >> 2) & 3, hse ? 2u : 0u) << "SWS";
    const auto& t = p.board.clocks().tree();
    EXPECT_EQ(t.hclk, hse ? 72'000'000u : 8'000'000u);
    // APB1 is halved in both cases: 72 / 2 = 36 MHz from the PLL, 8 / 2 = 4 MHz from the HSI.
    EXPECT_EQ(t.pclk1, hse ? 36'000'000u : 4'000'000u);
}

INSTANTIATE_TEST_SUITE_P(Models, Oscillator, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithHse" : "WithoutHse"; });

TEST(FlashWaitStates, TooFewFor72MhzAreReported) {
    for (unsigned latency : {0u, 1u, 2u}) {
        Probe p;
        p.to_72mhz(latency);
        // Stops the test if the switch failed, since at 8 MHz the absence of a report would say
        // nothing about the wait states.
        ASSERT_EQ(p.board.clocks().tree().hclk, 72'000'000u);
        const bool too_few = latency < 2;
        EXPECT_EQ(p.board.warnings().size(), too_few ? 1u : 0u) << "LATENCY " << latency;
        EXPECT_EQ(p.rec.of<sim::FlashLatency>().size(), too_few ? 1u : 0u) << "LATENCY " << latency;
    }
}

// FLASH_ACR LATENCY as the reference manual prints it: zero wait states for 0 < HCLK <= 24
// MHz, one for 24 < HCLK <= 48 MHz, two for 48 < HCLK <= 72 MHz. HCLK from the PLL on HSE
// (8 MHz x PLLMUL), APB1 at HCLK / 2; each LATENCY below the printed one is reported.
TEST(FlashWaitStates, ThePrintedRangesOfHclk) {
    // HCLK is 16, 24, 32, 48, 56 and 72 MHz. 24 and 48 are the upper edges of their ranges and
    // must still count as inside them.
    for (unsigned mul : {2u, 3u, 4u, 6u, 7u, 9u}) {
        const std::uint32_t hclk = 8'000'000 * mul;
        const unsigned printed = hclk <= 24'000'000 ? 0 : hclk <= 48'000'000 ? 1 : 2;
        for (unsigned latency = 0; latency <= 2; ++latency) {
            SCOPED_TRACE("HCLK " + std::to_string(hclk) + " Hz, LATENCY " + std::to_string(latency));
            Probe p;
            p.wr(kFlashAcr, 0x10 | latency);
            p.set(kRccCr, sim::rcc_reg::HSEON);
            p.run_us(200);
            // The factor less 2 goes into PLLMUL, so x3 is written as 1. The 4 in bits 10:8 keeps
            // APB1 at half of HCLK, within its limit at all six speeds.
            p.wr(kRccCfgr, sim::rcc_reg::PLLSRC | ((mul - 2) << 18) | (4u << 8));
            p.set(kRccCr, sim::rcc_reg::PLLON);
            p.run_us(200);
            p.set(kRccCfgr, 2);
            p.run_us(10);
            ASSERT_EQ(p.board.clocks().tree().hclk, hclk);
            // At 56 MHz two wait states are needed, so LATENCY 0 and 1 give one report each and 2
            // none; at 16 MHz none of the three does.
            EXPECT_EQ(p.rec.of<sim::FlashLatency>().size(), latency < printed ? 1u : 0u);
        }
    }
}

// PLL x16 from HSE (128 MHz), or 72 MHz with APB1 undivided: each clock above its limit is
// reported once, as a warning and an rcc event.
struct LimitCase {
    const char* name;
    std::uint32_t cfgr;  // PLLSRC, PLLMUL, PPRE1 before the switch to the PLL
    // Compared as a whole, so the texts, their number and their order all count.
    std::vector<std::string> warnings;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ClockLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ClockLimits, ClocksAboveThePartsLimitsAreReported) {
    const LimitCase& c = GetParam();
    Probe p;
    // LATENCY 2, so that at 72 MHz no wait-state warning joins the list compared below.
    p.wr(kFlashAcr, 0x12);
    p.set(kRccCr, sim::rcc_reg::HSEON);
    p.run_us(200);
    p.wr(kRccCfgr, c.cfgr);
    p.set(kRccCr, sim::rcc_reg::PLLON);
    p.run_us(200);
    p.set(kRccCfgr, 2);
    p.set(kRccCfgr, 2);  // the same tree again: no second report
    EXPECT_EQ(p.board.warnings(), c.warnings);
    EXPECT_EQ(p.rec.of(sim::kind::rcc).size(), c.warnings.size() + 2) << "HSE and PLL ready, then one per limit";
}

// PLLMUL 14 means x16, 128 MHz. APB1 at half of that is 64 MHz, still above its 36 MHz. The 4 in
// bits 13:11 halves APB2 as well, which at 64 MHz stays below 72 MHz and so has no line in the
// list.
INSTANTIATE_TEST_SUITE_P(
    Models, ClockLimits,
    ::testing::Values(
        LimitCase{"Pll72MhzApb1Div2", sim::rcc_reg::PLLSRC | (7u << 18) | (4u << 8), {}},
        LimitCase{"Apb1Undivided", sim::rcc_reg::PLLSRC | (7u << 18),
                  {"rcc: PCLK1 72000000 Hz is above the part's 36 MHz"}},
        LimitCase{"Pll128Mhz", sim::rcc_reg::PLLSRC | (14u << 18) | (4u << 8) | (4u << 11),
                  {"rcc: SYSCLK 128000000 Hz is above the part's 72 MHz",
                   "rcc: HCLK 128000000 Hz is above the part's 72 MHz",
                   "rcc: PCLK1 64000000 Hz is above the part's 36 MHz"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- SysTick ---

struct TickCase {
    const char* name;
    bool processor_clock;  // CLKSOURCE; else HCLK/8
    std::uint32_t load;
    // A period is LOAD + 1 counts. At HCLK/8, 1 MHz, LOAD 999 gives 1 ms and 10 ticks, and 7999
    // gives 8 ms and 1 tick. At 8 MHz, 7999 gives 1 ms and 10 ticks, and 999 gives 125 us and 84
    // ticks, as 10.55 / 0.125 = 84.4.
    std::uint32_t ticks;  // in 10.55 ms at HCLK 8 MHz
};
void PrintTo(const TickCase& c, std::ostream* os) { *os << c.name; }

class SysTickPeriod : public ::testing::TestWithParam<TickCase> {};

TEST_P(SysTickPeriod, CountsLoadPlusOneClocksOfItsSource) {
    const auto& c = GetParam();
    Probe p;
    p.wr(kSysTick + sim::SysTick::LOAD, c.load);
    p.wr(kSysTick + sim::SysTick::VAL, 123);  // any write clears it
    p.wr(kSysTick + sim::SysTick::CTRL,
         sim::SysTick::ENABLE | sim::SysTick::TICKINT | (c.processor_clock ? sim::SysTick::CLKSOURCE : 0));
    // Ends between two ticks in each of the cases, so a few cycles spent on exception entry cannot
    // change the count.
    p.run_us(10'550);
    EXPECT_EQ(p.board.read32(kTicks), c.ticks);
    // This read must find the flag set and clears it; the next one, with no time passed in
    // between, must find it clear.
    EXPECT_NE(p.rd(kSysTick + sim::SysTick::CTRL) & sim::SysTick::COUNTFLAG, 0u);
    EXPECT_EQ(p.rd(kSysTick + sim::SysTick::CTRL) & sim::SysTick::COUNTFLAG, 0u) << "reading CTRL clears COUNTFLAG";
}

INSTANTIATE_TEST_SUITE_P(Models, SysTickPeriod,
                         ::testing::Values(TickCase{"Hclk8Load999", false, 999, 10},
                                           TickCase{"Hclk8Load7999", false, 7999, 1},
                                           TickCase{"HclkLoad7999", true, 7999, 10},
                                           TickCase{"HclkLoad999", true, 999, 84}),
                         [](const auto& info) { return std::string(info.param.name); });

// Moved on by a span (the fast-forward's tick fold), SysTick is what letting the span pass
// gives: the same VAL at every later time and the same zeros; a span that is no whole
// number of reload periods, or of counts, is refused.
TEST(SysTick, ShiftedByWholeReloadPeriodsIsTheSpanPassed) {
    // Two timers with their own schedulers and clocks are set up alike. The first lives through
    // the span, the second is moved over it, and from then on the two must not differ.
    struct Case {
        const char* name;
        bool processor_clock;
        sim::Picos span;
        bool can;
    };
    // A period is 1 ms with either source. 3 ms is three periods. Half a millisecond is 4000 of
    // 8000 counts, and 1 ms + 125 ns is 8001 counts, so neither ends a period; 1 ms + 1 ps is not
    // even a whole number of counts.
    const Case cases[] = {
        {"ThreePeriods", true, 3 * kPicosPerMs, true},
        {"ThreePeriodsOnHclkOver8", false, 3 * kPicosPerMs, true},
        {"HalfAPeriod", true, kPicosPerMs / 2, false},
        {"APeriodAndACount", true, kPicosPerMs + 125'000, false},  // 8 MHz: 125 ns a count
        {"APeriodAndAPicosecond", true, kPicosPerMs + 1, false},
    };
    for (const Case& c : cases) {
        sim::Scheduler sched[2];
        sim::Clocks clocks[2];
        unsigned zeros[2] = {0, 0};
        std::vector<std::unique_ptr<sim::SysTick>> st;
        for (int i = 0; i < 2; ++i) {
            // The counters are captured by reference but the index by value, so each timer goes on
            // counting its own zeros after the loop variable is gone.
            st.push_back(std::make_unique<sim::SysTick>(sched[i], clocks[i], [&zeros, i] { ++zeros[i]; }));
            const std::uint32_t load = c.processor_clock ? 7999 : 999;  // 1 ms at 8 MHz or 1 MHz
            st[i]->write(sim::SysTick::LOAD, 4, load);
            st[i]->write(sim::SysTick::CTRL, 4,
                         sim::SysTick::ENABLE | sim::SysTick::TICKINT | (c.processor_clock ? sim::SysTick::CLKSOURCE : 0));
        }
        const sim::Picos at = 2 * kPicosPerMs + 300'000;  // past the first zero
        for (auto& s : sched) s.advance_to(at);
        EXPECT_EQ(st[1]->can_shift(c.span), c.can) << c.name;
        if (!c.can) continue;
        sched[0].advance_to(at + c.span);  // the span passes, its zeros fire
        // The timer is moved first and the scheduler's time set after it. The second timer's zeros
        // inside the span are thus skipped, not fired late.
        st[1]->shift(c.span);
        sched[1].set_now(at + c.span);
        // 170 us does not divide the 1 ms period, so the samples fall at different points of
        // successive periods, 18 of them over almost 3 ms.
        for (sim::Picos t = at + c.span; t < at + c.span + 3 * kPicosPerMs; t += 170'000) {
            for (auto& s : sched) s.advance_to(t);
            EXPECT_EQ(st[1]->value(), st[0]->value()) << c.name << " at " << t;
            EXPECT_EQ(sched[1].next_due(), sched[0].next_due()) << c.name << " at " << t;
        }
        EXPECT_EQ(zeros[1] + 3, zeros[0]) << c.name << ": the span's three zeros are the only ones not fired";
        EXPECT_EQ(st[1]->peek(sim::SysTick::CTRL, 4) & sim::SysTick::COUNTFLAG, sim::SysTick::COUNTFLAG) << c.name;
    }
}

// The 2000 counts, the 400 us of the clock change and the 900 counts after it stay within one
// period of 9000, so VAL never reloads on the way and plain differences can be compared.
TEST(SysTick, ValCountsDownOnHclkOver8AndFollowsAClockChange) {
    Probe p;
    p.wr(kSysTick + sim::SysTick::LOAD, 8999);
    p.wr(kSysTick + sim::SysTick::VAL, 0);
    p.wr(kSysTick + sim::SysTick::CTRL, sim::SysTick::ENABLE);  // HCLK/8, no exception
    const sim::Picos t0 = p.board.now();
    p.board.run_until(t0 + 2 * kPicosPerMs);                       // 1 MHz: 2000 counts
    // VAL starts at 0 and the first count loads 8999, so 2000 counts leave 8999 - 1999 = 7000.
    EXPECT_NEAR(static_cast<double>(p.rd(kSysTick + sim::SysTick::VAL)), 8999 - 1999, 2);
    p.to_72mhz(2);                                                // now 9 MHz
    const sim::Picos t1 = p.board.now();
    const std::uint32_t v1 = p.rd(kSysTick + sim::SysTick::VAL);
    p.board.run_until(t1 + 100 * kPicosPerUs);
    // HCLK / 8 is now 9 MHz, so 100 us are 900 counts. Without a reload in between the later value
    // is the smaller one, and the unsigned difference does not wrap.
    EXPECT_NEAR(static_cast<double>(v1 - p.rd(kSysTick + sim::SysTick::VAL)), 900, 2);
    EXPECT_EQ(p.board.read32(kTicks), 0u);
}

// CALIB as ST prints it for this core: TENMS counts 1 ms of the external reference at its
// highest, HCLK / 8 at 72 MHz; SKEW set (TENMS is not exact at every clock), NOREF clear.
TEST(SysTick, CalibrationGivesOneMillisecondAtHclkOver8) {
    Probe p;
    constexpr std::uint32_t kTenms = 72'000'000 / 8 / 1000, kSkew = 1u << 30, kNoref = 1u << 31;
    const std::uint32_t calib = p.rd(kSysTick + sim::SysTick::CALIB);
    EXPECT_EQ(calib & 0xFF'FFFF, kTenms);
    EXPECT_EQ(calib & kSkew, kSkew);
    EXPECT_EQ(calib & kNoref, 0u);
    p.wr(kSysTick + sim::SysTick::CALIB, 0);
    EXPECT_EQ(p.rd(kSysTick + sim::SysTick::CALIB), calib) << "read-only";
}

// --- exceptions ---

TEST(Exceptions, EntryKeepsRegistersAndRealignsTheStack) {
    // Interrupts a probe function with ticks 1 ms apart until it has seen three. The function's
    // result tells whether its registers survived, and the handler's notes in SRAM tell how the
    // frame was laid out.
    Probe p;
    p.wr(kSysTick + sim::SysTick::LOAD, 7999);
    p.wr(kSysTick + sim::SysTick::CTRL, 7);
    const auto r = p.board.call("probe_wait_ticks", {3});
    ASSERT_TRUE(r.returned) << r.stop.describe();
    EXPECT_EQ(r.r0, 0u) << "a register changed across SysTick exceptions";
    EXPECT_EQ(p.board.read32(kTicks), 3u);
    EXPECT_EQ(p.board.read32(kHandlerSp) % 8, 0u) << "frame not 8-byte aligned";
    // The core sets this bit when it pushed a padding word to reach 8-byte alignment, and
    // exception return relies on it to drop that word again. Finding it set also shows that the
    // interrupted stack was not aligned, so the check above was put to use.
    EXPECT_NE(p.board.read32(kStackedXpsr) & (1u << 9), 0u) << "stacked xPSR bit 9 must note the realignment";
}

struct MaskCase {
    const char* name;
    std::uint8_t systick_priority;
    std::uint32_t basepri;
    bool taken;
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class Masking : public ::testing::TestWithParam<MaskCase> {};

// A nonzero BASEPRI holds back exceptions whose priority number is equal or higher, and 0 holds
// back none. So 0x80 under 0x80 waits, while 0x00 under 0x80 is taken.
TEST_P(Masking, BasepriAgainstSysTickPriority) {
    const auto& c = GetParam();
    Probe p;
    // SysTick's priority is the top byte of SHPR3, written as a single byte so that the
    // neighbouring priorities stay as they are.
    p.board.bus_write(kShpr3 + 3, c.systick_priority, 1);
    p.board.cpu().set_reg(UC_ARM_REG_BASEPRI, c.basepri);
    p.wr(kSysTick + sim::SysTick::LOAD, 7999);
    p.wr(kSysTick + sim::SysTick::CTRL, 7);
    p.run_us(5'500);
    EXPECT_EQ(p.board.read32(kTicks), c.taken ? 5u : 0u);
    p.board.cpu().set_reg(UC_ARM_REG_BASEPRI, 0);
    p.run_us(10);
    // Five periods passed while masked, but an exception has a single pending bit, so only one
    // tick follows. The 10 us allowed for it end well before the next period does, at 6 ms.
    EXPECT_EQ(p.board.read32(kTicks), c.taken ? 5u : 1u) << "a masked SysTick stays pending, once";
}

INSTANTIATE_TEST_SUITE_P(Models, Masking,
                         ::testing::Values(MaskCase{"LowestPriorityUnmasked", 0xF0, 0x00, true},
                                           MaskCase{"LowestPriorityUnderBasepri", 0xF0, 0xF0, false},
                                           MaskCase{"HighPriorityAboveBasepri", 0x00, 0x80, true},
                                           MaskCase{"EqualToBasepri", 0x80, 0x80, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// 40,000 instructions at 8 MHz span about five periods of 1 ms, yet one tick is left pending. The
// function returns the ticks it counted while masked, and the count in SRAM is read after it has
// unmasked them.
TEST(Exceptions, PrimaskHoldsTheTickUntilCleared) {
    Probe p;
    p.wr(kSysTick + sim::SysTick::LOAD, 7999);
    p.wr(kSysTick + sim::SysTick::CTRL, 7);
    const sim::Picos t0 = p.board.now();
    const auto r = p.board.call("probe_masked", {20'000});  // two instructions a pass: 5 ms
    ASSERT_TRUE(r.returned) << r.stop.describe();
    EXPECT_GT(p.board.now() - t0, 4 * kPicosPerMs);
    EXPECT_EQ(r.r0, 0u) << "ticks counted while PRIMASK was set";
    EXPECT_EQ(p.board.read32(kTicks), 1u) << "the pending tick runs once PRIMASK clears";
}

// --- faults and stops ---

struct FaultCase {
    const char* name;
    const char* fn;
    std::vector<std::uint32_t> args;
    sim::StopReason reason;
    // Where the stop comes from the instruction itself and not from a data access, 0 is expected.
    std::uint32_t addr;
    const char* detail;  // part of the report
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StopTheRunWithPcAndAddress) {
    const auto& c = GetParam();
    Probe p;
    const std::uint32_t fn = p.board.address_of(c.fn);
    // A braced argument list cannot be made from a vector, so each length is spelled out. A case
    // may have two arguments at most: any other length takes the last branch and passes none.
    const auto r = c.args.size() == 2 ? p.board.call(c.fn, {c.args[0], c.args[1]})
                   : c.args.size() == 1 ? p.board.call(c.fn, {c.args[0]})
                                        : p.board.call(c.fn, {});
    EXPECT_FALSE(r.returned);
    EXPECT_EQ(r.stop.reason, c.reason) << r.stop.describe();
    EXPECT_EQ(r.stop.addr, c.addr);
    EXPECT_NE(r.stop.describe().find(c.detail), std::string::npos) << r.stop.describe();
    if (c.reason == sim::StopReason::Fault) {
        // The faulting instruction has to be the first of its probe function, as the PC is
        // compared with the function's address. A stop in the default handler is elsewhere and is
        // not held to this.
        EXPECT_EQ(r.stop.pc, fn) << std::hex << r.stop.pc;
    }
    // The run stays stopped: a fault is final.
    EXPECT_EQ(p.board.run_for(kPicosPerMs).reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Models, Faults,
    ::testing::Values(
        FaultCase{"ReadUnmapped", "probe_read", {0x6000'0000u}, sim::StopReason::Fault, 0x6000'0000u, "unmapped"},
        FaultCase{"ReadUnmodelledPeripheral", "probe_read", {0x4000'5400u}, sim::StopReason::Fault, 0x4000'5400u,
                  "unmapped"},
        FaultCase{"WriteFlash", "probe_write", {0x0800'0100u, 1}, sim::StopReason::Fault, 0x0800'0100u, "read-only"},
        FaultCase{"Undefined", "probe_udf", {}, sim::StopReason::Fault, 0, "undefined instruction"},
        FaultCase{"Svc", "probe_svc", {}, sim::StopReason::Fault, 0, "SVC"},
        FaultCase{"Bkpt", "probe_bkpt", {}, sim::StopReason::Fault, 0, "BKPT"},
        FaultCase{"PendSvToDefaultHandler", "probe_pendsv", {}, sim::StopReason::DefaultHandler, 0,
                  "exception 14"}),
    [](const auto& info) { return std::string(info.param.name); });

// A poll loop in one block is skipped; it must still end on the very cycle it would end
// on instruction by instruction, here when USART2's TC rises a frame after TDR was written.
TEST(Idle, SkippedPollEndsOnTheSameCycle) {
    std::vector<sim::Picos> ends;
    // Both boards get the same image and the same register writes; only the second option differs,
    // so a difference in the end times can come from nothing else.
    for (bool ff : {true, false}) {
        sim::Board b(board_options(true, ff));
        b.load(CORE_PROBE_IMAGE);
        b.bus_write(kRccApb1enr, 1u << sim::rcc_reg::USART2EN);
        b.bus_write(kUsart2 + sim::Usart::BRR, 833);
        b.bus_write(kUsart2 + sim::Usart::CR1, sim::Usart::UE | sim::Usart::TE);
        const sim::Picos t0 = b.now();
        // TC is set while the transmitter is idle, and this write clears it. Without it the poll
        // would end on its first pass and nothing would be skipped.
        b.bus_write(kUsart2 + sim::Usart::TDR, 'x');
        const auto r = b.call("probe_poll", {kUsart2 + sim::Usart::ISR, sim::Usart::TC});
        ASSERT_TRUE(r.returned) << r.stop.describe();
        EXPECT_NE(r.r0 & sim::Usart::TC, 0u);
        const sim::Picos frame = 10 * 833 * sim::kPicosPerSecond / 8'000'000;
        EXPECT_GE(b.now() - t0, frame);
        // The poll must notice TC within 2 us of the frame's end, 16 cycles at 8 MHz. This bounds
        // each run by itself; the comparison after the loop then asks for the same picosecond.
        EXPECT_LT(b.now() - t0, frame + 2 * kPicosPerUs);
        ends.push_back(b.now());
    }
    EXPECT_EQ(ends[0], ends[1]);
}

// SysTick is left off and nothing is being sent, so no later event could break the spin. Unlike a
// fault, this stop is not final: the same board can then be run to a given time, here an hour on.
TEST(Idle, EndlessLoopWithoutEventsEndsTheRun) {
    Probe p;
    // No event is pending: the spin in probe_reset can never end.
    const auto s = p.board.run(sim::RunGoal{sim::kNever, {}, {}});
    EXPECT_EQ(s.reason, sim::StopReason::EndlessLoop);
    EXPECT_EQ(s.pc, p.board.address_of("probe_reset"));
    // Running until a time jumps there.
    const auto t = p.board.run_until(3600 * sim::kPicosPerSecond);
    EXPECT_EQ(t.reason, sim::StopReason::TimeReached);
    EXPECT_GE(p.board.now(), 3600 * sim::kPicosPerSecond);
}

}  // namespace
