// What the fast-forward's detectors share (fast_forward.h): the core's registers by named
// sets, where a pass starts (its cycle count and the number of its first execution record),
// a boundary's record (those and the live SRAM), the live SRAM itself, the breakpoints, the
// world's changes since a boundary, the pure reads since the last loop boundary, the pass
// anchor of the effectful detectors, and the checks of the events a skip replays.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/core/counter_proof.h"
#include "sim/core/events.h"
#include "sim/core/execution_observer.h"
#include "sim/core/scheduler.h"
#include "sim/core/sim_time.h"

namespace sim::ff {

// The core registers the detectors read, in this order.
enum Reg : unsigned { R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, XPSR, PRIMASK, BASEPRI, CONTROL };
using Regs = std::array<std::uint32_t, 19>;
// The sets read at a boundary: the first registers of Regs, the rest left 0.
enum class RegSet : unsigned {
    Path = 15,   // r0-r12, SP, LR: what a path's proof starts from (counter_proof.h)
    Core = 16,   // and xPSR: all a block that writes nothing can change
    State = 19,  // and PRIMASK, BASEPRI, CONTROL: all a pass hands on to the next
};
using PathRegs = std::array<std::uint32_t, 15>;
inline PathRegs path_regs(const Regs& r) {
    PathRegs p{};
    for (unsigned i = 0; i < p.size(); ++i) p[i] = r[i];
    return p;
}
// Thread mode: IPSR (xPSR's low nine bits) names no exception.
constexpr bool thread_mode(const Regs& r) { return (r[XPSR] & 0x1FF) == 0; }

// What the detectors read of the core; the CPU loop implements it.
class Core {
public:
    virtual Regs regs(RegSet set) const = 0;
    virtual Picos time_at(std::uint64_t cycles) const = 0;
    virtual std::uint32_t hclk() const = 0;
    virtual Picos limit() const = 0;  // the run's time limit (kNever: none)
    virtual void write_reg(unsigned index, std::uint32_t v) = 0;  // index into Regs
    virtual bool code16(std::uint32_t addr, std::uint16_t& out) const = 0;  // flash only
    // The number of the next execution record (execution_observer.h): at a block entry,
    // the first of the block's.
    virtual std::uint64_t record_number() const = 0;
    // A skip may repeat the records [from, record_number()): false when an execution
    // observer is attached and they are no longer kept (the skip is then not made).
    virtual bool repeatable(std::uint64_t from) = 0;
    // A skip may soon repeat as many records as [from, record_number()): keep that many.
    virtual void keep_since(std::uint64_t from) = 0;

protected:
    ~Core() = default;
};

// A block about to run: `cycles` is the cycle count before it, `stop_cycles` the first
// count at which the next event or the run's limit is due (`bounded`: there is one).
// `carry_cycles`: where the next event alone is due when a skip that leaves the board as
// it was but for the time (a quiet loop's, a poll's, an unwatched repeated pass's) may go
// on past the run's limit in the next run (Cpu: a bench's bound), else stop_cycles.
struct Entry {
    std::uint32_t addr, size;
    bool quiet;  // none of its instructions can write memory or system state
    std::uint64_t cycles, stop_cycles;
    bool bounded;
    std::uint64_t carry_cycles;
};
enum class End { None, EndlessLoop, IdleForever };
struct Verdict {
    std::uint64_t skip = 0;  // cycles the clock moves on before the block runs
    End end = End::None;     // the run ends here: nothing will ever end this loop
    std::uint32_t addr = 0;  // IdleForever: the register polled
    std::string detail;
};

// Where a pass starts: the cycle count and the number of the next execution record at a
// boundary (after the skip made there, itself a record).
struct PassMark {
    std::uint64_t cycles = 0, seq = 0;
};
// What the latest skip repeats: the execution records from its first pass's mark, which
// took `period` cycles, skip / period times.
struct Skipped {
    std::uint64_t from = 0, period = 0;
    SkipKind why = SkipKind::QuietLoop;
};

// A boundary as a later one is compared with it.
struct PassRecord {
    PassMark mark;
    Regs regs{};
    std::vector<std::uint8_t> sram;  // the live SRAM, where the detector compares it
};

// One peripheral access of a pass.
struct Access {
    std::uint32_t addr, value;
    unsigned size;
    bool write;
    bool operator==(const Access&) const = default;
};

// The part of SRAM a pass can depend on, [0, low) and [high, size) as offsets: the rest (the
// free SRAM between .bss and the stack reserve, painted at load) no store reaches but a
// stray one, which a memory guard band stops. While the word below `high` no longer holds
// the paint (the stack outgrew its reserve), and without set_live(), all of SRAM counts.
class LiveSram {
public:
    void set(std::uint8_t* host, std::uint32_t base, std::uint32_t size);
    void set_live(std::uint32_t data_end, std::uint32_t stack_low, std::uint32_t paint);
    void copy(std::vector<std::uint8_t>& to) const;
    bool equal(const std::vector<std::uint8_t>& copy) const;
    // f(offset) for each word of the live SRAM, in order, while it returns true.
    template <typename F>
    void for_words(F&& f) const {
        const bool split = this->split();
        const std::uint32_t low = split ? low_ : size_;
        for (std::uint32_t off = 0; off + 4 <= size_ && off < low; off += 4)
            if (!f(off)) return;
        if (split)
            for (std::uint32_t off = (high_ + 3) & ~3u; off + 4 <= size_; off += 4)
                if (!f(off)) return;
    }
    std::uint32_t word(std::uint32_t offset) const;
    void set_word(std::uint32_t offset, std::uint32_t v);
    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return size_; }
    std::uint8_t* host() const { return host_; }

private:
    bool split() const;
    std::uint8_t* host_ = nullptr;
    std::uint32_t base_ = 0, size_ = 0, low_ = 0, high_ = 0, paint_ = 0;
};

