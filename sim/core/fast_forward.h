// Exact skipping of loops that repeat until the next event: the CPU loop tells the unit
// every block entry and every peripheral access; at a loop boundary the unit may move the
// clock on by whole passes, or end the run of a loop nothing will ever end. The result is
// what running every instruction gives: the same registers, SRAM, peripheral state, time
// and, for every EventBus observer, the same events (a skipped pass's events are replayed
// from a recorded pass with shifted times).
//
// Four detectors, from cheapest to broadest:
// - quiet loops: a block that branches to itself and writes nothing; the same core
//   registers at two entries with nothing in between mean the same pass for ever;
// - idle polls: the passes between entries of the block that made the last pure
//   peripheral read (or a self-loop that stores), checked with the reads they made and
//   the live SRAM;
// - effectful passes: loops over SPI (chip select, a frame, its answer) that write
//   registers and pop FIFOs, repeated exactly: the same cycles, accesses, registers, live
//   SRAM and pending events.
// - counted waits: effectful passes that repeat but for one counter moving by 1 each pass,
//   skipped in closed form up to the pass before the last once counted::prove shows the
//   counter feeds nothing but its own loop test; a timer tick inside such a wait is folded
//   in over whole spans after which the board is the same but for the counter and the
//   words the tick handler counts. So is a tick inside effectful passes that repeat
//   exactly between ticks (a plain fold: no counter), where no pass uses those words.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/core/counted_wait.h"
#include "sim/core/events.h"
#include "sim/core/execution_observer.h"
#include "sim/core/scheduler.h"
#include "sim/core/sim_time.h"

namespace sim {

class FastForward {
public:
    // r0-r12, SP, LR, xPSR, PRIMASK, BASEPRI, CONTROL.
    using Regs = std::array<std::uint32_t, 19>;

    // What the unit reads of the core; the CPU loop implements it.
    class Core {
    public:
        virtual Regs regs(unsigned n) const = 0;  // the first n of Regs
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
    struct Entry {
        std::uint32_t addr, size;
        bool quiet;           // none of its instructions can write memory or system state
        std::uint64_t cycles, stop_cycles;
        bool bounded;
    };
    enum class End { None, EndlessLoop, IdleForever };
    struct Verdict {
        std::uint64_t skip = 0;  // cycles the clock moves on before the block runs
        End end = End::None;     // the run ends here: nothing will ever end this loop
        std::uint32_t addr = 0;  // IdleForever: the register polled
        std::string detail;
    };
    // What the latest skip repeats: the execution records [from, record_number()), which
    // took `period` cycles, skip / period times.
    struct Skipped {
        std::uint64_t from = 0, period = 0;
        SkipKind why = SkipKind::QuietLoop;
    };
    const Skipped& skipped() const { return skipped_; }

    FastForward(Core& core, Scheduler& sched, EventBus& events);
    ~FastForward();
    FastForward(const FastForward&) = delete;
    FastForward& operator=(const FastForward&) = delete;

    void set_enabled(bool on) { enabled_ = on; }
    // An execution observer takes the core's records: skips name the records they repeat.
    void set_observed(bool on) {
        observed_ = on;
        external();
    }
    void set_fold(bool on) { fold_on_ = on; }
    bool enabled() const { return enabled_; }
    void set_sram(std::uint8_t* host, std::uint32_t base, std::uint32_t size);
    // The part of SRAM a pass can depend on, [base, data_end) and [stack_low, top): the
    // rest (the free SRAM between .bss and the stack reserve, painted with `paint`) no
    // store reaches but a stray one, which a memory guard band stops. While the word below
    // stack_low no longer holds the paint (the stack outgrew its reserve), and without a
    // call, all of SRAM is compared.
    void set_live_sram(std::uint32_t data_end, std::uint32_t stack_low, std::uint32_t paint);
    // Breakpoints: no skip of a pass that runs code at one of them.
    void set_breakpoints(std::vector<std::uint32_t> addrs);

