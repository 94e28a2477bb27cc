// The duoradio image from power-up to the radio sides, on a board with HSE and on one
// without: the console text, its baud rate, the 100 ms pause and the 1 ms tick.
#include <algorithm>
#include <map>
#include <memory>

#include <unicorn/unicorn.h>


#include "core_fixture.h"

#include "sim/periph/usart_events.h"

namespace {

using namespace core_test;
using sim::kPicosPerMs;
using sim::Picos;

struct Boot {
    bool hse;
    std::uint32_t hclk;  // what the start-up code makes of the board
};
void PrintTo(const Boot& c, std::ostream* os) { *os << (c.hse ? "with HSE" : "without HSE"); }

class BootTest : public ::testing::TestWithParam<Boot> {};

TEST_P(BootTest, ConsoleTextBaudRatePauseAndTick) {
    sim::Board board(board_options(GetParam().hse));
    Recorder rec(board);
    board.load(firmware("duoradio"));

    // The tick starts in SysTick_Init; its counts are measured from there.
    ASSERT_EQ(board.run_until_symbol("SysTick_Init", kPicosPerMs * 100).reason, sim::StopReason::PcReached);
    const Picos tick_start = board.now();
    EXPECT_EQ(board.clocks().tree().hclk, GetParam().hclk);
    EXPECT_TRUE(board.console().empty()) << "console output before uart_init";

    ASSERT_EQ(board.run_until_console(kBootText, sim::kPicosPerSecond).reason, sim::StopReason::Condition);
    EXPECT_EQ(board.console(), kBootText);

    // 9600 baud, 10 bit times a byte: back-to-back bytes are 10 bit times apart, no byte
    // follows its predecessor sooner, and each byte's frame is those 10 bit times, ending
    // when the byte is reported.
    const auto bytes = rec.of<sim::ConsoleByte>();
    const auto events = rec.of(sim::kind::console);
    ASSERT_EQ(bytes.size(), kBootText.size());
    Picos shortest = ~Picos{0};
    for (std::size_t i = 1; i < bytes.size(); ++i) shortest = std::min(shortest, events[i].time - events[i - 1].time);
    const double bit_time = static_cast<double>(shortest) / 10.0 / 1e12;
    EXPECT_NEAR(bit_time * 9600.0, 1.0, 0.01) << "bit time " << bit_time << " s";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(bytes[i].byte, static_cast<std::uint8_t>(kBootText[i])) << i;
        EXPECT_EQ(bytes[i].frame_end, events[i].time) << i;
        EXPECT_EQ(bytes[i].frame_end - bytes[i].frame_start, shortest) << i;
    }

    // Then 100 ms of nothing: the radio side starts after delay_ms(100), which began when
    // the last byte went into TDR, as the byte two before it left (TXE set).
    const Picos handed_over = events[events.size() - 3].time;
    ASSERT_EQ(board.run_until_symbol("listener_init", sim::kPicosPerSecond).reason, sim::StopReason::PcReached);
    EXPECT_EQ(board.console(), kBootText);
    const double pause_ms = static_cast<double>(board.now() - handed_over) / kPicosPerMs;
    EXPECT_GT(pause_ms, 99.0);
    EXPECT_LE(pause_ms, 100.05);

    // One count per millisecond since SysTick_Init, whatever HCLK is.
    const double elapsed_ms = static_cast<double>(board.now() - tick_start) / kPicosPerMs;
    EXPECT_NEAR(static_cast<double>(board.read32("currentTime")), elapsed_ms, 1.0);
    EXPECT_TRUE(board.warnings().empty()) << board.warnings().front();
}

INSTANTIATE_TEST_SUITE_P(Boards, BootTest,
                         ::testing::Values(Boot{true, 72'000'000}, Boot{false, 8'000'000}),
                         [](const auto& info) { return info.param.hse ? "WithHse" : "WithoutHse"; });

// Skipping idle loops must not change anything a user can see: the whole trace of the
// boot is the same as with every instruction run.
TEST(FastForward, BootTraceMatchesInstructionByInstruction) {
    std::vector<std::string> traces;
    for (bool ff : {true, false}) {
        sim::Board board(board_options(true, ff));
        std::string trace;
        board.events().subscribe([&](const sim::Event& e) { trace += sim::to_json(e) + "\n"; });
        board.load(firmware("duoradio"));
        board.run_until_symbol("listener_init", sim::kPicosPerSecond);
        trace += "currentTime " + std::to_string(board.read32("currentTime")) + " at " +
                 std::to_string(board.now()) + "\n";
        traces.push_back(trace);
    }
    EXPECT_GT(traces[0].size(), 1000u);
    EXPECT_EQ(traces[0], traces[1]);
}

