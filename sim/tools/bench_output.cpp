#include "sim/tools/bench_output.h"

#include <algorithm>

namespace sim {

BenchOutput::BenchOutput(Bench& bench, std::FILE* console, std::FILE* trace)
    : bench_(bench), console_(console), trace_(trace), partial_(bench.size()) {
    for (std::size_t i = 0; i < bench.size(); ++i) {
        Board& board = bench.board(i);
        board.on_console([this, i, &board](std::uint8_t b) {
            partial_[i] += static_cast<char>(b);
            if (b != '\n') return;
            lines_.push_back({board.scheduler().now(), bench_.name(i) + ": " + partial_[i]});
            partial_[i].clear();
        });
        if (!trace_) continue;
        board.events().subscribe([this, i](const Event& e) {
            Event tagged{e.time, e.type, {}};
            tagged.add("board", bench_.name(i));
            tagged.fields.insert(tagged.fields.end(), e.fields.begin(), e.fields.end());
            events_.push_back({e.time, to_json(tagged) + '\n'});
        });
    }
    // The air's records name their sender and receivers NAME/spiN.
    if (trace_) bench.events().subscribe([this](const Event& e) { events_.push_back({e.time, to_json(e) + '\n'}); });
    bench.on_round([this](Picos) { flush(); });
}

void BenchOutput::copy_console(std::size_t board, std::FILE* file) {
    bench_.board(board).on_console([this, file](std::uint8_t b) {
        if (std::fputc(b, file) == EOF) ok_ = false;
    });
}

void BenchOutput::put(std::FILE* f, const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) ok_ = false;
}

void BenchOutput::flush() {
    const auto by_time = [](const Line& a, const Line& b) { return a.time < b.time; };
    std::stable_sort(lines_.begin(), lines_.end(), by_time);
    for (const Line& l : lines_) put(console_, l.text);
    if (!lines_.empty() && std::fflush(console_) != 0) ok_ = false;
    lines_.clear();
    if (!trace_) return;
    std::stable_sort(events_.begin(), events_.end(), by_time);
    for (const Line& l : events_) put(trace_, l.text);
    events_.clear();
}

void BenchOutput::finish() {
    flush();
    for (std::size_t i = 0; i < partial_.size(); ++i)
        if (!partial_[i].empty()) put(console_, bench_.name(i) + ": " + partial_[i] + "\n");
    if (std::fflush(console_) != 0 || (trace_ && std::fflush(trace_) != 0)) ok_ = false;
}

}  // namespace sim
