// Fast-forward on a bench changes nothing: benches of two and three boards with outside
// packets, a busy channel and faulty radios, watched by nobody and by each tool's kinds of
// event, give every console byte at the same time, the same events, cycles, SRAM and air
// records as the same bench run instruction by instruction.
//
// Both runs of a case are one run up to the window's start (fast-forward on: the same
// computation, so the same state); there the reference turns fast-forward off on every
// board, and the observers subscribe in both. The windows hold what the case is about (the
// packets, the carrier, the prints they cause), so the reference runs only a few tenths of
// a second of its boards instruction by instruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "sim/board/bench.h"
#include "sim/periph/usart_events.h"
#include "sim/radio/radio_scenario.h"
#include "sim/tools/timeline_svg.h"
#include "sim/tools/vcd_writer.h"

namespace {

namespace kind = sim::kind;
using sim::Kinds;
using sim::Picos;
using sim::kPicosPerSecond;
using sim::rfm::RxOutcome;
constexpr RxOutcome kReceived = RxOutcome::Received;

using benchcase::Seat;

// What the case is about: a packet in the window and what one radio made of it.
struct Heard {
    const char* sender;  // "outside", NAME/spi2
    const char* radio;   // NAME/spi3
    RxOutcome outcome;
};

struct Case {
    const char* name;
    std::vector<Seat> seats;
    std::vector<const char*> inject;  // --inject values
    std::vector<const char*> busy;    // --channel-busy values
    double from_s, to_s;              // the window compared instruction by instruction
    std::vector<Heard> heard;         // in the window, in order of the packets' ends
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    // A zarvo board on HSI beside a duoradio board, an outside packet while both poll.
    {"zarvo_beside_duoradio",
     {{"a"}, {"b", "zarvo", 0.123457, "", false}},
     {"at=7.000001,bytes=0548656c6c6f"}, {}, 6.99, 7.2,
     {{"outside", "a/spi3", kReceived}, {"outside", "b/spi3", kReceived}}},
    // Two duoradio boards in their receive loops, an outside packet at both.
    {"two_listeners_outside_packet", {{"a"}, {"b", "duoradio", 0.5}}, {"at=7,bytes=0548656c6c6f"}, {}, 6.99, 7.2,
     {{"outside", "a/spi3", kReceived}, {"outside", "b/spi3", kReceived}}},
    // Three boards: a's packet reaches b and c in their receive loops (they run after a in
    // each round, so the packet's end is news from outside when they next run).
    {"three_boards_each_others_packets", {{"a", "duoradio", 1}, {"b"}, {"c", "duoradio", 0.5}}, {}, {}, 4.72, 4.85,
     {{"a/spi2", "b/spi3", kReceived}, {"a/spi2", "c/spi3", kReceived}}},
    // A carrier over an outside packet (a collision at every listener), a packet after it.
    {"three_boards_busy_channel",
     {{"a"}, {"b", "duoradio", 0.3}, {"c", "duoradio", 0.6, "", false}},
     {"at=6.005005,bytes=0548656c6c6f", "at=6.080005,bytes=0548656c6c6f"}, {"at=6,for=0.02,rssi=-70"}, 5.99, 6.25,
     {{"outside", "a/spi3", RxOutcome::Collision}, {"outside", "c/spi3", RxOutcome::Collision},
      {"outside", "a/spi3", kReceived}, {"outside", "b/spi3", kReceived}, {"outside", "c/spi3", kReceived}}},
    // Faulty radios: AfcDone that never comes (a never listens), a sender whose PacketSent
    // never sets (c waits on it while its receiver holds its own packet), a bad CRC from
    // outside, then a good packet.
    {"three_boards_faulty_radios",
     {{"a", "duoradio", 0, "spi3:no-afc"}, {"b", "duoradio", 0.2}, {"c", "duoradio", 3, "spi2:no-packet-sent"}},
     {"at=7.200001,bytes=0548656c6c6f,crc=bad", "at=7.300001,bytes=0548656c6c6f"}, {}, 7.19, 7.45,
     {{"outside", "a/spi3", RxOutcome::NotRx}, {"outside", "b/spi3", RxOutcome::Crc}, {"outside", "c/spi3", RxOutcome::Busy},
      {"outside", "b/spi3", kReceived}}},
};

// Who watches: nobody, or the kinds of event each tool takes.
enum class Watch { None, Trace, Vcd, Timeline, RadioLog, Console };
const Watch kWatches[] = {Watch::None, Watch::Trace, Watch::Vcd, Watch::Timeline, Watch::RadioLog, Watch::Console};

const char* name(Watch w) {
    switch (w) {
    case Watch::None: return "unwatched";
    case Watch::Trace: return "trace";
    case Watch::Vcd: return "vcd";
    case Watch::Timeline: return "timeline";
    case Watch::RadioLog: return "radio_log";
    case Watch::Console: return "console_taker";
    }
    return "?";
}

void PrintTo(Watch w, std::ostream* os) { *os << name(w); }

Kinds kinds(Watch w) {
    switch (w) {
    case Watch::None: return {};
    case Watch::Trace: return Kinds::all();
    case Watch::Vcd: return sim::VcdWriter::kKinds;
    case Watch::Timeline: return sim::TimelineSvg::kKinds;
    case Watch::RadioLog: return {kind::spi};
    case Watch::Console: return {kind::console};
    }
    return {};
}

using benchcase::seconds;

struct Outcome : benchcase::Taken {
    std::vector<std::string> stops;
    std::vector<std::pair<std::string, RxOutcome>> heard;  // packets ended in the window: sender/radio, outcome
};

Outcome run(const Case& c, Watch watch, bool fast) {
    auto bench = benchcase::make(c.seats, c.inject, c.busy);
    Outcome out;
    out.stamp_consoles(*bench);
    bench->run_until(seconds(c.from_s));
    for (std::size_t i = 0; i < bench->size(); ++i)
        if (!fast) bench->board(i).cpu().set_fast_forward(false);
    out.events.resize(bench->size() + 1);
    if (watch != Watch::None) out.watch(*bench, kinds(watch));
    // Where each board stopped (an idle loop's note is fast-forward's own).
    for (const sim::StopInfo& s : bench->run_until(seconds(c.to_s)))
        out.stops.push_back(std::string(sim::to_string(s.reason)) + " at " + std::to_string(s.pc));
    out.finish(*bench);
    for (const sim::AirRecord& r : bench->air().history())
        if (r.end >= seconds(c.from_s))
            for (const auto& [radio, outcome] : r.rx) out.heard.emplace_back(r.sender + " at " + radio, outcome);
    return out;
}

std::string first_difference(const std::vector<std::string>& fast, const std::vector<std::string>& slow) {
    return benchcase::first_difference(fast, slow, "with fast-forward", "without");
}

class BenchExact : public ::testing::TestWithParam<std::tuple<Case, Watch>> {};

TEST_P(BenchExact, SameConsoleTimesEventsCyclesAndSram) {
    const auto& [c, watch] = GetParam();
    const Outcome fast = run(c, watch, true);
    const Outcome slow = run(c, watch, false);
    // The window holds the packets the case is about, each as the case says.
    std::size_t next = 0;
    for (const Heard& h : c.heard) {
        const std::string key = std::string(h.sender) + " at " + h.radio;
        while (next < fast.heard.size() && fast.heard[next].first != key) ++next;
        ASSERT_LT(next, fast.heard.size()) << key << ": no such packet in the window";
        EXPECT_EQ(fast.heard[next].second, h.outcome) << key << ": " << sim::rfm::to_string(fast.heard[next].second);
        ++next;
    }
    ASSERT_EQ(fast.console.size(), slow.console.size());
    benchcase::expect_boards_alike(fast, slow, c.seats, "with fast-forward", "without");
    for (std::size_t i = 0; i < fast.console.size(); ++i) EXPECT_EQ(fast.stops[i], slow.stops[i]) << c.seats[i].name;
    EXPECT_EQ(first_difference(fast.events.back(), slow.events.back()), "");
    EXPECT_EQ(fast.air, slow.air);
}

INSTANTIATE_TEST_SUITE_P(Bench, BenchExact, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kWatches)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + name(std::get<1>(info.param));
                         });

}  // namespace