    // The CPU loop's calls. disturb(): an event fired, an impure read ... the loop state
    // is new. external(): an exception, a clock change, a host access to the core or bus.
    void disturb() {
        ++disturbances_;
        log_.clear();
    }
    void external() {
        disturb();
        ++external_;
    }
    // Everything learnt is dropped, as if the unit had never run (a reset of the chip, a
    // restored snapshot); its settings and its statistics stay.
    void forget();
    // The block of the latest at_block() did not run (the CPU stopped at its entry after the
    // skip): it is entered again later.
    void not_run() {
        if (counting_ && depth_ == 0 && !count_path_.empty()) count_path_.pop_back();
    }
    // An exception entered (a handler starts with the next block) or returned from.
    void exception(bool entered);
    // Every peripheral access by the firmware (mapped: the address belongs to a model;
    // output: a write the model puts out to the world), `block` the block that made it.
    void on_access(std::uint32_t addr, unsigned size, std::uint32_t value, bool write, bool pure, bool mapped,
                   bool output, std::uint32_t block);
    // Every block entry; the previous block is the one before it. Most blocks are no loop
    // boundary of any detector: they cost a few compares.
    Verdict at_block(const Entry& e) {
        if (breakpoints_.empty() && !counting_ && fold_.stage == 0 && e.addr != current_block_ &&
            e.addr != poll_block_ && e.addr != pass_anchor_) {
            current_block_ = e.addr;
            return {};
        }
        return at_boundary(e);
    }

    // The idle loop that only the run's limit ends, once one was skipped ("" if none).
    const std::string& idle_note() const { return idle_note_; }
    void clear_idle_note() { idle_note_.clear(); }
    std::uint64_t replayed_events() const { return replayed_; }
    std::uint64_t counted_skips() const { return counted_skips_; }
    // Skips of a poll or an effectful pass seen once after an event or an outside change.
    std::uint64_t resumed_skips() const { return resumed_skips_; }
    std::uint64_t folded_spans() const { return folded_spans_; }
    // The most events one span of a watched fold keeps (about 330 bytes each for an SPI
    // cycle); past it, the ticks of that wait are not folded while watched.
    static constexpr std::size_t kFoldEventsMax = std::size_t{1} << 20;
    void set_fold_events_max(std::size_t n) { fold_events_max_ = n; }

private:
    struct Access {
        std::uint32_t addr, value;
        unsigned size;
        bool operator==(const Access&) const = default;
    };
    struct PassAccess {
        std::uint32_t addr, value;
        unsigned size;
        bool write;
        bool operator==(const PassAccess&) const = default;
    };
    struct PassSnap {
        Regs r;
        std::uint64_t cycles, seq;
        std::size_t log_pos, event_pos;
    };
    struct Seen {
        std::uint32_t addr, size;
        std::uint64_t cycles;
    };

