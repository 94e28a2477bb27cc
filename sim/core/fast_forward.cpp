#include "sim/core/fast_forward.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "sim/core/thumb.h"

namespace sim {

namespace {

constexpr unsigned kLogMax = 8;
constexpr std::size_t kPassLogMax = 256, kPassSnaps = 4, kPassEventsMax = 512;
constexpr std::uint64_t kMinSkipCycles = 4096;
constexpr std::size_t kSeenMax = 1024;
// An observed pass is replayed in groups of passes that last a whole number of
// nanoseconds (at 72 MHz, 9 cycles are 125 ns): every event time in the group, and every
// time derived from one, then moves by the same amount.
constexpr std::uint64_t kGroupMax = 16;

// An event that names a time before `begin`, a group's or a span's start (a transaction
// the start cuts in two: its `start_ns` lies in the pass before, a time the model keeps
// across a skip). Records name whole nanoseconds: one at the start itself is no earlier.
bool before_start(const Event& ev, Picos begin) { return ev.earliest() < begin / kPicosPerNs * kPicosPerNs; }

// `b` is `a` with the event's time and every time its record holds moved by `span`, a
// whole number of nanoseconds, and nothing else changed; `before`: one of `b` names a time
// before `begin`.
bool shifted_same(const std::vector<const Event*>& a, const std::vector<const Event*>& b, Picos span, Picos begin,
                  bool& before) {
    if (a.size() != b.size() || span % kPicosPerNs != 0) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        Event x = *a[i];
        x.shift(span);
        if (!(x == *b[i])) return false;
        before = before || before_start(*b[i], begin);
    }
    return !before;
}

// The fewest passes of `period` cycles at `hclk` that take a whole number of nanoseconds
// (0 when more than kGroupMax would).
std::uint64_t ns_group(std::uint64_t period, std::uint32_t hclk) {
    const std::uint64_t ns_mod = 1'000'000'000ull % hclk;
    for (std::uint64_t k = 1; k <= kGroupMax; ++k)
        if ((k * period % hclk) * ns_mod % hclk == 0) return k;
    return 0;
}

}  // namespace

FastForward::FastForward(Core& core, Scheduler& sched, EventBus& events)
    : core_(core), sched_(sched), events_(events) {}

FastForward::~FastForward() {
    events_.record(nullptr);
    events_.tap(nullptr);
}

void FastForward::forget() {
    // A new unit with this one's settings and statistics: nothing learnt can stay behind.
    struct Kept {
        bool enabled, fold_on;
        std::uint8_t* sram;
        std::uint32_t sram_base, sram_size, live_low, live_high, paint;
        std::vector<std::uint32_t> breakpoints;
        std::size_t fold_events_max;
        std::uint64_t replayed, counted_skips, resumed_skips, folded_spans;
    } k{enabled_,       fold_on_,       sram_,         sram_base_,    sram_size_,    live_low_,
        live_high_,     paint_,         breakpoints_,  fold_events_max_, replayed_, counted_skips_,
        resumed_skips_, folded_spans_};
    Core& core = core_;
    Scheduler& sched = sched_;
    EventBus& events = events_;
    this->~FastForward();
    new (this) FastForward(core, sched, events);
    enabled_ = k.enabled;
    fold_on_ = k.fold_on;
    sram_ = k.sram;
    sram_base_ = k.sram_base;
    sram_size_ = k.sram_size;
    live_low_ = k.live_low;
    live_high_ = k.live_high;
    paint_ = k.paint;
    breakpoints_ = std::move(k.breakpoints);
    fold_events_max_ = k.fold_events_max;
    replayed_ = k.replayed;
    counted_skips_ = k.counted_skips;
    resumed_skips_ = k.resumed_skips;
    folded_spans_ = k.folded_spans;
}

void FastForward::set_sram(std::uint8_t* host, std::uint32_t base, std::uint32_t size) {
    sram_ = host;
    sram_base_ = base;
    sram_size_ = size;
    live_low_ = size;
    live_high_ = size;
}

void FastForward::set_live_sram(std::uint32_t data_end, std::uint32_t stack_low, std::uint32_t paint) {
    if (!sram_ || data_end < sram_base_ || stack_low < data_end + 4 || stack_low - sram_base_ > sram_size_) {
        live_low_ = live_high_ = sram_size_;
        return;
    }
    live_low_ = data_end - sram_base_;
    live_high_ = stack_low - sram_base_;
    paint_ = paint;
}

bool FastForward::live_split() const {
    // A stack grown past its reserve has stored below it: then all of SRAM counts.
    if (live_high_ >= sram_size_) return false;
    std::uint32_t below = 0;
    std::memcpy(&below, sram_ + live_high_ - 4, 4);
    return below == paint_;
}

void FastForward::copy_live(std::vector<std::uint8_t>& to) const {
    to.resize(sram_size_);
    if (live_split()) {
        std::memcpy(to.data(), sram_, live_low_);
        std::memcpy(to.data() + live_high_, sram_ + live_high_, sram_size_ - live_high_);
    } else {
        std::memcpy(to.data(), sram_, sram_size_);
    }
}

bool FastForward::live_equal(const std::vector<std::uint8_t>& copy) const {
    if (copy.size() != sram_size_) return false;
    if (!live_split()) return std::memcmp(sram_, copy.data(), sram_size_) == 0;
    // The copy holds the free SRAM as it was when the stack was split off too: a copy made
    // before the stack outgrew its reserve is compared in full above.
    return std::memcmp(sram_, copy.data(), live_low_) == 0 &&
           std::memcmp(sram_ + live_high_, copy.data() + live_high_, sram_size_ - live_high_) == 0;
}

void FastForward::set_breakpoints(std::vector<std::uint32_t> addrs) {
    breakpoints_ = std::move(addrs);
    seen_.clear();
}

bool FastForward::breakpoint_in_last(std::uint64_t since) const {
    if (breakpoints_.empty()) return false;
    if (seen_.empty() || seen_.front().cycles > since) return true;  // the pass is not all in view
    for (auto it = seen_.rbegin(); it != seen_.rend() && it->cycles >= since; ++it)
        for (std::uint32_t b : breakpoints_)
            if (b - it->addr < it->size) return true;
    return false;
}

std::uint64_t FastForward::whole_passes(const Entry& e, std::uint64_t pass, std::uint64_t unit) const {
    const std::uint64_t span = pass * unit;
    return e.stop_cycles > e.cycles && span ? (e.stop_cycles - e.cycles) / span * unit : 0;
}

