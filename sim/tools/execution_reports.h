// The coverage tracefile and the cycle profile of one board's run (duoradio-sim --coverage,
// --profile): counts attached to the board's core before the run, files written after it.
#pragma once
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "sim/board/board.h"
#include "sim/tools/execution_counts.h"
#include "sim/tools/output_file.h"

namespace sim {

class ExecutionReports {
public:
    // Reads the image's debug information, opens the files (a path that cannot be written
    // fails before the run) and attaches the counts. An empty path: that file is not
    // written. std::runtime_error with a message when the image or a file cannot be used.
    void attach(Board& board, const std::string& coverage_path, const std::string& profile_path);
    // Writes the files and a line each on `log`; false (error()) when a write failed.
    bool finish(std::FILE* log, const std::string& board_name = {});
    bool failed() const { return !error_.empty() || coverage_.failed() || profile_.failed(); }
    std::string error() const {
        return !error_.empty() ? error_ : coverage_.failed() ? coverage_.error() : profile_.error();
    }
    bool attached() const { return counts_ != nullptr; }

private:
    std::unique_ptr<ExecutionCounts> counts_;
    // The image's lines and functions, read beside the run (the counts need only its code).
    std::future<std::shared_ptr<const DebugInfo>> source_;
    OutputFile coverage_, profile_;
    std::string image_, error_;
    bool finished_ = false;
};

}  // namespace sim
