// Firmware coverage from Python: a board's own (Board(..., coverage=True), coverage(),
// write_coverage()) and a whole run's (start_session_coverage(), write_session_coverage(),
// what the pytest option --firmware-coverage uses).
#pragma once
#include <memory>

#include "sim/board/board.h"
#include "sim/python/support.h"
#include "sim/tools/coverage_report.h"
#include "sim/tools/execution_counts.h"

namespace duoradio_py {

// A board's counts: the session's, when one watches the board, else its own.
class BoardCoverage {
public:
    // Raises ImageError when the image's debug information cannot be read.
    BoardCoverage(sim::Board& board, const std::string& image);
    BoardCoverage(const BoardCoverage&) = delete;
    BoardCoverage& operator=(const BoardCoverage&) = delete;
    sim::CoverageData data() const;

private:
    std::unique_ptr<sim::ExecutionCounts> own_;
    sim::ExecutionCounts* counts_ = nullptr;
};

// {path: {"lines": {line: hits}, "functions": {name: {"line": n, "hits": n}},
//         "branches": {(line, block, branch): taken or None}}}
py::dict coverage_dict(const sim::CoverageData& data);
// Writes the tracefile; OSError naming the file when it cannot be written.
void write_coverage(const sim::CoverageData& data, py::handle path);

void bind_coverage(py::module_& m);

}  // namespace duoradio_py