void FastForward::on_access(std::uint32_t addr, unsigned size, std::uint32_t value, bool write, bool pure,
                            bool mapped, bool output, std::uint32_t block) {
    if (enabled_ && mapped) {
        if (write && output) {
            pass_reset();  // a pass that prints is never skipped
            count_reset();
            reanchors_ = 0;
            reanchor_off_ = false;
            left_anchor_ = ~0u;
        } else {
            // A new anchor when the old one has not come round for a long time.
            if (write || !pure) {
                if (pass_anchor_ == ~0u || ++pass_since_anchor_ > kPassLogMax) {
                    pass_anchor_ = block;
                    pass_since_anchor_ = 0;
                    pass_reset();
                }
            }
            if (!pass_snaps_.empty()) {
                if (pass_log_.size() >= kPassLogMax) pass_reset();
                else pass_log_.push_back({addr, value, size, write});
            }
            if (counting_) {
                if (count_log_.size() >= kPassLogMax) count_reset();
                else count_log_.push_back({addr, value, size, write});
            }
            if (depth_ == 0) {
                if (events_.taken() != count_taken_seen_) {
                    count_emitter_ = block;
                    count_after_ = ~0u;
                } else if (count_after_ == ~0u) {
                    count_after_ = block;
                }
            }
            count_taken_seen_ = events_.taken();
            if (fold_.stage) {
                fold_mix(addr);
                fold_mix(value);
                fold_mix(size | (write ? 0x100u : 0u));
            }
        }
    }
    if (!pure || log_.size() >= kLogMax) {
        disturb();
    } else {
        log_.push_back({addr, value, size});
        poll_block_ = block;
    }
}

FastForward::Verdict FastForward::at_boundary(const Entry& e) {
    Verdict v;
    // An observer came since the passes were seen: they took none of its events, so none
    // of them is a reference any more.
    if (events_.generation() != generation_) {
        generation_ = events_.generation();
        external();
        pass_reset();
        count_reset();
    }
    if (!breakpoints_.empty()) {
        seen_.push_back({e.addr, e.size, e.cycles});
        if (seen_.size() > kSeenMax) seen_.pop_front();
    }
    // A block that repeats itself and stores nothing is checked at every entry (registers
    // only). Other loops are worth a look only when the next event is far: that check
    // (registers, the live SRAM) costs about what a few thousand instructions do.
    const bool quiet_loop = e.addr == current_block_ && e.quiet;
    const bool far = e.stop_cycles - e.cycles > kMinSkipCycles;
    const bool loop = quiet_loop || ((e.addr == current_block_ || e.addr == poll_block_) && far);
    const bool pass = e.addr == pass_anchor_ && far;
    if (quiet_loop) quiet_boundary(e, v);
    else if (loop) boundary(e, v);
    if (pass && v.end == End::None) {
        if (v.skip == 0) pass_boundary(e, v);
        else pass_reset();
    }
    // The anchor reached in thread mode while a handler seemed to run (a reset or a context
    // restored by a debugger left one unfinished): no handler runs.
    if (depth_ > 0 && e.addr == pass_anchor_ && (core_.regs(16)[15] & 0x1FF) == 0) depth_ = 0;
    // Ticks folded into a loop of passes that repeat exactly between them.
    if (!counting_ && e.addr == pass_anchor_ && v.end == End::None && depth_ == 0) {
        if (fold_.plain && fold_.stage == 2) fold_pass(fold_path_);
        fold_boundary(e, v, true);
    }
    const bool plain_fold = fold_.plain && fold_.stage != 0;
    if ((counting_ || plain_fold) && depth_ > 0) {
        // A handler's blocks are its own path, not the pass's.
        if (handler_first_) {
            handler_first_ = false;
            const Regs r = core_.regs(15);
            std::copy_n(r.begin(), handler_regs_.size(), handler_regs_.begin());
        }
        if (handler_path_.size() < kPassLogMax) handler_path_.push_back({e.addr, e.size});
        else if (counting_) count_reset();
        else fold_reset();
    } else if (counting_) {
        if (e.addr == pass_anchor_ && v.end == End::None) {
            if (fold_.stage == 2) fold_pass(count_path_);
            fold_keep();
            count_boundary(e, far, v);
            if (counting_) fold_boundary(e, v, false);
        }
        if (count_path_.size() >= kPassLogMax) count_reset();
        else count_path_.push_back({e.addr, e.size});
    } else if (plain_fold) {
        if (e.addr == pass_anchor_) fold_path_.clear();
        if (fold_path_.size() >= kPassLogMax) fold_reset();
        else fold_path_.push_back({e.addr, e.size});
    }
    if (fold_.stage) fold_mix(e.addr);
    if (pass_events_.size() > kPassEventsMax) pass_reset();
    if (count_events_.size() > kPassEventsMax) count_reset();
    current_block_ = e.addr;
    return v;
}

// Moves the clock on by as many whole passes of `pass` cycles as fit before the next stop;
// with nothing ever to come, the run ends here.
void FastForward::idle_skip(const Entry& e, std::uint64_t pass, std::uint64_t from, Verdict& v) {
    if (breakpoint_in_last(e.cycles - pass)) return;
    if (!e.bounded) {
        if (log_.empty()) {
            v.end = End::EndlessLoop;
        } else {
            v.end = End::IdleForever;
            v.addr = log_.back().addr;
            v.detail = "polling " + thumb::hex(log_.back().addr) + ", which reads " + thumb::hex(log_.back().value);
        }
        return;
    }
    const std::uint64_t passes = whole_passes(e, pass);
    if (passes && !repeatable(from)) return;
    if (sched_.next_due() == kNever) {
        // Only the run's time limit ends this: say where the board sat.
        idle_note_ = std::string(log_.empty() ? "endless loop" : "idle, polling " + thumb::hex(log_.back().addr)) +
                     " at PC " + thumb::hex(e.addr) + " since " +
                     std::to_string(static_cast<double>(core_.time_at(e.cycles)) / 1e12) + " s";
    }
    v.skip = passes * pass;
    skipped_.from = from;
    skipped_.period = pass;
}

