// The firmware coverage of every board a process runs (a whole test run): each board's
// counts from its load on, added up per image as each board goes, and written as one
// tracefile (the lines of images that share source files add up).
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/board/board.h"
#include "sim/tools/coverage_report.h"
#include "sim/tools/execution_counts.h"

namespace sim {

class CoverageSession final : public BoardWatcher {
public:
    // Watches every board loaded from now on, until it is destroyed.
    CoverageSession();
    ~CoverageSession();
    CoverageSession(const CoverageSession&) = delete;
    CoverageSession& operator=(const CoverageSession&) = delete;

    // The session watching now, or null.
    static CoverageSession* active();

    void loaded(Board& board) override;
    void unloading(Board& board) override;

    // The counts of a board being watched (null: not watched, its image unreadable).
    ExecutionCounts* counts_of(const Board& board);
    // Every board's coverage so far, of those still running too.
    CoverageData data();
    // Writes data() as an lcov tracefile; std::runtime_error with a message when it cannot.
    void write(const std::string& path);

private:
    std::shared_ptr<const DebugInfo> info_for(const std::string& path);

    std::mutex mutex_;
    std::map<const Board*, std::unique_ptr<ExecutionCounts>> boards_;
    std::map<std::string, std::shared_ptr<const DebugInfo>> infos_;  // by path, size and time
    std::map<const DebugInfo*, std::unique_ptr<ExecutionCounts>> done_;  // the boards gone, per image
};

// With DUORADIO_FIRMWARE_COVERAGE=DIR set: a session over the whole process, written when
// it exits to DIR/PROGRAM.PID.info (make coverage runs the test suites so). Returns
// whether one was started.
bool start_coverage_from_environment(const char* program);
// Writes that session's file now (once; exit() does it too): for a process that leaves
// with _Exit.
void finish_coverage_from_environment();

}  // namespace sim
