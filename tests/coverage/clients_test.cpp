// The files as their real readers take them: lcov --summary and lcov -a, genhtml, and
// callgrind_annotate, on the probe image (every figure known) and on the firmware as
// duoradio-sim writes them.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>

#include "sim/board/board.h"
#include "sim/tools/coverage_report.h"
#include "sim/tools/execution_counts.h"
#include "sim/tools/profile_report.h"
#include "tests/coverage/coverage_support.h"

namespace {

using namespace coverage_test;

const std::string kSource = DUORADIO_SOURCE_DIR;
// Relative to kSource, and also the probe's key in CoverageData::files, so it must be spelled as
// the coverage data spells it.
const std::string kProbeSource = "tests/coverage/images/probe.S";
// Starts with a space because it is appended to finished commands; lcov leaves branch data out
// unless this setting turns it on.
const std::string kLcovBranches = " --rc lcov_branch_coverage=1";

// The probe image run up to its symbol done. The counts are attached after the load and before the
// run, so their totals can be compared with the CPU's own. counts is declared after board and so
// is destroyed first, while the CPU it is attached to still exists.
struct Probe {
    sim::Board board;
    std::unique_ptr<sim::ExecutionCounts> counts;
    Probe() {
        board.load(COVERAGE_PROBE_IMAGE);
        counts = std::make_unique<sim::ExecutionCounts>(
            std::make_shared<const sim::DebugInfo>(sim::DebugInfo::load(COVERAGE_PROBE_IMAGE)),
            sim::ExecutionCounts::Options{true});
        counts->attach(board.cpu());
        // EXPECT, since a fatal ASSERT returns from its function and cannot stand in a
        // constructor: after a failure here the test body still runs.
        EXPECT_EQ(board.run_until_symbol("done", sim::kPicosPerSecond).reason, sim::StopReason::PcReached);
    }
};

// "lines......: 85.8% (502 of 585 lines)": (502, 585)
std::pair<std::uint64_t, std::uint64_t> summary_figures(const std::string& text, const std::string& what) {
    std::smatch m;
    const std::regex re(what + R"(\.+: [0-9.]+% \(([0-9]+) of ([0-9]+) )");
    // Without a matching line both figures are 2^64 - 1, which no real total equals, so the
    // caller's comparison fails and prints the text.
    if (!std::regex_search(text, m, re)) return {~0ull, ~0ull};
    return {std::stoull(m[1]), std::stoull(m[2])};
}

// The data behind the tracefile is the reference: lcov's totals are compared with data.totals(),
// and its merge with what CoverageData::merge makes of the same data.
TEST(CoverageClients, LcovSummarizesAndMergesTheTracefile) {
    const Probe p;
    const sim::CoverageData data = sim::coverage_of(*p.counts);
    const TempDir dir("lcov");
    write_file(dir.path / "probe.info", sim::lcov_text(data, "probe"));
    int status = 0;
    const std::string summary = run("lcov --summary '" + (dir.path / "probe.info").string() + "'" + kLcovBranches, status);
    ASSERT_EQ(status, 0) << summary;
    const sim::CoverageData::Totals t = data.totals();
    EXPECT_EQ(summary_figures(summary, "lines"), std::pair(t.lines_hit, t.lines)) << summary;
    EXPECT_EQ(summary_figures(summary, "functions"), std::pair(t.functions_hit, t.functions)) << summary;
    EXPECT_EQ(summary_figures(summary, "branches"), std::pair(t.branches_hit, t.branches)) << summary;

    // Two runs merged: every count doubles, a branch that never ran stays "-".
    const std::string merged = (dir.path / "merged.info").string();
    const std::string out = run("lcov -q -a '" + (dir.path / "probe.info").string() + "' -a '" +
                                    (dir.path / "probe.info").string() + "' -o '" + merged + "'" + kLcovBranches,
                                status);
    ASSERT_EQ(status, 0) << out;
    sim::CoverageData twice = data;
    twice.merge(data);
    std::ifstream in(merged);
    std::size_t da = 0, brda = 0;
    // Records are looked up in this one file, so the probe's tracefile must hold no other source;
    // at() throws on a line or branch the data does not have.
    const sim::FileCoverage& f = twice.files.at(kProbeSource);
    for (std::string line; std::getline(in, line);) {
        unsigned l = 0, b = 0, br = 0;
        unsigned long long hits = 0;
        // Text, as the field may be a dash instead of a number; %23s leaves room for the
        // terminator, and a 64-bit count needs at most 20 digits.
        char taken[24] = "";
        if (std::sscanf(line.c_str(), "DA:%u,%llu", &l, &hits) == 2) {
            ++da;
            EXPECT_EQ(hits, f.lines.at(l)) << line;
        } else if (std::sscanf(line.c_str(), "BRDA:%u,%u,%u,%23s", &l, &b, &br, taken) == 4) {
            ++brda;
            // An empty value is expected as a dash and a count of zero as 0; the two must stay
            // distinct through the merge.
            const auto& want = f.branches.at({l, b, br});
            EXPECT_EQ(std::string(taken), want ? std::to_string(*want) : "-") << line;
        }
    }
    // The loop checks the records that are there; these totals find the ones lcov left out.
    EXPECT_EQ(da, f.lines.size());
    EXPECT_EQ(brda, f.branches.size());
}

TEST(CoverageClients, GenhtmlRendersTheFirmwaresSourceFiles) {
    const TempDir dir("genhtml");
    const std::string info = (dir.path / "run.info").string();
    int status = 0;
    std::string out = run_sim("--seconds 1 --coverage '" + info + "' '" + firmware() + "'", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("coverage in " + info + ": lines "), std::string::npos) << out;
    // From the source tree, where the tracefile's paths lead.
    out = run("cd '" + kSource + "' && genhtml -q --branch-coverage -o '" + (dir.path / "html").string() + "' '" +
                  info + "'",
              status);
    ASSERT_EQ(status, 0) << out;
    // genhtml can warn and still exit with 0, so the status alone does not show a problem.
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    for (const char* page : {"index.html", "src/index.html", "src/main.cpp.gcov.html", "chip/index.html"})
        EXPECT_TRUE(fs::exists(dir.path / "html" / page)) << page;
    const std::string html = slurp(dir.path / "html" / "src" / "main.cpp.gcov.html");
    EXPECT_NE(html.find("lineCov"), std::string::npos) << "lines run";
    EXPECT_NE(html.find("lineNoCov"), std::string::npos) << "and lines not run (the fault paths)";
}

// The probe's source gives the expected cycles in its comments, and callgrind_annotate prints a
// source line behind its cost, so one output line holds both the figure and its expectation.
TEST(ProfileClients, CallgrindAnnotateShowsEachLinesCycles) {
    Probe p;
    const TempDir dir("annotate");
    const std::string file = (dir.path / "probe.callgrind").string();
    write_file(file, sim::callgrind_text(*p.counts, COVERAGE_PROBE_IMAGE));
    int status = 0;
    // The threshold of 100 keeps functions of small cost, the large context keeps source lines far
    // from a costed one, and without percentages the columns are bare numbers for the patterns
    // below.
    const std::string out = run("cd '" + kSource + "' && callgrind_annotate --show-percs=no --threshold=100 --auto=yes "
                                "--context=100000 '" + file + "'",
                                status);
    ASSERT_EQ(status, 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(([0-9,]+) +([0-9,]+) +PROGRAM TOTALS)"))) << out;
    // 1,234 becomes 1234; a lone dot is how callgrind_annotate prints a zero cost.
    auto number = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), ','), s.end());
        return s == "." ? 0ull : std::stoull(s);
    };
    EXPECT_EQ(number(m[1]), p.board.cpu().cycles());
    EXPECT_EQ(number(m[2]), p.board.cpu().stats().instructions);

    // The annotated source: each instruction line with the cycles its comment gives.
    std::ifstream src(kSource + "/" + kProbeSource);
    std::vector<std::string> lines;
    for (std::string l; std::getline(src, l);) lines.push_back(l);
    std::size_t checked = 0;
    std::istringstream annotated(out);
    for (std::string l; std::getline(annotated, l);) {
        const std::size_t at = l.find("@ hits=");
        if (at == std::string::npos) continue;
        const std::size_t cycles = l.find("cycles=");
        ASSERT_NE(cycles, std::string::npos) << l;
        std::istringstream w(l);
        std::string first;
        w >> first;
        // The first word is the cycles column; 7 is the length of "cycles=", and stoull stops at
        // the first character after the digits.
        EXPECT_EQ(number(first), std::stoull(l.substr(cycles + 7))) << l;
        ++checked;
    }
    std::size_t want = 0;
    for (const auto& l : lines) want += l.find("@ hits=") != std::string::npos;
    EXPECT_EQ(checked, want) << out;
}