// The block at `a` branched to itself and writes nothing: if the core registers are the
// same as at its previous entry and nothing disturbed the pass (no event, no exception, no
// write, no impure read), SRAM and the peripherals are the same too, and so is every pass
// until the next event. A loop whose registers keep changing (a counter) is looked at less
// and less often, so that the check costs it little.
void FastForward::quiet_boundary(const Entry& e, Verdict& v) {
    if (e.addr != quiet_anchor_) {
        quiet_anchor_ = e.addr;
        quiet_backoff_ = quiet_wait_ = 0;
        quiet_valid_ = false;
    }
    if (quiet_wait_ > 0) {
        --quiet_wait_;
        quiet_valid_ = false;
        return;
    }
    // PRIMASK, BASEPRI and CONTROL stay: a block that writes nothing cannot change them.
    const Regs r = core_.regs(16);
    const std::uint64_t pass = e.cycles - quiet_cycles_;
    if (quiet_valid_ && disturbances_ == quiet_epoch_ && r == quiet_regs_ && pass > 0) {
        skipped_.why = SkipKind::QuietLoop;
        idle_skip(e, pass, quiet_seq_, v);
        quiet_backoff_ = 0;
    } else if (quiet_valid_ && disturbances_ == quiet_epoch_) {
        // Undisturbed but changed: a loop that computes. Back off (up to 255 passes).
        quiet_backoff_ = quiet_backoff_ ? std::min(2 * quiet_backoff_ + 1, 255u) : 1;
        quiet_wait_ = quiet_backoff_;
    }
    quiet_valid_ = quiet_wait_ == 0;
    quiet_regs_ = r;
    quiet_epoch_ = disturbances_;
    quiet_cycles_ = e.cycles + v.skip;
    quiet_seq_ = after_skip(v);
    log_.clear();
}

// A poll: three consecutive boundaries at the same block with the same core registers, the
// same live SRAM and the same peripheral reads (all pure, same values), with no event,
// exception, write or clock change between them: each further pass is the same until the
// next event.
void FastForward::boundary(const Entry& e, Verdict& v) {
    const Regs r = core_.regs(19);
    const std::uint64_t pass = e.cycles - anchor_cycles_;
    const bool same = stage_ > 0 && e.addr == anchor_ && disturbances_ == anchor_epoch_ && r == anchor_regs_ &&
                      log_ == log_prev_ && pass > 0;
    // A pass that left the registers and live SRAM as they were at its start, undisturbed,
    // with the reads of the poll skipped last at this block (the same loop waiting on the
    // same values) repeats: no second pass needed to show it.
    const bool resumed = same && stage_ == 1 && proven_poll_ && e.addr == proven_poll_block_ &&
                         pass == proven_poll_period_ && log_ == proven_poll_log_ && live_equal(sram_copy_);
    if (resumed || (same && stage_ == 2 && pass == period_ && live_equal(sram_copy_))) {
        skipped_.why = SkipKind::IdlePoll;
        idle_skip(e, pass, anchor_seq_, v);
        if (v.end != End::None) return;
        if (v.skip) {
            proven_poll_ = true;
            proven_poll_block_ = e.addr;
            proven_poll_period_ = pass;
            proven_poll_log_ = log_;
            if (resumed) ++resumed_skips_;
        }
    } else if (same) {
        stage_ = 2;
        period_ = pass;
        copy_live(sram_copy_);
    } else {
        stage_ = 1;
        if (proven_poll_) copy_live(sram_copy_);  // the state the next pass starts from
    }
    anchor_ = e.addr;
    anchor_regs_ = r;
    anchor_epoch_ = disturbances_;
    anchor_cycles_ = e.cycles + v.skip;
    anchor_seq_ = after_skip(v);
    log_prev_.swap(log_);
    log_.clear();
}

void FastForward::pass_reset() {
    pass_snaps_.clear();
    pass_log_.clear();
    pass_armed_ = false;
    proven_ = false;
    pass_events_.clear();
    repeated_events_.clear();
    if (recording_) {
        events_.record(nullptr);
        recording_ = false;
    }
}

// Loops whose passes have effects: a poll over SPI (chip select, a frame, its answer)
// writes registers and pops FIFOs, so boundary() never finds it idle. The entries of the
// block that made the first such access are its boundaries. When the core registers at an
// entry equal those at an earlier one, the accesses in between are one pass. A pass that
// is repeated exactly (the same cycles, the same accesses with the same values read and
// written, the same registers and live SRAM after it, no exception, clock change or host
// access, and the same events pending at the same times, so none fired or moved that it
// did not schedule itself) leaves the board as it found it, and so does every further
// pass until the next pending event: the clock moves on by the whole passes that fit
// before it. The events observers took during the repeated passes are handed to them again
// for each skipped one, at its times. Passes that print are never skipped.
void FastForward::pass_boundary(const Entry& e, Verdict& v) {
    pass_since_anchor_ = 0;
    const Regs r = core_.regs(19);
    const PassSnap* match = nullptr;
    for (auto it = pass_snaps_.rbegin(); it != pass_snaps_.rend(); ++it)
        if (it->r == r) {
            match = &*it;
            break;
        }
    if (!match) {
        if (++misses_ >= kPassSnaps && !counting_) count_start();
        if (pass_snaps_.size() >= kPassSnaps) pass_reset();
        pass_snaps_.push_back({r, e.cycles, record_number(), pass_log_.size(), pass_events_.size()});
        if (!recording_ && events_.active()) {
            events_.record(&pass_events_);
            recording_ = true;
        }
        return;
    }
    const std::uint64_t period = e.cycles - match->cycles;
    const std::size_t from = match->log_pos;
    const bool repeated = pass_armed_ && period == pass_period_ && r == pass_regs_ && external_ == pass_external_ &&
                          sched_.pending() == pass_pending_ && sched_.next_due() == pass_due_ &&
                          sched_.pending_times() == pass_times_ && pass_log_.size() - from == pass_ref_.size() &&
                          std::equal(pass_ref_.begin(), pass_ref_.end(),
                                     pass_log_.begin() + static_cast<std::ptrdiff_t>(from)) &&
                          live_equal(pass_sram_);
    // After an exception or another outside change the reference above is new, but a pass
    // that left the board as it found it (the registers, live SRAM and pending events of the
    // boundary it started at, nothing from outside) with the accesses of the latest pass that
    // repeated (the same loop in the same steady state) needs no second pass to show it.
    const bool resumed = !repeated && proven_ && match == &pass_snaps_.front() && period == proven_period_ &&
                         start_.external == external_ && start_.pending == sched_.pending() &&
                         start_.due == sched_.next_due() && start_.times == sched_.pending_times() &&
                         pass_log_.size() - from == proven_ref_.size() &&
                         std::equal(proven_ref_.begin(), proven_ref_.end(),
                                    pass_log_.begin() + static_cast<std::ptrdiff_t>(from)) &&
                         live_equal(start_.sram);
    if (resumed) {
        arm(r, period);
        pass_ref_ = proven_ref_;
        pass_sram_.swap(start_.sram);
        repeated_events_.clear();
    }
    if (repeated || resumed) {
        if (repeated) {
            proven_ = true;
            proven_period_ = period;
            proven_ref_ = pass_ref_;
        }
        misses_ = 0;
        count_reset();
        if (!e.bounded) return;  // nothing bounds the skip: run it as it comes
        repeated_events_.emplace_back(pass_events_.begin() + static_cast<std::ptrdiff_t>(match->event_pos),
                                      pass_events_.end());
        if (repeated_events_.size() > kGroupMax) repeated_events_.pop_front();
        skip_repeated(e, period, match->seq, v);
        if (resumed && v.skip) ++resumed_skips_;
    } else {
        arm(r, period);
        pass_ref_.assign(pass_log_.begin() + static_cast<std::ptrdiff_t>(from), pass_log_.end());
        copy_live(pass_sram_);
        repeated_events_.clear();
        if (++misses_ >= kPassSnaps && !counting_) count_start();
    }
    pass_snaps_.clear();
    pass_log_.clear();
    pass_events_.clear();
    pass_snaps_.push_back({r, e.cycles + v.skip, after_skip(v), 0, 0});
    // The state the next pass starts from (a skip leaves it as it was).
    if (proven_) {
        start_.external = external_;
        start_.pending = sched_.pending();
        start_.due = sched_.next_due();
        start_.times = sched_.pending_times();
        copy_live(start_.sram);
    }
}