// The receive loop polls the radio over SPI without end: every pass writes the chip select
// and the data register and pops the RX FIFO, yet passes that repeat exactly are skipped.
// Whatever the firmware and a user can see must be the same as with every pass run:
// packets that arrive between skips are taken and printed, and the core ends in the same
// state at the same cycle.
TEST(FastForward, ReceiveLoopPassesMatchEveryPassRun) {
    struct End {
        std::string console;
        std::uint64_t cycles;
        std::vector<std::uint8_t> sram;
        std::uint32_t pc;
        std::uint64_t skipped;
    };
    std::vector<End> ends;
    for (bool ff : {true, false}) {
        sim::BoardOptions o = board_options(true, ff);
        for (auto [at_ms, bytes] : {std::pair{4600, std::vector<std::uint8_t>{3, 0x61, 0x62, 0x63}},
                                    std::pair{4917, std::vector<std::uint8_t>{1, 0xff}}}) {
            sim::OutsidePacket p;
            p.at = static_cast<sim::Picos>(at_ms) * sim::kPicosPerMs;
            p.bytes = bytes;
            o.radio.injections.push_back(p);
        }
        sim::Board board(o);
        board.load(firmware("duoradio"));
        board.run_until(5200 * sim::kPicosPerMs);
        ends.push_back({board.console(), board.cpu().cycles(), board.read_bytes(0x2000'0000, 16 * 1024),
                        board.cpu().reg(UC_ARM_REG_PC), board.cpu().stats().skipped_cycles});
    }
    EXPECT_NE(ends[0].console.find("                    0x63\r\n"), std::string::npos);
    EXPECT_NE(ends[0].console.find("                    0xff\r\n"), std::string::npos);
    EXPECT_EQ(ends[0].console, ends[1].console);
    EXPECT_EQ(ends[0].cycles, ends[1].cycles);
    EXPECT_EQ(ends[0].pc, ends[1].pc);
    EXPECT_TRUE(ends[0].sram == ends[1].sram);
    // Most of the 0.9 s in the loop is skipped, and nothing without fast-forward.
    EXPECT_GT(ends[0].skipped, ends[0].cycles / 10);
    EXPECT_EQ(ends[1].skipped, 0u);
}

}  // namespace

// The CPU's execution observer (coverage) only watches: with it attached from reset the
// receive loop ends in the same state at the same cycle with the same skips, and the
// blocks it is given as they run (counted from a time in recv) are the very blocks a run
// without fast-forward from there runs, fewer times (a skipped pass repeats blocks already
// given), among them the tick and the print path of a packet.
TEST(ExecutionObserver, SeesTheBlocksThatRunAndChangesNothing) {
    using Seen = std::map<std::uint32_t, std::uint64_t>;  // block address: times given
    struct Observe final : sim::ExecutionObserver {
        Seen seen;
        void executed(std::uint64_t, const sim::Executed& e) override {
            if (e.kind == sim::Executed::Kind::Block) ++seen[e.addr];
        }
        void repeated(const sim::Repeat&) override {}
    };
    struct Run {
        bool observed, fast_forward;
        Observe observe;
        std::unique_ptr<sim::Board> board;
    };
    Run runs[3] = {{false, true, {}, {}}, {true, true, {}, {}}, {true, false, {}, {}}};
    for (Run& r : runs) {
        sim::BoardOptions o = board_options(true);
        sim::OutsidePacket p;
        p.at = 4600 * kPicosPerMs;
        p.bytes = {3, 0x61, 0x62, 0x63};
        o.radio.injections.push_back(p);
        r.board = std::make_unique<sim::Board>(o);
        r.board->load(firmware("duoradio"));
        if (r.observed) r.board->cpu().set_execution_observer(&r.observe);
        r.board->run_until(4550 * kPicosPerMs);  // in recv's loop
        r.board->cpu().set_fast_forward(r.fast_forward);
        r.observe.seen.clear();
        r.board->run_until(5000 * kPicosPerMs);
    }
    sim::Board &plain = *runs[0].board, &watched = *runs[1].board;
    EXPECT_NE(plain.console().find("                    0x63\r\n"), std::string::npos);
    EXPECT_EQ(watched.console(), plain.console());
    EXPECT_EQ(watched.cpu().cycles(), plain.cpu().cycles());
    EXPECT_EQ(watched.cpu().reg(UC_ARM_REG_PC), plain.cpu().reg(UC_ARM_REG_PC));
    EXPECT_TRUE(watched.read_bytes(0x2000'0000, 16 * 1024) == plain.read_bytes(0x2000'0000, 16 * 1024));
    EXPECT_EQ(watched.cpu().stats().skipped_cycles, plain.cpu().stats().skipped_cycles);
    EXPECT_EQ(watched.cpu().stats().refused_skips, 0u);
    EXPECT_GT(watched.cpu().stats().skipped_cycles, 0u);

    const auto blocks = [](const Seen& s) {
        std::vector<std::uint32_t> v;
        for (const auto& [a, n] : s) v.push_back(a);
        return v;
    };
    const auto times = [](const Seen& s) {
        std::uint64_t t = 0;
        for (const auto& [a, n] : s) t += n;
        return t;
    };
    EXPECT_EQ(blocks(runs[1].observe.seen), blocks(runs[2].observe.seen));
    EXPECT_LT(times(runs[1].observe.seen) * 10, times(runs[2].observe.seen)) << "the skipped passes were reported";
    for (const char* f : {"SysTick_Handler", "uart_printf", "uart_puts"})
        EXPECT_TRUE(runs[1].observe.seen.count(watched.address_of(f) & ~1u)) << f << " ran but was not seen";
}
