// The bench's rounds. Before each, every board's earliest possible change of the air is
// known from its state: a board whose last run ended in a loop that fast-forward has
// proven repeats to its clock's next event writes nothing to its radios before then, and
// its radios cannot start or end a carrier sooner than TX and its ramp allow
// (Rfm69::earliest_change). Nothing another board does can come before the earliest of
// the others' (the fence of a board's clock, for its fenced events); and no transmission
// that could change a board's radios ends sooner after its start than its shortest sync
// word takes (Rfm69::shortest_take). So each board runs, on its own, up to that fence plus
// that time, stopping before any block whose data accesses could reach it (RunGoal::hard),
// and at fenced events beyond the fence (a look at the RSSI, a judgement of a transmission's
// end, a change of its settings). The boards of a round run on worker threads, each on its
// own state and the air as published; between rounds, in bench order, the air publishes
// what each did (Air::publish), and the bench gives the output that is final.
#include "sim/board/bench.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unicorn/unicorn.h>

#include "sim/board/board_radios.h"

namespace sim {

// Worker threads that call a function for each index of a round, the caller among them.
// A round lasts tens of microseconds: the workers spin on the round's number for a while
// before they sleep (a condition variable's wake-up alone costs about as much), the caller
// spins on the calls left, and no lock is taken while they spin.
class Bench::Pool {
public:
    // `calls`: the most calls a round makes.
    Pool(unsigned workers, std::size_t calls) : claimed_(std::make_unique<std::atomic<bool>[]>(calls)) {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this, i] { work(i + 1); });
    }
    ~Pool() {
        quit_.store(true);
        generation_.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(m_);
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

    // f(k) for every k < n; returns once every call has returned. Call k is first the
    // business of thread home(k) % size() (the caller is thread 0): a board run on the same
    // core round after round finds its engine's state in that core's caches. A thread that
    // has done its own calls takes those not yet taken.
    void run(std::size_t n, const std::function<void(std::size_t)>& f, const std::function<std::size_t(std::size_t)>& home) {
        f_ = &f;
        home_ = &home;
        n_ = n;
        for (std::size_t k = 0; k < n; ++k) claimed_[k].store(false, std::memory_order_relaxed);
        left_.store(n);
        const std::uint64_t g = generation_.fetch_add(1) + 1;
        if (sleeping_.load() != 0) {
            { std::lock_guard<std::mutex> lock(m_); }
            wake_.notify_all();
        }
        take(0);
        for (unsigned spins = 0; left_.load() != 0; ++spins) pause(spins);
        // A worker that joins from here finds the round closed; one that joined before is
        // waited for (it may still look at the round's calls).
        closed_.store(g);
        for (unsigned spins = 0; busy_.load() != 0; ++spins) pause(spins);
    }

private:
    // A spinning thread's wait: the CPU's pause hint, and the core given up now and then.
    static void pause(unsigned spins) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (spins % 1024 == 1023) std::this_thread::yield();
    }
    void take(unsigned self) {
        const std::size_t threads = size();
        for (int own = 1; own >= 0; --own)
            for (std::size_t k = 0; k < n_; ++k)
                if (((*home_)(k) % threads == self) == (own == 1) && !claimed_[k].load(std::memory_order_relaxed) &&
                    !claimed_[k].exchange(true)) {
                    (*f_)(k);
                    left_.fetch_sub(1);
                }
    }
    void work(unsigned self) {
        std::uint64_t seen = 0;
        for (;;) {
            // About a millisecond of spinning (rounds come more often than that while the
            // boards are busy), then asleep until the next round.
            for (unsigned spins = 0; generation_.load() == seen && spins < kSpins; ++spins) pause(spins);
            if (generation_.load() == seen) {
                std::unique_lock<std::mutex> lock(m_);
                sleeping_.fetch_add(1);
                wake_.wait(lock, [&] { return generation_.load() != seen; });
                sleeping_.fetch_sub(1);
            }
            if (quit_.load()) return;
            seen = generation_.load();
            busy_.fetch_add(1);
            if (closed_.load() < seen) take(self);  // the round seen is still open
            busy_.fetch_sub(1);
        }
    }

    static constexpr unsigned kSpins = 20000;
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable wake_;
    // The round's, written before its number.
    const std::function<void(std::size_t)>* f_ = nullptr;
    const std::function<std::size_t(std::size_t)>* home_ = nullptr;
    std::size_t n_ = 0;
    std::unique_ptr<std::atomic<bool>[]> claimed_;  // call k taken
    std::atomic<std::size_t> left_{0};
    std::atomic<std::uint64_t> generation_{0}, closed_{0};
    std::atomic<unsigned> busy_{0}, sleeping_{0};
    std::atomic<bool> quit_{false};
};