// The pass that ended at this boundary becomes the reference the next must repeat.
void FastForward::arm(const Regs& r, std::uint64_t period) {
    pass_armed_ = period > 0;
    pass_period_ = period;
    pass_regs_ = r;
    pass_external_ = external_;
    pass_pending_ = sched_.pending();
    pass_due_ = sched_.next_due();
    pass_times_ = sched_.pending_times();
}

// The latest pass repeated the reference: skip whole passes, replaying the events the
// repeated passes gave observers.
void FastForward::skip_repeated(const Entry& e, std::uint64_t period, std::uint64_t from, Verdict& v) {
    if (breakpoint_in_last(e.cycles - period)) return;
    bool observed = false;
    for (const auto& p : repeated_events_) observed = observed || !p.empty();
    skipped_ = {from, period, SkipKind::RepeatedPass};
    if (!observed) {
        const std::uint64_t passes = whole_passes(e, period);
        if (passes && !repeatable(from)) return;
        v.skip = passes * period;
        if (passes) repeated_events_.clear();
        return;
    }
    // Replayed in groups of `unit` passes, the latest ones that all repeated the reference.
    const std::uint64_t unit = ns_group(period, core_.hclk());
    if (unit == 0 || repeated_events_.size() < unit) return;
    const std::uint64_t passes = whole_passes(e, period, unit);
    if (passes == 0) return;
    std::vector<Event> group;
    for (auto it = repeated_events_.end() - static_cast<std::ptrdiff_t>(unit); it != repeated_events_.end(); ++it)
        group.insert(group.end(), it->begin(), it->end());
    const Picos begin = core_.time_at(e.cycles - unit * period);
    for (const Event& ev : group)
        if (before_start(ev, begin)) return reanchor();
    const Picos span = core_.time_at(e.cycles + unit * period) - core_.time_at(e.cycles);
    if (!repeatable(from)) return;
    events_.record(nullptr);
    recording_ = false;
    events_.replay(group, span, passes / unit);
    replayed_ += group.size() * (passes / unit);
    v.skip = passes * period;
    repeated_events_.clear();
    if (events_.active()) {
        events_.record(&pass_events_);
        recording_ = true;
    }
}

// The pass anchor lies inside a transaction: passes are counted afresh from the access that
// made the pass's last event (the chip select that opens the next transaction), or, when
// that access is the anchor already (no event marks the transaction's start: the observers
// take its cycles, not the chip select) or the one left last, from the access after it,
// past the transaction.
void FastForward::reanchor() {
    if (reanchor_off_) return;
    if (reanchors_ == 0) home_anchor_ = pass_anchor_;
    const bool emitter = count_emitter_ != pass_anchor_ && count_emitter_ != left_anchor_;
    const std::uint32_t to = emitter ? count_emitter_ : count_after_;
    if (++reanchors_ > kReanchorsMax || to == ~0u || to == pass_anchor_) {
        // None of them lay outside the transaction: back to the first anchor, which keeps
        // its other skips, and no more moves until the loop prints.
        reanchor_off_ = true;
        to_anchor(home_anchor_);
        return;
    }
    left_anchor_ = pass_anchor_;
    to_anchor(to);
}

void FastForward::to_anchor(std::uint32_t to) {
    if (to == pass_anchor_) return;
    pass_anchor_ = to;
    pass_since_anchor_ = 0;
    pass_reset();
    count_reset();
}

// Counting starts: the events observers take from here are kept per pass.
void FastForward::count_start() {
    counting_ = true;
    count_events_.clear();
    if (events_.active()) events_.tap(&count_events_);
}

void FastForward::count_reset() {
    counting_ = false;
    count_log_.clear();
    count_path_.clear();
    count_snaps_.clear();
    count_events_.clear();
    count_events_hist_.clear();
    count_run_ = 0;
    events_.tap(nullptr);
    count_proof_.ok = false;
    if (!fold_.plain) fold_reset();
}

