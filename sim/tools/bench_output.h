// The event stream and console of a bench of several boards, as the program's outputs
// take them: each board's console lines on one output, prefixed "NAME: ", whole lines in
// simulated-time order (a partial line waits for its end or the run's end); one board's
// console bytes unchanged to a file; every board's events of the kinds a sink asks for,
// with a "board" field, in time order (the air's records with them).
// Boards run in rounds, each as far as the air allows; after a round, what is final (before
// the time the bench gives) is merged by time: each board's own order is kept, equal times
// go in the bench's board order, the air's records last. The boards of a round may run on
// several threads: each writes only its own buffers, and the outputs are written between
// rounds.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "sim/board/bench.h"
#include "sim/tools/output_file.h"

namespace sim {

class BenchOutput {
public:
    // The prefixed console lines go to `console` (not owned; null: nowhere).
    BenchOutput(Bench& bench, OutputFile* console);
    BenchOutput(const BenchOutput&) = delete;
    BenchOutput& operator=(const BenchOutput&) = delete;

    // One board's console bytes as they leave, to `file` (not owned).
    void copy_console(std::size_t board, OutputFile& file);
    // Every event of the bench of these kinds, tagged and in time order (call before the run).
    void add_sink(Kinds kinds, std::function<void(const Event&)> sink);
    // Writes what the last round left and the partial lines at the end of the run.
    void finish();

private:
    struct Line {
        Picos time;
        std::string text;
    };
    struct Sink {
        Kinds kinds;
        std::function<void(const Event&)> use;
    };
    void flush(Picos before);

    Bench& bench_;
    OutputFile* console_;
    std::vector<std::string> partial_;       // per board
    std::vector<std::vector<Line>> lines_;   // per board, this round's
    std::vector<std::vector<Event>> events_; // per board and the bench's own last
    std::vector<Sink> sinks_;
    Kinds listening_;                        // what the sinks take, together
    std::vector<Subscription> subscriptions_;
    struct Copy {
        OutputFile* file;
        std::string bytes;  // since the last round
    };
    std::vector<std::vector<Copy>> copies_;  // per board
};

}  // namespace sim
