// Each skip of the fast-forward against every pass run: the same scenario twice, compared
// in all a user or the firmware can see (console, every event an observer takes, final
// cycle count, core registers, all of SRAM), and the skip must really have happened.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/board/board_radios.h"
#include "sim/core/counted_wait.h"

namespace {

using sim::kPicosPerMs;
using sim::Picos;

std::string firmware(const std::string& name) { return std::string(DUORADIO_FIRMWARE_DIR) + "/" + name + ".elf"; }

enum class Watch { None, Everything, ConsoleOnly };

struct Scenario {
    const char* name;
    bool hse;
    Watch watch;
    Picos until;
    std::vector<std::pair<int, std::vector<std::uint8_t>>> packets;  // at ms, length byte and payload
    const char* breakpoint_symbol = nullptr;  // a breakpoint outside the receive loop
    const char* radio = nullptr;              // --radio's setting
    std::uint32_t wait_reads = 0;             // the radio waits' bound, when not the firmware's
    bool cycle_model = false;                 // the Cortex-M4's cycle table in place of one per instruction
};

// The firmware's radio waits count this many reads down ...
constexpr std::uint32_t kWaitReads = 8'000'000;

// ... from a literal loaded as `ldr r4, [pc, #...]` ahead of a `subs r4, #1`: each such
// literal becomes `reads`. Returns how many were changed.
unsigned patch_wait_bound(sim::Board& board, std::uint32_t reads) {
    unsigned patched = 0;
    for (std::uint32_t p = 0x0800'0000; p < 0x0800'0000 + 0x10000 - 64; p += 2) {
        const std::uint16_t h = board.read16(p);
        if ((h & 0xFF00) != 0x4C00) continue;
        const std::uint32_t lit = ((p + 4) & ~3u) + (h & 0xFF) * 4;
        if (lit >= 0x0800'0000 + 0x10000 - 4 || board.read32(lit) != kWaitReads) continue;
        bool counted = false;
        for (std::uint32_t q = p + 2; q < p + 48; q += 2) counted = counted || board.read16(q) == 0x3C01;
        if (!counted) continue;
        board.write32(lit, reads);
        ++patched;
    }
    return patched;
}

struct Outcome {
    std::string console, events;
    std::uint64_t cycles = 0, skipped = 0, replayed = 0, counted = 0, folded = 0;
    sim::Cpu::Context regs;
    std::vector<std::uint8_t> sram;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// `midway`: called once the image is loaded, before the run to `until` (it may run part of it).
using Midway = std::function<void(sim::Board&)>;

void run(const Scenario& s, bool fast_forward, Outcome& out, bool fold = true, const Midway& midway = {}) {
    sim::BoardOptions o;
    o.hse = s.hse;
    o.fast_forward = fast_forward;
    o.cycle_model = s.cycle_model;
    for (const auto& [at_ms, bytes] : s.packets) {
        sim::InjectedPacket p;
        p.at = static_cast<Picos>(at_ms) * kPicosPerMs;
        p.bytes = bytes;
        o.radio.injections.push_back(p);
    }
    if (s.radio) {
        std::string err;
        ASSERT_TRUE(sim::parse_radio_option("--radio", s.radio, o.radio, err)) << err;
    }
    sim::Board board(o);
    board.cpu().set_tick_fold(fold);
    const auto keep = [&](const sim::Event& e) { out.events += sim::to_json(e) + "\n"; };
    if (s.watch == Watch::Everything) board.events().subscribe(keep);
    if (s.watch == Watch::ConsoleOnly) board.events().subscribe({"console"}, keep);
    board.load(firmware("duoradio"));
    if (s.wait_reads) {
        ASSERT_EQ(patch_wait_bound(board, s.wait_reads), 2u) << "the two radio waits";
    }
    if (s.breakpoint_symbol) {
        // Set once the function has run: a debugger's breakpoint that is not hit again.
        ASSERT_EQ(board.run_until(2 * sim::kPicosPerSecond).reason, sim::StopReason::TimeReached);
        board.cpu().set_breakpoint(board.address_of(s.breakpoint_symbol) & ~1u);
    }
    if (midway) midway(board);
    const sim::StopInfo stop = board.run_until(s.until);
    EXPECT_EQ(stop.reason, sim::StopReason::TimeReached) << stop.describe();
    out.console = board.console();
    out.cycles = board.cpu().cycles();
    out.skipped = board.cpu().stats().skipped_cycles;
    out.replayed = board.cpu().stats().replayed_events;
    out.counted = board.cpu().stats().counted_skips;
    out.folded = board.cpu().stats().folded_spans;
    out.regs = board.cpu().save();
    out.sram = board.read_bytes(0x2000'0000, 16 * 1024);
}

Outcome run(const Scenario& s, bool fast_forward, bool fold = true, const Midway& midway = {}) {
    Outcome out;
    run(s, fast_forward, out, fold, midway);
    return out;
}

class Exactness : public ::testing::TestWithParam<Scenario> {};

TEST_P(Exactness, SameAsEveryPassRun) {
    const Scenario& s = GetParam();
    const Outcome fast = run(s, true), slow = run(s, false);
    EXPECT_EQ(fast.console, slow.console);
    EXPECT_EQ(fast.events, slow.events);
    EXPECT_EQ(fast.cycles, slow.cycles);
    EXPECT_EQ(fast.regs.r, slow.regs.r);
    EXPECT_TRUE(fast.sram == slow.sram);
    for (const auto& [at, bytes] : s.packets) {
        char line[48];
        std::snprintf(line, sizeof line, "                    0x%02x\r\n", bytes.back());
        EXPECT_NE(fast.console.find(line), std::string::npos) << "packet at " << at << " ms not printed";
    }
    if (s.watch == Watch::Everything) {
        EXPECT_GT(fast.events.size(), 100000u);
        EXPECT_GT(fast.replayed, 100000u) << "the watched passes were run, not skipped";
    } else {
        EXPECT_EQ(fast.replayed, 0u) << "nobody takes the passes' events";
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
                      Scenario{"BreakpointElsewhere", true, Watch::Everything, 5200 * kPicosPerMs, kPackets,
                               "listener_init"},
                      Scenario{"EveryEventWatchedWithTheCycleModel", true, Watch::Everything, 5200 * kPicosPerMs,
                               kPackets, nullptr, nullptr, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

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

// The trace line of an event: JSON whatever bytes a model puts into a string.
TEST(TraceLine, EscapesAndNumbers) {
    struct Case {
        sim::Event event;
        const char* line;
    };
    const Case cases[] = {
        {sim::Event{1'234'567, "console", {}}.add("byte", std::int64_t{65}), R"({"t_ns":1234,"type":"console","byte":65})"},
        {sim::Event{0, "stop", {}}.add("detail", "a \"b\" \\c\n\r\t"),
         R"({"t_ns":0,"type":"stop","detail":"a \"b\" \\c\n\r\t"})"},
        {sim::Event{999, "x", {}}.add("s", std::string("\x01\x7f\xff", 3)).add("n", std::int64_t{-42}),
         R"({"t_ns":0,"type":"x","s":"\u0001\u007f\u00ff","n":-42})"},
        {sim::Event{~sim::Picos{0}, "spi", {}}.add("mosi", std::vector<std::int64_t>{}).add("miso", std::vector<std::int64_t>{1, -2}),
         R"({"t_ns":18446744073709551,"type":"spi","mosi":[],"miso":[1,-2]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(sim::to_json(c.event), c.line);
}

// A replay moves each event's time and its *_ns fields by the shift, once per repeat, and
// reaches only the observers that take its kind.
TEST(Replay, ShiftsTimesAndNsFieldsPerRepeat) {
    sim::EventBus bus;
    std::vector<std::string> all, consoles;
    bus.subscribe([&](const sim::Event& e) { all.push_back(sim::to_json(e)); });
    bus.subscribe({"console"}, [&](const sim::Event& e) { consoles.push_back(sim::to_json(e)); });
    std::vector<sim::Event> group = {
        sim::Event{5000, "spi", {}}.add("start_ns", std::int64_t{4}).add("frame_start_ns", std::vector<std::int64_t>{4, 5}).add("sck_hz", std::int64_t{7}),
        sim::Event{6000, "gpio", {}}.add("pin", std::int64_t{10})};
    bus.replay(group, 3000, 2);
    const std::vector<std::string> expected = {
        R"({"t_ns":8,"type":"spi","start_ns":7,"frame_start_ns":[7,8],"sck_hz":7})",
        R"({"t_ns":9,"type":"gpio","pin":10})",
        R"({"t_ns":11,"type":"spi","start_ns":10,"frame_start_ns":[10,11],"sck_hz":7})",
        R"({"t_ns":12,"type":"gpio","pin":10})"};
    EXPECT_EQ(all, expected);
    EXPECT_TRUE(consoles.empty());
    EXPECT_TRUE(bus.wants("console"));
    EXPECT_TRUE(bus.wants("gpio"));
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
void expect_same(const Outcome& fast, const Outcome& slow, bool to_recv = true) {
    if (to_recv) {
        EXPECT_NE(fast.console.find("recv(): Starte Endlosschleife"), std::string::npos) << fast.console;
    }
    EXPECT_EQ(fast.console, slow.console);
    EXPECT_EQ(fast.events, slow.events);
    EXPECT_EQ(fast.cycles, slow.cycles);
    EXPECT_EQ(fast.regs.r, slow.regs.r);
    EXPECT_TRUE(fast.sram == slow.sram);
}

TEST_P(CountedWait, SameAsEveryReadRun) {
    const Scenario& s = GetParam();
    const Outcome fast = run(s, true), slow = run(s, false);
    expect_same(fast, slow);
    EXPECT_GT(fast.counted, 10u) << "the waits were not skipped";
    EXPECT_EQ(slow.counted, 0u);
    if (s.watch == Watch::Everything) {
        EXPECT_GT(fast.replayed, 100000u) << "the watched passes were run, not skipped";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spi3, CountedWait,
    ::testing::Values(Scenario{"Absent", true, Watch::None, 6 * sim::kPicosPerSecond, {}, nullptr, "spi3:absent", 30000},
                      Scenario{"AbsentWithTheCycleModel", true, Watch::None, 6 * sim::kPicosPerSecond, {}, nullptr,
                               "spi3:absent", 30000, true},
                      Scenario{"NoModeReady", true, Watch::None, 4 * sim::kPicosPerSecond, {}, nullptr,
                               "spi3:no-mode-ready", 30000},
                      Scenario{"AbsentConsoleWatched", true, Watch::ConsoleOnly, 6 * sim::kPicosPerSecond, {}, nullptr,
                               "spi3:absent", 30000},
                      Scenario{"AbsentOnHsi", false, Watch::None, 6 * sim::kPicosPerSecond, {}, nullptr, "spi3:absent",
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

void expect_folded(const Outcome& fast, const Outcome& slow, bool to_recv = true) {
    expect_same(fast, slow, to_recv);
    EXPECT_GT(fast.folded, 0u) << "no tick was folded in";
    EXPECT_EQ(slow.folded, 0u);
}

TEST_P(TickFold, SameAsEachTickRunOnItsOwn) {
    const Scenario& s = GetParam();
    expect_folded(run(s, true), run(s, true, false));
}

// Into the first of the waits: it is folded and still runs at the end, against every read run.
TEST(TickFold, SameAsEveryReadRun) {
    const Scenario s{"", true, Watch::None, 6600 * kPicosPerMs, {}, nullptr, "spi2:absent", 20000};
    expect_folded(run(s, true), run(s, false), false);
}

// Run to recv: about ten waits of `reads` frames of 114 us each.
// With the cycle model the span is 6,895 ticks (60,000 passes): into the first wait.
TEST(TickFold, WithTheCycleModel) {
    const Scenario s{"", true, Watch::None, 75 * sim::kPicosPerSecond, {}, nullptr, "spi2:absent", 600000, true};
    expect_folded(run(s, true), run(s, true, false), false);
}

// A wait that ends on its flag one pass before its bound: the radio comes (absent until
// then, present from there on) while the counter is at 2, after the first of the
// transmitter's waits was folded up to its last two spans.
TEST(TickFold, AWaitThatEndsOnePassBeforeItsBound) {
    const Scenario s{"", true, Watch::None, 8 * sim::kPicosPerSecond, {}, nullptr, "spi2:absent", 20000};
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
    expect_folded(fast, slow, false);
}

Scenario spi2(const char* name, const char* radio, std::uint32_t reads, bool hse = true, bool cycle_model = false) {
    const Picos until = (10 + reads / 8000) * sim::kPicosPerSecond + reads * 1200 * sim::kPicosPerUs;
    return Scenario{name, hse, Watch::None, until, {}, nullptr, radio, reads, cycle_model};
}

INSTANTIATE_TEST_SUITE_P(
    Spi2, TickFold,
    ::testing::Values(spi2("Absent", "spi2:absent", 30000), spi2("AbsentAReadLonger", "spi2:absent", 30001),
                      spi2("AbsentSevenReadsLonger", "spi2:absent", 30007),
                      spi2("NoModeReady", "spi2:no-mode-ready", 30000)),
    [](const auto& info) { return std::string(info.param.name); });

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