// A counted wait: the passes between entries of the pass anchor repeat with the same
// length, blocks, accesses, pending events and state, except one counter (a register or a
// word of SRAM) that moves by 1 (or -1) each pass. When the pass's code is shown to use the
// counter for nothing but its own zero test (counted::prove), every pass until the one
// where the test ends the loop is the same but for the counter: the clock moves on by the
// whole passes that fit before the next event and before the last pass, and the counter
// by as many steps. The last pass and the passes around each event run for real.
void FastForward::count_boundary(const Entry& e, bool far, Verdict& v) {
    if (count_path_.empty()) {  // the first entry: passes are counted from here
        count_log_.clear();
        return;
    }
    CountSnap snap{core_.regs(19), e.cycles, record_number(), external_, sched_.pending_times(), events_.taken(), sched_.pending(),
                   sched_.next_due(),
                   {}, std::move(count_log_), std::move(count_path_)};
    count_log_.clear();
    count_path_.clear();
    copy_live(snap.sram);
    // Passes in a row like the one before: the same length, blocks, accesses and world
    // (nothing fired or moved that the pass did not schedule itself, every event an
    // observer took recorded, as many as the pass before took).
    if (!count_snaps_.empty()) {
        const CountSnap& b = count_snaps_.back();
        snap.period = snap.cycles - b.cycles;
        const bool like = snap.period == b.period && snap.taken - b.taken == count_events_.size() &&
                          snap.taken - b.taken == count_taken_ && snap.external == b.external &&
                          snap.times == b.times && snap.pending == b.pending && snap.due == b.due &&
                          snap.log == b.log && snap.path.size() == b.path.size() &&
                          std::equal(snap.path.begin(), snap.path.end(), b.path.begin(),
                                     [](const counted::Block& x, const counted::Block& y) {
                                         return x.addr == y.addr && x.size == y.size;
                                     });
        count_run_ = like ? count_run_ + 1 : 0;
        count_taken_ = snap.taken - b.taken;
        count_events_hist_.push_back(std::move(count_events_));
        if (count_events_hist_.size() > 2 * kGroupMax) count_events_hist_.pop_front();
    }
    count_events_.clear();
    count_snaps_.push_back(std::move(snap));
    if (count_snaps_.size() > 3) count_snaps_.pop_front();
    if (count_run_ < 2 || !far || v.skip || !e.bounded) return;
    const CountSnap &s0 = count_snaps_[0], &s1 = count_snaps_[1], &s2 = count_snaps_[2];
    const std::uint64_t period = s2.period;
    if (period == 0) return;
    // Observed passes are replayed in groups of passes that last whole nanoseconds: the
    // latest group must be the one before it, every time moved by exactly its length. Too
    // few passes for two groups (a tick comes first) skip none, but the counter is still
    // proved: the fold needs the proof alone.
    std::uint64_t unit = 1;
    bool grouped = true;
    if (count_taken_ != 0) {
        unit = ns_group(period, core_.hclk());
        grouped = unit != 0 && count_run_ >= 2 * unit && count_events_hist_.size() >= 2 * unit;
        bool before = false;
        if (grouped && !count_groups_repeat(e, period, unit, before)) {
            // A pass that starts inside a transaction names a time of the pass before.
            if (before) reanchor();
            return;
        }
    }
    // The one place that moves, by the same step at both passes.
    counted::Source source;
    std::uint32_t step = 0;
    unsigned moving = 0;
    for (unsigned i = 0; i < s2.r.size(); ++i) {
        const std::uint32_t d = s2.r[i] - s1.r[i];
        if (d != s1.r[i] - s0.r[i]) return;
        if (d == 0) continue;
        if (++moving > 1 || i > 12) return;
        source = {true, i, 0};
        step = d;
    }
    if (s2.sram.size() != sram_size_) return;
    bool steady = true;
    for_live_words([&](std::uint32_t off) {
        std::uint32_t w0, w1, w2;
        std::memcpy(&w0, s0.sram.data() + off, 4);
        std::memcpy(&w1, s1.sram.data() + off, 4);
        std::memcpy(&w2, s2.sram.data() + off, 4);
        if (w2 - w1 != w1 - w0) return steady = false;
        if (w2 == w1) return true;
        if (++moving > 1) return steady = false;
        source = {false, 0, sram_base_ + off};
        step = w2 - w1;
        return true;
    });
    if (!steady || moving != 1 || (step != 1 && step != ~0u) || breakpoint_in_last(e.cycles - period)) return;
    std::array<std::uint32_t, 15> start{};
    std::copy_n(s1.r.begin(), start.size(), start.begin());
    const counted::Proof proof = counted::prove(
        s2.path, start, source, [this](std::uint32_t a, std::uint16_t& h) { return core_.code16(a, h); });
    const std::int64_t d = step == 1 ? 1 : -1;
    if (!proof.ok || proof.end_offset != d) return;
    if (!count_proof_.ok || count_proof_.anchor != e.addr || count_proof_.source.in_register != source.in_register ||
        count_proof_.source.reg != source.reg || count_proof_.source.addr != source.addr || count_proof_.step != d ||
        count_proof_.test_offset != proof.test_offset) {
        fold_reset();
        fold_.entered = entered_;  // spans start after the next handler
        count_proof_ = {true, e.addr, source, d, proof.test_offset};
    }
    if (!grouped) return;
    // The pass that starts with the counter at x goes on while x + test_offset != 0.
    std::uint32_t now = 0;
    if (source.in_register) now = s2.r[source.reg];
    else std::memcpy(&now, sram_ + (source.addr - sram_base_), 4);
    const std::uint32_t tested = now + static_cast<std::uint32_t>(proof.test_offset);
    const std::uint64_t last = d == 1 ? std::uint32_t(0u - tested) : tested;  // passes before the last
    if (last < 2) return;
    const std::uint64_t passes = std::min(whole_passes(e, period), last - 1) / unit * unit;
    if (passes == 0 || !repeatable(s1.seq)) return;
    const std::uint32_t moved = now + static_cast<std::uint32_t>(passes) * step;
    if (source.in_register) core_.write_reg(source.reg, moved);
    else std::memcpy(sram_ + (source.addr - sram_base_), &moved, 4);
    v.skip = passes * period;
    skipped_ = {s1.seq, period, SkipKind::CountedWait};
    ++counted_skips_;
    pass_reset();
    if (count_taken_ != 0) {
        // The skipped passes' events: the latest group's, once for each group skipped.
        std::vector<Event> group;
        for (auto it = count_events_hist_.end() - static_cast<std::ptrdiff_t>(unit); it != count_events_hist_.end();
             ++it)
            group.insert(group.end(), it->begin(), it->end());
        events_.tap(nullptr);
        events_.replay(group, core_.time_at(e.cycles + unit * period) - core_.time_at(e.cycles), passes / unit);
        events_.tap(&count_events_);
        replayed_ += group.size() * (passes / unit);
        fold_lose();  // the span's events are no longer all kept
    }
    count_snaps_.clear();
    count_events_hist_.clear();
    count_run_ = 0;
}