Bench::Bench(std::vector<BenchBoard> boards, BenchOptions options) : options_(std::move(options)) {
    if (boards.empty()) throw std::invalid_argument("a bench needs at least one board");
    for (const auto& b : boards) {
        if (!valid_name(b.name)) throw std::invalid_argument("not a board name (letters, digits, _ and -): '" + b.name + "'");
        if (std::count_if(boards.begin(), boards.end(), [&b](const BenchBoard& o) { return o.name == b.name; }) > 1)
            throw std::invalid_argument("board name given twice: " + b.name);
        names_.push_back(b.name);
    }
    if (boards.size() == 1) {  // alone: its own air and clock, exactly as a Board
        BoardOptions o = boards[0].options;
        for (auto& p : options_.injections) o.radio.injections.push_back(p);
        for (auto& c : options_.busy) o.radio.busy.push_back(c);
        if (options_.path_loss_db) o.radio.path_loss_db = options_.path_loss_db;
        boards_.push_back(std::make_unique<Board>(std::move(o)));
    } else {
        air_ = std::make_unique<Air>(sched_, events_);
        air_->set_bench();
        if (options_.path_loss_db) air_->set_path_loss_db(*options_.path_loss_db);
        if (options_.board_loss_db) air_->set_board_loss_db(*options_.board_loss_db);
        for (unsigned i = 0; i < boards.size(); ++i)
            boards_.push_back(std::make_unique<Board>(boards[i].options, BenchSeat{air_.get(), i, boards[i].name}));
        for (const auto& p : options_.injections) air_->inject(p);
        for (const auto& c : options_.busy) air_->hold_carrier(c);
        unsigned jobs = options_.jobs ? options_.jobs : std::max(1u, std::thread::hardware_concurrency());
        jobs = std::min<unsigned>(jobs, static_cast<unsigned>(boards_.size()));
        if (jobs > 1) pool_ = std::make_unique<Pool>(jobs - 1, boards_.size());
    }
    for (const auto& p : options_.pair_loss) {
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
unsigned Bench::jobs() const { return pool_ ? pool_->size() : 1; }

namespace {
Picos plus(Picos a, Picos b) { return a >= kNever - b ? kNever : a + b; }
// More than any block runs past a bound (the engine's blocks are a few hundred instructions
// at most, a few microseconds).
constexpr Picos kOvershoot = 100 * kPicosPerUs;
}  // namespace

void Bench::round(std::size_t watch, Picos limit, StopInfo& watched) {
    const std::size_t n = size();
    ++stats_.rounds;
    // Where each board stands, and the earliest it could change the air from there.
    std::vector<Picos> at(n, kNever), change(n, kNever);
    for (std::size_t i = 0; i < n; ++i) {
        if (stopped_[i]) continue;
        Cpu& cpu = boards_[i]->cpu();
        at[i] = cpu.settled();
        change[i] = air_->earliest_change(static_cast<unsigned>(i), std::max(at[i], cpu.quiet_until()));
    }
    std::size_t first = n;  // the board with the earliest change
    for (std::size_t i = 0; i < n; ++i)
        if (change[i] != kNever && (first == n || change[i] < change[first])) first = i;
    Picos earliest = kNever, second = kNever;  // of all, and of all but `first`
    for (std::size_t i = 0; i < n; ++i) {
        if (change[i] < earliest) earliest = change[i];
        if (i != first && change[i] < second) second = change[i];
    }
    const Picos behind = *std::min_element(at.begin(), at.end());

    struct Plan {
        Picos fence = kNever;
        RunGoal goal;
        bool run = false;
    };
    std::vector<Plan> plan(n);
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < n; ++i) {
        if (stopped_[i]) continue;
        Plan& p = plan[i];
        p.fence = i == first ? second : earliest;
        const Picos take = plus(p.fence, air_->shortest_take(static_cast<unsigned>(i)));
        Picos horizon = std::min(limit, take);
        if (options_.max_ahead != kNever) horizon = std::min(horizon, plus(behind, options_.max_ahead));
        // To the run's limit without a bound (the last block may end past it, as one board's
        // run does) where nothing another board sends could end within that block.
        p.goal = RunGoal{horizon, {}, {}, !(horizon == limit && take >= plus(limit, kOvershoot))};
        p.run = at[i] < horizon;
        boards_[i]->scheduler().set_fence(p.fence);
    }
    // A board that would only go on repeating its loop there waits (unless a debugger
    // watches it), while another has something to do: it runs in one stretch later (the
    // output of one whose events are taken is final only up to where it stands).
    std::vector<bool> waits(n, false);
    for (std::size_t i = 0; i < n; ++i)
        waits[i] = plan[i].run && plan[i].goal.until < limit && i != watch &&
                   boards_[i]->cpu().quiet_until() >= plan[i].goal.until;
    const bool other = [&] {
        for (std::size_t i = 0; i < n; ++i)
            if (plan[i].run && !waits[i]) return true;
        return false;
    }();
    std::vector<std::size_t> waited;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = options_.reverse ? n - 1 - k : k;
        if (!plan[i].run) continue;
        if (waits[i] && other) waited.push_back(i);
        else runs.push_back(i);
    }

    // The runs: each board on its own (its models, its clock, the air as published).
    std::vector<StopInfo> result(n);
    std::vector<std::size_t> batch;
    const std::function<void(std::size_t)> one = [&](std::size_t k) {
        const std::size_t i = batch[k];
        result[i] = boards_[i]->cpu().run(plan[i].goal);
    };
    const std::function<std::size_t(std::size_t)> home = [&](std::size_t k) { return batch[k]; };
    const auto run_batch = [&](const std::vector<std::size_t>& which) {
        batch = which;
        if (pool_ && batch.size() > 1) pool_->run(batch.size(), one, home);
        else
            for (std::size_t k = 0; k < batch.size(); ++k) one(k);
        bool moved = false;
        for (std::size_t i : which)
            moved = moved || boards_[i]->cpu().settled() != at[i] || result[i].reason != StopReason::TimeReached;
        return moved;
    };
    bool moved = run_batch(runs);
    if (!moved && !waited.empty()) {  // the others could not go on without them
        moved = run_batch(waited);
        runs.insert(runs.end(), waited.begin(), waited.end());
        waited.clear();
    }
    stats_.runs += runs.size();
    stats_.waits += waited.size();
    for (std::size_t i : runs) {
        const StopInfo& s = result[i];
        stops_[i] = s;
        if (s.reason == StopReason::TimeReached) continue;
        if (i == watch && (s.reason == StopReason::Breakpoint || s.reason == StopReason::Stepped)) {
            watched = s;  // the debugger's stop: this board goes on from here
            continue;
        }
        stopped_[i] = true;
        boards_[i]->report_stop(s);
        air_->stopped(static_cast<unsigned>(i));
        if (i == watch) watched = s;
    }

    // What the boards did, known to the others; the RSSI of each board followed the air as
    // far as nothing can still come before (its fence) and the board has gone.
    air_->publish();
    Picos final = limit, keep = kNever;
    for (std::size_t i = 0; i < n; ++i) {
        if (stopped_[i]) continue;
        Cpu& cpu = boards_[i]->cpu();
        const Picos now = cpu.settled();
        // An unwatched board in a proven loop gives nothing before the loop's end.
        const Picos reach = boards_[i]->events().active() ? now : std::max(now, cpu.quiet_until());
        const Picos upto = std::min(plan[i].fence, reach);
        air_->follow_to(static_cast<unsigned>(i), upto);
        final = std::min(final, upto);
        keep = std::min({keep, now, air_->earliest_change(static_cast<unsigned>(i), reach)});
    }
    if (!moved)  // every board waits for another: the bounds above are not enough
        throw std::logic_error("bench: no board can go on at " + std::to_string(behind) + " ps");
    // Final output only grows (a board's bound may come back a little: its radio's mode moved).
    final = std::max(final, sched_.now());
    sched_.advance_to(final);
    air_->emit_until(final, keep);
    for (auto& cb : round_sinks_) cb(final);
}

