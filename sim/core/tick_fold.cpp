#include "sim/core/tick_fold.h"

#include <algorithm>
#include <cstring>

#include "sim/core/counted_wait.h"
#include "sim/core/repeated_pass.h"

namespace sim::ff {

namespace {

constexpr std::size_t kWordsMax = 4, kPathsMax = 16;
// A reference whose span has not come round by then is replaced (at 72 MHz, 15 s) ...
constexpr std::uint64_t kSeekCycles = 1ull << 30;
// ... and after these ticks: the first reference, and any later one.
constexpr std::uint64_t kSeekTicks = 256, kSeekTicksMax = 1 << 20;
// The ticks' places remembered while looking for one that comes again.
constexpr std::size_t kPhasesMax = 1 << 16;

std::uint64_t mix64(std::uint64_t h, std::uint64_t x) {
    h ^= x + 0x9E37'79B9'7F4A'7C15ull + (h << 6) + (h >> 2);
    return h;
}

}  // namespace

void TickFold::reset() {
    armed_ = false;
    if (stage_ == Stage::None && !failed_) return;
    stage_ = Stage::None;
    failed_ = false;
    seek_.bound = kSeekTicks;
    seek_.recurring = false;
    seek_.phases.clear();
    span_.moved.clear();
    span_.event_moves.clear();
    run_.proven_paths.clear();
    std::vector<Event>().swap(run_.events);
    std::vector<Event>().swap(span_.events);
}

void TickFold::new_counter() {
    reset();
    entered_ = ctx_.entered;  // spans start after the next handler
}

void TickFold::lose() {
    if (stage_ == Stage::None) return;
    lost_ = true;
    std::vector<Event>().swap(run_.events);
}

void TickFold::plain_entry(const Entry& e, Verdict& v) {
    if (plain_ && stage_ == Stage::CheckingSpan) pass(path_);
    boundary(e, v, true);
}

// The events of the pass that ended here (and of any handler in it) belong to the span
// running now.
void TickFold::counted_pass(const std::vector<counted::Block>& path, const std::vector<Event>& events) {
    if (stage_ == Stage::CheckingSpan) pass(path);
    if (stage_ == Stage::None || failed_ || lost_ || events.empty()) return;
    if (run_.events.size() + events.size() > events_max_) return lose();
    run_.events.insert(run_.events.end(), events.begin(), events.end());
}

void TickFold::exception(bool entered) {
    if (!following()) return;
    mix(entered ? 0xE0 : 0xE1);
    run_.exceptions += entered;
}

void TickFold::nested() {
    if (following()) failed_ = true;
}

void TickFold::handler_done() {
    if (stage_ != Stage::CheckingSpan || failed_) return;
    if (ctx_.handler.path.empty() || !prove(ctx_.handler.path, ctx_.handler.regs, true)) failed_ = true;
}

// A reference at this entry of the pass anchor: the span is measured from here.
void TickFold::take(const Regs& r, const PassMark& at) {
    // The span is found by the next event's place relative to the entry: that must be one
    // that comes again (a timer's), not one that fires once.
    armed_ = false;
    ctx_.sched.pending_list(ref_.pending);
    if (ref_.pending.empty() || !ref_.pending.front().owner) {
        stage_ = Stage::None;
        return;
    }
    stage_ = Stage::SeekingSpan;
    ref_.fixed = kNever;
    for (const Scheduler::Pending& p : ref_.pending)
        if (!p.owner) ref_.fixed = std::min(ref_.fixed, p.when);
    ref_.mark = at;
    ref_.time = ctx_.core.time_at(at.cycles);
    ref_.regs = r;
    ctx_.sram.copy(ref_.sram);
    ref_.taken = ctx_.events.taken();
    ref_.external = ctx_.external;
    run_.passes = run_.digest = run_.exceptions = seek_.ticks = 0;
    span_.moved.clear();
    span_.event_moves.clear();
    run_.proven_paths.clear();
    run_.events.clear();
    span_.events.clear();
    lost_ = false;
}

// The state now against the reference's: the same registers, SRAM and pending events, but
// for the counter, at most a few SRAM words, and events that moved on with the span (a
// timer's next tick) while the others stayed where they were. `first`: the span's length
// and what moves are learnt; else they must be the first span's.
bool TickFold::same(const Regs& r, std::uint64_t cycles, bool first) {
    const Picos now = ctx_.core.time_at(cycles);
    const Picos due = ctx_.sched.next_due();
    // Every event an observer took since the span began is kept (none when nobody watches).
    if (ref_.pending.empty() || due == kNever || due - now != ref_.pending.front().when - ref_.time ||
        ctx_.events.taken() - ref_.taken != run_.events.size())
        return false;
    const CountedWait::Proof& proof = ctx_.counted->proof();
    const counted::Source* src = plain_ ? nullptr : &proof.source;  // a plain loop has no counter
    std::uint32_t counter_delta = 0;
    for (unsigned i = 0; i < r.size(); ++i) {
        if (src && src->in_register && i == src->reg) counter_delta = r[i] - ref_.regs[i];
        else if (r[i] != ref_.regs[i]) return false;
    }
    if (ref_.sram.size() != ctx_.sram.size()) return false;
    std::vector<Moved> moved;
    bool few = true;
    ctx_.sram.for_words([&](std::uint32_t off) {
        std::uint32_t was;
        std::memcpy(&was, ref_.sram.data() + off, 4);
        const std::uint32_t is = ctx_.sram.word(off);
        if (was == is) return true;
        if (moved.size() >= kWordsMax) return few = false;
        moved.push_back({off, is - was});
        if (src && !src->in_register && ctx_.sram.base() + off == src->addr) counter_delta = is - was;
        return true;
    });
    if (!few) return false;
    // The counter moved towards its end.
    if (src && (counter_delta == 0 || (proof.step < 0) != (static_cast<std::int32_t>(counter_delta) < 0))) return false;
    ctx_.sched.pending_list(pending_now_);
    if (pending_now_.size() != ref_.pending.size()) return false;
    const Picos span = now - ref_.time;
    std::vector<bool> moves(pending_now_.size(), false), used(pending_now_.size(), false);
    for (std::size_t i = 0; i < ref_.pending.size(); ++i) {
        const Scheduler::Pending& p = ref_.pending[i];
        bool found = false;
        for (int later = 0; later < 2 && !found; ++later) {
            const Picos want = later == 0 ? p.when : p.when + span;
            if (later == 1 && !p.owner) break;  // only a Repeating model's events move on
            for (std::size_t j = 0; j < pending_now_.size() && !found; ++j)
                if (!used[j] && pending_now_[j].when == want && pending_now_[j].owner == p.owner) {
                    used[j] = true;
                    moves[i] = later == 1;
                    found = true;
                }
        }
        if (!found) return false;
    }
    if (first) {
        span_.moved = std::move(moved);
        span_.counter_delta = counter_delta;
        span_.event_moves = std::move(moves);
        span_.length = span;
        return true;
    }
    return moved == span_.moved && counter_delta == span_.counter_delta && moves == span_.event_moves &&
           span == span_.length && run_.passes == span_.passes && run_.digest == span_.digest &&
           run_.exceptions == span_.exceptions && ctx_.external - ref_.external == span_.external;
}

// At each entry of the pass anchor: a reference is taken; the first later entry with the
// same state (the pending events relative to it, registers, SRAM) but for the counter and a
// few SRAM words ends one span; the next span must repeat it exactly (its length, every
// block, access and exception, the same words moving by the same amounts), and while it
// runs every pass's path is proved to use the counter only for its test and the moving
// words not at all, and every handler to leave the counter alone and to move the words by
// constants (counted::prove). Then each further span is the same but for the counter and
// the words, each moving by its span's amount, and the timer's events, moved on by the
// span: whole spans are skipped up to the last two before the counter's end, the next
// fixed event or the run's limit.
void TickFold::boundary(const Entry& e, Verdict& v, bool plain) {
    if (plain_ != plain) {
        reset();
        plain_ = plain;
        if (plain) entered_ = ctx_.entered;  // spans start after the next handler
    }
    // A plain loop: passes that repeated exactly between two ticks, none of whose events an
    // observer takes (a span may hold none: same()); a loop that is watched is not followed
    // at all, which would cost its every block.
    if (plain) {
        const bool unwatched = ctx_.events.taken() == plain_taken_;
        plain_taken_ = ctx_.events.taken();
        if (!unwatched) return reset();
    }
    const CountedWait::Proof& proof = ctx_.counted->proof();
    const bool ready = plain ? ctx_.repeated->proven() || following() : proof.ok && proof.anchor == e.addr;
    if (!on_ || !ready || ctx_.breakpoints.any()) return reset();
    const Regs r = ctx_.regs(RegSet::State);
    const PassMark at = ctx_.after(e, v);
    pass_regs_ = r;
    // Spans are measured between entries right after a pass that a handler interrupted: the
    // passes skipped between two ticks are never seen, these always are.
    const bool after_handler = ctx_.entered != entered_;
    entered_ = ctx_.entered;
    if (failed_) return;
    if (stage_ == Stage::None) {
        if (after_handler) take(r, at);
        return;
    }
    ++run_.passes;
    const std::uint64_t since = at.cycles - ref_.mark.cycles;
    mix(since);
    if (stage_ == Stage::SeekingSpan) {
        if (!after_handler) return;
        if (!same(r, at.cycles, true)) {
            // A reference the span may not come back to is replaced: once an event that
            // fires once and was pending at it has fired (a console byte going out); at a
            // place of the ticks (relative to the entry) seen before in this wait, as from
            // its first time on the places repeat; after a while.
            if (ctx_.core.time_at(at.cycles) > ref_.fixed) return take(r, at);
            if (!seek_.recurring) {
                const Picos now = ctx_.core.time_at(at.cycles), due = ctx_.sched.next_due();
                if (due != kNever && !seek_.phases.emplace(due - now, at.cycles).second) {
                    take(r, at);
                    seek_.recurring = true;
                    return;
                }
                if (seek_.phases.size() > kPhasesMax) seek_.recurring = true;
            }
            if (++seek_.ticks > seek_.bound || since > kSeekCycles) {
                seek_.bound = kSeekTicksMax;
                take(r, at);
            }
            return;
        }
        // One span: this entry is the reference of the next. A span that starts inside a
        // transaction (its first cycle names a time before it) is never replayed: the pass
        // anchor moves out of it first.
        for (const Event& ev : run_.events)
            if (before_start(ev, ref_.time)) {
                ctx_.move_anchor();
                if (!ctx_.counted->counting()) return;
                break;
            }
        if (ctx_.observed) ctx_.core.keep_since(ref_.mark.seq);  // the next span, to be repeated, is as long
        span_.period = since;
        span_.passes = run_.passes;
        span_.digest = run_.digest;
        span_.exceptions = run_.exceptions;
        span_.external = ctx_.external - ref_.external;
        run_.proven_paths.clear();
        return check_next(r, at);
    }
    if (since < span_.period) return;
    if (since == span_.period && after_handler && same(r, at.cycles, false)) {
        bool before = false;
        if (events_repeat(before)) return apply(r, at, v);
        // The span starts inside a transaction: its first cycle names a time before it.
        if (before) ctx_.move_anchor();
        if (!ctx_.counted->counting()) return;
    }
    stage_ = Stage::None;
    if (after_handler) take(r, at);
}

// Watched, the second span's events are the first span's, every time moved by exactly the
// span's length (a whole number of nanoseconds: records name whole ns) and every other
// field the same, and none names a time before the second span began.
bool TickFold::events_repeat(bool& before) const {
    if (span_.events.empty() && run_.events.empty()) return true;  // nobody watched
    std::vector<const Event*> a, b;
    for (const Event& ev : span_.events) a.push_back(&ev);
    for (const Event& ev : run_.events) b.push_back(&ev);
    return shifted_same(a, b, span_.length, ref_.time, before);
}

// The counter and the moving words on one path: a pass's (the counter feeds its test alone
// and moves by its step, the words are neither read nor written) or a handler's (the
// counter untouched, each word moved by a constant and read for nothing else).
bool TickFold::prove(const std::vector<counted::Block>& path, const PathRegs& regs, bool handler) {
    const auto fetch = [this](std::uint32_t a, std::uint16_t& h) { return ctx_.core.code16(a, h); };
    const CountedWait::Proof& proof = ctx_.counted->proof();
    if (!plain_) {
        const counted::Proof p = counted::prove(path, regs, proof.source, fetch,
                                                handler ? counted::Use::Handler : counted::Use::LoopCounter);
        if (!p.ok || p.end_offset != (handler ? 0 : proof.step) || (!handler && p.test_offset != proof.test_offset))
            return false;
    }
    for (const Moved& m : span_.moved) {
        const std::uint32_t addr = ctx_.sram.base() + m.offset;
        if (!plain_ && !proof.source.in_register && addr == proof.source.addr) continue;
        const counted::Proof q =
            counted::prove(path, regs, {false, 0, addr}, fetch, handler ? counted::Use::Handler : counted::Use::Untested);
        if (!q.ok || (!handler && q.end_offset != 0)) return false;
    }
    return true;
}

void TickFold::pass(const std::vector<counted::Block>& path) {
    if (failed_ || path.empty()) return;
    const PathRegs start = path_regs(pass_regs_);
    const counted::Source& src = ctx_.counted->proof().source;
    // Proved once per path and start (the counter's own value left out: it is no address).
    std::uint64_t h = 0;
    for (const counted::Block& b : path) h = mix64(mix64(h, b.addr), b.size);
    for (unsigned i = 0; i < start.size(); ++i)
        if (plain_ || !src.in_register || i != src.reg) h = mix64(h, start[i]);
    if (std::find(run_.proven_paths.begin(), run_.proven_paths.end(), h) != run_.proven_paths.end()) return;
    if (run_.proven_paths.size() >= kPathsMax || !prove(path, start, false)) {
        failed_ = true;
        return;
    }
    run_.proven_paths.push_back(h);
}

// The second span repeated the first: skip whole spans. The next fold measures from where
// this one ends.
void TickFold::apply(const Regs& r, const PassMark& at, Verdict& v) {
    // A span right after a handler: no other skip came at this entry (each needs a pass
    // without one), so the verdict's skip is the spans' alone.
    const std::uint64_t n = v.skip == 0 ? spans(r, at.cycles) : 0;
    // A plain loop proven, but no whole span fits before the run's limit or the next fixed
    // event (or no skip may come here): armed for the next span, which may find room. (A
    // counted wait's spans are found afresh: kept, a span learnt early in a long wait can
    // hold its fold off for the rest of it.)
    if (n == 0) return plain_ ? rearm(r, at) : take(r, at);
    if (!ctx_.repeatable(ref_.mark.seq)) return take(r, at);
    const Picos by = n * span_.length;
    const auto k = static_cast<std::uint32_t>(n);
    const counted::Source& src = ctx_.counted->proof().source;
    if (!plain_ && src.in_register) ctx_.core.write_reg(src.reg, r[src.reg] + k * span_.counter_delta);
    for (const Moved& m : span_.moved) ctx_.sram.set_word(m.offset, ctx_.sram.word(m.offset) + k * m.delta);
    for (Repeating* o : owners_) o->shift(by);
    v.skip += n * span_.period;
    ctx_.skipped = {ref_.mark.seq, span_.period, SkipKind::TickFold};
    ctx_.folded_spans += n;
    ctx_.counted->skipped_over();
    ctx_.repeated->reset();
    if (!run_.events.empty()) {
        // The skipped spans' events: the latest span's, once for each span skipped.
        ctx_.events.tap(nullptr);
        ctx_.events.replay(run_.events, span_.length, n);
        ctx_.events.tap(&ctx_.counted->events());
        ctx_.replayed += run_.events.size() * n;
    }
    // A plain loop's spans after the skip are the same again: armed (watched, the events of
    // the next span are checked against the span before, which the skip left behind).
    const PassMark after{at.cycles + n * span_.period, at.seq + 1};
    if (plain_ && run_.events.empty() && span_.events.empty()) {
        ctx_.sched.pending_list(pending_now_);
        rearm(ctx_.regs(RegSet::State), after);
    } else {
        take(ctx_.regs(RegSet::State), after);
    }
}

// This entry (pending_now_ its pending events) ends a span: the reference of the next,
// which must repeat it.
void TickFold::check_next(const Regs& r, const PassMark& at) {
    ref_.mark = at;
    ref_.time = ctx_.core.time_at(at.cycles);
    ref_.regs = r;
    ctx_.sram.copy(ref_.sram);
    ref_.pending = pending_now_;
    ref_.external = ctx_.external;
    ref_.taken = ctx_.events.taken();
    span_.events.swap(run_.events);
    run_.events.clear();
    run_.passes = run_.digest = run_.exceptions = 0;
    stage_ = Stage::CheckingSpan;
}

// The span repeated the one before (and the paths in it are proved): the next is checked
// against it, and the board repeats its spans until the next event that does not move with
// them.
void TickFold::rearm(const Regs& r, const PassMark& at) {
    check_next(r, at);
    armed_ = true;
    armed_outside_ = ctx_.outside;
    // Until the next event that does not move with the spans (no counter ends a plain loop).
    armed_until_ = kNever;
    for (std::size_t i = 0; i < ref_.pending.size() && i < span_.event_moves.size(); ++i)
        if (!span_.event_moves[i]) armed_until_ = std::min(armed_until_, ref_.pending[i].when);
}

// Whole spans before a counted wait's counter comes within two spans of its end.
std::uint64_t TickFold::counter_spans(const Regs& r) const {
    const CountedWait::Proof& proof = ctx_.counted->proof();
    const counted::Source& src = proof.source;
    const std::uint32_t value = src.in_register ? r[src.reg] : ctx_.sram.word(src.addr - ctx_.sram.base());
    // Passes to the counter's end, and its move per span, both counted towards the end.
    const std::uint32_t tested = value + static_cast<std::uint32_t>(proof.test_offset);
    const std::uint64_t dist = proof.step == 1 ? std::uint32_t(0u - tested) : tested;
    const std::uint64_t per = proof.step == 1 ? span_.counter_delta : std::uint32_t(0u - span_.counter_delta);
    const std::uint64_t n = per ? dist / per : 0;
    return n > 2 ? n - 2 : 0;
}

// How many whole spans may be skipped from here: up to the last two before the counter's
// end, before the next event that does not move with the span and before the run's limit;
// 0 where the cycles skipped would not take exactly the spans' time or a model cannot move
// its events on by them (the models are left in owners_).
std::uint64_t TickFold::spans(const Regs& r, std::uint64_t cycles) {
    const Picos now = ctx_.core.time_at(cycles);
    std::uint64_t n = plain_ ? ~0ull : counter_spans(r);  // no counter ends a plain loop
    Picos horizon = ctx_.core.limit();
    for (std::size_t i = 0; i < pending_now_.size(); ++i)
        if (!span_.event_moves[i]) horizon = std::min(horizon, pending_now_[i].when);
    n = horizon > now ? std::min(n, (horizon - now - 1) / span_.length) : 0;
    if (n == 0) return 0;
    const Picos by = n * span_.length;
    if (ctx_.core.time_at(cycles + n * span_.period) - now != by) return 0;
    owners_.clear();
    for (std::size_t i = 0; i < pending_now_.size(); ++i)
        if (span_.event_moves[i] && std::find(owners_.begin(), owners_.end(), pending_now_[i].owner) == owners_.end())
            owners_.push_back(pending_now_[i].owner);
    for (Repeating* o : owners_)
        if (!o->can_shift(by)) return 0;
    return n;
}

}  // namespace sim::ff
