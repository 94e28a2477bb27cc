// Each skip of the fast-forward against every pass run: the same scenario twice, compared
// in all a user or the firmware can see (console, every event an observer takes, final
// cycle count, core registers, all of SRAM), and the skip must really have happened.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/core/board.h"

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
};

struct Outcome {
    std::string console, events;
    std::uint64_t cycles = 0, skipped = 0, replayed = 0;
    sim::Cpu::Context regs;
    std::vector<std::uint8_t> sram;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

void run(const Scenario& s, bool fast_forward, Outcome& out) {
    sim::BoardOptions o;
    o.hse = s.hse;
    o.fast_forward = fast_forward;
    for (const auto& [at_ms, bytes] : s.packets) {
        sim::InjectedPacket p;
        p.at = static_cast<Picos>(at_ms) * kPicosPerMs;
        p.bytes = bytes;
        o.radio.injections.push_back(p);
    }
    sim::Board board(o);
    const auto keep = [&](const sim::Event& e) { out.events += sim::to_json(e) + "\n"; };
    if (s.watch == Watch::Everything) board.events().subscribe(keep);
    if (s.watch == Watch::ConsoleOnly) board.events().subscribe({"console"}, keep);
    board.load(firmware("duoradio"));
    if (s.breakpoint_symbol) {
        // Set once the function has run: a debugger's breakpoint that is not hit again.
        ASSERT_EQ(board.run_until(2 * sim::kPicosPerSecond).reason, sim::StopReason::TimeReached);
        board.cpu().set_breakpoint(board.address_of(s.breakpoint_symbol) & ~1u);
    }
    const sim::StopInfo stop = board.run_until(s.until);
    EXPECT_EQ(stop.reason, sim::StopReason::TimeReached) << stop.describe();
    out.console = board.console();
    out.cycles = board.cpu().cycles();
    out.skipped = board.cpu().stats().skipped_cycles;
    out.replayed = board.cpu().stats().replayed_events;
    out.regs = board.cpu().save();
    out.sram = board.read_bytes(0x2000'0000, 16 * 1024);
}

Outcome run(const Scenario& s, bool fast_forward) {
    Outcome out;
    run(s, fast_forward, out);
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
                               "listener_init"}),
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
