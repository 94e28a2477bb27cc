// Line, function and branch coverage of the firmware's source files, from a run's
// execution counts and the image's debug information, and the lcov tracefile that holds it
// (TN, SF, FN/FNDA/FNF/FNH, BRDA/BRF/BRH, DA/LF/LH, end_of_record; what lcov --summary,
// genhtml and lcov -a read).
//
// - A line is hit as often as the most-run of its instructions ran; an instruction an IT
//   block skips did not run.
// - A function is entered each time one of its copies or inlined instances starts: its
//   entry runs after an instruction outside it, or after a call (recursion).
// - Branches: each conditional branch (B<c>, CBZ, CBNZ) is taken or not; each IT block's
//   condition held or not (one decision per IT block, and another after any instruction in
//   it that may set the flags). Numbered per line in address order: block k, branch 0 taken,
//   1 not taken; "-" where the instruction never ran.
// - Only the source tree's files: those the image names by a relative path.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "sim/tools/execution_counts.h"

namespace sim {

struct FileCoverage {
    std::map<std::uint32_t, std::uint64_t> lines;  // line: hits
    struct Function {
        std::uint32_t line = 0;
        std::uint64_t hits = 0;
    };
    std::map<std::string, Function> functions;  // by name
    // (line, block, branch): times taken (none: the branch never ran)
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::optional<std::uint64_t>> branches;
};

struct CoverageData {
    std::map<std::string, FileCoverage> files;  // by path, relative to the source tree

    // Adds another run's counts: hits add up, a branch that ran in either has run.
    void merge(const CoverageData& other);
    struct Totals {
        std::uint64_t lines = 0, lines_hit = 0, functions = 0, functions_hit = 0, branches = 0, branches_hit = 0;
    };
    Totals totals() const;
};

CoverageData coverage_of(const ExecutionCounts& counts);

// The tracefile; `test` names the test in TN (letters, digits and _ only; "" leaves it empty).
std::string lcov_text(const CoverageData& data, std::string_view test = {});

}  // namespace sim