StopInfo Bench::run_watching(std::size_t watch, Picos limit) {
    if (!air_) return boards_[0]->cpu().run(RunGoal{limit, {}, {}});
    // The debugger's board is never stopped for good: the debugger may have reset it or moved
    // its PC since. It runs again from where it stands, and stops again at once if it must
    // (left out, it would stand while the others ran and its debugger's run never end).
    if (watch < size()) stopped_[watch] = false;
    for (;;) {
        if (stop_ && stop_()) return StopInfo{StopReason::Condition, 0, 0, {}};
        // Every board stopped for good: nothing more can happen on the bench.
        if (std::all_of(stopped_.begin(), stopped_.end(), [](bool s) { return s; }))
            return stops_[watch < size() ? watch : 0];
        bool done = true;
        for (std::size_t i = 0; i < size(); ++i)
            if (!stopped_[i] && boards_[i]->cpu().settled() < limit) done = false;
        if (done) {
            if (limit > sched_.now()) {
                sched_.advance_to(limit);
                air_->emit_until(limit, limit);
                for (auto& cb : round_sinks_) cb(limit);
            }
            return StopInfo{StopReason::TimeReached, 0, 0, {}};
        }
        StopInfo watched{StopReason::TimeReached, 0, 0, {}};
        round(watch, limit, watched);
        if (watched.reason != StopReason::TimeReached) return watched;
    }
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
    w(stops_, stopped);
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
    r(stops_, stopped);
    r.check(stops_.size() == size() && stopped.size() == size(), "bench stops");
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
