// Each skip of the fast-forward against every pass run: the same scenario twice, compared
// in all a user or the firmware can see (console, every event an observer takes, final
// cycle count, core registers, all of SRAM), and the skip must really have happened.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/board_radios.h"
#include "sim/core/counter_proof.h"
#include "sim/periph/flash_iface_events.h"
#include "sim/tools/timeline_svg.h"
#include "sim/tools/vcd_writer.h"
#include "tests/fastforward/wait_bound.h"

namespace {

using ff_test::patch_wait_bound;
using sim::kPicosPerMs;
using sim::Picos;

std::string firmware(const std::string& name) { return std::string(DUORADIO_FIRMWARE_DIR) + "/" + name + ".elf"; }

// SpiOnly: the SPI cycles and nothing else (no chip-select event marks a transaction's start).
enum class Watch { None, Everything, ConsoleOnly, SpiOnly };

struct Scenario {
    const char* name;
    bool hse;
    Watch watch;
    Picos until;
    std::vector<std::pair<int, std::vector<std::uint8_t>>> packets;  // at ms, length byte and payload
    const char* breakpoint_symbol = nullptr;  // a breakpoint outside the receive loop
    const char* radio = nullptr;              // --radio's setting
    std::uint32_t wait_reads = 0;             // the radio waits' bound, when not the firmware's
    bool cycle_model = true;                  // the Cortex-M4's cycle table (false: one cycle per instruction)
    bool inline_exceptions = true;            // exceptions taken without leaving the engine
    // Fast-forward turned on only at this time (inside a transaction of a wait: the pass
    // anchor is the block of the first access after it).
    Picos fast_from = 0;
    const char* image = "duoradio";
};

struct Outcome {
    std::string console, events, timeline, vcd;  // the timeline's picture and the VCD of a watched run
    std::uint64_t cycles = 0, skipped = 0, replayed = 0, counted = 0, inline_exceptions = 0, slices = 0, folded = 0,
                  instructions = 0, refused = 0;
    sim::Cpu::Context regs;
    std::vector<std::uint8_t> sram;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The events an observer took (the lines of the run's trace).
std::uint64_t taken(const Outcome& o) {
    return static_cast<std::uint64_t>(std::count(o.events.begin(), o.events.end(), '\n'));
}

// The core's state and the skips' counts at the run's end.
void take_core(sim::Board& board, Outcome& out) {
    out.cycles = board.cpu().cycles();
    out.skipped = board.cpu().stats().skipped_cycles;
    out.replayed = board.cpu().stats().replayed_events;
    out.counted = board.cpu().stats().counted_skips;
    out.inline_exceptions = board.cpu().stats().inline_exceptions;
    out.slices = board.cpu().stats().slices;
    out.folded = board.cpu().stats().folded_spans;
    out.instructions = board.cpu().stats().instructions;
    out.refused = board.cpu().stats().refused_skips;
    out.regs = board.cpu().save();
    out.sram = board.read_bytes(0x2000'0000, 16 * 1024);
}

// `midway`: called once the image is loaded, before the run to `until` (it may run part of it).
using Midway = std::function<void(sim::Board&)>;

void run(const Scenario& s, bool fast_forward, Outcome& out, bool fold = true, const Midway& midway = {}) {
    sim::BoardOptions o;
    o.hse = s.hse;
    o.fast_forward = fast_forward && s.fast_from == 0;
    o.cycle_model = s.cycle_model;
    for (const auto& [at_ms, bytes] : s.packets) {
        sim::OutsidePacket p;
        p.at = static_cast<Picos>(at_ms) * kPicosPerMs;
        p.bytes = bytes;
        o.radio.injections.push_back(p);
    }
    if (s.radio) {
        ASSERT_NO_THROW(sim::parse_radio(s.radio, o.radio));
    }
    sim::Board board(o);
    board.cpu().set_inline_exceptions(s.inline_exceptions);
    board.cpu().set_tick_fold(fold);
    const auto keep = [&](const sim::Event& e) { out.events += sim::to_json(e) + "\n"; };
    sim::TimelineSvg timeline;
    char* vcd_text = nullptr;
    std::size_t vcd_size = 0;
    std::FILE* vcd_file = open_memstream(&vcd_text, &vcd_size);
    ASSERT_NE(vcd_file, nullptr);
    sim::VcdWriter vcd(vcd_file, {});
    if (s.watch == Watch::Everything) {
        board.events().subscribe(keep);
        board.events().subscribe(sim::TimelineSvg::kKinds, [&](const sim::Event& e) { timeline.on_event(e); });
        board.events().subscribe(sim::VcdWriter::kKinds, [&](const sim::Event& e) { vcd.on_event(e); });
    }
    if (s.watch == Watch::ConsoleOnly) board.events().subscribe({sim::kind::console}, keep);
    if (s.watch == Watch::SpiOnly) board.events().subscribe({sim::kind::spi}, keep);
    board.load(firmware(s.image));
    if (s.wait_reads) {
        ASSERT_EQ(patch_wait_bound(board, s.wait_reads), 2u) << "the two radio waits";
    }
    if (s.breakpoint_symbol) {
        // Set once the function has run: a debugger's breakpoint that is not hit again.
        ASSERT_EQ(board.run_until(2 * sim::kPicosPerSecond).reason, sim::StopReason::TimeReached);
        board.cpu().set_breakpoint(board.address_of(s.breakpoint_symbol) & ~1u);
    }
    if (midway) midway(board);
    if (fast_forward && s.fast_from) {
        ASSERT_EQ(board.run_until(s.fast_from).reason, sim::StopReason::TimeReached);
        board.cpu().set_fast_forward(true);
    }
    const sim::StopInfo stop = board.run_until(s.until);
    EXPECT_EQ(stop.reason, sim::StopReason::TimeReached) << stop.describe();
    out.console = board.console();
    if (s.watch == Watch::Everything) {
        out.timeline = timeline.render(board.now());
        vcd.finish(board.now());
    }
    std::fclose(vcd_file);
    out.vcd.assign(vcd_text, vcd_size);
    std::free(vcd_text);
    take_core(board, out);
}

Outcome run(const Scenario& s, bool fast_forward, bool fold = true, const Midway& midway = {}) {
    Outcome out;
    run(s, fast_forward, out, fold, midway);
    return out;
}

// Long texts compared line by line up to the first that differs (gtest's own diff of two
// strings grows with the square of their lines: a trace of a million lines exhausts memory).
::testing::AssertionResult same_text(const std::string& a, const std::string& b) {
    if (a == b) return ::testing::AssertionSuccess();
    const auto at = static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
                                             a.begin());
    const std::size_t from = a.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t start = from == std::string::npos || at == 0 ? 0 : from + 1;
    const auto line = [start](const std::string& s) { return s.substr(start, s.find('\n', start) - start); };
    return ::testing::AssertionFailure() << "line " << std::count(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(start), '\n') + 1
                                         << " differs:\n  " << line(a) << "\n  " << line(b);
}

void expect_same(const Outcome& a, const Outcome& b) {
    EXPECT_TRUE(same_text(a.console, b.console)) << "the consoles";
    EXPECT_TRUE(same_text(a.events, b.events)) << "the events";
    EXPECT_TRUE(same_text(a.timeline, b.timeline)) << "the timelines";
    EXPECT_TRUE(a.vcd == b.vcd) << "the VCDs differ";
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.regs.r, b.regs.r);
    EXPECT_TRUE(a.sram == b.sram);
}

class Exactness : public ::testing::TestWithParam<Scenario> {};

TEST_P(Exactness, SameAsEveryPassRun) {
    const Scenario& s = GetParam();
    const Outcome fast = run(s, true), slow = run(s, false);
    expect_same(fast, slow);
    for (const auto& [at, bytes] : s.packets) {
        char line[48];
        std::snprintf(line, sizeof line, "                    0x%02x\r\n", bytes.back());
        EXPECT_NE(fast.console.find(line), std::string::npos) << "packet at " << at << " ms not printed";
    }
    if (s.watch == Watch::Everything || s.watch == Watch::SpiOnly) {
        EXPECT_GT(fast.events.size(), 100000u);
        // Most of what the observer took came from skipped passes, their events replayed.
        EXPECT_GT(fast.replayed, taken(fast) * 3 / 4) << "the watched passes were run, not skipped";
    } else {
        EXPECT_EQ(fast.replayed, 0u) << "nobody takes the passes' events";
    }
    if (s.watch == Watch::None) {
        EXPECT_GT(fast.folded, 0u) << "the ticks before the first packet were not folded into recv's polls";
    }
    // Most of the receive loop is skipped, observed or not, and nothing without fast-forward.
    EXPECT_GT(fast.skipped, fast.cycles / 4);
    EXPECT_EQ(slow.skipped, 0u);
}

// Packets arrive while recv polls (from 4.5 s on); the last ends one pass before the run's end.
const std::vector<std::pair<int, std::vector<std::uint8_t>>> kPackets = {{4600, {3, 0x61, 0x62, 0x63}},
                                                                         {4917, {1, 0xff}}};

INSTANTIATE_TEST_SUITE_P(
    ReceiveLoop, Exactness,
    ::testing::Values(Scenario{"Unwatched", true, Watch::None, 5200 * kPicosPerMs, kPackets},
                      Scenario{"EveryEventWatched", true, Watch::Everything, 5200 * kPicosPerMs, kPackets},
                      Scenario{"EveryEventWatchedOnHsi", false, Watch::Everything, 5200 * kPicosPerMs, kPackets},
                      Scenario{"ConsoleWatched", true, Watch::ConsoleOnly, 5200 * kPicosPerMs, kPackets},
                      Scenario{"SpiCyclesWatched", true, Watch::SpiOnly, 5200 * kPicosPerMs, kPackets},
                      Scenario{"BreakpointElsewhere", true, Watch::Everything, 5200 * kPicosPerMs, kPackets,
                               "listener_init"},
                      Scenario{"EveryEventWatchedOneCyclePerInstruction", true, Watch::Everything, 5200 * kPicosPerMs,
                               kPackets, nullptr, nullptr, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Exceptions taken at a block entry without leaving the engine against the engine stopped
// for each, with and without fast-forward and the cycle model: the same run, in a few
// dozen engine entries in place of one per SysTick tick.
class InlineExceptions : public ::testing::TestWithParam<std::pair<Scenario, bool>> {};

TEST_P(InlineExceptions, SameAsTheEngineStoppedForEach) {
    Scenario s = GetParam().first;
    const bool fast_forward = GetParam().second;
    const Outcome inside = run(s, fast_forward);
    s.inline_exceptions = false;
    const Outcome stopped = run(s, fast_forward);
    expect_same(inside, stopped);
    EXPECT_GT(inside.inline_exceptions, 1000u);
    EXPECT_EQ(stopped.inline_exceptions, 0u);
    EXPECT_LT(inside.slices * 4, stopped.slices);
}

INSTANTIATE_TEST_SUITE_P(
    ReceiveLoop, InlineExceptions,
    ::testing::Values(std::pair{Scenario{"Unwatched", true, Watch::None, 5200 * kPicosPerMs, kPackets}, true},
                      std::pair{Scenario{"EveryEventWatchedOnHsi", false, Watch::Everything, 5200 * kPicosPerMs,
                                         kPackets},
                                true},
                      std::pair{Scenario{"OneCyclePerInstruction", true, Watch::Everything, 5200 * kPicosPerMs,
                                         kPackets, nullptr, nullptr, 0, false},
                                true},
                      std::pair{Scenario{"BringUpWithoutFastForward", true, Watch::Everything, 1500 * kPicosPerMs, {}},
                                false}),
    [](const auto& info) { return std::string(info.param.first.name); });

// Observers that take only console bytes cost the skip nothing: the receive loop skips
// exactly as much as with nobody watching; with every event watched it still skips most.
TEST(ObservedSkip, ConsoleObserversCostNothing) {
    Scenario s{"", true, Watch::None, 5200 * kPicosPerMs, kPackets};
    const Outcome plain = run(s, true);
    s.watch = Watch::ConsoleOnly;
    const Outcome console = run(s, true);
    EXPECT_EQ(console.skipped, plain.skipped);
    s.watch = Watch::Everything;
    const Outcome all = run(s, true);
    EXPECT_GT(all.skipped, plain.skipped * 9 / 10);
}

// After a SysTick tick the receive loop's poll is skipped again after one pass (it leaves
// the board as it found it, with the accesses of the pass that repeated before the tick),
// not two: such a skip after most ticks (not where the tick lands in a wait for a frame),
// and about 140 instructions a tick in place of the 200 that seeing two passes takes. The
// ticks are not folded in here: folded, they are skipped over in spans.
TEST(ObservedSkip, TheReceiveLoopResumesAfterOnePassAfterATick) {
    sim::Board board;
    board.cpu().set_tick_fold(false);
    board.load(firmware("duoradio"));
    ASSERT_EQ(board.run_until(5000 * kPicosPerMs).reason, sim::StopReason::TimeReached);
    const sim::Cpu::Stats before = board.cpu().stats();
    ASSERT_EQ(board.run_until(6000 * kPicosPerMs).reason, sim::StopReason::TimeReached);
    const sim::Cpu::Stats after = board.cpu().stats();
    EXPECT_GE(after.resumed_skips - before.resumed_skips, 800u);
    EXPECT_LE(after.resumed_skips - before.resumed_skips, 1000u);
    EXPECT_LT(after.instructions - before.instructions, 1000u * 160);
}

// While the bring-up prints, each console byte's wait for TXE is skipped after one pass:
// the poll reads what the poll skipped before it read, and leaves registers and SRAM as
// they were (about one such skip per byte, 167,000 instructions from 1 s to 1.5 s in
// place of 190,000).
TEST(ObservedSkip, TheConsoleWaitResumesAfterOnePass) {
    sim::Board board;
    board.load(firmware("duoradio"));
    ASSERT_EQ(board.run_until(1000 * kPicosPerMs).reason, sim::StopReason::TimeReached);
    const sim::Cpu::Stats before = board.cpu().stats();
    const std::size_t printed = board.console().size();
    ASSERT_EQ(board.run_until(1500 * kPicosPerMs).reason, sim::StopReason::TimeReached);
    const sim::Cpu::Stats after = board.cpu().stats();
    ASSERT_GT(board.console().size() - printed, 400u);
    EXPECT_GE(after.resumed_skips - before.resumed_skips, board.console().size() - printed);
    EXPECT_LT(after.instructions - before.instructions, 180'000u);
}

// A debugger inside the receive loop: a breakpoint there is hit on the next pass, and a
// step from it runs one instruction (a cycle, the PC on by one instruction or at a branch
// target), never the loop up to the next event.
TEST(Debugger, BreakpointAndStepInsideThePollLoop) {
    sim::Board board;
    board.load(firmware("duoradio"));
    ASSERT_EQ(board.run_until(4550 * kPicosPerMs).reason, sim::StopReason::TimeReached);
    const std::uint32_t pc = board.cpu().reg(UC_ARM_REG_PC) & ~1u;
    board.cpu().set_breakpoint(pc);
    const Picos before = board.now();
    sim::StopInfo s = board.run_until(5000 * kPicosPerMs);
    ASSERT_EQ(s.reason, sim::StopReason::Breakpoint) << s.describe();
    EXPECT_LT(board.now() - before, 100 * sim::kPicosPerUs) << "the breakpoint was skipped over";
    const std::uint64_t skipped = board.cpu().stats().skipped_cycles;
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t cycles = board.cpu().cycles();
        const std::uint32_t at = board.cpu().reg(UC_ARM_REG_PC) & ~1u;
        s = board.cpu().step();
        ASSERT_EQ(s.reason, sim::StopReason::Stepped) << s.describe();
        // A block counts its cycles at its entry; an exception entry adds 12.
        EXPECT_LE(board.cpu().cycles() - cycles, 64u) << "step at " << std::hex << at;
        EXPECT_EQ(board.cpu().stats().skipped_cycles, skipped);
    }
}

}  // namespace

namespace {

// The trace line of each record: its fields in the documented order, optional ones only
// when they apply, the board's name after the type, JSON whatever bytes a model puts into
// a string.
TEST(TraceLine, EachRecordWritesItsFields) {
    using namespace sim;
    struct Case {
        Event event;
        const char* line;
    };
    SpiCycle spi{"spi3", 900, 2000, 18'000'000, 16, false, {0x8104}, {4}, {905}, -1};
    SpiCycle cut = spi;
    cut.frame_bits = 8, cut.cut = 5, cut.mosi = {}, cut.miso = {1, -2}, cut.frame_start_ns = {};
    AirRecord air{"outside", 1'000'000, 3'000'000, 868e6, 9578.4, 50e3, -60.4, 0, true, {0xAA, 0x2D}, 16,
                  {{"spi2", rfm::RxOutcome::Received}, {"spi3", rfm::RxOutcome::Weak}}, {-50.6, -250}, false};
    AirRecord levels = air;
    levels.levels_differ = true;
    AirRecord carrier = air;
    carrier.data = false;
    Event on_board{1'234'567, ConsoleByte{65, 0, 1'234'567}};
    on_board.board = "a";
    const Case cases[] = {
        {Event{1'234'567, ConsoleByte{65, 0, 1'234'567}}, R"({"t_ns":1234,"type":"console","byte":65})"},
        {on_board, R"({"t_ns":1234,"type":"console","board":"a","byte":65})"},
        {Event{0, UsartDrop{"USART2", UsartDrop::Why::Lost, 99}}, R"({"t_ns":0,"type":"usart","name":"USART2","lost":99})"},
        {Event{0, UsartDrop{"USART2", UsartDrop::Why::Unconnected, 10}},
         R"({"t_ns":0,"type":"usart","name":"USART2","unconnected":10})"},
        {Event{5000, GpioLevel{'B', 6, 0}}, R"({"t_ns":5,"type":"gpio","port":"B","pin":6,"level":0})"},
        {Event{2'000'000, spi},
         R"({"t_ns":2000,"type":"spi","port":"spi3","start_ns":900,"end_ns":2000,"sck_hz":18000000,"mosi":[33028],"miso":[4],"frame_start_ns":[905]})"},
        {Event{~Picos{0}, cut},
         R"({"t_ns":18446744073709551,"type":"spi","port":"spi3","start_ns":900,"end_ns":2000,"sck_hz":18000000,"mosi":[],"miso":[1,-2],"frame_start_ns":[],"frame_bits":8,"cut":5})"},
        {Event{0, SpiFault{"spi2", SpiFault::What::Modf, -1}}, R"({"t_ns":0,"type":"spi_fault","port":"spi2","kind":"modf"})"},
        {Event{0, SpiFault{"spi3", SpiFault::What::Overrun, 7}},
         R"({"t_ns":0,"type":"spi_fault","port":"spi3","kind":"overrun","frame":7})"},
        {Event{0, SpiFault{"spi3", SpiFault::What::TxLost, 0x708}},
         R"({"t_ns":0,"type":"spi_fault","port":"spi3","kind":"tx_lost","frame":1800})"},
        {Event{0, RadioMode{"spi2", "standby", "tx"}}, R"({"t_ns":0,"type":"radio_mode","radio":"spi2","from":"standby","to":"tx"})"},
        {Event{0, RadioFlag{"spi3", "PayloadReady", true}},
         R"({"t_ns":0,"type":"radio_flag","radio":"spi3","flag":"PayloadReady","value":1})"},
        {Event{999, RadioNote{"spi3", RadioNote::Cause::Sck, -42, std::string("\x01\x7f\xff", 3)}},
         R"({"t_ns":0,"type":"radio_note","radio":"spi3","cause":"sck","value":-42,"text":"\u0001\u007f\u00ff"})"},
        {Event{3'000'000, air},
         R"({"t_ns":3000,"type":"air","sender":"outside","start_ns":1000,"end_ns":3000,"carrier_hz":868000000,"level_dbm":-60,"bitrate":9578,"deviation_hz":50000,"bits":16,"bytes":[170,45],"rx_spi2":"received","rx_spi3":"weak"})"},
        {Event{3'000'000, levels},
         R"({"t_ns":3000,"type":"air","sender":"outside","start_ns":1000,"end_ns":3000,"carrier_hz":868000000,"level_dbm":-60,"bitrate":9578,"deviation_hz":50000,"bits":16,"bytes":[170,45],"rx_spi2":"received","rx_spi3":"weak","level_spi2":-51,"level_spi3":-200})"},
        {Event{3'000'000, carrier},
         R"({"t_ns":3000,"type":"air_carrier","sender":"outside","start_ns":1000,"end_ns":3000,"carrier_hz":868000000,"level_dbm":-60})"},
        {Event{0, OscReady{"HSE"}}, R"({"t_ns":0,"type":"rcc","ready":"HSE"})"},
        {Event{0, ClockLimit{"PCLK1", 72'000'000, 36'000'000}}, R"({"t_ns":0,"type":"rcc","limit":"PCLK1","hz":72000000,"max":36000000})"},
        {Event{0, ClockChange{72'000'000, 72'000'000, 36'000'000, 72'000'000}},
         R"({"t_ns":0,"type":"clock","sysclk":72000000,"hclk":72000000,"pclk1":36000000,"pclk2":72000000})"},
        {Event{0, FlashLatency{0, 72'000'000, 2}}, R"({"t_ns":0,"type":"flash","latency":0,"hclk":72000000,"needed":2})"},
        {Event{0, GatedAccess{"USART2", 4, true}}, R"({"t_ns":0,"type":"gated","block":"USART2","offset":4,"access":"write"})"},
        {Event{0, RunStop{"time reached", false, 0x0800'0124, 0, "a \"b\" \\c\n\r\t"}},
         R"({"t_ns":0,"type":"stop","reason":"time reached","pc":134218020,"addr":0,"detail":"a \"b\" \\c\n\r\t"})"},
        {Event{0, RunStop{"fault", true, 1, 2, ""}}, R"({"t_ns":0,"type":"fault","reason":"fault","pc":1,"addr":2,"detail":""})"},
        {Event{258'093'027'000, ChipReset{"software"}}, R"({"t_ns":258093027,"type":"reset","cause":"software"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_json(c.event), c.line);
}

// Every kind has its trace name, and the name leads back to the kind.
TEST(TraceLine, KindsAndTheirNames) {
    for (sim::Kind k : sim::all_kinds()) {
        const std::optional<sim::Kind> back = sim::find_kind(sim::name(k));
        ASSERT_TRUE(back) << sim::name(k);
        EXPECT_EQ(*back, k);
    }
    EXPECT_FALSE(sim::find_kind("aire"));
    EXPECT_FALSE(sim::find_kind(""));
}

// The kinds a document's table names: the first column's `name`s (or `kind::name`s) of the
// rows after the |---| line of the part under `heading` ("": before the first "## ").
std::set<std::string> documented_kinds(const std::string& file, const std::string& heading) {
    std::ifstream doc(std::string(DUORADIO_SOURCE_DIR) + "/" + file);
    EXPECT_TRUE(doc) << file;
    std::set<std::string> names;
    bool in_section = heading.empty(), in_rows = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.starts_with("## ")) in_section = line == heading, in_rows = false;
        if (in_section && line.starts_with("|---")) in_rows = true;
        if (!in_rows || !line.starts_with("| `")) continue;
        const std::string first = line.substr(2, line.find('|', 2) - 2);
        static const std::regex name("`(?:kind::)?([a-z_]+)`");
        for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it) names.insert((*it)[1]);
    }
    return names;
}

// The kinds the models register are the documentation's: each has its row in the trace
// format's table and in the C++ events' table, and each row's kind is one some model
// registers.
TEST(TraceLine, EveryKindHasItsRowInTheDocs) {
    std::set<std::string> registered;
    for (sim::Kind k : sim::all_kinds()) registered.insert(k.name());
    EXPECT_EQ(registered, documented_kinds("docs/trace-format.md", "## Every kind and field"));
    EXPECT_EQ(registered, documented_kinds("docs/events.md", ""));
}

// A kind registered again changes nothing; one that takes another's number or name ends
// the program as it starts, naming both.
TEST(TraceLine, KindsOfOneNumberOrNameAreRefused) {
    const std::size_t before = sim::all_kinds().size();
    const sim::KindRegistration again{sim::kind::spi, sim::kind::air};
    EXPECT_EQ(sim::all_kinds().size(), before);
    EXPECT_DEATH(sim::KindRegistration({sim::Kind{3, "spi_too"}}), "'spi' \\(3\\) and 'spi_too' \\(3\\)");
    EXPECT_DEATH(sim::KindRegistration({sim::Kind{30, "air"}}), "'air' \\(8\\) and 'air' \\(30\\)");
}

// A replay moves each event's time and every time its record holds by the shift, once per
// repeat, and reaches only the observers that take its kind.
TEST(Replay, ShiftsEveryTimeOfARecordPerRepeat) {
    sim::EventBus bus;
    std::vector<std::string> all, consoles;
    bus.subscribe([&](const sim::Event& e) { all.push_back(sim::to_json(e)); });
    bus.subscribe({sim::kind::console}, [&](const sim::Event& e) { consoles.push_back(sim::to_json(e)); });
    sim::AirRecord air;
    air.sender = "spi2", air.start = 1500, air.end = 5500, air.data = false;
    std::vector<sim::Event> group = {
        sim::Event{5000, sim::SpiCycle{"spi2", 4, 5, 7, 16, false, {}, {}, {4, 5}, -1}},
        sim::Event{5500, air},
        sim::Event{6000, sim::ConsoleByte{65, 2500, 6000}}};
    bus.replay(group, 3000, 2);
    const std::vector<std::string> expected = {
        R"({"t_ns":8,"type":"spi","port":"spi2","start_ns":7,"end_ns":8,"sck_hz":7,"mosi":[],"miso":[],"frame_start_ns":[7,8]})",
        R"({"t_ns":8,"type":"air_carrier","sender":"spi2","start_ns":4,"end_ns":8,"carrier_hz":0,"level_dbm":0})",
        R"({"t_ns":9,"type":"console","byte":65})",
        R"({"t_ns":11,"type":"spi","port":"spi2","start_ns":10,"end_ns":11,"sck_hz":7,"mosi":[],"miso":[],"frame_start_ns":[10,11]})",
        R"({"t_ns":11,"type":"air_carrier","sender":"spi2","start_ns":7,"end_ns":11,"carrier_hz":0,"level_dbm":0})",
        R"({"t_ns":12,"type":"console","byte":65})"};
    EXPECT_EQ(all, expected);
    EXPECT_EQ(consoles, (std::vector<std::string>{expected[2], expected[5]}));
    // Times the trace does not show move too: the events are left at their last times.
    const auto* byte = group[2].get<sim::ConsoleByte>();
    EXPECT_EQ(byte->frame_start, 8500u);
    EXPECT_EQ(byte->frame_end, 12000u);
    EXPECT_EQ(group[1].get<sim::AirRecord>()->start, 7500u);
    EXPECT_TRUE(bus.wants(sim::kind::console));
    EXPECT_TRUE(bus.wants(sim::kind::gpio));
}

// An observer of some kinds makes the models build those only; one of no kind is still an
// observer (the bus is active) but wants nothing.
TEST(Subscribe, WantsFollowsTheKindsTaken) {
    sim::EventBus bus;
    EXPECT_FALSE(bus.active());
    bus.subscribe(sim::Kinds{}, [](const sim::Event&) {});
    EXPECT_TRUE(bus.active());
    for (sim::Kind k : sim::all_kinds()) EXPECT_FALSE(bus.wants(k));
    int seen = 0;
    bus.subscribe({sim::kind::spi, sim::kind::air}, [&](const sim::Event&) { ++seen; });
    EXPECT_TRUE(bus.wants(sim::kind::spi));
    EXPECT_TRUE(bus.wants(sim::kind::air));
    EXPECT_FALSE(bus.wants(sim::kind::air_carrier));
    EXPECT_FALSE(bus.wants(sim::kind::console));
    bus.emit(sim::Event{0, sim::ConsoleByte{}});
    sim::AirRecord carrier;
    carrier.data = false;
    bus.emit(sim::Event{0, carrier});
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(bus.taken(), 0u) << "no observer took them";
    bus.emit(sim::Event{0, sim::SpiCycle{}});
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(bus.taken(), 1u);
}

}  // namespace

namespace {

// Counted waits: with SPI3's radio absent or never ready, every wait on it counts its reads
// down to the end (here 30,000 reads instead of the firmware's 8,000,000, so that the run
// without fast-forward takes a second); the waits are skipped in closed form up to their
// last pass, and the board ends as with every read run. Watched, every event the skipped
// passes make is replayed, the same as every read run gives.
class CountedWait : public ::testing::TestWithParam<Scenario> {};

// Two runs of a wait scenario alike in all (to recv, or into a wait).
// The same run, and (to_recv) one that reached the receive loop.
void expect_reached(const Outcome& fast, const Outcome& slow, bool to_recv = true) {
    if (to_recv) {
        EXPECT_NE(fast.console.find("recv(): Starte Endlosschleife"), std::string::npos) << fast.console;
    }
    expect_same(fast, slow);
}

TEST_P(CountedWait, SameAsEveryReadRun) {
    const Scenario& s = GetParam();
    const Outcome fast = run(s, true), slow = run(s, false);
    expect_reached(fast, slow);
    EXPECT_GT(fast.counted, 10u) << "the waits were not skipped";
    EXPECT_EQ(slow.counted, 0u);
    if (s.watch == Watch::Everything) {
        // Most of what the observer took came from skipped passes, their events replayed.
        EXPECT_GT(taken(fast), 100000u);
        EXPECT_GT(fast.replayed, taken(fast) * 3 / 4) << "the watched passes were run, not skipped";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spi3, CountedWait,
    ::testing::Values(Scenario{"Absent", true, Watch::None, 6 * sim::kPicosPerSecond, {}, nullptr, "spi3:absent", 30000},
                      Scenario{"AbsentOneCyclePerInstruction", true, Watch::None, 6 * sim::kPicosPerSecond, {}, nullptr,
                               "spi3:absent", 30000, false},
                      Scenario{"NoModeReady", true, Watch::None, 4 * sim::kPicosPerSecond, {}, nullptr,
                               "spi3:no-mode-ready", 30000},
                      Scenario{"AbsentConsoleWatched", true, Watch::ConsoleOnly, 6 * sim::kPicosPerSecond, {}, nullptr,
                               "spi3:absent", 30000},
                      // On HSI the waits' reads take longer: recv starts after 6 s.
                      Scenario{"AbsentOnHsi", false, Watch::None, 8 * sim::kPicosPerSecond, {}, nullptr, "spi3:absent",
                               30000},
                      Scenario{"AbsentEveryEventWatched", true, Watch::Everything, 6 * sim::kPicosPerSecond, {},
                               nullptr, "spi3:absent", 30000},
                      Scenario{"NoModeReadyEveryEventWatchedWithTheCycleModel", true, Watch::Everything,
                               4 * sim::kPicosPerSecond, {}, nullptr, "spi3:no-mode-ready", 30000, true}),
    [](const auto& info) { return std::string(info.param.name); });

// SPI2's counted waits: a 16-bit frame at 140.625 kHz each pass, and a SysTick tick every
// 8.7 passes. The ticks are folded into the skip over whole spans after which the tick
// comes at the same place in the pass again (on HSE 324 ticks, 2,829 passes; with the
// cycle model 6,895 ticks). Against every pass run, into the first wait, and against the
// same run with each stretch between two ticks skipped on its own (every other skip the
// same, and exact against every pass run above): bounds a read apart put the ticks at
// other places in the passes.
class TickFold : public ::testing::TestWithParam<Scenario> {};

// SPI2's span on HSE, one cycle per instruction: 2,829 passes, one SPI cycle each.
constexpr std::uint64_t kSpanPasses = 2829;

bool watched(const Scenario& s) { return s.watch == Watch::Everything || s.watch == Watch::SpiOnly; }

// Watched, each folded span's events (a pass's SPI cycle at least) are replayed, beyond what
// `slow` replayed.
void expect_folded(const Scenario& s, const Outcome& fast, const Outcome& slow, bool to_recv = true) {
    expect_reached(fast, slow, to_recv);
    EXPECT_GT(fast.folded, 0u) << "no tick was folded in";
    EXPECT_EQ(slow.folded, 0u);
    if (watched(s)) {
        EXPECT_GE(fast.replayed, slow.replayed + fast.folded * kSpanPasses) << "the folded spans' events";
    }
}

TEST_P(TickFold, SameAsEachTickRunOnItsOwn) {
    const Scenario& s = GetParam();
    expect_folded(s, run(s, true), run(s, true, false));
}

// Into the first of the waits: it is folded and still runs at the end, against every read
// run; watched, with its events replayed.
class TickFoldIntoAWait : public ::testing::TestWithParam<Scenario> {};

TEST_P(TickFoldIntoAWait, SameAsEveryReadRun) {
    const Scenario& s = GetParam();
    const Outcome fast = run(s, true);
    expect_folded(s, fast, run(s, false), false);
    // Most of the wait folded (anchored inside a transaction, the spans before the anchor
    // moved out are run).
    if (watched(s) && !s.fast_from) {
        EXPECT_GT(fast.replayed, taken(fast) / 2) << "the watched spans were run, not folded";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spi2, TickFoldIntoAWait,
    ::testing::Values(Scenario{"Unwatched", true, Watch::None, 6600 * kPicosPerMs, {}, nullptr, "spi2:absent", 20000,
                               false},
                      // 60,000 reads: most of the wait's 21 spans folded.
                      Scenario{"EveryEventWatched", true, Watch::Everything, 11180 * kPicosPerMs, {}, nullptr,
                               "spi2:absent", 60000, false},
                      Scenario{"SpiCyclesWatched", true, Watch::SpiOnly, 11180 * kPicosPerMs, {}, nullptr,
                               "spi2:absent", 60000, false},
                      Scenario{"AnchoredInsideATransactionSpiCyclesWatched", true, Watch::SpiOnly,
                               11180 * kPicosPerMs, {}, nullptr, "spi2:absent", 60000, false, true,
                               5000 * kPicosPerMs}),
    [](const auto& info) { return std::string(info.param.name); });

// A watched span's events are kept up to a bound: a span of 2,829 passes takes as many SPI
// cycles. At that bound the wait is folded, one record below it not (each tick run on its
// own), and the run is the same.
TEST(TickFold, AWatchedSpanPastItsBoundIsNotFolded) {
    const Scenario s{"", true, Watch::SpiOnly, 11180 * kPicosPerMs, {}, nullptr, "spi2:absent", 60000, false};
    const auto bound = [](std::size_t n) { return [n](sim::Board& b) { b.cpu().set_fold_events_max(n); }; };
    const Outcome at = run(s, true, true, bound(kSpanPasses)), past = run(s, true, true, bound(kSpanPasses - 1));
    EXPECT_GT(at.folded, 0u);
    EXPECT_EQ(past.folded, 0u);
    expect_same(at, past);
}

// Run to recv: about ten waits of `reads` frames of 114 us each.
// With the cycle model the span is 6,895 ticks (60,000 passes): into the first wait.
TEST(TickFold, WithTheCycleModel) {
    const Scenario s{"", true, Watch::None, 75 * sim::kPicosPerSecond, {}, nullptr, "spi2:absent", 600000, true};
    expect_folded(s, run(s, true), run(s, true, false), false);
}

// A wait that ends on its flag one pass before its bound: the radio comes (absent until
// then, present from there on) while the counter is at 2, after the first of the
// transmitter's waits was folded up to its last two spans.
TEST(TickFold, AWaitThatEndsOnePassBeforeItsBound) {
    const Scenario s{"", true, Watch::None, 8 * sim::kPicosPerSecond, {}, nullptr, "spi2:absent", 20000, false};
    constexpr const char* kWait = "_ZN12_GLOBAL__N_13rfm4LinkIL_ZNS0_L17kTransmitterRadioEEE8wait_forEhh";
    constexpr const char* kTransfer = "_ZN12_GLOBAL__N_13rfm4LinkIL_ZNS0_L17kTransmitterRadioEEE8transferEt";
    Picos at = 0;
    std::uint32_t pc = 0;
    // Every tick on its own: the wait's passes (r4, its counter, is left alone by all the
    // pass calls) watched in steps of 1 ms, then 10 us, to the counter's 2.
    const Outcome slow = run(s, true, false, [&](sim::Board& b) {
        const std::uint32_t wait = b.address_of(kWait) & ~1u, transfer = b.address_of(kTransfer) & ~1u;
        const auto counter = [&] { return b.cpu().reg(UC_ARM_REG_R4); };
        const auto in_wait = [&] {
            const std::uint32_t p = b.cpu().reg(UC_ARM_REG_PC) & ~1u;
            return (p - wait < 0x28 || p - transfer < 0x18) && counter() <= 40;
        };
        for (int i = 0; i < 8000 && !in_wait(); ++i) b.run_for(kPicosPerMs);
        ASSERT_TRUE(in_wait()) << "the wait's last passes not found";
        for (int i = 0; i < 1000 && counter() > 2; ++i) b.run_for(10 * sim::kPicosPerUs);
        ASSERT_EQ(counter(), 2u);
        at = b.now();
        pc = b.cpu().reg(UC_ARM_REG_PC);
        b.radios().radio(2).set_faults({});
    });
    ASSERT_NE(at, 0u);
    const Outcome fast = run(s, true, true, [&](sim::Board& b) {
        ASSERT_EQ(b.run_until(at).reason, sim::StopReason::TimeReached);
        EXPECT_EQ(b.cpu().reg(UC_ARM_REG_R4), 2u);
        EXPECT_EQ(b.cpu().reg(UC_ARM_REG_PC), pc);
        b.radios().radio(2).set_faults({});
    });
    expect_folded(s, fast, slow, false);
}

// Watched, the run ends `until_ms` after reset, soon after recv started (the receive loop's
// own events are not what these rows look at).
Scenario spi2(const char* name, const char* radio, std::uint32_t reads, Watch watch = Watch::None,
              int until_ms = 0) {
    const Picos until = until_ms ? until_ms * kPicosPerMs
                                 : (10 + reads / 8000) * sim::kPicosPerSecond + reads * 1200 * sim::kPicosPerUs;
    return Scenario{name, true, watch, until, {}, nullptr, radio, reads, false};
}

INSTANTIATE_TEST_SUITE_P(
    Spi2, TickFold,
    ::testing::Values(spi2("Absent", "spi2:absent", 30000), spi2("AbsentAReadLonger", "spi2:absent", 30001),
                      spi2("AbsentSevenReadsLonger", "spi2:absent", 30007),
                      spi2("NoModeReady", "spi2:no-mode-ready", 30000),
                      spi2("AbsentEveryEventWatched", "spi2:absent", 30000, Watch::Everything, 38900),
                      spi2("AbsentAReadLongerSpiCyclesWatched", "spi2:absent", 30001, Watch::SpiOnly, 38900),
                      spi2("NoModeReadyEveryEventWatched", "spi2:no-mode-ready", 30000, Watch::Everything, 17800)),
    [](const auto& info) { return std::string(info.param.name); });

// Ticks folded into a loop of passes that repeat exactly between two ticks (the receive
// loop's SPI3 polls): over spans after which the tick comes at the same place in the pass
// again, the board the same but for the words the handler counts, which no pass may read.
// On the probe image (tests/fastforward/images/tick_loops.S), HSI, to 1 s, against every
// pass run.
struct TickLoop {
    const char* name;
    std::uint32_t mode;  // the loop the image runs
    bool folds;          // false: the loop reads the count, so its ticks are not folded
};

void PrintTo(const TickLoop& l, std::ostream* os) { *os << l.name; }

class PlainTickFold : public ::testing::TestWithParam<TickLoop> {};

Outcome run_tick_loop(const TickLoop& l, bool fast_forward) {
    sim::BoardOptions o;
    o.fast_forward = fast_forward;
    sim::Board board(o);
    board.load(TICK_LOOPS_IMAGE);
    board.write32(0x2000'0010, l.mode);
    const sim::StopInfo stop = board.run_until(sim::kPicosPerSecond);
    EXPECT_EQ(stop.reason, sim::StopReason::TimeReached) << stop.describe();
    Outcome out;
    take_core(board, out);
    return out;
}

std::uint32_t word_at(const Outcome& o, std::size_t offset) {
    std::uint32_t w = 0;
    std::memcpy(&w, o.sram.data() + offset, 4);
    return w;
}

TEST_P(PlainTickFold, SameAsEveryPassRun) {
    const TickLoop& l = GetParam();
    const Outcome fast = run_tick_loop(l, true), slow = run_tick_loop(l, false);
    EXPECT_EQ(fast.cycles, slow.cycles);
    EXPECT_EQ(fast.regs.r, slow.regs.r);
    EXPECT_TRUE(fast.sram == slow.sram);
    EXPECT_GT(word_at(slow, 0), 990u) << "the ticks counted";
    EXPECT_GT(fast.skipped, fast.cycles / 2);
    if (l.folds) {
        EXPECT_GT(fast.folded, 0u);
    } else {
        EXPECT_EQ(fast.folded, 0u);
        EXPECT_EQ(word_at(fast, 20), 500u) << "the loop left at the count it waited for";
    }
}

INSTANTIATE_TEST_SUITE_P(ProbeImage, PlainTickFold,
                         ::testing::Values(TickLoop{"WritesAPort", 0, true}, TickLoop{"ReadsTheTickCount", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// make run's board to 10 s, packets arriving while the ticks are folded into recv's polls,
// against the same run with every tick run on its own (exact against every pass run in the
// receive loop's rows above).
TEST(PlainTickFold, TheReceiveLoopToTenSeconds) {
    const Scenario s{"", true, Watch::None, 10 * sim::kPicosPerSecond, {{6250, {2, 0x11, 0x22}}, {8731, {1, 0x7e}}}};
    const Outcome fast = run(s, true), slow = run(s, true, false);
    expect_same(fast, slow);
    EXPECT_GT(fast.folded, 50u);
    EXPECT_EQ(slow.folded, 0u);
    EXPECT_NE(fast.console.find("                    0x22\r\n"), std::string::npos);
    EXPECT_NE(fast.console.find("                    0x7e\r\n"), std::string::npos);
}

}  // namespace

namespace {

// The counted-wait proof on small loops at 0x08000000 (one block each, branching back to
// itself), the counter in r4: it holds only where the counter feeds its own zero test.
TEST(CountedProof, OnlyTheCountersOwnTestPasses) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> code;
        bool ok;
        std::int64_t test_offset;
    };
    const Case cases[] = {
        {"subs, bne", {0x3C01, 0xD1FD}, true, -1},
        {"a load between", {0x6808, 0x3C01, 0xD1FC}, true, -1},         // ldr r0, [r1]
        {"adds, cmp, bne", {0x3401, 0x2C07, 0xD1FC}, true, -6},         // adds r4, #1; cmp r4, #7
        {"stored to memory", {0x6004, 0x3C01, 0xD1FC}, false, 0},       // str r4, [r0]
        {"added to another", {0x1860 | 0, 0x3C01, 0xD1FC}, false, 0},   // adds r0, r4, r1
        {"shifted", {0x0060, 0x3C01, 0xD1FC}, false, 0},                // lsls r0, r4, #1
        {"two tests", {0x2C05, 0xD000, 0x3C01, 0xD1FB}, false, 0},      // cmp r4, #5; beq .+4
        {"carry tested", {0x3C01, 0xD2FD}, false, 0},                   // subs; bcs
        {"goes on at zero", {0x3C01, 0xD0FD}, false, 0},                // subs; beq
        {"no test", {0x3C01, 0xE7FD}, false, 0},                        // subs; b
        {"an IT block", {0xBF18, 0x3C01, 0xD1FC}, false, 0},            // it ne
        // Read through the decoder, any encoding of a form the proof follows.
        {"a wide branch back", {0x3C01, 0xF47F, 0xAFFD}, true, -1},    // bne.w
        {"a wide constant moved", {0xF241, 0x2034, 0x3C01, 0xD1FB}, true, -1},  // movw r0, #0x1234
        {"a load, written back", {0xF851, 0x0B04, 0x3C01, 0xD1FB}, true, -1},  // ldr.w r0, [r1], #4
        {"a copy left on the stack", {0xF84D, 0x4D08, 0xF85D, 0x4B08, 0x3C01, 0xD1F9}, false, 0},
        // str.w r4, [sp, #-8]!; ldr.w r4, [sp], #8
        {"another compare's carry added", {0x2801, 0x4151, 0x3C01, 0xD1FB}, true, -1},  // cmp r0, #1; adcs r1, r2
        {"its own carry added", {0x3C01, 0x4148, 0xD1FC}, false, 0},    // adcs r0, r1
        {"an address from it, written back", {0xF854, 0x0B04, 0x3C01, 0xD1FB}, false, 0},  // ldr.w r0, [r4], #4
        {"a jump through it", {0x3C01, 0x46A7}, false, 0},              // mov pc, r4
    };
    for (const Case& c : cases) {
        const std::uint32_t base = 0x0800'0000;
        const auto fetch = [&](std::uint32_t addr, std::uint16_t& h) {
            const std::uint32_t i = (addr - base) / 2;
            if (addr < base || i >= c.code.size()) return false;
            h = c.code[i];
            return true;
        };
        std::array<std::uint32_t, 15> regs{};
        regs[0] = 0x4000'3800;
        regs[1] = 0x2000'0100;
        regs[4] = 1000;
        regs[13] = 0x2000'3F00;
        const sim::counted::Proof p = sim::counted::prove(
            {{base, static_cast<std::uint32_t>(2 * c.code.size())}}, regs, sim::counted::Source{true, 4, 0}, fetch);
        EXPECT_EQ(p.ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(p.test_offset, c.test_offset) << c.name;
        }
    }
}

}  // namespace

namespace {

// An observer that comes in the middle of a run (after the receive loop's skips began)
// sees every event the passes make from then on, as with every pass run.
TEST(Exactness, AnObserverThatComesLateSeesEveryEvent) {
    std::string seen[2];
    for (int fast = 0; fast < 2; ++fast) {
        sim::BoardOptions o;
        o.fast_forward = fast == 1;
        sim::Board board(o);
        board.load(firmware("duoradio"));
        ASSERT_EQ(board.run_until(4700 * kPicosPerMs).reason, sim::StopReason::TimeReached);
        board.events().subscribe([&](const sim::Event& e) { seen[fast] += sim::to_json(e) + "\n"; });
        ASSERT_EQ(board.run_until(4720 * kPicosPerMs).reason, sim::StopReason::TimeReached);
    }
    EXPECT_GT(seen[0].size(), 100'000u) << "the receive loop's SPI cycles";
    EXPECT_EQ(seen[1].size(), seen[0].size());
    EXPECT_TRUE(seen[1] == seen[0]);
}

}  // namespace

namespace {

// Execution accounting (sim/core/execution_observer.h): a consumer that counts each record
// once and each record of a repeat as often as it stands for has, with fast-forward, the counts
// of every pass run: per block (address, size and where it went on, so each way out of a
// conditional branch apart), per exception entry and return, per instruction of an IT
// block that ran, and the cycles of each.
struct Accounts final : sim::ExecutionObserver {
    struct Count {
        std::uint64_t times = 0, cycles = 0;
        bool operator==(const Count&) const = default;
    };
    using Key = std::tuple<sim::Executed::Kind, std::uint32_t, std::uint32_t, std::uint32_t>;
    std::map<Key, Count> counts;
    std::uint64_t cycles = 0, instructions = 0, next_seq = 0, records = 0;
    std::set<sim::SkipKind> skips;  // the detectors whose skips were repeats
    bool stretch_wrong = false;

    void add(const sim::Executed& e, std::uint64_t n) {
        Count& c = counts[{e.kind, e.addr, e.size, e.next}];
        c.times += n;
        c.cycles += n * e.cycles;
        cycles += n * e.cycles;
        if (e.kind == sim::Executed::Kind::Block) instructions += n * e.instructions;
    }
    void executed(std::uint64_t seq, const sim::Executed& e) override {
        if (records++ && seq != next_seq) stretch_wrong = true;
        next_seq = seq + 1;
        add(e, 1);
    }
    void repeated(const sim::Repeat& r) override {
        // What the repeat stands for: each record of the stretch as often as one pass of it
        // ran the record, `times` passes.
        std::uint64_t c = 0;
        r.for_each([&](const sim::Executed& e, std::uint64_t n) {
            add(e, n * r.times);
            c += n * e.cycles;
        });
        if (records++ && r.seq != next_seq) stretch_wrong = true;
        next_seq = r.seq + 1;
        if (r.first >= r.seq || c * r.times != r.cycles) stretch_wrong = true;
        skips.insert(r.why);
    }
};

// The instructions inside the image's IT blocks, from its disassembly.
std::vector<std::uint32_t> it_block_instructions(const std::string& elf) {
    std::vector<std::uint32_t> out;
    FILE* p = popen(("arm-none-eabi-objdump -d " + elf + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char line[512];
    unsigned inside = 0;
    while (std::fgets(line, sizeof line, p)) {
        // " 8000246:\tbf14      \tite\tne"
        std::istringstream in(line);
        std::string addr, field;
        if (!std::getline(in, addr, '\t') || addr.empty() || addr.back() != ':') continue;
        std::getline(in, field, '\t');  // the halfwords
        std::string mnemonic;
        std::getline(in, mnemonic, '\t');
        if (!mnemonic.empty() && mnemonic.back() == '\n') mnemonic.pop_back();
        if (inside) {
            out.push_back(static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16)));
            --inside;
        } else if (mnemonic.rfind("it", 0) == 0 && mnemonic.find_first_not_of("te", 2) == std::string::npos) {
            inside = static_cast<unsigned>(mnemonic.size() - 1);
        }
    }
    pclose(p);
    return out;
}

struct AccountingCase {
    const char* name;
    Scenario scenario;
    std::vector<sim::SkipKind> skips;  // the detectors that must have skipped
};

void PrintTo(const AccountingCase& c, std::ostream* os) { *os << c.name; }

class ExecutionAccounting : public ::testing::TestWithParam<AccountingCase> {};

TEST_P(ExecutionAccounting, CountsAreThoseOfEveryPassRun) {
    const AccountingCase& c = GetParam();
    const std::vector<std::uint32_t> it = it_block_instructions(firmware(c.scenario.image));
    ASSERT_GT(it.size(), 20u) << "the image's IT blocks";
    Accounts fast_accounts, slow_accounts;
    // Attached at reset; the runs stop at 0.7, 1.4 and 2.1 s during the bring-up (a skip
    // may end at a run's end, the block after it entered again when the next run starts).
    const auto sliced = [&](Accounts* a) {
        return [a, &it, &c](sim::Board& b) {
            ASSERT_EQ(b.cpu().cycles(), 0u);
            if (a) {
                b.cpu().observe_instructions(it);
                b.cpu().set_execution_observer(a);
            }
            for (Picos t = 700 * kPicosPerMs; t <= 2100 * kPicosPerMs; t += 700 * kPicosPerMs)
                ASSERT_EQ(b.run_until(t).reason, sim::StopReason::TimeReached);
        };
    };
    const Outcome fast = run(c.scenario, true, true, sliced(&fast_accounts));
    const Outcome slow = run(c.scenario, false, true, sliced(&slow_accounts));
    expect_same(fast, slow);
    EXPECT_FALSE(fast_accounts.stretch_wrong || slow_accounts.stretch_wrong)
        << "records numbered out of order, or a repeat whose records are not its cycles";
    // Every cycle of the run is in a record or a repeat of records.
    EXPECT_EQ(slow_accounts.cycles, slow.cycles);
    EXPECT_EQ(fast_accounts.cycles, fast.cycles);
    EXPECT_EQ(slow_accounts.instructions, slow.instructions);
    EXPECT_EQ(fast_accounts.instructions, slow_accounts.instructions);
    EXPECT_EQ(fast_accounts.counts.size(), slow_accounts.counts.size());
    for (const auto& [key, count] : slow_accounts.counts) {
        const auto it2 = fast_accounts.counts.find(key);
        const Accounts::Count got = it2 == fast_accounts.counts.end() ? Accounts::Count{} : it2->second;
        EXPECT_EQ(got, count) << "record kind " << static_cast<int>(std::get<0>(key)) << " at " << std::hex
                              << std::get<1>(key) << " size " << std::dec << std::get<2>(key) << " on to " << std::hex
                              << std::get<3>(key) << std::dec << ": " << got.times << " times, " << got.cycles
                              << " cycles with fast-forward, " << count.times << ", " << count.cycles << " without";
        if (got != count) break;
    }
    std::uint64_t it_runs = 0;
    for (const auto& [key, count] : slow_accounts.counts)
        if (std::get<0>(key) == sim::Executed::Kind::Instruction) it_runs += count.times;
    EXPECT_GT(it_runs, 100u) << "instructions of IT blocks ran";
    for (sim::SkipKind k : c.skips) EXPECT_TRUE(fast_accounts.skips.count(k)) << "no " << sim::to_string(k);
    EXPECT_TRUE(slow_accounts.skips.empty());
    EXPECT_GT(fast.skipped, fast.cycles / 2);
    // Attached from reset, the observer changes not even the skips: every one it needed
    // the core's history for was kept.
    const Outcome unobserved = run(c.scenario, true, true, sliced(nullptr));
    EXPECT_EQ(fast.refused, 0u);
    EXPECT_EQ(fast.skipped, unobserved.skipped);
    EXPECT_EQ(fast.counted, unobserved.counted);
    EXPECT_EQ(fast.folded, unobserved.folded);
}

using sim::SkipKind;

INSTANTIATE_TEST_SUITE_P(
    FromReset, ExecutionAccounting,
    ::testing::Values(
        AccountingCase{"ReceiveLoopWithPackets",
                       Scenario{"", true, Watch::None, 5200 * kPicosPerMs, kPackets},
                       {SkipKind::IdlePoll, SkipKind::RepeatedPass, SkipKind::TickFold}},
        AccountingCase{"Spi2AbsentWaitsFolded",
                       Scenario{"", true, Watch::None, 6600 * kPicosPerMs, {}, nullptr, "spi2:absent", 20000, false},
                       {SkipKind::CountedWait, SkipKind::TickFold}},
        // An image that resets itself once (SYSRESETREQ): the block the store is in, the
        // reset's hold, the boot again.
        AccountingCase{"AResetOfItsOwn",
                       Scenario{"", true, Watch::None, 2000 * kPicosPerMs, {}, nullptr, nullptr, 0, true, true, 0,
                                "reset_probe"},
                       {SkipKind::IdlePoll}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
