// One board of a bench as a debugger sees it: registers, memory, breakpoints and steps are
// that board's; a resume runs the whole bench until the time asked for or a stop of that board.
#pragma once
#include "sim/board/bench.h"
#include "sim/tools/board_debug.h"

namespace sim {

class BenchDebugTarget : public BoardDebugTarget {
public:
    BenchDebugTarget(Bench& bench, std::size_t board)
        : BoardDebugTarget(bench.board(board)), bench_(bench), index_(board) {}

protected:
    StopInfo run_to(Picos until) override { return bench_.run_watching(index_, until); }

private:
    Bench& bench_;
    std::size_t index_;
};

}  // namespace sim
