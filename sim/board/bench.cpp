// The bench's rounds. Each round ends at the earliest of: a round's length on (shorter than
// any packet the radios would send now), the end of a transmission on the air (receptions
// are judged there, with every board at that time), the next outside signal, the run's limit. Boards run in bench order to the round's end,
// then the bench fires its own events and the air settles the transmissions that ended.
// Nothing a board does in a round reaches another board before the round's end (the air's
// lag), so each board's run, fast-forward included, is the one it would have alone with
// the same air news: the same images and options give the same output, byte for byte.
// What the bench does to a board between its runs (an outside signal, a packet judged into
// its receiver) its CPU is told of, as of a host access.
#include "sim/board/bench.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <unicorn/unicorn.h>

#include "sim/board/board_radios.h"

namespace sim {

Bench::Bench(std::vector<BenchBoard> boards, BenchOptions options) {
    if (boards.empty()) throw std::invalid_argument("a bench needs at least one board");
    for (const auto& b : boards) {
        if (!valid_name(b.name)) throw std::invalid_argument("not a board name (letters, digits, _ and -): '" + b.name + "'");
        if (std::count_if(boards.begin(), boards.end(), [&b](const BenchBoard& o) { return o.name == b.name; }) > 1)
            throw std::invalid_argument("board name given twice: " + b.name);
        names_.push_back(b.name);
    }
    if (boards.size() == 1) {  // alone: its own air and clock, exactly as a Board
        BoardOptions o = boards[0].options;
        for (auto& p : options.injections) o.radio.injections.push_back(p);
        for (auto& c : options.busy) o.radio.busy.push_back(c);
        if (options.path_loss_db) o.radio.path_loss_db = options.path_loss_db;
        boards_.push_back(std::make_unique<Board>(std::move(o)));
    } else {
        air_ = std::make_unique<Air>(sched_, events_);
        air_->set_bench(kAirLag);
        if (options.path_loss_db) air_->set_path_loss_db(*options.path_loss_db);
        if (options.board_loss_db) air_->set_board_loss_db(*options.board_loss_db);
        for (unsigned i = 0; i < boards.size(); ++i)
            boards_.push_back(std::make_unique<Board>(boards[i].options, BenchSeat{air_.get(), i, boards[i].name}));
        for (const auto& p : options.injections) air_->inject(p);
        for (const auto& c : options.busy) air_->hold_carrier(c);
    }
    for (const auto& p : options.pair_loss) {
        const std::size_t a = index_of(p.a), b = index_of(p.b);
        if (a == size() || b == size()) throw std::invalid_argument("path loss for an unknown board: " + p.a + "," + p.b);
        if (a == b) throw std::invalid_argument("path loss between two boards, not " + p.a + " and itself (--path-loss)");
        if (air_) air_->set_pair_loss_db(static_cast<unsigned>(a), static_cast<unsigned>(b), p.db);
    }
    stops_.resize(size());
    stopped_.assign(size(), false);
}

Bench::~Bench() = default;

bool Bench::valid_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
    });
}

std::size_t Bench::index_of(std::string_view name) const {
    return static_cast<std::size_t>(std::find(names_.begin(), names_.end(), name) - names_.begin());
}

Air& Bench::air() { return air_ ? *air_ : boards_[0]->radios().air(); }
Scheduler& Bench::scheduler() { return air_ ? sched_ : boards_[0]->scheduler(); }
EventBus& Bench::events() { return air_ ? events_ : boards_[0]->events(); }
Picos Bench::now() const { return air_ ? sched_.now() : boards_[0]->now(); }

StopInfo Bench::run_watching(std::size_t watch, Picos limit) {
    if (!air_) return boards_[0]->cpu().run(RunGoal{limit, {}, {}});
    // The debugger's board is never stopped for good: the debugger may have reset it or moved
    // its PC since. It runs again from where it stands, and stops again at once if it must
    // (left out, it would stand while the others ran and its debugger's run never end).
    if (watch < size()) stopped_[watch] = false;
    for (;;) {
        if (!in_round_) {
            const Picos t = sched_.now();
            if (t >= limit) return StopInfo{StopReason::TimeReached, 0, 0, {}};
            if (stop_ && stop_()) return StopInfo{StopReason::Condition, 0, 0, {}};
            // Every board stopped for good: nothing more can happen on the bench.
            if (std::all_of(stopped_.begin(), stopped_.end(), [](bool s) { return s; })) return stops_[watch < size() ? watch : 0];
            const Picos length = std::clamp(air_->shortest_packet(), kMinRound, kRound);
            round_end_ = std::min({limit, t + length, sched_.next_due()});
            if (all_idle()) round_end_ = limit;  // nothing can happen any more: one round to the end
            if (const Picos e = air_->next_end(); e > t) round_end_ = std::min(round_end_, e);
            in_round_ = true;
            next_ = 0;
        }
        for (; next_ < size(); ++next_) {
            Board& b = *boards_[next_];
            if (stopped_[next_] || b.now() >= round_end_) continue;
            // The CPU directly: the rounds leave no "stop" events, the end of the run does.
            const StopInfo s = b.cpu().run(RunGoal{round_end_, {}, {}});
            stops_[next_] = s;
            if (s.reason == StopReason::TimeReached) continue;
            if (next_ == watch && (s.reason == StopReason::Breakpoint || s.reason == StopReason::Stepped))
                return s;  // the debugger's stop: this board goes on from here
            stopped_[next_] = true;
            b.report_stop(s);
            if (next_ == watch) {
                ++next_;
                return s;
            }
        }
        sched_.advance_to(round_end_);
        air_->settle();
        // Outside signals and judged packets changed radios between their boards' runs: each
        // such board's loops must be seen afresh, or a skip would pass over what they now read.
        for (unsigned i : air_->take_changed()) boards_[i]->cpu().changed_outside();
        in_round_ = false;
        for (auto& cb : round_sinks_) cb(round_end_);
    }
}