    Verdict at_boundary(const Entry& e);
    void quiet_boundary(const Entry& e, Verdict& v);
    void boundary(const Entry& e, Verdict& v);
    void pass_boundary(const Entry& e, Verdict& v);
    void pass_reset();
    void reanchor();
    void to_anchor(std::uint32_t to);
    void arm(const Regs& r, std::uint64_t period);
    void count_start();
    void count_reset();
    bool count_groups_repeat(const Entry& e, std::uint64_t period, std::uint64_t unit, bool& before) const;
    void count_boundary(const Entry& e, bool far, Verdict& v);
    void fold_reset();
    void fold_boundary(const Entry& e, Verdict& v, bool plain);
    void fold_pass(const std::vector<counted::Block>& path);
    void fold_handler();
    bool fold_same(const Regs& r, std::uint64_t cycles, bool first);
    void fold_keep();
    void fold_lose();
    bool fold_events_repeat(bool& before) const;
    void fold_take(const Regs& r, std::uint64_t cycles, std::uint64_t seq);
    void fold_apply(const Regs& r, std::uint64_t cycles, std::uint64_t seq, Verdict& v);
    std::uint64_t fold_spans(const Regs& r, std::uint64_t cycles);
    std::uint64_t counter_spans(const Regs& r) const;
    bool fold_prove(const std::vector<counted::Block>& path, const std::array<std::uint32_t, 15>& regs, bool handler);
    void fold_mix(std::uint64_t x) { fold_.digest = (fold_.digest ^ x) * 0x100'0000'01B3ull + 0x9E37'79B9ull; }
    void skip_repeated(const Entry& e, std::uint64_t period, std::uint64_t from, Verdict& v);
    bool live_split() const;
    // f(offset) for each word of the live SRAM, in order, while it returns true.
    template <typename F>
    void for_live_words(F&& f) const {
        const bool split = live_split();
        const std::uint32_t low = split ? live_low_ : sram_size_;
        for (std::uint32_t off = 0; off + 4 <= sram_size_ && off < low; off += 4)
            if (!f(off)) return;
        if (split)
            for (std::uint32_t off = (live_high_ + 3) & ~3u; off + 4 <= sram_size_; off += 4)
                if (!f(off)) return;
    }
    // The number of the first execution record after the entry and its skip (a skip is a
    // record of its own): where a pass that starts after them starts.
    std::uint64_t after_skip(const Verdict& v) const { return record_number() + (v.skip != 0); }
    // Execution records are numbered only while an observer takes them.
    std::uint64_t record_number() const { return observed_ ? core_.record_number() : 0; }
    bool repeatable(std::uint64_t from) { return !observed_ || core_.repeatable(from); }
    // Whole passes of `pass` cycles that fit before the stop, in units of `unit` passes.
    std::uint64_t whole_passes(const Entry& e, std::uint64_t pass, std::uint64_t unit = 1) const;
    void idle_skip(const Entry& e, std::uint64_t pass, std::uint64_t from, Verdict& v);
    bool breakpoint_in_last(std::uint64_t since_cycles) const;
    void copy_live(std::vector<std::uint8_t>& to) const;
    bool live_equal(const std::vector<std::uint8_t>& copy) const;

    Core& core_;
    Skipped skipped_;
    Scheduler& sched_;
    EventBus& events_;
    bool enabled_ = true, observed_ = false;
    std::string idle_note_;

    std::uint8_t* sram_ = nullptr;
    std::uint32_t sram_base_ = 0, sram_size_ = 0;
    std::uint32_t live_low_ = 0, live_high_ = 0;  // offsets: [0, live_low_) and [live_high_, size)
    std::uint32_t paint_ = 0;

    std::vector<std::uint32_t> breakpoints_;
    std::deque<Seen> seen_;  // the latest blocks, while there are breakpoints

    std::uint32_t current_block_ = ~0u;

    // Idle polls and quiet loops.
    std::uint64_t disturbances_ = 0;
    std::vector<Access> log_, log_prev_;
    std::uint32_t poll_block_ = ~0u;
    std::uint32_t anchor_ = ~0u;
    int stage_ = 0;
    std::uint64_t anchor_epoch_ = 0, anchor_cycles_ = 0, anchor_seq_ = 0, period_ = 0;
    Regs anchor_regs_{};
    std::vector<std::uint8_t> sram_copy_;
    // The latest poll skipped (see boundary()).
    bool proven_poll_ = false;
    std::uint32_t proven_poll_block_ = ~0u;
    std::uint64_t proven_poll_period_ = 0;
    std::vector<Access> proven_poll_log_;
    std::uint32_t quiet_anchor_ = ~0u;
    bool quiet_valid_ = false;
    unsigned quiet_backoff_ = 0, quiet_wait_ = 0;
    std::uint64_t quiet_epoch_ = 0, quiet_cycles_ = 0, quiet_seq_ = 0;
    Regs quiet_regs_{};

    // Effectful passes.
    std::uint32_t pass_anchor_ = ~0u;     // block of the first effectful access
    std::uint64_t external_ = 0;
    std::size_t pass_since_anchor_ = 0;   // effectful accesses since the anchor last came
    std::vector<PassSnap> pass_snaps_;
    std::vector<PassAccess> pass_log_;
    bool pass_armed_ = false;             // one pass seen; the next must repeat it
    std::uint64_t pass_period_ = 0, pass_external_ = 0;
    std::size_t pass_pending_ = 0;
    Picos pass_due_ = 0;
    std::uint64_t pass_times_ = 0;
    Regs pass_regs_{};
    std::vector<PassAccess> pass_ref_;
    std::vector<std::uint8_t> pass_sram_;
    // The latest pass that repeated the reference, and the state at the boundary the pass
    // running now started from (see pass_boundary()).
    bool proven_ = false;
    std::uint64_t proven_period_ = 0;
    std::vector<PassAccess> proven_ref_;
    struct Start {
        std::uint64_t external = 0, times = 0;
        std::size_t pending = 0;
        Picos due = 0;
        std::vector<std::uint8_t> sram;
    } start_;
    // Observed passes: the events of the pass running now, and of the latest passes that
    // repeated the reference (newest last).
    std::vector<Event> pass_events_;
    std::deque<std::vector<Event>> repeated_events_;
    bool recording_ = false;
    std::uint64_t generation_ = 0;  // the event bus's subscriptions the passes were seen with
    std::uint64_t replayed_ = 0;

    // Counted waits: passes at the same anchor that repeat but for one counter (see
    // count_boundary()). While counting, the blocks and accesses of each pass are kept.
    struct CountSnap {
        Regs r;
        std::uint64_t cycles, seq, external, times, taken;
        std::size_t pending;
        Picos due;
        std::vector<std::uint8_t> sram;
        std::vector<PassAccess> log;        // the pass that ended here
        std::vector<counted::Block> path;
        std::uint64_t period = 0;  // cycles since the snap before
    };
    unsigned misses_ = 0;  // anchor entries since a pass last repeated
    bool counting_ = false;
    std::vector<PassAccess> count_log_;
    std::vector<counted::Block> count_path_;
    std::deque<CountSnap> count_snaps_;
    // Observed passes: the events of the pass running now (EventBus::tap), of the latest
    // passes (newest last), and how many each took.
    std::vector<Event> count_events_;
    std::deque<std::vector<Event>> count_events_hist_;
    std::uint64_t count_run_ = 0, count_taken_ = 0;  // passes in a row like the one before
    std::uint64_t count_taken_seen_ = 0;  // events taken at the latest access
    std::uint32_t count_emitter_ = ~0u;  // the block of the latest access that made an event
    std::uint32_t count_after_ = ~0u;    // the block of the first access after it
    // Moves of the pass anchor out of a transaction (reanchor()) since the loop last printed.
    static constexpr unsigned kReanchorsMax = 4;
    unsigned reanchors_ = 0;
    bool reanchor_off_ = false;
    std::uint32_t home_anchor_ = ~0u, left_anchor_ = ~0u;
    std::uint64_t counted_skips_ = 0;
    std::uint64_t resumed_skips_ = 0;
    // The proof of the latest counted wait (count_boundary()), for the fold.
    struct CountProof {
        bool ok = false;
        std::uint32_t anchor = ~0u;
        counted::Source source;
        std::int64_t step = 0, test_offset = 0;
    } count_proof_;

    // Exceptions: the handler running now (its blocks and the registers it started with).
    unsigned depth_ = 0;
    std::uint64_t entered_ = 0;  // exceptions entered so far
    std::vector<counted::Block> handler_path_;
    std::array<std::uint32_t, 15> handler_regs_{};
    bool handler_first_ = false;

    // Ticks folded into a counted wait (fold_boundary()): a reference entry of the pass
    // anchor, then the first later entry with the same pending events relative to it and
    // the same state but for the counter and a few words (one span), then the next span,
    // which must repeat the first exactly.
    struct Moved {
        std::uint32_t offset, delta;  // SRAM offset, its change over one span
        bool operator==(const Moved&) const = default;
    };
    struct Fold {
        int stage = 0;  // 0: no reference; 1: looking for the span's end; 2: checking the next span
        bool plain = false;  // a loop of passes that repeat exactly between ticks (no counter)
        bool failed = false;
        std::uint64_t cycles = 0, seq = 0, external = 0, taken = 0, passes = 0, digest = 0, exceptions = 0, entered = 0;
        std::uint64_t ticks = 0, seek = 256;  // entries after a handler since the reference; their bound
        Picos time = 0, fixed = 0;  // fixed: the earliest pending event no model repeats
        Regs regs{}, pass_regs{};
        std::vector<std::uint8_t> sram;
        std::vector<Scheduler::Pending> pending;
        // The first span, once found.
        std::uint64_t period = 0, span_passes = 0, span_digest = 0, span_exceptions = 0, span_external = 0;
        Picos span = 0;
        std::uint32_t counter_delta = 0;
        std::vector<Moved> moved;      // the words that move, the counter's among them if in SRAM
        std::vector<bool> event_moves;  // per pending event: moved on by the span (else fixed)
        std::vector<std::uint64_t> proven_paths;
        // Where the next tick was relative to each entry after a handler; `recurring`: a
        // reference was taken at a place seen before (or too many were seen).
        std::unordered_map<Picos, std::uint64_t> phases;
        bool recurring = false;
        // Watched: the events observers took in the span running now and in the first span,
        // in the order they were taken (a handler's among them); `lost`: not all of them
        // were kept (more than the bound, or a counted skip's replay), so no watched fold.
        std::vector<Event> events, span_events;
        bool lost = false;
    } fold_;
    bool fold_on_ = true;
    std::vector<counted::Block> fold_path_;  // a plain loop's pass running now
    std::uint64_t plain_taken_ = 0;          // events taken at the plain loop's latest entry
    std::vector<Scheduler::Pending> pending_now_;
    std::vector<Repeating*> fold_owners_;
    std::uint64_t folded_spans_ = 0;
    std::size_t fold_events_max_ = kFoldEventsMax;
};

}  // namespace sim