namespace {

// ---- folds over rounds ------------------------------------------------------------------

// Boards in their receive loops fold their ticks while another boots: the fold is learnt
// over rounds that end anywhere in its passes, outlives them, and the folded boards wait
// out the others' rounds (their loops proven to the next event of their own clock); then a
// board sends right after the long folds (one_boots_two_fold), or a sender whose PacketSent
// never comes waits with its carrier on the air while the others fold (sender_waits_folded);
// an outside packet reaches everyone at the end. Run with one and
// eight jobs and with boards at most 300 us ahead in reverse order (rounds that end at
// other places in the passes) against every board run instruction by instruction from the
// window's start.
struct FoldCase {
    const char* name;
    std::vector<Seat> seats;
    std::vector<const char*> inject;
    double from_s, to_s;  // the window run instruction by instruction in the reference
};

void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

const FoldCase kFoldCases[] = {
    {"one_boots_two_fold", {{"a"}, {"b", "duoradio", 1}, {"c", "duoradio", 2.2}}, {"at=6.3,bytes=0548656c6c6f"}, 5.0, 6.4},
    {"sender_waits_folded",
     {{"a"}, {"b", "duoradio", 0.2}, {"c", "duoradio", 3, "spi2:no-packet-sent"}},
     {"at=7.8,bytes=0548656c6c6f"}, 7.0, 7.9},
};

using benchcase::Stepping;
const Stepping kFoldSteppings[] = {
    {"one_job", 1, sim::kNever, false},
    {"eight_jobs", 8, sim::kNever, false},
    {"ahead_300us_reversed", 1, 300 * sim::kPicosPerUs, true},
};

struct FoldOutcome : benchcase::Taken {
    std::uint64_t folded = 0;  // spans folded in the window
};

FoldOutcome run_fold(const FoldCase& c, bool fast, const Stepping& s) {
    auto bench = benchcase::make(c.seats, c.inject, {}, s.options());
    FoldOutcome out;
    out.stamp_consoles(*bench);
    bench->run_until(seconds(c.from_s));
    for (std::size_t i = 0; i < bench->size(); ++i) {
        if (!fast) bench->board(i).cpu().set_fast_forward(false);
        out.folded -= bench->board(i).cpu().stats().folded_spans;
    }
    bench->run_until(seconds(c.to_s));
    for (std::size_t i = 0; i < bench->size(); ++i) out.folded += bench->board(i).cpu().stats().folded_spans;
    out.finish(*bench);
    return out;
}

const FoldOutcome& fold_reference(const FoldCase& c) {
    static std::vector<std::pair<std::string, std::unique_ptr<FoldOutcome>>> done;
    for (const auto& [k, o] : done)
        if (k == c.name) return *o;
    done.emplace_back(c.name, std::make_unique<FoldOutcome>(run_fold(c, false, kFoldSteppings[0])));
    return *done.back().second;
}

class BenchFold : public ::testing::TestWithParam<std::tuple<FoldCase, Stepping>> {};

TEST_P(BenchFold, SameAsEveryInstructionRun) {
    const auto& [c, s] = GetParam();
    const FoldOutcome fast = run_fold(c, true, s);
    const FoldOutcome& slow = fold_reference(c);
    // No span fits into a run of boards at most 300 us ahead: their skips are carried over
    // the rounds' ends.
    if (s.max_ahead == sim::kNever) {
        EXPECT_GT(fast.folded, 0u) << "no tick was folded in the window";
    }
    ASSERT_EQ(fast.air.size(), slow.air.size());
    EXPECT_EQ(fast.air.back().substr(0, 8), "outside ") << "the outside packet came";
    ASSERT_EQ(fast.console.size(), slow.console.size());
    benchcase::expect_boards_alike(fast, slow, c.seats, "with fast-forward", "without");
    EXPECT_EQ(fast.air, slow.air);
}

INSTANTIATE_TEST_SUITE_P(Bench, BenchFold, ::testing::Combine(::testing::ValuesIn(kFoldCases), ::testing::ValuesIn(kFoldSteppings)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
