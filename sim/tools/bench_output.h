// The program's output for a bench of several boards: each board's console lines on one
// stream, prefixed "NAME: ", whole lines in simulated-time order (a partial line waits for
// its end or the run's end); one board's console bytes unchanged to a file; one trace of
// every board's events with a "board" field, in time order. Boards run in rounds, so both
// are sorted once a round ends (equal times: the bench's board order).
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/bench.h"

namespace sim {

class BenchOutput {
public:
    // Writes to `console` (stdout) and, when given, `trace`. Nothing is owned.
    BenchOutput(Bench& bench, std::FILE* console, std::FILE* trace);
    BenchOutput(const BenchOutput&) = delete;
    BenchOutput& operator=(const BenchOutput&) = delete;

    // One board's console bytes as they leave, to `file` (not owned).
    void copy_console(std::size_t board, std::FILE* file);
    // Writes the partial lines left at the end of the run.
    void finish();
    // False once a write failed (the program exits with its output error then).
    bool ok() const { return ok_; }

private:
    struct Line {
        Picos time;
        std::string text;
    };
    void flush();
    void put(std::FILE* f, const std::string& text);

    Bench& bench_;
    std::FILE* console_;
    std::FILE* trace_;
    std::vector<std::string> partial_;  // per board
    std::vector<Line> lines_, events_;  // this round's, in the order made
    bool ok_ = true;
};

}  // namespace sim