// The events of the latest `unit` passes are those of the `unit` before them, every time
// (the event's time and every time its record holds) moved by the group's length, a whole number of
// nanoseconds, and nothing else changed: no event depends on the counter. None of them
// may name a time before its group began: a model that keeps a time across the anchor (a
// transaction that started in the pass before) would name a time the skip does not move.
bool FastForward::count_groups_repeat(const Entry& e, std::uint64_t period, std::uint64_t unit, bool& before) const {
    const Picos begin = core_.time_at(e.cycles - unit * period);
    const Picos span = core_.time_at(e.cycles) - begin;
    const std::size_t n = count_events_hist_.size();
    std::vector<const Event*> a, b;
    for (std::size_t i = n - 2 * unit; i < n - unit; ++i)
        for (const Event& ev : count_events_hist_[i]) a.push_back(&ev);
    for (std::size_t i = n - unit; i < n; ++i)
        for (const Event& ev : count_events_hist_[i]) b.push_back(&ev);
    return shifted_same(a, b, span, begin, before);
}

namespace {

constexpr std::size_t kFoldWordsMax = 4, kFoldPathsMax = 16;
// A reference whose span has not come round by then is replaced (at 72 MHz, 15 s) ...
constexpr std::uint64_t kFoldSeekCycles = 1ull << 30;
// ... and after these ticks: the first reference, and any later one.
constexpr std::uint64_t kFoldSeekTicks = 256, kFoldSeekTicksMax = 1 << 20;
// The ticks' places remembered while looking for one that comes again.
constexpr std::size_t kFoldPhasesMax = 1 << 16;

std::uint64_t mix64(std::uint64_t h, std::uint64_t x) {
    h ^= x + 0x9E37'79B9'7F4A'7C15ull + (h << 6) + (h >> 2);
    return h;
}

}  // namespace

void FastForward::exception(bool entered) {
    external();
    if (entered) {
        ++entered_;
        if (++depth_ > 1 && fold_.stage) fold_.failed = true;  // nested: not followed
        handler_path_.clear();
        handler_first_ = true;
    } else if (depth_ > 0) {
        if (--depth_ == 0 && fold_.stage == 2 && !fold_.failed) fold_handler();
    }
    if (fold_.stage) {
        fold_mix(entered ? 0xE0 : 0xE1);
        fold_.exceptions += entered;
    }
}

void FastForward::fold_reset() {
    if (fold_.stage == 0 && !fold_.failed) return;
    fold_.stage = 0;
    fold_.failed = false;
    fold_.seek = kFoldSeekTicks;
    fold_.recurring = false;
    fold_.phases.clear();
    fold_.moved.clear();
    fold_.event_moves.clear();
    fold_.proven_paths.clear();
    std::vector<Event>().swap(fold_.events);
    std::vector<Event>().swap(fold_.span_events);
}

// A reference at this entry of the pass anchor: the span is measured from here.
void FastForward::fold_take(const Regs& r, std::uint64_t cycles, std::uint64_t seq) {
    // The span is found by the next event's place relative to the entry: that must be one
    // that comes again (a timer's), not one that fires once.
    sched_.pending_list(fold_.pending);
    if (fold_.pending.empty() || !fold_.pending.front().owner) {
        fold_.stage = 0;
        return;
    }
    fold_.stage = 1;
    fold_.fixed = kNever;
    for (const Scheduler::Pending& p : fold_.pending)
        if (!p.owner) fold_.fixed = std::min(fold_.fixed, p.when);
    fold_.cycles = cycles;
    fold_.seq = seq;
    fold_.time = core_.time_at(cycles);
    fold_.regs = r;
    copy_live(fold_.sram);
    fold_.taken = events_.taken();
    fold_.external = external_;
    fold_.passes = fold_.digest = fold_.exceptions = fold_.ticks = 0;
    fold_.moved.clear();
    fold_.event_moves.clear();
    fold_.proven_paths.clear();
    fold_.events.clear();
    fold_.span_events.clear();
    fold_.lost = false;
}

// At an entry of the pass anchor while a reference is held: the events of the pass that
// ended here (and of any handler in it) belong to the span running now.
void FastForward::fold_keep() {
    if (fold_.stage == 0 || fold_.failed || fold_.lost || count_events_.empty()) return;
    if (fold_.events.size() + count_events_.size() > fold_events_max_) return fold_lose();
    fold_.events.insert(fold_.events.end(), count_events_.begin(), count_events_.end());
}

void FastForward::fold_lose() {
    if (fold_.stage == 0) return;
    fold_.lost = true;
    std::vector<Event>().swap(fold_.events);
}

// The state now against the reference's: the same registers, SRAM and pending events,
// but for the counter, at most a few SRAM words, and events that moved on with the span
// (a timer's next tick) while the others stayed where they were. `first`: the span's
// length and what moves are learnt; else they must be the first span's.
bool FastForward::fold_same(const Regs& r, std::uint64_t cycles, bool first) {
    const Picos now = core_.time_at(cycles);
    const Picos due = sched_.next_due();
    // Every event an observer took since the span began is kept (none when nobody watches).
    if (fold_.pending.empty() || due == kNever || due - now != fold_.pending.front().when - fold_.time ||
        events_.taken() - fold_.taken != fold_.events.size())
        return false;
    const counted::Source* src = fold_.plain ? nullptr : &count_proof_.source;  // a plain loop has no counter
    std::uint32_t counter_delta = 0;
    for (unsigned i = 0; i < r.size(); ++i) {
        if (src && src->in_register && i == src->reg) counter_delta = r[i] - fold_.regs[i];
        else if (r[i] != fold_.regs[i]) return false;
    }
    if (fold_.sram.size() != sram_size_) return false;
    std::vector<Moved> moved;
    bool few = true;
    for_live_words([&](std::uint32_t off) {
        std::uint32_t was, is;
        std::memcpy(&was, fold_.sram.data() + off, 4);
        std::memcpy(&is, sram_ + off, 4);
        if (was == is) return true;
        if (moved.size() >= kFoldWordsMax) return few = false;
        moved.push_back({off, is - was});
        if (src && !src->in_register && sram_base_ + off == src->addr) counter_delta = is - was;
        return true;
    });
    if (!few) return false;
    // The counter moved towards its end.
    if (src && (counter_delta == 0 || (count_proof_.step < 0) != (static_cast<std::int32_t>(counter_delta) < 0)))
        return false;
    sched_.pending_list(pending_now_);
    if (pending_now_.size() != fold_.pending.size()) return false;
    const Picos span = now - fold_.time;
    std::vector<bool> moves(pending_now_.size(), false), used(pending_now_.size(), false);
    for (std::size_t i = 0; i < fold_.pending.size(); ++i) {
        const Scheduler::Pending& p = fold_.pending[i];
        bool found = false;
        for (int pass = 0; pass < 2 && !found; ++pass) {
            const Picos want = pass == 0 ? p.when : p.when + span;
            if (pass == 1 && !p.owner) break;  // only a Repeating model's events move on
            for (std::size_t j = 0; j < pending_now_.size() && !found; ++j)
                if (!used[j] && pending_now_[j].when == want && pending_now_[j].owner == p.owner) {
                    used[j] = true;
                    moves[i] = pass == 1;
                    found = true;
                }
        }
        if (!found) return false;
    }
    if (first) {
        fold_.moved = std::move(moved);
        fold_.counter_delta = counter_delta;
        fold_.event_moves = std::move(moves);
        fold_.span = span;
        return true;
    }
    return moved == fold_.moved && counter_delta == fold_.counter_delta && moves == fold_.event_moves &&
           span == fold_.span && fold_.passes == fold_.span_passes && fold_.digest == fold_.span_digest &&
           fold_.exceptions == fold_.span_exceptions && external_ - fold_.external == fold_.span_external;
}

