// Benches of one, two and eight duoradio boards on one air: what each console prints and
// what the air recorded for every packet at every radio, against what one board alone
// prints; the same bench twice gives the same bytes, with and without fast-forward.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../link/link_console.h"
#include "sim/board/bench.h"
#include "sim/tools/bench_debug.h"
#include "sim/tools/bench_output.h"

namespace {

using linktest::image_path;
using linktest::kTestPacket;
using linktest::received_lines;
using sim::Bench;
using sim::BenchBoard;
using sim::BenchOptions;
using sim::Picos;
using sim::kPicosPerMs;
using sim::kPicosPerSecond;
using sim::rfm::RxOutcome;

constexpr Picos kTen = 10 * kPicosPerSecond;

struct Seat {
    const char* name;
    Picos start = 0;
    bool hse = true;
    bool rx_absent = false;  // no radio behind SPI3
};

std::unique_ptr<Bench> make_bench(const std::vector<Seat>& seats, BenchOptions options = {}, bool fast = true) {
    std::vector<BenchBoard> boards;
    for (const Seat& s : seats) {
        BenchBoard b{s.name, {}};
        b.options.power_on = s.start;
        b.options.hse = s.hse;
        b.options.fast_forward = fast;
        if (s.rx_absent) b.options.radio.spi3.presence = sim::RadioFaults::Presence::AbsentLow;
        boards.push_back(std::move(b));
    }
    auto bench = std::make_unique<Bench>(std::move(boards), std::move(options));
    for (std::size_t i = 0; i < bench->size(); ++i) bench->board(i).load(image_path("duoradio"));
    return bench;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// One duoradio board alone for `t`: the console a bench's board is compared with.
const std::string& alone(Picos t, bool hse = true) {
    static std::map<std::pair<Picos, bool>, std::string> seen;
    auto& c = seen[{t, hse}];
    if (c.empty()) {
        sim::BoardOptions o;
        o.hse = hse;
        sim::Board b(o);
        b.load(image_path("duoradio"));
        b.run_until(t);
        c = b.console();
    }
    return c;
}

const std::string kPacket = received_lines(10, kTestPacket);

// ---- a bench of one is the board ---------------------------------------------------------

TEST(BenchOfOne, SameConsoleAirCyclesAndSramAsTheBoardAlone) {
    sim::Board board;
    board.load(image_path("duoradio"));
    board.run_until(kTen);
    auto bench = make_bench({{"a"}});
    const auto stops = bench->run_until(kTen);
    sim::Board& b = bench->board(0);
    EXPECT_EQ(stops.at(0).reason, sim::StopReason::TimeReached);
    EXPECT_EQ(b.console(), board.console());
    EXPECT_EQ(b.cpu().cycles(), board.cpu().cycles());
    EXPECT_EQ(b.read_bytes(0x2000'0000, 16 * 1024), board.read_bytes(0x2000'0000, 16 * 1024));
    ASSERT_EQ(bench->air().history().size(), 1u);
    EXPECT_EQ(bench->air().history()[0].sender, "spi2");
    EXPECT_EQ(bench->air().history()[0].outcome("spi3"), RxOutcome::Received);
}

// Boards in endless loops with nothing on the air: no board can ever send, the bench goes
// to its limit at once, as one board alone does, and says why.
TEST(BenchIdle, EveryBoardInAnEndlessLoopEndsTheRunAtOnce) {
    Bench bench({{"a", {}}, {"b", {}}});
    for (std::size_t i = 0; i < 2; ++i) bench.board(i).load(CORE_PROBE_IMAGE);
    const Picos day = 24 * 3600 * kPicosPerSecond;
    const auto stops = bench.run_until(day);  // 45 million rounds if it went round by round
    EXPECT_EQ(bench.now(), day);
    for (const auto& s : stops) {
        EXPECT_EQ(s.reason, sim::StopReason::TimeReached);
        EXPECT_NE(s.detail.find("endless loop"), std::string::npos) << s.detail;
    }
}

// ---- two and eight boards ----------------------------------------------------------------

struct Heard {
    const char* sender;  // NAME/spi2
    const char* radio;   // NAME/spi3
    RxOutcome outcome;
};

struct Case {
    const char* name;
    std::vector<Seat> seats;
    std::vector<BenchOptions::Pair> pair_loss;
    std::vector<sim::OutsidePacket> inject;
    std::vector<sim::CarrierHold> busy;
    std::vector<std::size_t> printed;  // packets each board's listener printed
    std::vector<Heard> heard;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

sim::OutsidePacket outside_packet(Picos at) {
    sim::OutsidePacket p;
    p.at = at;
    p.bytes.assign(kTestPacket.begin(), kTestPacket.end());
    p.bytes.insert(p.bytes.begin(), 10);  // the length byte
    return p;
}

const Picos kSecond = kPicosPerSecond;

const Case kCases[] = {
    {"b_one_second_later", {{"a"}, {"b", kSecond}}, {}, {}, {}, {2, 1},
     {{"a/spi2", "a/spi3", RxOutcome::Received}, {"a/spi2", "b/spi3", RxOutcome::Received},
      {"b/spi2", "a/spi3", RxOutcome::Received}, {"b/spi2", "b/spi3", RxOutcome::Busy}}},
    {"started_together", {{"a"}, {"b"}}, {}, {}, {}, {0, 0},
     {{"a/spi2", "a/spi3", RxOutcome::Collision}, {"a/spi2", "b/spi3", RxOutcome::Collision},
      {"b/spi2", "a/spi3", RxOutcome::Collision}, {"b/spi2", "b/spi3", RxOutcome::Collision}}},
    {"b_out_of_range", {{"a"}, {"b", kSecond}}, {{"a", "b", 120}}, {}, {}, {1, 1},
     {{"a/spi2", "a/spi3", RxOutcome::Received}, {"a/spi2", "b/spi3", RxOutcome::Weak},
      {"b/spi2", "a/spi3", RxOutcome::Weak}, {"b/spi2", "b/spi3", RxOutcome::Received}}},
    {"b_without_hse", {{"a"}, {"b", kSecond, false}}, {}, {}, {}, {2, 1},
     {{"a/spi2", "b/spi3", RxOutcome::Received}, {"b/spi2", "a/spi3", RxOutcome::Received},
      {"b/spi2", "b/spi3", RxOutcome::Busy}}},
    {"b_receiver_absent", {{"a"}, {"b", kSecond, true, true}}, {}, {}, {}, {1, 0},
     {{"a/spi2", "a/spi3", RxOutcome::Received}, {"a/spi2", "b/spi3", RxOutcome::Absent}}},
    // The test packet from outside at 6 s: both listeners are in their receive loops.
    {"outside_packet_at_both", {{"a"}, {"b", kSecond}}, {}, {outside_packet(6 * kSecond)}, {}, {3, 2},
     {{"outside", "a/spi3", RxOutcome::Received}, {"outside", "b/spi3", RxOutcome::Received},
      {"b/spi2", "b/spi3", RxOutcome::Busy}}},
    // A carrier on the bench's air while b sends: its packet collides at a's listener (b's
    // holds a's packet: busy comes first).
    {"carrier_over_b", {{"a"}, {"b", kSecond}}, {}, {}, {sim::CarrierHold{.at = 4730 * kPicosPerMs, .duration = 20 * kPicosPerMs}},
     {1, 1},
     {{"a/spi2", "b/spi3", RxOutcome::Received}, {"b/spi2", "a/spi3", RxOutcome::Collision},
      {"b/spi2", "b/spi3", RxOutcome::Busy}}},
};

class TwoBoards : public ::testing::TestWithParam<Case> {};

TEST_P(TwoBoards, ConsolesAndAirRecords) {
    const Case& c = GetParam();
    BenchOptions o;
    o.pair_loss = c.pair_loss;
    o.injections = c.inject;
    o.busy = c.busy;
    auto bench = make_bench(c.seats, o);
    const auto stops = bench->run_until(kTen);
    for (std::size_t i = 0; i < bench->size(); ++i) {
        SCOPED_TRACE(bench->name(i));
        EXPECT_EQ(stops[i].reason, sim::StopReason::TimeReached) << stops[i].describe();
        EXPECT_EQ(count(bench->board(i).console(), kPacket), c.printed[i]);
    }
    const auto& history = bench->air().history();
    for (const Heard& h : c.heard) {
        SCOPED_TRACE(std::string(h.sender) + " at " + h.radio);
        std::size_t found = 0;
        for (const sim::AirRecord& r : history) {
            if (r.sender != h.sender) continue;
            ++found;
            EXPECT_EQ(r.outcome(h.radio), h.outcome) << sim::rfm::to_string(r.outcome(h.radio));
        }
        EXPECT_EQ(found, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Bench, TwoBoards, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// a prints its own packet as a board alone does, then b's the same way; b (powered 1 s
// later) holds a's packet while it sends its own, then prints it: its console is that of a
// board alone for 9 s, where the packet printed is its own.
TEST(TwoBoardsConsole, EachListenerPrintsAsABoardAlone) {
    auto bench = make_bench({{"a"}, {"b", kSecond}});
    bench->run_until(kTen);
    EXPECT_EQ(bench->board(0).console(), alone(kTen) + kPacket);
    EXPECT_EQ(bench->board(1).console(), alone(9 * kSecond));
}

// Eight boards half a second apart: a listener already in its receive loop prints every
// packet; one that is not holds the first packet it hears (printed later), and every
// further one, its own included, finds it busy. Boards not yet in RX miss the packet.
TEST(EightBoards, StaggeredStarts) {
    std::vector<Seat> seats;
    static const char* const kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (unsigned i = 0; i < 8; ++i) seats.push_back({kNames[i], i * kSecond / 2});
    auto bench = make_bench(seats);
    bench->run_until(kTen);
    const auto& history = bench->air().history();
    ASSERT_EQ(history.size(), 8u);
    // A board's receiver is in RX by 2 s after power-on (between 1.72 and 2.22 s here); its
    // own packet goes 3.72 s after power-on, and its receive loop starts then.
    const Picos send = history[0].start;
    for (unsigned k = 0; k < 8; ++k) {
        SCOPED_TRACE(kNames[k]);
        const std::string radio = std::string(kNames[k]) + "/spi3";
        const Picos on = seats[k].start;
        bool holding = false;
        std::size_t printed = 0;
        for (unsigned j = 0; j < 8; ++j) {
            const sim::AirRecord& r = history[j];
            EXPECT_EQ(r.sender, std::string(kNames[j]) + "/spi2");
            EXPECT_EQ(r.start, seats[j].start + send);
            RxOutcome want;
            if (r.start < on + 2 * kSecond) want = RxOutcome::NotRx;
            else if (r.start > on + send) want = RxOutcome::Received;  // in its receive loop
            else want = holding ? RxOutcome::Busy : RxOutcome::Received;
            if (want == RxOutcome::Received) {
                holding = holding || r.start <= on + send;
                ++printed;
            }
            EXPECT_EQ(r.outcome(radio), want) << "packet of " << kNames[j] << ": " << sim::rfm::to_string(r.outcome(radio));
        }
        EXPECT_EQ(count(bench->board(k).console(), kPacket), printed);
    }
}

// A debugger on b stops the bench at b's breakpoint, in the middle of a round; going on
// from there gives what the bench gives without it.
TEST(BenchDebugger, BreakpointOnOneBoardStopsTheBenchAndChangesNothing) {
    auto plain = make_bench({{"a"}, {"b", kSecond}});
    plain->run_until(kTen);
    auto bench = make_bench({{"a"}, {"b", kSecond}});
    sim::BenchDebugTarget gdb(*bench, 1);
    const std::uint32_t send = bench->board(1).address_of("send_testdata") & ~1u;
    gdb.set_breakpoint(send);
    ASSERT_EQ(gdb.resume(kTen), sim::DebugTarget::Stop::Breakpoint) << gdb.halt_reason();
    EXPECT_EQ(gdb.read_register(sim::DebugTarget::kPc), send);
    EXPECT_GT(bench->board(1).now(), 4 * kSecond);  // b sends 3.72 s after its power-on at 1 s
    EXPECT_LT(bench->board(1).now(), 5 * kSecond);
    // a stands within what b's radios allow (their earliest carrier, and the shortest packet
    // a's receiver could take after it), or behind b in a loop proven to go on past b's time
    // (a waits: its receive loop's ticks are folded).
    const Picos a_at = bench->board(0).now(), b_at = bench->board(1).now();
    const Picos reach = bench->air().shortest_take(0) + 100 * sim::kPicosPerUs;
    if (a_at + reach < b_at) EXPECT_GE(bench->board(0).cpu().quiet_until(), b_at);
    else EXPECT_LE(a_at, b_at + reach);
    gdb.clear_breakpoint(send);
    EXPECT_EQ(gdb.resume(kTen), sim::DebugTarget::Stop::Reached);
    bench->run_until(kTen);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(bench->board(i).console(), plain->board(i).console());
        EXPECT_EQ(bench->board(i).cpu().cycles(), plain->board(i).cpu().cycles());
    }
    EXPECT_EQ(bench->air().history().size(), plain->air().history().size());
}

// ---- determinism and exact fast-forward --------------------------------------------------

struct Trace {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over the bytes
    std::uint64_t bytes = 0;
    std::size_t collisions = 0;  // lines with an rx_...:"collision"
    void add(std::string_view text) {
        for (unsigned char ch : text) hash = (hash ^ ch) * 0x100000001b3ull;
        bytes += text.size();
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t nl = std::min(text.find('\n', at), text.size());
            if (text.substr(at, nl - at).find(":\"collision\"") != std::string_view::npos) ++collisions;
            at = nl + 1;
        }
    }
    bool operator==(const Trace&) const = default;
};

struct Outcome {
    std::vector<std::string> consoles;
    std::vector<std::uint64_t> cycles;
    std::vector<std::vector<std::uint8_t>> sram;
    std::vector<std::string> air;
    // Each board's events in its own order, the air's (as subscribers see them), and the
    // program's trace file, merged by time.
    std::vector<Trace> streams;
    Trace merged;
};

Outcome run(const std::vector<Seat>& seats, Picos quiet, Picos traced, bool fast, BenchOptions options = {}) {
    auto bench = make_bench(seats, options, fast);
    Outcome o;
    bench->run_until(quiet);
    // Every event of every board and of the air from here on, one JSON line each.
    o.streams.resize(bench->size() + 1);
    for (std::size_t i = 0; i < bench->size(); ++i)
        bench->board(i).events().subscribe([&o, i](const sim::Event& e) { o.streams[i].add(sim::to_json(e) + '\n'); });
    bench->events().subscribe([&o](const sim::Event& e) { o.streams.back().add(sim::to_json(e) + '\n'); });
    // The program's trace: every event of the bench merged by time (BenchOutput).
    std::string merged;
    {
        sim::BenchOutput out(*bench, nullptr);
        out.add_sink(sim::Kinds::all(), [&merged](const sim::Event& e) {
            merged += sim::to_json(e);
            merged += '\n';
        });
        bench->run_until(quiet + traced);
        out.finish();
    }
    o.merged.add(merged);
    for (std::size_t i = 0; i < bench->size(); ++i) {
        o.consoles.push_back(bench->board(i).console());
        o.cycles.push_back(bench->board(i).cpu().cycles());
        o.sram.push_back(bench->board(i).read_bytes(0x2000'0000, 16 * 1024));
    }
    for (const auto& r : bench->air().history()) {
        std::string s = r.sender + " " + std::to_string(r.start) + " " + std::to_string(r.end);
        for (const auto& [name, out] : r.rx) s += " " + name + "=" + sim::rfm::to_string(out);
        o.air.push_back(s);
    }
    return o;
}

void expect_same(const Outcome& a, const Outcome& b) {
    EXPECT_EQ(a.consoles, b.consoles);
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.sram, b.sram);
    EXPECT_EQ(a.air, b.air);
    ASSERT_EQ(a.streams.size(), b.streams.size());
    for (std::size_t i = 0; i < a.streams.size(); ++i) {
        EXPECT_EQ(a.streams[i].bytes, b.streams[i].bytes) << "stream " << i;
        EXPECT_EQ(a.streams[i].hash, b.streams[i].hash) << "stream " << i;
    }
    EXPECT_EQ(a.merged.bytes, b.merged.bytes);
    EXPECT_EQ(a.merged.hash, b.merged.hash);
}

// The traced stretch covers all eight transmissions (close starts: they overlap).
TEST(Determinism, EightBoardsTwiceGiveTheSameTraceBytes) {
    std::vector<Seat> seats;
    static const char* const kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    for (unsigned i = 0; i < 8; ++i) seats.push_back({kNames[i], i * 7 * kPicosPerMs});
    const Outcome first = run(seats, 3720 * kPicosPerMs, 70 * kPicosPerMs, true);
    const Outcome second = run(seats, 3720 * kPicosPerMs, 70 * kPicosPerMs, true);
    ASSERT_EQ(first.air.size(), 8u);
    EXPECT_EQ(first.streams.back().collisions, 8u);  // every record: they all overlap
    EXPECT_EQ(first.merged.collisions, 8u);
    expect_same(first, second);
}

// Fast-forward skips loops up to the next event of the board's own clock; another board's
// news reaches it through that clock too, so the skips change nothing.
TEST(Determinism, FastForwardChangesNothingOnABench) {
    const std::vector<Seat> seats{{"a"}, {"b", kSecond}};
    const Outcome fast = run(seats, 4700 * kPicosPerMs, 50 * kPicosPerMs, true);
    const Outcome slow = run(seats, 4700 * kPicosPerMs, 50 * kPicosPerMs, false);
    ASSERT_EQ(fast.air.size(), 2u);
    expect_same(fast, slow);
}

}  // namespace
