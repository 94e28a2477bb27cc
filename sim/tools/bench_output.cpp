#include "sim/tools/bench_output.h"

#include <algorithm>

namespace sim {
namespace {

// Merges the per-source sequences' items before `before` by time, each source kept in its
// own order (up to its first item at or after `before`); ties to the lower source.
template <class T, class Time, class Use>
void merge(std::vector<std::vector<T>>& sources, Picos before, Time time, Use use) {
    std::vector<std::size_t> at(sources.size(), 0), end(sources.size(), 0);
    for (std::size_t s = 0; s < sources.size(); ++s)
        while (end[s] < sources[s].size() && time(sources[s][end[s]]) < before) ++end[s];
    for (;;) {
        std::size_t best = sources.size();
        for (std::size_t s = 0; s < sources.size(); ++s)
            if (at[s] < end[s] && (best == sources.size() || time(sources[s][at[s]]) < time(sources[best][at[best]])))
                best = s;
        if (best == sources.size()) break;
        use(sources[best][at[best]++]);
    }
    for (std::size_t s = 0; s < sources.size(); ++s)
        sources[s].erase(sources[s].begin(), sources[s].begin() + static_cast<std::ptrdiff_t>(end[s]));
}

}  // namespace

BenchOutput::BenchOutput(Bench& bench, std::FILE* console, std::FILE* trace)
    : bench_(bench), console_(console), partial_(bench.size()), lines_(bench.size()), copies_ok_(bench.size(), 1) {
    for (std::size_t i = 0; i < bench.size(); ++i) {
        Board& board = bench.board(i);
        board.on_console([this, i, &board](std::uint8_t b) {
            partial_[i] += static_cast<char>(b);
            if (b != '\n') return;
            lines_[i].push_back({board.scheduler().now(), bench_.name(i) + ": " + partial_[i]});
            partial_[i].clear();
        });
    }
    if (trace)
        add_sink([this, trace](const Event& e) {
            append_json(trace_lines_, e);
            trace_lines_.put('\n');
            if (trace_lines_.size() >= kTraceChunk) write_trace(trace);
        });
    trace_ = trace;
    bench.on_round([this](Picos final) { flush(final); });
}

void BenchOutput::add_sink(std::function<void(const Event&)> sink) {
    if (sinks_.empty()) listen();
    sinks_.push_back(std::move(sink));
}

void BenchOutput::listen() {
    events_.resize(bench_.size() + 1);
    for (std::size_t i = 0; i < bench_.size(); ++i)
        bench_.board(i).events().subscribe([this, i](const Event& e) {
            events_[i].push_back(e);
            events_[i].back().board = bench_.name(i);
        });
    // The air's records name their sender and receivers NAME/spiN.
    bench_.events().subscribe([this](const Event& e) { events_.back().push_back(e); });
}

void BenchOutput::copy_console(std::size_t board, std::FILE* file) {
    bench_.board(board).on_console([this, board, file](std::uint8_t b) {
        if (std::fputc(b, file) == EOF) copies_ok_[board] = 0;
    });
}

bool BenchOutput::ok() const {
    return ok_ && std::find(copies_ok_.begin(), copies_ok_.end(), 0) == copies_ok_.end();
}

void BenchOutput::put(std::FILE* f, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) ok_ = false;
}

void BenchOutput::write_trace(std::FILE* f) {
    if (!trace_lines_.empty()) put(f, trace_lines_.view());
    trace_lines_.clear();
}

void BenchOutput::flush(Picos before) {
    bool any = false;
    merge(lines_, before, [](const Line& l) { return l.time; }, [&](const Line& l) {
        put(console_, l.text);
        any = true;
    });
    if (any && std::fflush(console_) != 0) ok_ = false;
    merge(events_, before, [](const Event& e) { return e.time; }, [&](const Event& e) {
        for (auto& sink : sinks_) sink(e);
    });
}

void BenchOutput::finish() {
    flush(kNever);
    if (trace_) write_trace(trace_);
    for (std::size_t i = 0; i < partial_.size(); ++i)
        if (!partial_[i].empty()) put(console_, bench_.name(i) + ": " + partial_[i] + "\n");
    if (std::fflush(console_) != 0) ok_ = false;
}

}  // namespace sim
