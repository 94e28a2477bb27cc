#include "sim/tools/bench_output.h"

namespace sim {
namespace {

// Merges per-source sequences by time, each kept in its own order; ties to the lower source.
template <class T, class Time, class Use>
void merge(std::vector<std::vector<T>>& sources, Time time, Use use) {
    std::vector<std::size_t> at(sources.size(), 0);
    for (;;) {
        std::size_t best = sources.size();
        for (std::size_t s = 0; s < sources.size(); ++s)
            if (at[s] < sources[s].size() &&
                (best == sources.size() || time(sources[s][at[s]]) < time(sources[best][at[best]])))
                best = s;
        if (best == sources.size()) break;
        use(sources[best][at[best]++]);
    }
    for (auto& s : sources) s.clear();
}

}  // namespace

BenchOutput::BenchOutput(Bench& bench, OutputFile* console)
    : bench_(bench), console_(console), partial_(bench.size()), lines_(bench.size()), events_(bench.size() + 1) {
    for (std::size_t i = 0; i < bench.size(); ++i) {
        Board& board = bench.board(i);
        board.on_console([this, i, &board](std::uint8_t b) {
            partial_[i] += static_cast<char>(b);
            if (b != '\n') return;
            lines_[i].push_back({board.scheduler().now(), bench_.name(i) + ": " + partial_[i]});
            partial_[i].clear();
        });
    }
    bench.on_round([this](Picos) { flush(); });
}

void BenchOutput::add_sink(Kinds kinds, std::function<void(const Event&)> sink) {
    sinks_.push_back({kinds, std::move(sink)});
    if ((listening_ | kinds) == listening_) return;
    // One subscription per board (and the bench's own stream) for every kind a sink takes.
    listening_ = listening_ | kinds;
    subscriptions_.clear();
    for (std::size_t i = 0; i < bench_.size(); ++i)
        subscriptions_.push_back(bench_.board(i).events().connect(listening_, [this, i](const Event& e) {
            events_[i].push_back(e);
            events_[i].back().board = bench_.name(i);
        }));
    // The air's records name their sender and receivers NAME/spiN.
    subscriptions_.push_back(
        bench_.events().connect(listening_, [this](const Event& e) { events_.back().push_back(e); }));
}

void BenchOutput::copy_console(std::size_t board, OutputFile& file) {
    bench_.board(board).on_console([&file](std::uint8_t b) { file.put(static_cast<char>(b)); });
}

void BenchOutput::flush() {
    bool any = false;
    merge(lines_, [](const Line& l) { return l.time; }, [&](const Line& l) {
        if (console_) console_->write(l.text);
        any = true;
    });
    // A terminal or pipe sees the lines as each round ends.
    if (any && console_) console_->flush();
    merge(events_, [](const Event& e) { return e.time; }, [&](const Event& e) {
        for (auto& sink : sinks_)
            if (sink.kinds.has(e.kind)) sink.use(e);
    });
}

void BenchOutput::finish() {
    flush();
    for (std::size_t i = 0; i < partial_.size(); ++i)
        if (!partial_[i].empty() && console_) console_->write(bench_.name(i) + ": " + partial_[i] + "\n");
    partial_.assign(partial_.size(), {});
    if (console_) console_->flush();
}

}  // namespace sim
