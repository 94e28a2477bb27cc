// Every counter of the coverage and the profile against the probe image, whose source says
// beside each instruction how often it runs, where its branches go and what it costs.
#include <gtest/gtest.h>

#include <memory>
#include <fstream>

#include "sim/board/board.h"
#include "sim/tools/coverage_report.h"
#include "sim/tools/execution_counts.h"
#include "sim/tools/profile_report.h"
#include "tests/coverage/coverage_support.h"

namespace {

using namespace coverage_test;

// This one spelling serves twice: joined to DUORADIO_SOURCE_DIR it opens the annotated source, and
// alone it is the key that coverage files, callgrind lines and call sites are matched against. It
// therefore has to stay relative to the tree.
const std::string kProbeSource = "tests/coverage/images/probe.S";

// Members are destroyed in reverse order, so the counts go before the board whose core they are
// attached to. Both sit on the heap, so returning a ProbeRun moves pointers and leaves the objects
// where they are.
struct ProbeRun {
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<sim::ExecutionCounts> counts;
};

// Runs the probe from its load to `done`, with one simulated second as the limit. The stop is
// checked with EXPECT because gtest's ASSERT needs a function returning void, so after a failure
// the callers still go on with partial counts.
ProbeRun run_probe(bool cycle_model) {
    sim::BoardOptions o;
    o.cycle_model = cycle_model;
    ProbeRun r{std::make_unique<sim::Board>(o), nullptr};
    r.board->load(COVERAGE_PROBE_IMAGE);
    r.counts = std::make_unique<sim::ExecutionCounts>(
        std::make_shared<const sim::DebugInfo>(sim::DebugInfo::load(COVERAGE_PROBE_IMAGE)),
        sim::ExecutionCounts::Options{true});
    // Attached before the first instruction runs: the tests compare the counted totals with the
    // core's own cycles since the load, and anything run earlier would be missing from them.
    r.counts->attach(r.board->cpu());
    const sim::StopInfo s = r.board->run_until_symbol("done", sim::kPicosPerSecond);
    EXPECT_EQ(s.reason, sim::StopReason::PcReached) << s.describe();
    return r;
}

// Parsed at the first call and kept for the process, so the tests share one map from a source line
// to its keys (`hits`, `br`, `entries`, `cycles`, `calls`) and their text.
const Annotations& annotations() {
    static const Annotations a = read_annotations(std::string(DUORADIO_SOURCE_DIR) + "/" + kProbeSource);
    return a;
}

TEST(CoverageProbe, LinesBranchesAndFunctionsAreTheAnnotatedOnes) {
    const ProbeRun r = run_probe(true);
    const sim::CoverageData data = sim::coverage_of(*r.counts);
    ASSERT_EQ(data.files.size(), 1u) << "only the probe's own file, named relative to the tree";
    ASSERT_TRUE(data.files.count(kProbeSource));
    const sim::FileCoverage& f = data.files.at(kProbeSource);

    std::size_t instruction_lines = 0;
    // This loop proves one direction only, that whatever is annotated was reported with the right
    // count. The size comparisons after it prove the other, that nothing was reported beyond the
    // annotations.
    for (const auto& [line, keys] : annotations()) {
        if (auto h = keys.find("hits"); h != keys.end()) {
            ++instruction_lines;
            ASSERT_TRUE(f.lines.count(line)) << "line " << line;
            EXPECT_EQ(f.lines.at(line), std::stoull(h->second)) << "hits of line " << line;
        }
        if (auto b = keys.find("br"); b != keys.end()) {
            const auto [taken, not_taken] = pair_of(b->second);
            // The last number of the key is the way the branch went: 0 for taken, 1 for not taken.
            // Both must be present, even when one of the counts is 0.
            const auto t = f.branches.find({line, 0, 0}), n = f.branches.find({line, 0, 1});
            ASSERT_TRUE(t != f.branches.end() && n != f.branches.end()) << "branches of line " << line;
            EXPECT_EQ(t->second, std::optional<std::uint64_t>(taken)) << "taken at line " << line;
            EXPECT_EQ(n->second, std::optional<std::uint64_t>(not_taken)) << "not taken at line " << line;
        }
        if (auto e = keys.find("entries"); e != keys.end()) {
            bool found = false;
            // Functions are keyed by name while the annotation knows only its line, hence the
            // scan. Several names on one line would each have to show the same entries.
            for (const auto& [name, fn] : f.functions)
                if (fn.line == line) {
                    found = true;
                    EXPECT_EQ(fn.hits, std::stoull(e->second)) << name << " at line " << line;
                }
            EXPECT_TRUE(found) << "no function at line " << line;
        }
    }
    EXPECT_EQ(f.lines.size(), instruction_lines) << "a line with instructions but no annotation, or the reverse";
    std::size_t branch_lines = 0, functions = 0;
    for (const auto& [line, keys] : annotations()) {
        branch_lines += keys.count("br");
        functions += keys.count("entries");
    }
    // Each annotated branch gives two entries, taken and not taken, so three `br` lines would mean
    // six branches.
    EXPECT_EQ(f.branches.size(), 2 * branch_lines) << "a branch the source does not name";
    EXPECT_EQ(f.functions.size(), functions);
}

// The line of the probe's source that holds `text`.
std::uint32_t probe_line(const std::string& text) {
    // Gives the first line containing the text, comments included, so the text searched for must
    // not occur earlier in the source. Lines count from 1, which leaves 0 free to mean not found.
    std::ifstream in(std::string(DUORADIO_SOURCE_DIR) + "/" + kProbeSource);
    std::string line;
    for (std::uint32_t n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos) return n;
    ADD_FAILURE() << "no line with " << text;
    return 0;
}

TEST(CoverageProbe, ABranchThatNeverRanIsADash) {
    // Stopped before the second call of count_down: its CBZ ran once and fell through;
    // choose's IT block never ran.
    sim::Board board;
    board.load(COVERAGE_PROBE_IMAGE);
    sim::ExecutionCounts counts(std::make_shared<const sim::DebugInfo>(sim::DebugInfo::load(COVERAGE_PROBE_IMAGE)), {});
    counts.attach(board.cpu());
    ASSERT_EQ(board.run_until_symbol("second_call", sim::kPicosPerSecond).reason, sim::StopReason::PcReached);
    const sim::FileCoverage f = sim::coverage_of(counts).files.at(kProbeSource);
    const std::uint32_t cbz = probe_line("cbz r0"), ite = probe_line("ite gt");
    // A count of 0 and no count differ: the CBZ ran, so its untaken way is 0, while the IT block
    // was never reached and has no value on either way, which the tracefile writes as a dash.
    EXPECT_EQ(f.branches.at({cbz, 0, 0}), std::optional<std::uint64_t>(0));
    EXPECT_EQ(f.branches.at({cbz, 0, 1}), std::optional<std::uint64_t>(1));
    EXPECT_EQ(f.branches.at({ite, 0, 0}), std::nullopt);
    EXPECT_EQ(f.branches.at({ite, 0, 1}), std::nullopt);
    const std::string text = sim::lcov_text(sim::coverage_of(counts));
    EXPECT_NE(text.find("BRDA:" + std::to_string(ite) + ",0,0,-\n"), std::string::npos) << text;
}

struct TimingCase {
    const char* name;
    bool cycle_model;
};

// gtest finds this by argument-dependent lookup and prints the case's name in failures instead of
// the struct's raw bytes.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class ProfileProbe : public ::testing::TestWithParam<TimingCase> {};

TEST_P(ProfileProbe, CyclesPerLineCallsAndTotalsAreTheCoresOwn) {
    const ProbeRun r = run_probe(GetParam().cycle_model);
    const Callgrind cg = read_callgrind(sim::callgrind_text(*r.counts, COVERAGE_PROBE_IMAGE));
    // The order matters below: index 0 of each cost vector is cycles and index 1 is instructions.
    ASSERT_EQ(cg.events, (std::vector<std::string>{"Cycles", "Instructions"}));
    const std::uint64_t cycles = r.board->cpu().cycles();
    ASSERT_EQ(cg.summary, (std::vector<std::uint64_t>{cycles, r.board->cpu().stats().instructions}));
    EXPECT_EQ(cg.totals, cg.summary);
    std::uint64_t own = 0;
    std::map<std::uint32_t, std::vector<std::uint64_t>> per_line;
    for (const auto& [key, costs] : cg.lines) {
        // Added before the filter on the source file, because the total must also take in costs
        // that lie on no probe line, such as an exception's entry and return.
        own += costs[0];
        if (std::get<1>(key) != kProbeSource) continue;
        auto& l = per_line[std::get<2>(key)];
        // Zeroes both sums at a line's first sight and changes nothing later. One line can come
        // under several keys, so its costs are added up.
        l.resize(2);
        l[0] += costs[0];
        l[1] += costs[1];
    }
    EXPECT_EQ(own, cycles) << "every cycle belongs to a line or an exception's entry and return";

    for (const auto& [line, keys] : annotations()) {
        if (!keys.count("cycles")) continue;
        const std::uint64_t want = std::stoull(keys.at("cycles"));
        // A line with no costs reads as zero instead of throwing, so an annotation of 0 cycles
        // still passes. The conditional yields a temporary, which the reference keeps alive.
        const auto& got = per_line.count(line) ? per_line.at(line) : std::vector<std::uint64_t>{0, 0};
        // With one cycle per instruction, each line costs its instructions, those an IT
        // block skips among them.
        if (GetParam().cycle_model) {
            EXPECT_EQ(got[0], want) << "cycles of line " << line;
        } else {
            EXPECT_EQ(got[0], got[1]) << "cycles of line " << line;
        }
        if (auto c = keys.find("calls"); c != keys.end()) {
            const auto [calls, inclusive] = pair_of(c->second);
            bool found = false;
            for (const auto& call : cg.calls)
                if (call.site_file == kProbeSource && call.site_line == line) {
                    found = true;
                    EXPECT_EQ(call.calls, calls) << "calls at line " << line;
                    // The annotated inclusive cost is in the cycle model's cycles, so it is
                    // compared only with the model on; the number of calls holds in both timings.
                    if (GetParam().cycle_model) {
                        EXPECT_EQ(call.inclusive[0], inclusive) << "inclusive at line " << line;
                    }
                }
            EXPECT_TRUE(found) << "no call at line " << line;
        }
    }

    // Each exception a root: its entry and return cycles (12 and 10 in either timing, no
    // wait states), and the call of its handler.
    const std::uint64_t entry_return = 12 + 10;
    for (const auto& [root, handler] : {std::pair{"exception 14 (PendSV)", "pendsv_handler"},
                                        std::pair{"exception 15 (SysTick)", "systick_handler"}}) {
        EXPECT_EQ(cg.own(root), entry_return) << root;
        bool found = false;
        for (const auto& call : cg.calls)
            if (call.caller == root) {
                found = true;
                EXPECT_EQ(call.callee, handler);
                EXPECT_EQ(call.calls, 1u);
                // The call's inclusive cost equals the handler's own cost only as long as the
                // handler calls nothing itself.
                EXPECT_EQ(call.inclusive[0], cg.own(handler));
            }
        EXPECT_TRUE(found) << root << " calls no handler";
    }
    // The tail call: leaf under tail_caller, returning to probe_reset.
    bool tail = false;
    for (const auto& call : cg.calls) tail |= call.caller == "tail_caller" && call.callee == "leaf";
    EXPECT_TRUE(tail);
}

INSTANTIATE_TEST_SUITE_P(Timings, ProfileProbe,
                         ::testing::Values(TimingCase{"CycleModel", true}, TimingCase{"OneCycle", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A function the host calls (Board::call) runs under a root of its own and counts as an
// entry; the code it interrupted goes on in its own calls.
TEST(ProfileCalls, AHostCallIsARootOfItsOwn) {
    ProbeRun r = run_probe(true);
    const sim::CallResult c = r.board->call("count_down", {2});
    ASSERT_TRUE(c.returned) << c.stop.describe();
    ASSERT_EQ(r.board->run_for(sim::kPicosPerMs).reason, sim::StopReason::TimeReached);  // back at `done`
    const sim::FileCoverage f = sim::coverage_of(*r.counts).files.at(kProbeSource);
    EXPECT_EQ(f.functions.at("count_down").hits, 3u) << "two calls and the host's";
    const Callgrind cg = read_callgrind(sim::callgrind_text(*r.counts, COVERAGE_PROBE_IMAGE));
    std::size_t host_calls = 0;
    for (const auto& call : cg.calls)
        if (call.caller == "host call") {
            ++host_calls;
            EXPECT_EQ(call.callee, "count_down");
            EXPECT_EQ(call.calls, 1u);
            // CBZ falls through (1), two SUBS (2), BNE taken then not (2 + 1), BX LR (2).
            EXPECT_EQ(call.inclusive[0], 8u);
        }
    // Without this count the loop would pass with no host call at all, or with the call split into
    // several records.
    EXPECT_EQ(host_calls, 1u);
    std::uint64_t own = 0;
    for (const auto& [key, costs] : cg.lines) own += costs[0];
    EXPECT_EQ(own, r.board->cpu().cycles());
}

// The time asleep belongs to the code whose WFI slept: a profile's cycles add up to the
// core's own across a WFI that SysTick wakes (its entry, handler and return included).
TEST(ProfileCalls, TheTimeAsleepIsTheWfisFunctions) {
    constexpr std::uint32_t kCtrl = 0xE000'E010, kLoad = 0xE000'E014, kVal = 0xE000'E018;
    sim::BoardOptions o;
    o.cycle_model = true;
    sim::Board board(o);
    board.load(CYCLES_IMAGE);
    sim::ExecutionCounts counts(std::make_shared<const sim::DebugInfo>(sim::DebugInfo::load(CYCLES_IMAGE)),
                                sim::ExecutionCounts::Options{true});
    counts.attach(board.cpu());
    // Taken after the load and the attach, so the checks compare only the cycles both the core and
    // the counts saw from here on.
    const std::uint64_t c0 = board.cpu().cycles();
    // Enabling comes last: the write to VAL clears the counter, which then reloads 4000 and pends
    // 4001 clocks after the start.
    board.bus_write(kLoad, 4000);
    board.bus_write(kVal, 0);
    board.bus_write(kCtrl, 0x7);  // enabled, its interrupt, the processor clock
    const sim::CallResult r = board.call("wait_wfi", {});
    ASSERT_TRUE(r.returned) << r.stop.describe();
    board.bus_write(kCtrl, 0);
    // Guards the checks that follow: had the WFI returned at once, the sums could still agree
    // without any sleep to attribute.
    ASSERT_GT(board.cpu().cycles() - c0, 4000u) << "it slept";
    EXPECT_EQ(counts.total_cycles(), board.cpu().cycles() - c0);
    const Callgrind cg = read_callgrind(sim::callgrind_text(counts, CYCLES_IMAGE));
    std::uint64_t all = 0;
    for (const auto& [key, costs] : cg.lines) all += costs[0];
    EXPECT_EQ(all, counts.total_cycles());
    // The image's labels have no sizes: its code is "(no symbol)", the handler's context apart.
    EXPECT_GE(cg.own("(no symbol)"), 4000u) << "the sleep is the WFI's code's, not the handler's";
}

}  // namespace
