// The tracefile and the profile are the same with and without fast-forward: folded ticks
// and skipped passes count as if they had run, with their calls and cycles, over the
// receive loop with an injected packet, over the transmitter's absent radio (its waits
// counted and their ticks folded, a quiet loop inside each counted pass) and across a
// software reset.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "sim/board/board.h"
#include "sim/radio/radio_scenario.h"
#include "sim/tools/coverage_report.h"
#include "sim/tools/execution_counts.h"
#include "sim/tools/profile_report.h"
#include "tests/coverage/coverage_support.h"
#include "tests/fastforward/wait_bound.h"

namespace {

using coverage_test::firmware;

struct Case {
    const char* name;
    const char* image;              // under the firmware folder
    const char* radio;              // --radio's setting, or null
    const char* inject;             // --inject's, or null
    std::uint32_t wait_reads;       // the radio waits' bound, when not the firmware's
    std::vector<double> stops;      // seconds: runs stopped and resumed there, the last the end
    std::vector<sim::SkipKind> skips;
    bool cycle_model = true;        // false: one cycle per instruction (the ticks fold over 324 of them)
    const char* entered = nullptr;  // a function the run enters, and how often
    int times = 1;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Files {
    std::string lcov, callgrind;
    std::uint64_t cycles = 0, counted = 0, skipped = 0;
    std::set<sim::SkipKind> skips;
};

// Counts what the core ran, and which detectors skipped.
class SkipKinds final : public sim::ExecutionObserver {
public:
    void executed(std::uint64_t, const sim::Executed&) override {}
    void repeated(const sim::Repeat& r) override { kinds.insert(r.why); }
    std::set<sim::SkipKind> kinds;
};

Files run(const Case& c, bool fast_forward) {
    sim::BoardOptions o;
    o.fast_forward = fast_forward;
    o.cycle_model = c.cycle_model;
    if (c.radio) sim::parse_radio(c.radio, o.radio);
    if (c.inject) sim::parse_inject(c.inject, o.radio);
    sim::Board board(o);
    board.load(firmware(c.image));
    if (c.wait_reads) {
        EXPECT_EQ(ff_test::patch_wait_bound(board, c.wait_reads), 2u) << "the two radio waits";
    }
    SkipKinds kinds;
    board.cpu().set_execution_observer(&kinds);  // handed the records on by the counts
    sim::ExecutionCounts counts(std::make_shared<const sim::DebugInfo>(sim::DebugInfo::load(firmware(c.image))),
                                sim::ExecutionCounts::Options{true});
    counts.attach(board.cpu());
    for (double t : c.stops) {
        const sim::StopInfo s = board.run_until(static_cast<sim::Picos>(t * 1e12));
        EXPECT_EQ(s.reason, sim::StopReason::TimeReached) << s.describe();
    }
    Files f{sim::lcov_text(sim::coverage_of(counts)), sim::callgrind_text(counts, "duoradio.elf"),
            board.cpu().cycles(), counts.total_cycles(), board.cpu().stats().skipped_cycles, kinds.kinds};
    counts.detach();
    board.cpu().set_execution_observer(nullptr);
    return f;
}

class CoverageFastForward : public ::testing::TestWithParam<Case> {};

TEST_P(CoverageFastForward, TracefileAndProfileAreThoseOfEveryPassRun) {
    const Case& c = GetParam();
    const Files fast = run(c, true), slow = run(c, false);
    EXPECT_EQ(slow.counted, slow.cycles) << "every cycle in the counts";
    EXPECT_EQ(fast.counted, fast.cycles);
    EXPECT_EQ(fast.cycles, slow.cycles);
    EXPECT_TRUE(fast.lcov == slow.lcov) << "the tracefiles differ";
    EXPECT_TRUE(fast.callgrind == slow.callgrind) << "the profiles differ";
    EXPECT_GT(fast.skipped, fast.cycles / 2) << "most of the run was skipped";
    EXPECT_EQ(slow.skipped, 0u);
    for (sim::SkipKind k : c.skips) EXPECT_TRUE(fast.skips.count(k)) << "no " << sim::to_string(k);
    if (c.entered) {
        EXPECT_NE(fast.lcov.find("FNDA:" + std::to_string(c.times) + "," + c.entered + "\n"), std::string::npos)
            << c.entered;
    }
}

using sim::SkipKind;

INSTANTIATE_TEST_SUITE_P(
    Runs, CoverageFastForward,
    ::testing::Values(Case{"ReceiveLoopWithPacket", "duoradio", nullptr, "at=4.6,bytes=03616263,rssi=-70", 0, {4.55, 5.2},
                           {SkipKind::IdlePoll, SkipKind::RepeatedPass, SkipKind::TickFold}, true, "recv"},
                      Case{"Spi2AbsentWaitsFolded", "duoradio", "spi2:absent", nullptr, 20000, {6.6},
                           {SkipKind::QuietLoop, SkipKind::CountedWait, SkipKind::TickFold}, false},
                      // A system reset the firmware asks for: skips after it count on from its records.
                      Case{"SoftwareReset", "reset_probe", nullptr, nullptr, 0, {2.0}, {SkipKind::QuietLoop}, true,
                           "Reset_Handler", 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