// Every board stopped, or in an idle loop that only the run's limit ends (its last run said
// so) with no event to come on its clock; nothing on the air and nothing due on the bench's
// clock. No board can then send, so none can receive.
bool Bench::all_idle() {
    if (sched_.next_due() != kNever || air_->next_end() != kNever) return false;
    for (std::size_t i = 0; i < size(); ++i) {
        if (stopped_[i]) continue;
        const StopInfo& s = stops_[i];
        if (s.reason != StopReason::TimeReached || s.detail.empty() || boards_[i]->scheduler().next_due() != kNever)
            return false;
    }
    return true;
}

std::uint64_t Bench::image_digest() const {
    std::uint64_t h = 0xCBF2'9CE4'8422'2325ull;
    for (const auto& b : boards_) {
        const std::uint64_t d = b->image_digest();
        h = fnv1a64(std::span(reinterpret_cast<const std::uint8_t*>(&d), sizeof d), h);
    }
    return h;
}

Snapshot Bench::snapshot() const {
    if (!air_) {  // a bench of one is its board
        Snapshot s = boards_[0]->snapshot();
        return Snapshot(Snapshot::Of::Bench, image_digest(), s.time(), s.state());
    }
    std::vector<std::uint8_t> bytes;
    StateWriter w(bytes);
    save_state(w);
    return Snapshot(Snapshot::Of::Bench, image_digest(), now(), std::move(bytes));
}

void Bench::restore(const Snapshot& s) {
    if (s.of() != Snapshot::Of::Bench) throw SnapshotError("the state is a board's, not a bench's");
    if (s.image_digest() != image_digest()) throw SnapshotError("the state was saved with other images or boards");
    if (!air_) {
        boards_[0]->restore(Snapshot(Snapshot::Of::Board, boards_[0]->image_digest(), s.time(), s.state(), s.trusted()));
        return;
    }
    std::vector<Picos> from;
    for (const auto& b : boards_) from.push_back(b->now());
    const Picos bench_from = sched_.now();
    load_snapshot_state(*this, s, "bench");
    for (std::size_t i = 0; i < size(); ++i)
        if (boards_[i]->events().wants(kind::restore))
            boards_[i]->events().announce(Event{boards_[i]->now(), StateRestore{from[i]}});
    if (events_.wants(kind::restore)) events_.announce(Event{sched_.now(), StateRestore{bench_from}});
}

void Bench::save_state(StateWriter& w) const {
    const Scheduler::Clock c = sched_.clock();
    w(c.now, c.seq, static_cast<std::uint32_t>(size()));
    for (const auto& b : boards_) b->save_state(w);
    air_->save(w);
    std::vector<std::uint8_t> stopped(stopped_.begin(), stopped_.end());
    w(stops_, stopped, in_round_, round_end_, next_);
}

void Bench::load_state(StateReader& r) {
    Scheduler::Clock c;
    std::uint32_t n = 0;
    r(c.now, c.seq, n);
    r.check(n == size(), "a state of another bench (its boards)");
    sched_.restore(c);
    for (auto& b : boards_) b->load_state(r);
    air_->load(r);
    std::vector<std::uint8_t> stopped;
    r(stops_, stopped, in_round_, round_end_, next_);
    r.check(stops_.size() == size() && stopped.size() == size() && next_ <= size(), "bench stops");
    for (std::size_t i = 0; i < size(); ++i) stopped_[i] = stopped[i] != 0;
}

std::vector<StopInfo> Bench::run_until(Picos limit, const std::function<bool()>& stop) {
    if (!air_) {
        stops_[0] = boards_[0]->run(RunGoal{limit, {}, stop});
        for (auto& cb : round_sinks_) cb(boards_[0]->now());
        return stops_;
    }
    stop_ = stop;
    const StopInfo s = run_watching(size(), limit);
    stop_ = {};
    const bool asked = s.reason == StopReason::Condition;
    for (std::size_t i = 0; i < size(); ++i) {
        if (stopped_[i]) continue;
        // Its last round's stop (an idle loop's note with it); a board powered after the
        // limit never ran: it stands at its reset vector.
        stops_[i].reason = asked ? StopReason::Condition : StopReason::TimeReached;
        if (asked) stops_[i].detail.clear();
        stops_[i].pc = boards_[i]->cpu().reg(UC_ARM_REG_PC);
        boards_[i]->report_stop(stops_[i]);
    }
    for (auto& cb : round_sinks_) cb(sched_.now());
    return stops_;
}

}  // namespace sim
