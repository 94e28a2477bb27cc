#include "sim/core/repeated_pass.h"

#include <algorithm>

#include "sim/core/counted_wait.h"

namespace sim::ff {

void RepeatedPass::reset() {
    snaps_.clear();
    log_.clear();
    stage_ = Stage::Seeking;
    proven_.valid = false;
    events_.clear();
    repeated_events_.clear();
    stop_recording();
}

void RepeatedPass::record_events() {
    ctx_.events.record(&events_);
    recording_ = true;
}

void RepeatedPass::stop_recording() {
    if (!recording_) return;
    ctx_.events.record(nullptr);
    recording_ = false;
}

RepeatedPass::World RepeatedPass::world() const {
    return {ctx_.external, ctx_.sched.pending_times(), ctx_.sched.pending(), ctx_.sched.next_due()};
}

// When the registers at an entry equal those at an earlier one, the accesses in between are
// one pass; a pass that repeats the reference exactly is skipped with every further one
// until the next pending event. The events observers took during the repeated passes are
// handed to them again for each skipped one, at its times. Passes that print are never
// skipped (the unit resets this detector at such an access).
void RepeatedPass::boundary(const Entry& e, Verdict& v) {
    ctx_.anchor.came();
    const Regs r = ctx_.regs(RegSet::State);
    const Snap* match = nullptr;
    for (auto it = snaps_.rbegin(); it != snaps_.rend(); ++it)
        if (it->rec.regs == r) {
            match = &*it;
            break;
        }
    if (!match) {
        if (++misses_ >= kSnaps && !ctx_.counted->counting()) ctx_.counted->start();
        if (snaps_.size() >= kSnaps) reset();
        snaps_.push_back({{ctx_.at(e), r, {}}, log_.size(), events_.size()});
        if (!recording_ && ctx_.events.active()) record_events();
        return;
    }
    const std::uint64_t period = e.cycles - match->rec.mark.cycles;
    const auto since = log_.begin() + static_cast<std::ptrdiff_t>(match->log_pos);
    const std::size_t made = log_.size() - match->log_pos;
    const World now = world();
    const bool repeated = stage_ == Stage::Armed && period == ref_.period && r == ref_.regs && now == ref_.world &&
                          made == ref_.accesses.size() && std::equal(ref_.accesses.begin(), ref_.accesses.end(), since) &&
                          ctx_.sram.equal(ref_.sram);
    // After an exception or another outside change the reference above is new, but a pass
    // that left the board as it found it (the registers, live SRAM and pending events of the
    // boundary it started at, nothing from outside) with the accesses of the latest pass that
    // repeated (the same loop in the same steady state) needs no second pass to show it.
    const bool resumed = !repeated && proven_.valid && match == &snaps_.front() && period == proven_.period &&
                         start_.world == now && made == proven_.accesses.size() &&
                         std::equal(proven_.accesses.begin(), proven_.accesses.end(), since) &&
                         ctx_.sram.equal(start_.sram);
    if (resumed) {
        arm(r, period);
        ref_.accesses = proven_.accesses;
        ref_.sram.swap(start_.sram);
        repeated_events_.clear();
    }
    if (repeated || resumed) {
        if (repeated) {
            proven_.valid = true;
            proven_.period = period;
            proven_.accesses = ref_.accesses;
        }
        misses_ = 0;
        ctx_.counted->reset();
        if (!e.bounded) return;  // nothing bounds the skip: run it as it comes
        repeated_events_.emplace_back(events_.begin() + static_cast<std::ptrdiff_t>(match->event_pos), events_.end());
        if (repeated_events_.size() > kGroupMax) repeated_events_.pop_front();
        skip(e, period, match->rec.mark, v);
        if (resumed && v.skip) ++ctx_.resumed_skips;
    } else {
        arm(r, period);
        ref_.accesses.assign(since, log_.end());
        ctx_.sram.copy(ref_.sram);
        repeated_events_.clear();
        if (++misses_ >= kSnaps && !ctx_.counted->counting()) ctx_.counted->start();
    }
    snaps_.clear();
    log_.clear();
    events_.clear();
    snaps_.push_back({{ctx_.after(e, v), r, {}}, 0, 0});
    // The state the next pass starts from (a skip leaves it as it was).
    if (proven_.valid) {
        start_.world = world();
        ctx_.sram.copy(start_.sram);
    }
}

// The pass that ended at this boundary becomes the reference the next must repeat.
void RepeatedPass::arm(const Regs& r, std::uint64_t period) {
    stage_ = period > 0 ? Stage::Armed : Stage::Seeking;
    ref_.period = period;
    ref_.regs = r;
    ref_.world = world();
}

// The latest pass repeated the reference: skip whole passes, replaying the events the
// repeated passes gave observers.
void RepeatedPass::skip(const Entry& e, std::uint64_t period, const PassMark& from, Verdict& v) {
    if (ctx_.breakpoints.in_last(e.cycles - period)) return;
    bool observed = false;
    for (const auto& p : repeated_events_) observed = observed || !p.empty();
    ctx_.skipped = {from.seq, period, SkipKind::RepeatedPass};
    if (!observed) {
        const std::uint64_t passes = Context::carried_passes(e, period);
        if (passes && !ctx_.repeatable(from.seq)) return;
        v.skip = passes * period;
        if (passes) repeated_events_.clear();
        return;
    }
    // Replayed in groups of `unit` passes, the latest ones that all repeated the reference.
    const std::uint64_t unit = ns_group(period, ctx_.core.hclk());
    if (unit == 0 || repeated_events_.size() < unit) return;
    const std::uint64_t passes = Context::whole_passes(e, period, unit);
    if (passes == 0) return;
    std::vector<Event> group;
    for (auto it = repeated_events_.end() - static_cast<std::ptrdiff_t>(unit); it != repeated_events_.end(); ++it)
        group.insert(group.end(), it->begin(), it->end());
    const Picos begin = ctx_.core.time_at(e.cycles - unit * period);
    for (const Event& ev : group)
        if (before_start(ev, begin)) return ctx_.move_anchor();
    const Picos span = ctx_.core.time_at(e.cycles + unit * period) - ctx_.core.time_at(e.cycles);
    if (!ctx_.repeatable(from.seq)) return;
    stop_recording();
    ctx_.events.replay(group, span, passes / unit);
    ctx_.replayed += group.size() * (passes / unit);
    v.skip = passes * period;
    repeated_events_.clear();
    if (ctx_.events.active()) record_events();
}

}  // namespace sim::ff