// No skip of a pass that runs code at a breakpoint: the latest blocks are kept while
// there are any.
class Breakpoints {
public:
    void set(std::vector<std::uint32_t> addrs);
    bool any() const { return !addrs_.empty(); }
    void entered(const Entry& e);
    // One of the blocks since `since` (a cycle count) holds a breakpoint, or not all of them
    // are in view.
    bool in_last(std::uint64_t since) const;
    const std::vector<std::uint32_t>& addrs() const { return addrs_; }

private:
    struct Seen {
        std::uint32_t addr, size;
        std::uint64_t cycles;
    };
    std::vector<std::uint32_t> addrs_;
    std::deque<Seen> seen_;
};

// An observed pass is replayed in groups of passes that last a whole number of nanoseconds
// (at 72 MHz, 9 cycles are 125 ns): every event time in the group, and every time derived
// from one, then moves by the same amount. The fewest passes of `period` cycles at `hclk`
// that do (0 when more than kGroupMax would).
constexpr std::uint64_t kGroupMax = 16;
std::uint64_t ns_group(std::uint64_t period, std::uint32_t hclk);
// An event that names a time before `begin`, a group's or a span's start (a transaction the
// start cuts in two: its `start_ns` lies in the pass before, a time the model keeps across a
// skip). Records name whole nanoseconds: one at the start itself is no earlier.
bool before_start(const Event& ev, Picos begin);
// `b` is `a` with the event's time and every time its record holds moved by `span`, a whole
// number of nanoseconds, and nothing else changed; `before`: one of `b` names a time before
// `begin`.
bool shifted_same(const std::vector<const Event*>& a, const std::vector<const Event*>& b, Picos span, Picos begin,
                  bool& before);