TEST(ProfileClients, CallgrindAnnotateReadsTheFirmwaresProfile) {
    const TempDir dir("firmware");
    const std::string file = (dir.path / "run.callgrind").string();
    int status = 0;
    std::string out = run_sim("--seconds 1 --profile '" + file + "' '" + firmware() + "'", status);
    ASSERT_EQ(status, 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(profile of ([0-9]+) cycles)"))) << out;
    // Converted before out is assigned again: the matches in m are iterators into it.
    const std::uint64_t cycles = std::stoull(m[1]);
    // Inclusive costs count what a function calls as well, so Reset_Handler and main rank high in
    // the list even if their own cost is small.
    out = run("cd '" + kSource + "' && callgrind_annotate --inclusive=yes --show-percs=no --auto=no '" + file + "'",
              status);
    ASSERT_EQ(status, 0) << out;
    std::string totals;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(([0-9,]+) +[0-9,]+ +PROGRAM TOTALS)"))) << out;
    totals = m[1];
    totals.erase(std::remove(totals.begin(), totals.end(), ','), totals.end());
    EXPECT_EQ(std::stoull(totals), cycles);
    // Everything the thread runs is inside Reset_Handler, which calls main.
    for (const char* fn : {"startup_stm32f302x8.S:Reset_Handler", "src/main.cpp:main", "exception 15 (SysTick)"})
        EXPECT_NE(out.find(fn), std::string::npos) << fn << "\n" << out;
}

}  // namespace