// Timer ticks folded into a counted wait. The passes of the wait repeat but for the
// counter, and every few passes a tick's handler runs somewhere inside one; the tick's
// place within the pass comes back after a span of whole passes and whole ticks. At each
// entry of the pass anchor: a reference is taken; the first later entry with the same
// state (the pending events relative to it, registers, SRAM) but for the counter and a few
// SRAM words ends one span; the next span must repeat it exactly (its length, every block,
// access and exception, the same words moving by the same amounts), and while it runs
// every pass's path is proved to use the counter only for its test and the moving words
// not at all, and every handler to leave the counter alone and to move the words by
// constants (counted::prove). Then each further span is the same but for the counter and
// the words, each moving by its span's amount, and the timer's events, moved on by the
// span: whole spans are skipped up to the last two before the counter's end, the next
// fixed event or the run's limit.
void FastForward::fold_boundary(const Entry& e, Verdict& v, bool plain) {
    if (fold_.plain != plain) {
        fold_reset();
        fold_.plain = plain;
        if (plain) fold_.entered = entered_;  // spans start after the next handler
    }
    // A plain loop: passes that repeated exactly between two ticks, none of whose events an
    // observer takes (a span may hold none: fold_same()); a loop that is watched is not
    // followed at all, which would cost its every block.
    if (plain) {
        const bool unwatched = events_.taken() == plain_taken_;
        plain_taken_ = events_.taken();
        if (!unwatched) return fold_reset();
    }
    const bool ready = plain ? proven_ || fold_.stage != 0 : count_proof_.ok && count_proof_.anchor == e.addr;
    if (!fold_on_ || !ready || !breakpoints_.empty()) return fold_reset();
    const Regs r = core_.regs(19);
    const std::uint64_t cycles = e.cycles + v.skip, seq = after_skip(v);
    fold_.pass_regs = r;
    // Spans are measured between entries right after a pass that a handler interrupted:
    // the passes skipped between two ticks are never seen, these always are.
    const bool after_handler = entered_ != fold_.entered;
    fold_.entered = entered_;
    if (fold_.failed) return;
    if (fold_.stage == 0) {
        if (after_handler) fold_take(r, cycles, seq);
        return;
    }
    ++fold_.passes;
    const std::uint64_t since = cycles - fold_.cycles;
    fold_mix(since);
    if (fold_.stage == 1) {
        if (!after_handler) return;
        if (!fold_same(r, cycles, true)) {
            // A reference the span may not come back to is replaced: once an event that
            // fires once and was pending at it has fired (a console byte going out); at a
            // place of the ticks (relative to the entry) seen before in this wait, as from
            // its first time on the places repeat; after a while.
            if (core_.time_at(cycles) > fold_.fixed) return fold_take(r, cycles, seq);
            if (!fold_.recurring) {
                const Picos now = core_.time_at(cycles), due = sched_.next_due();
                if (due != kNever && !fold_.phases.emplace(due - now, cycles).second) {
                    fold_take(r, cycles, seq);
                    fold_.recurring = true;
                    return;
                }
                if (fold_.phases.size() > kFoldPhasesMax) fold_.recurring = true;
            }
            if (++fold_.ticks > fold_.seek || since > kFoldSeekCycles) {
                fold_.seek = kFoldSeekTicksMax;
                fold_take(r, cycles, seq);
            }
            return;
        }
        // One span: this entry is the reference of the next. A span that starts inside a
        // transaction (its first cycle names a time before it) is never replayed: the pass
        // anchor moves out of it first.
        for (const Event& ev : fold_.events)
            if (before_start(ev, fold_.time)) {
                reanchor();
                if (!counting_) return;
                break;
            }
        if (observed_) core_.keep_since(fold_.seq);  // the next span, to be repeated, is as long
        fold_.period = since;
        fold_.span_passes = fold_.passes;
        fold_.span_digest = fold_.digest;
        fold_.span_exceptions = fold_.exceptions;
        fold_.span_external = external_ - fold_.external;
        fold_.cycles = cycles;
        fold_.seq = seq;
        fold_.time = core_.time_at(cycles);
        fold_.regs = r;
        copy_live(fold_.sram);
        fold_.pending = pending_now_;
        fold_.external = external_;
        fold_.taken = events_.taken();
        fold_.span_events.swap(fold_.events);
        fold_.events.clear();
        fold_.passes = fold_.digest = fold_.exceptions = 0;
        fold_.proven_paths.clear();
        fold_.stage = 2;
        return;
    }
    if (since < fold_.period) return;
    if (since == fold_.period && after_handler && fold_same(r, cycles, false)) {
        bool before = false;
        if (fold_events_repeat(before)) return fold_apply(r, cycles, seq, v);
        // The span starts inside a transaction: its first cycle names a time before it.
        if (before) reanchor();
        if (!counting_) return;
    }
    fold_.stage = 0;
    if (after_handler) fold_take(r, cycles, seq);
}

// Watched, the second span's events are the first span's, every time moved by exactly the
// span's length (a whole number of nanoseconds: records name whole ns) and every other
// field the same, and none names a time before the second span began.
bool FastForward::fold_events_repeat(bool& before) const {
    if (fold_.span_events.empty() && fold_.events.empty()) return true;  // nobody watched
    std::vector<const Event*> a, b;
    for (const Event& ev : fold_.span_events) a.push_back(&ev);
    for (const Event& ev : fold_.events) b.push_back(&ev);
    return shifted_same(a, b, fold_.span, fold_.time, before);
}

