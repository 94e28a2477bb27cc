/*
 * Takes one board's run from attach() to its report files. attach() puts an ExecutionCounts on the
 * core, the core feeds it while the board runs, and finish() turns the counts into lcov and
 * callgrind text. The image is read twice: its code before the run, everything on a second thread
 * beside it, which finish() joins before it makes a report. finish() does its work once, and only
 * after attach() was given at least one path.
 */
#include "sim/tools/execution_reports.h"

#include <stdexcept>

#include "sim/tools/coverage_report.h"
#include "sim/tools/profile_report.h"

namespace sim {

void ExecutionReports::attach(Board& board, const std::string& coverage_path, const std::string& profile_path) {
    if (coverage_path.empty() && profile_path.empty()) return;
    image_ = board.image().name();
    std::shared_ptr<const DebugInfo> info;
    try {
        info = std::make_shared<const DebugInfo>(DebugInfo::load(image_, DebugInfo::Parts::Code));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot read the image's debug information: ") + e.what());
    }
    // The task works on its own copy of the path. What it returns or throws stays in the future
    // until finish() calls get().
    source_ = std::async(std::launch::async,
                         [path = image_] { return std::make_shared<const DebugInfo>(DebugInfo::load(path)); });
    if (!coverage_path.empty()) coverage_.open(coverage_path, "coverage");
    if (!profile_path.empty()) profile_.open(profile_path, "profile");
    // The profile path alone turns profiling on, so a run for coverage only is spared its cost per
    // block.
    counts_ = std::make_unique<ExecutionCounts>(std::move(info), ExecutionCounts::Options{!profile_path.empty()});
    counts_->attach(board.cpu());
}

bool ExecutionReports::finish(std::FILE* log, const std::string& board_name) {
    if (!counts_ || finished_) return !failed();
    finished_ = true;
    try {
        // Waits for the second read if it is still going; an exception thrown there comes out
        // here.
        counts_->use_info(source_.get());
    } catch (const std::exception& e) {
        error_ = std::string("cannot read the image's debug information: ") + e.what();
        return false;
    }
    const std::string who = board_name.empty() ? "" : board_name + ": ";
    if (coverage_.stream()) {
        const CoverageData data = coverage_of(*counts_);
        coverage_.write(lcov_text(data));
        if (coverage_.close()) {
            const CoverageData::Totals t = data.totals();
            // An empty total gives 0.0 instead of a division by zero; 3 of 4 gives 75.0.
            auto pct = [](std::uint64_t hit, std::uint64_t all) { return all ? 100.0 * hit / all : 0.0; };
            std::fprintf(log,
                         "duoradio-sim: %scoverage in %s: lines %llu of %llu (%.1f %%), branches %llu of %llu "
                         "(%.1f %%), functions %llu of %llu\n",
                         who.c_str(), coverage_.path().c_str(), static_cast<unsigned long long>(t.lines_hit),
                         static_cast<unsigned long long>(t.lines), pct(t.lines_hit, t.lines),
                         static_cast<unsigned long long>(t.branches_hit), static_cast<unsigned long long>(t.branches),
                         pct(t.branches_hit, t.branches), static_cast<unsigned long long>(t.functions_hit),
                         static_cast<unsigned long long>(t.functions));
        }
    }
    if (profile_.stream()) {
        profile_.write(callgrind_text(*counts_, image_));
        if (profile_.close())
            std::fprintf(log, "duoradio-sim: %sprofile of %llu cycles in %s (callgrind_annotate %s)\n", who.c_str(),
                         static_cast<unsigned long long>(counts_->total_cycles()), profile_.path().c_str(),
                         profile_.path().c_str());
    }
    return !failed();
}

}  // namespace sim
