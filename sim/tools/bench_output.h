// The program's output for a bench of several boards: each board's console lines on one
// stream, prefixed "NAME: ", whole lines in simulated-time order (a partial line waits for
// its end or the run's end); one board's console bytes unchanged to a file; every board's
// events with a "board" field, in time order, to a trace file and to other writers (VCD).
// Boards run in rounds, each as far as the air allows; after a round, what is final (before
// the time the bench gives) is merged by time: each board's own order is kept, equal times
// go in the bench's board order, the air's records last. Boards of a round may run on
// several threads: each writes only its own buffers.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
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
    // Every event of the bench, tagged and in time order (call before the run).
    void add_sink(std::function<void(const Event&)> sink);
    // Writes what the last round left and the partial lines at the end of the run.
    void finish();
    // False once a write failed (the program exits with its output error then).
    bool ok() const;

private:
    struct Line {
        Picos time;
        std::string text;
    };
    void listen();
    void flush(Picos before);
    void put(std::FILE* f, std::string_view text);
    // The trace's lines go out in chunks of about kTraceChunk bytes, the rest at the end.
    static constexpr std::size_t kTraceChunk = 64 * 1024;
    void write_trace(std::FILE* f);

    Bench& bench_;
    std::FILE* console_;
    std::vector<std::string> partial_;       // per board
    std::vector<std::vector<Line>> lines_;   // per board, this round's
    std::vector<std::vector<Event>> events_; // per board and the bench's own last
    std::vector<std::function<void(const Event&)>> sinks_;
    std::FILE* trace_ = nullptr;
    TextBuffer trace_lines_{kTraceChunk + 4096};
    bool ok_ = true;
    std::vector<char> copies_ok_;  // per board: its console file's writes
};

}  // namespace sim