// The counter and the moving words on one path: a pass's (the counter feeds its test
// alone and moves by its step, the words are neither read nor written) or a handler's (the
// counter untouched, each word moved by a constant and read for nothing else).
bool FastForward::fold_prove(const std::vector<counted::Block>& path, const std::array<std::uint32_t, 15>& regs,
                             bool handler) {
    const auto fetch = [this](std::uint32_t a, std::uint16_t& h) { return core_.code16(a, h); };
    if (!fold_.plain) {
        const counted::Proof p = counted::prove(path, regs, count_proof_.source, fetch,
                                                handler ? counted::Use::Handler : counted::Use::LoopCounter);
        if (!p.ok || p.end_offset != (handler ? 0 : count_proof_.step) ||
            (!handler && p.test_offset != count_proof_.test_offset))
            return false;
    }
    for (const Moved& m : fold_.moved) {
        const std::uint32_t addr = sram_base_ + m.offset;
        if (!fold_.plain && !count_proof_.source.in_register && addr == count_proof_.source.addr) continue;
        const counted::Proof q = counted::prove(path, regs, {false, 0, addr}, fetch,
                                                handler ? counted::Use::Handler : counted::Use::Untested);
        if (!q.ok || (!handler && q.end_offset != 0)) return false;
    }
    return true;
}

void FastForward::fold_pass(const std::vector<counted::Block>& path) {
    if (fold_.failed || path.empty()) return;
    std::array<std::uint32_t, 15> start{};
    std::copy_n(fold_.pass_regs.begin(), start.size(), start.begin());
    // Proved once per path and start (the counter's own value left out: it is no address).
    std::uint64_t h = 0;
    for (const counted::Block& b : path) h = mix64(mix64(h, b.addr), b.size);
    for (unsigned i = 0; i < start.size(); ++i)
        if (fold_.plain || !count_proof_.source.in_register || i != count_proof_.source.reg) h = mix64(h, start[i]);
    if (std::find(fold_.proven_paths.begin(), fold_.proven_paths.end(), h) != fold_.proven_paths.end()) return;
    if (fold_.proven_paths.size() >= kFoldPathsMax || !fold_prove(path, start, false)) {
        fold_.failed = true;
        return;
    }
    fold_.proven_paths.push_back(h);
}

void FastForward::fold_handler() {
    if (handler_path_.empty() || !fold_prove(handler_path_, handler_regs_, true)) fold_.failed = true;
}

// The second span repeated the first: skip whole spans. The next fold measures from
// where this one ends.
void FastForward::fold_apply(const Regs& r, std::uint64_t cycles, std::uint64_t seq, Verdict& v) {
    // A span right after a handler: no other skip came at this entry (each needs a pass
    // without one), so the verdict's skip is the spans' alone.
    const std::uint64_t spans = v.skip == 0 ? fold_spans(r, cycles) : 0;
    if (spans == 0 || !repeatable(fold_.seq)) return fold_take(r, cycles, seq);
    const Picos by = spans * fold_.span;
    const auto n = static_cast<std::uint32_t>(spans);
    const counted::Source& src = count_proof_.source;
    if (!fold_.plain && src.in_register) core_.write_reg(src.reg, r[src.reg] + n * fold_.counter_delta);
    for (const Moved& m : fold_.moved) {
        std::uint32_t w = 0;
        std::memcpy(&w, sram_ + m.offset, 4);
        w += n * m.delta;
        std::memcpy(sram_ + m.offset, &w, 4);
    }
    for (Repeating* o : fold_owners_) o->shift(by);
    v.skip += spans * fold_.period;
    skipped_ = {fold_.seq, fold_.period, SkipKind::TickFold};
    folded_spans_ += spans;
    count_snaps_.clear();
    count_events_hist_.clear();
    pass_reset();
    if (!fold_.events.empty()) {
        // The skipped spans' events: the latest span's, once for each span skipped.
        events_.tap(nullptr);
        events_.replay(fold_.events, fold_.span, spans);
        events_.tap(&count_events_);
        replayed_ += fold_.events.size() * spans;
    }
    fold_take(core_.regs(19), cycles + spans * fold_.period, seq + 1);
}

// Whole spans before a counted wait's counter comes within two spans of its end.
std::uint64_t FastForward::counter_spans(const Regs& r) const {
    const counted::Source& src = count_proof_.source;
    std::uint32_t value = 0;
    if (src.in_register) value = r[src.reg];
    else std::memcpy(&value, sram_ + (src.addr - sram_base_), 4);
    // Passes to the counter's end, and its move per span, both counted towards the end.
    const std::uint32_t tested = value + static_cast<std::uint32_t>(count_proof_.test_offset);
    const std::uint64_t dist = count_proof_.step == 1 ? std::uint32_t(0u - tested) : tested;
    const std::uint64_t per = count_proof_.step == 1 ? fold_.counter_delta : std::uint32_t(0u - fold_.counter_delta);
    const std::uint64_t spans = per ? dist / per : 0;
    return spans > 2 ? spans - 2 : 0;
}

// How many whole spans may be skipped from here: up to the last two before the counter's
// end, before the next event that does not move with the span and before the run's limit;
// 0 where the cycles skipped would not take exactly the spans' time or a model cannot move
// its events on by them (the models are left in fold_owners_).
std::uint64_t FastForward::fold_spans(const Regs& r, std::uint64_t cycles) {
    const Picos now = core_.time_at(cycles);
    std::uint64_t spans = fold_.plain ? ~0ull : counter_spans(r);  // no counter ends a plain loop
    Picos horizon = core_.limit();
    for (std::size_t i = 0; i < pending_now_.size(); ++i)
        if (!fold_.event_moves[i]) horizon = std::min(horizon, pending_now_[i].when);
    spans = horizon > now ? std::min(spans, (horizon - now - 1) / fold_.span) : 0;
    if (spans == 0) return 0;
    const Picos by = spans * fold_.span;
    if (core_.time_at(cycles + spans * fold_.period) - now != by) return 0;
    fold_owners_.clear();
    for (std::size_t i = 0; i < pending_now_.size(); ++i)
        if (fold_.event_moves[i] &&
            std::find(fold_owners_.begin(), fold_owners_.end(), pending_now_[i].owner) == fold_owners_.end())
            fold_owners_.push_back(pending_now_[i].owner);
    for (Repeating* o : fold_owners_)
        if (!o->can_shift(by)) return 0;
    return spans;
}

}  // namespace sim
