#include "sim/core/counted_wait.h"

#include <algorithm>
#include <cstring>

#include "sim/core/repeated_pass.h"
#include "sim/core/tick_fold.h"

namespace sim::ff {

void CountedWait::start() {
    stage_ = Stage::Counting;
    events_.clear();
    if (ctx_.events.active()) ctx_.events.tap(&events_);
}

void CountedWait::reset() {
    stage_ = Stage::Off;
    log_.clear();
    path_.clear();
    snaps_.clear();
    events_.clear();
    events_hist_.clear();
    run_ = 0;
    ctx_.events.tap(nullptr);
    proof_.ok = false;
    if (!ctx_.fold->plain()) ctx_.fold->reset();
}

void CountedWait::skipped_over() {
    snaps_.clear();
    events_hist_.clear();
}

// The passes between entries of the pass anchor repeat with the same length, blocks,
// accesses, pending events and state, except one counter (a register or a word of SRAM)
// that moves by 1 (or -1) each pass. When the pass's code is shown to use the counter for
// nothing but its own zero test (counted::prove), every pass until the one where the test
// ends the loop is the same but for the counter: the clock moves on by the whole passes
// that fit before the next event and before the last pass, and the counter by as many
// steps. The last pass and the passes around each event run for real.
void CountedWait::boundary(const Entry& e, bool far, Verdict& v) {
    if (path_.empty()) {  // the first entry: passes are counted from here
        log_.clear();
        return;
    }
    Snap snap{{ctx_.at(e), ctx_.regs(RegSet::State), {}},
              ctx_.external,
              ctx_.sched.pending_times(),
              ctx_.events.taken(),
              ctx_.sched.pending(),
              ctx_.sched.next_due(),
              std::move(log_),
              std::move(path_)};
    log_.clear();
    path_.clear();
    ctx_.sram.copy(snap.rec.sram);
    // Passes in a row like the one before: the same length, blocks, accesses and world
    // (nothing fired or moved that the pass did not schedule itself, every event an
    // observer took recorded, as many as the pass before took).
    if (!snaps_.empty()) {
        const Snap& b = snaps_.back();
        snap.period = snap.rec.mark.cycles - b.rec.mark.cycles;
        const bool like = snap.period == b.period && snap.taken - b.taken == events_.size() &&
                          snap.taken - b.taken == taken_ && snap.external == b.external && snap.times == b.times &&
                          snap.pending == b.pending && snap.due == b.due && snap.log == b.log &&
                          snap.path.size() == b.path.size() &&
                          std::equal(snap.path.begin(), snap.path.end(), b.path.begin(),
                                     [](const counted::Block& x, const counted::Block& y) {
                                         return x.addr == y.addr && x.size == y.size;
                                     });
        run_ = like ? run_ + 1 : 0;
        taken_ = snap.taken - b.taken;
        events_hist_.push_back(std::move(events_));
        if (events_hist_.size() > 2 * kGroupMax) events_hist_.pop_front();
    }
    events_.clear();
    snaps_.push_back(std::move(snap));
    if (snaps_.size() > 3) snaps_.pop_front();
    if (run_ < 2 || !far || v.skip || !e.bounded) return;
    const Snap &s0 = snaps_[0], &s1 = snaps_[1], &s2 = snaps_[2];
    const std::uint64_t period = s2.period;
    if (period == 0) return;
    // Observed passes are replayed in groups of passes that last whole nanoseconds: the
    // latest group must be the one before it, every time moved by exactly its length. Too
    // few passes for two groups (a tick comes first) skip none, but the counter is still
    // proved: the fold needs the proof alone.
    std::uint64_t unit = 1;
    bool grouped = true;
    if (taken_ != 0) {
        unit = ns_group(period, ctx_.core.hclk());
        grouped = unit != 0 && run_ >= 2 * unit && events_hist_.size() >= 2 * unit;
        bool before = false;
        if (grouped && !groups_repeat(e, period, unit, before)) {
            // A pass that starts inside a transaction names a time of the pass before.
            if (before) ctx_.move_anchor();
            return;
        }
    }
    // The one place that moves, by the same step at both passes: a register of r0-r12 ...
    counted::Source source;
    std::uint32_t step = 0;
    unsigned moving = 0;
    for (unsigned i = 0; i < s2.rec.regs.size(); ++i) {
        const std::uint32_t d = s2.rec.regs[i] - s1.rec.regs[i];
        if (d != s1.rec.regs[i] - s0.rec.regs[i]) return;
        if (d == 0) continue;
        if (++moving > 1 || i > R12) return;
        source = {true, i, 0};
        step = d;
    }
    // ... or a word of the live SRAM.
    if (s2.rec.sram.size() != ctx_.sram.size()) return;
    bool steady = true;
    ctx_.sram.for_words([&](std::uint32_t off) {
        std::uint32_t w0, w1, w2;
        std::memcpy(&w0, s0.rec.sram.data() + off, 4);
        std::memcpy(&w1, s1.rec.sram.data() + off, 4);
        std::memcpy(&w2, s2.rec.sram.data() + off, 4);
        if (w2 - w1 != w1 - w0) return steady = false;
        if (w2 == w1) return true;
        if (++moving > 1) return steady = false;
        source = {false, 0, ctx_.sram.base() + off};
        step = w2 - w1;
        return true;
    });
    if (!steady || moving != 1 || (step != 1 && step != ~0u) || ctx_.breakpoints.in_last(e.cycles - period)) return;
    const counted::Proof proof =
        counted::prove(s2.path, path_regs(s1.rec.regs), source,
                       [this](std::uint32_t a, std::uint16_t& h) { return ctx_.core.code16(a, h); });
    const std::int64_t d = step == 1 ? 1 : -1;
    if (!proof.ok || proof.end_offset != d) return;
    if (!proof_.ok || proof_.anchor != e.addr || proof_.source.in_register != source.in_register ||
        proof_.source.reg != source.reg || proof_.source.addr != source.addr || proof_.step != d ||
        proof_.test_offset != proof.test_offset) {
        ctx_.fold->new_counter();
        proof_ = {true, e.addr, source, d, proof.test_offset};
    }
    if (!grouped) return;
    // The pass that starts with the counter at x goes on while x + test_offset != 0.
    const std::uint32_t now =
        source.in_register ? s2.rec.regs[source.reg] : ctx_.sram.word(source.addr - ctx_.sram.base());
    const std::uint32_t tested = now + static_cast<std::uint32_t>(proof.test_offset);
    const std::uint64_t last = d == 1 ? std::uint32_t(0u - tested) : tested;  // passes before the last
    if (last < 2) return;
    const std::uint64_t passes = std::min(Context::whole_passes(e, period), last - 1) / unit * unit;
    if (passes == 0 || !ctx_.repeatable(s1.rec.mark.seq)) return;
    const std::uint32_t moved = now + static_cast<std::uint32_t>(passes) * step;
    if (source.in_register) ctx_.core.write_reg(source.reg, moved);
    else ctx_.sram.set_word(source.addr - ctx_.sram.base(), moved);
    v.skip = passes * period;
    ctx_.skipped = {s1.rec.mark.seq, period, SkipKind::CountedWait};
    ++ctx_.counted_skips;
    ctx_.repeated->reset();
    if (taken_ != 0) {
        // The skipped passes' events: the latest group's, once for each group skipped.
        std::vector<Event> group;
        for (auto it = events_hist_.end() - static_cast<std::ptrdiff_t>(unit); it != events_hist_.end(); ++it)
            group.insert(group.end(), it->begin(), it->end());
        ctx_.events.tap(nullptr);
        ctx_.events.replay(group, ctx_.core.time_at(e.cycles + unit * period) - ctx_.core.time_at(e.cycles),
                           passes / unit);
        ctx_.events.tap(&events_);
        ctx_.replayed += group.size() * (passes / unit);
        ctx_.fold->lose();  // the span's events are no longer all kept
    }
    snaps_.clear();
    events_hist_.clear();
    run_ = 0;
}

// The events of the latest `unit` passes are those of the `unit` before them, every time
// (the event's time and every time its record holds) moved by the group's length, a whole
// number of nanoseconds, and nothing else changed: no event depends on the counter. None of
// them may name a time before its group began: a model that keeps a time across the anchor
// (a transaction that started in the pass before) would name a time the skip does not move.
bool CountedWait::groups_repeat(const Entry& e, std::uint64_t period, std::uint64_t unit, bool& before) const {
    const Picos begin = ctx_.core.time_at(e.cycles - unit * period);
    const Picos span = ctx_.core.time_at(e.cycles) - begin;
    const std::size_t n = events_hist_.size();
    std::vector<const Event*> a, b;
    for (std::size_t i = n - 2 * unit; i < n - unit; ++i)
        for (const Event& ev : events_hist_[i]) a.push_back(&ev);
    for (std::size_t i = n - unit; i < n; ++i)
        for (const Event& ev : events_hist_[i]) b.push_back(&ev);
    return shifted_same(a, b, span, begin, before);
}

}  // namespace sim::ff
