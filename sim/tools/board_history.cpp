// Reverse execution for the debugger: a history of the board's snapshots and deterministic
// replay from them. A place in the run is the block that counted last (its cycle count at
// its entry: the same with fast-forward or without) and how many of its instructions ran;
// one instruction back is the same block one instruction earlier, or the last instruction
// of the block before. Replays run with fast-forward off, so every block of the stretch runs
// and its entry is met exactly; breakpoints and steps move neither time nor events, so a
// replay reaches the state the run had there.
#include <unicorn/unicorn.h>

#include <algorithm>

#include "sim/tools/board_debug.h"

namespace sim {

class BoardDebugTarget::Replay {
public:
    Replay(BoardDebugTarget& t, bool stops) : t_(t), stops_(stops), ff_(t.board_.options().fast_forward) {
        Cpu& cpu = t_.board_.cpu();
        cpu.set_fast_forward(false);
        if (stops_) return;
        for (std::uint32_t a : t_.breakpoints_) cpu.clear_breakpoint(a);
        for (const WatchSet& w : t_.watches_) cpu.clear_watchpoint(static_cast<Cpu::WatchKind>(w.kind), w.addr, w.len);
    }
    ~Replay() {
        Cpu& cpu = t_.board_.cpu();
        cpu.set_fast_forward(ff_);
        if (stops_) return;
        for (std::uint32_t a : t_.breakpoints_) cpu.set_breakpoint(a);
        for (const WatchSet& w : t_.watches_) cpu.set_watchpoint(static_cast<Cpu::WatchKind>(w.kind), w.addr, w.len);
    }
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

private:
    BoardDebugTarget& t_;
    bool stops_, ff_;
};

std::size_t BoardDebugTarget::before(Key key) const {
    return static_cast<std::size_t>(
        std::lower_bound(history_.begin(), history_.end(), key,
                         [](const Checkpoint& c, const auto& k) { return c.place.key() < k; }) -
        history_.begin());
}

void BoardDebugTarget::record(bool stop) {
    if (!history_on_) return;
    const Cpu::Place p = board_.cpu().place();
    const std::size_t i = before(p.key());
    if (i < history_.size() && history_[i].place.key() == p.key()) return;  // kept already
    if (!stop && i > 0 && board_.now() < history_[i - 1].snap.time() + spacing_) return;
    Snapshot s = board_.snapshot();
    history_bytes_ += s.state().size();
    history_.insert(history_.begin() + static_cast<std::ptrdiff_t>(i), Checkpoint{p, std::move(s)});
    // Past the bound: every other snapshot goes (the first and the latest stay), and they
    // are taken half as often from now on.
    while (history_bytes_ > kHistoryBytes && history_.size() > 3) {
        std::vector<Checkpoint> kept;
        history_bytes_ = 0;
        for (std::size_t k = 0; k < history_.size(); ++k)
            if (k == 0 || k % 2 == 0 || k + 1 == history_.size()) {
                history_bytes_ += history_[k].snap.state().size();
                kept.push_back(std::move(history_[k]));
            }
        history_ = std::move(kept);
        spacing_ *= 2;
    }
}

void BoardDebugTarget::erase_from(std::size_t i) {
    for (std::size_t k = i; k < history_.size(); ++k) history_bytes_ -= history_[k].snap.state().size();
    history_.erase(history_.begin() + static_cast<std::ptrdiff_t>(std::min(i, history_.size())), history_.end());
}

void BoardDebugTarget::forget_future() {
    if (history_.empty()) return;
    erase_from(std::max<std::size_t>(before(board_.cpu().place().key()), 1));
}

void BoardDebugTarget::changed(Key was) {
    if (!history_on_) return;
    const Cpu::Place p = board_.cpu().place();
    // A change that moved the place back (the PC written to an earlier instruction of its
    // block) would put the state among those it came after: the history starts again.
    if (p.key() < was) {
        erase_from(0);
        spacing_ = kSpacing;
    }
    // The state as changed in place of what was kept at this place (also the first).
    const std::size_t i = before(p.key());
    if (i < history_.size() && history_[i].place.key() == p.key()) erase_from(i);
    record(true);
    history_[before(p.key())].changed = true;
}

void BoardDebugTarget::undo_changes_ahead() {
    const auto key = board_.cpu().place().key();
    const auto ahead = std::upper_bound(history_.begin(), history_.end(), key,
                                        [](const Key& k, const Checkpoint& c) { return k < c.place.key(); });
    if (std::any_of(ahead, history_.end(), [](const Checkpoint& c) { return c.changed; }))
        erase_from(std::max<std::size_t>(static_cast<std::size_t>(ahead - history_.begin()), 1));
}

// From the latest snapshot at or before `t`, to the block's entry and on by its instructions.
bool BoardDebugTarget::go_to(const Cpu::Place& t, Picos until) {
    std::size_t i = before(t.key());
    if (i < history_.size() && history_[i].place.key() == t.key()) ++i;  // at t itself
    if (i == 0) return false;
    restore(i - 1);
    Replay replay(*this, false);
    Cpu& cpu = board_.cpu();
    Cpu::Place at = history_[i - 1].place;
    if (at.key() == t.key()) return true;
    if (at.entry != t.entry || !at.inside) {
        const StopInfo s = cpu.run_to_entry(t.entry, until);
        at = cpu.place();
        if (s.reason != StopReason::Stepped || at.entry != t.entry) return false;
    }
    if (at.done < t.done) {
        // On to the instruction: a breakpoint there for this run alone (a step would make
        // the engine translate its code afresh, which costs far more than the run).
        const std::uint32_t addr = cpu.instruction_at(t.block, t.done);
        cpu.set_breakpoint(addr);
        const StopInfo s = cpu.run(RunGoal{until, {}, {}});
        cpu.clear_breakpoint(addr);
        if (s.reason != StopReason::Breakpoint || cpu.place().key() != t.key()) return false;
    }
    return true;
}

std::optional<Cpu::Place> BoardDebugTarget::previous_instruction(const Cpu::Place& p, Picos until) {
    Cpu& cpu = board_.cpu();
    if (p.done >= 1) {  // an earlier instruction of the same block
        Cpu::Place t = p;
        --t.done;
        t.inside = true;
        return t;
    }
    // At a block's entry with nothing of it run: the last instruction of the block before,
    // which a replay from the snapshot before meets.
    const std::size_t i = before(p.key());
    if (i == 0) return std::nullopt;
    restore(i - 1);
    Cpu::Place prev = history_[i - 1].place;
    {
        Replay replay(*this, false);
        const StopInfo s = cpu.run_to_entry(p.entry, until);
        if (s.reason != StopReason::Stepped || cpu.place().entry != p.entry) return std::nullopt;
    }
    if (cpu.before_target().size != 0) prev = cpu.before_target();
    if (prev.size == 0 || prev.entry >= p.entry) return std::nullopt;
    prev.done = cpu.instructions_in(prev.block, prev.size) - 1;
    prev.inside = true;
    return prev;
}

DebugTarget::Stop BoardDebugTarget::reverse_step() {
    if (history_.empty()) record(true);
    const Cpu::Place p = board_.cpu().place();
    const Picos until = board_.now();
    std::optional<Cpu::Place> t = previous_instruction(p, until);
    // A place no replay stops at (an instruction an IT block skipped, for which the engine
    // runs no code; the rest of a block a reset cut short): the one before it in the block.
    while (t && !go_to(*t, until)) {
        if (t->done == 0) t.reset();
        else --t->done;
    }
    if (!t) {
        restore(0);
        last_ = StopInfo{};
        undo_changes_ahead();
        return Stop::HistoryStart;
    }
    last_ = StopInfo{StopReason::Stepped, board_.cpu().reg(UC_ARM_REG_PC), 0, {}};
    undo_changes_ahead();
    record(true);
    return Stop::Stepped;
}

DebugTarget::Stop BoardDebugTarget::reverse_resume(const std::function<bool()>& interrupted) {
    if (history_.empty()) record(true);
    Cpu& cpu = board_.cpu();
    Cpu::Place p = cpu.place();
    Picos until = board_.now();
    struct Hit {
        Cpu::Place place;
        StopReason reason;
        WatchHit watch;
    };
    // Each stretch from a snapshot to where the search stands, latest first: its last hit.
    for (std::size_t i = before(p.key()); i > 0; --i) {
        if (interrupted()) {
            restore(i - 1);
            last_ = StopInfo{};
            undo_changes_ahead();
            return Stop::Interrupted;
        }
        restore(i - 1);
        std::vector<Cpu::Hit> hits;
        {
            Replay replay(*this, true);
            cpu.record_hits(&hits);
            cpu.run_to_entry(p.entry, until);
            // Stopped at p's block's entry: the block runs to its end, the hits in it up to
            // p noted with the rest (a run to `until` ends where p's block does; the hits
            // from p on are dropped below).
            const Cpu::Place q = cpu.place();
            if (q.entry == p.entry && q.inside) cpu.run(RunGoal{until, {}, {}});
            cpu.record_hits(nullptr);
        }
        std::erase_if(hits, [&p](const Cpu::Hit& h) { return h.place.key() >= p.key(); });
        std::optional<Hit> last;
        if (!hits.empty()) {
            const Cpu::Hit& h = hits.back();
            last = Hit{h.place, h.watch ? StopReason::Watchpoint : StopReason::Breakpoint,
                       WatchHit{static_cast<Watch>(h.what.kind), h.what.addr}};
        }
        if (last && go_to(last->place, until)) {
            last_ = StopInfo{last->reason, cpu.reg(UC_ARM_REG_PC), 0, {}};
            hit_ = last->watch;
            undo_changes_ahead();
            record(true);
            return last->reason == StopReason::Watchpoint ? Stop::Watchpoint : Stop::Breakpoint;
        }
        p = history_[i - 1].place;
        until = history_[i - 1].snap.time();
    }
    restore(0);
    last_ = StopInfo{};
    undo_changes_ahead();
    return Stop::HistoryStart;
}

}  // namespace sim