// The effectful passes' boundary (repeated passes, counted waits, tick folds): the block of
// the first access with an effect, moved out of a transaction it cuts in two (move()).
class PassAnchor {
public:
    static constexpr std::size_t kAccessesMax = 256;  // effectful accesses before a new anchor
    std::uint32_t block() const { return block_; }
    // An effectful access at `block`: true when the anchor is new (the old one has not come
    // round for kAccessesMax of them).
    bool effectful(std::uint32_t block);
    void came() { since_ = 0; }
    // Every effectful access (`taken`: the events observers have taken so far): outside a
    // handler, the block of the latest that made an event an observer took, and of the
    // first access after it.
    void access(std::uint32_t block, std::uint64_t taken, bool in_handler) {
        if (!in_handler) {
            if (taken != taken_seen_) {
                emitter_ = block;
                after_ = ~0u;
            } else if (after_ == ~0u) {
                after_ = block;
            }
        }
        taken_seen_ = taken;
    }
    // The loop printed: moves are allowed again.
    void printed();
    // Where the anchor moves out of a transaction: the block of the access that made the
    // pass's last event (the chip select that opens the next transaction), or, when that is
    // the anchor already (no event marks the transaction's start) or the one left last, the
    // block of the access after it; after kMovesMax moves, or with nowhere to go, back to
    // the first anchor for good (until the loop prints). Returns the block to move to.
    std::uint32_t move();
    void set(std::uint32_t to) {
        block_ = to;
        since_ = 0;
    }

private:
    static constexpr unsigned kMovesMax = 4;
    std::uint32_t block_ = ~0u;
    std::size_t since_ = 0;  // effectful accesses since the anchor last came
    std::uint64_t taken_seen_ = 0;
    std::uint32_t emitter_ = ~0u, after_ = ~0u;
    unsigned moves_ = 0;
    bool off_ = false;
    std::uint32_t home_ = ~0u, left_ = ~0u;
};

// An exception handler that runs now: its blocks and the registers it started with.
struct Handler {
    std::vector<counted::Block> path;
    PathRegs regs{};
    bool first = false;  // its first block is still to come
};

class RepeatedPass;
class CountedWait;
class TickFold;

// What the detectors share, owned by the FastForward unit.
class Context {
public:
    Context(Core& core, Scheduler& sched, EventBus& events) : core(core), sched(sched), events(events) {}

    Core& core;
    Scheduler& sched;
    EventBus& events;
    LiveSram sram;
    Breakpoints breakpoints;
    bool observed = false;  // an execution observer takes the core's records

    // The world's changes, compared between boundaries.
    std::uint64_t disturbances = 0;  // an event fired, an impure read, an exception, an outside change
    std::uint64_t external = 0;      // an exception, a clock change, a host access to the core or bus
    std::uint64_t outside = 0;       // the same but for exceptions
    std::uint64_t entered = 0;       // exceptions entered
    unsigned depth = 0;              // handlers running
    Handler handler;

    // The pure reads since the last loop boundary, and the block of the latest.
    static constexpr unsigned kReadsMax = 8;
    struct Read {
        std::uint32_t addr, value;
        unsigned size;
        bool operator==(const Read&) const = default;
    };
    std::vector<Read> reads;
    std::uint32_t read_block = ~0u;

    PassAnchor anchor;
    std::uint32_t current_block = ~0u;  // the block entered last
    Skipped skipped;
    std::string idle_note;
    std::uint64_t replayed = 0, counted_skips = 0, resumed_skips = 0, folded_spans = 0;

    // The detectors that reset each other (set by the unit).
    RepeatedPass* repeated = nullptr;
    CountedWait* counted = nullptr;
    TickFold* fold = nullptr;

    void disturb() {
        ++disturbances;
        reads.clear();
    }
    void external_change() {
        disturb();
        ++external;
    }
    Regs regs(RegSet set) const { return core.regs(set); }
    // Execution records are numbered only while an observer takes them.
    std::uint64_t record_number() const { return observed ? core.record_number() : 0; }
    bool repeatable(std::uint64_t from) { return !observed || core.repeatable(from); }
    // The mark at an entry before its skip, and after it.
    PassMark at(const Entry& e) const { return {e.cycles, record_number()}; }
    PassMark after(const Entry& e, const Verdict& v) const { return {e.cycles + v.skip, record_number() + (v.skip != 0)}; }
    // Whole passes of `pass` cycles that fit before the stop, in units of `unit` passes.
    static std::uint64_t whole_passes(const Entry& e, std::uint64_t pass, std::uint64_t unit = 1);
    // ... before e.carry_cycles: a skip that changes nothing but the time.
    static std::uint64_t carried_passes(const Entry& e, std::uint64_t pass);
    // A quiet loop's or a poll's pass of `pass` cycles from `from` repeats until the next
    // event: the clock moves on by the whole passes that fit; with nothing ever to come,
    // the run ends here.
    void idle_skip(const Entry& e, std::uint64_t pass, const PassMark& from, SkipKind why, Verdict& v);
    // The pass anchor moves out of a transaction (PassAnchor::move): the passes seen from
    // it are dropped.
    void move_anchor();
    void to_anchor(std::uint32_t block);
};

}  // namespace sim::ff
