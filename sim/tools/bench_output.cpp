#include "sim/tools/bench_output.h"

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

BenchOutput::BenchOutput(Bench& bench, OutputFile* console)
    : bench_(bench), console_(console), partial_(bench.size()), lines_(bench.size()), events_(bench.size() + 1),
      copies_(bench.size()) {
    for (std::size_t i = 0; i < bench.size(); ++i) {
        Board& board = bench.board(i);
        board.on_console([this, i, &board](std::uint8_t b) {
            partial_[i] += static_cast<char>(b);
            if (b != '\n') return;
            lines_[i].push_back({board.scheduler().now(), bench_.name(i) + ": " + partial_[i]});
            partial_[i].clear();
        });
    }
    bench.on_round([this](Picos final) { flush(final); });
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
    copies_[board].push_back({&file, {}});
    const std::size_t k = copies_[board].size() - 1;
    bench_.board(board).on_console([this, board, k](std::uint8_t b) { copies_[board][k].bytes += static_cast<char>(b); });
}

void BenchOutput::flush(Picos before) {
    for (auto& copies : copies_)
        for (Copy& c : copies) {
            c.file->write(c.bytes);
            c.bytes.clear();
        }
    bool any = false;
    merge(lines_, before, [](const Line& l) { return l.time; }, [&](const Line& l) {
        if (console_) console_->write(l.text);
        any = true;
    });
    // A terminal or pipe sees the lines as each round ends.
    if (any && console_) console_->flush();
    merge(events_, before, [](const Event& e) { return e.time; }, [&](const Event& e) {
        for (auto& sink : sinks_)
            if (sink.kinds.has(e.kind)) sink.use(e);
    });
}

void BenchOutput::finish() {
    flush(kNever);
    for (std::size_t i = 0; i < partial_.size(); ++i)
        if (!partial_[i].empty() && console_) console_->write(bench_.name(i) + ": " + partial_[i] + "\n");
    partial_.assign(partial_.size(), {});
    if (console_) console_->flush();
}

}  // namespace sim
