// What the core ran, for coverage and cycle profiles: an observer sees every block the
// core runs, each exception entry and return, with the cycles charged for each, and for
// every stretch the fast-forward skips or folds, what it stands for: what it has already
// seen, repeated a number of times. A consumer that counts each record once and each
// record of a repeat as often as the repeat says gets the counts of a run without
// fast-forward. docs/fast-forward.md, "Accounting", states the contract.
#pragma once
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace sim {

// One stretch of execution, in the order the core ran them; every cycle the core counts
// belongs to exactly one record or to a repeat.
struct Executed {
    enum class Kind : std::uint8_t {
        Block,            // a translated block, from its first instruction to its last
        Instruction,      // one instruction of those asked for (Cpu::observe_instructions) ran
        ExceptionEntry,   // the frame pushed, the handler's address fetched
        ExceptionReturn,  // the frame popped
        Reset,            // the core held in reset (SYSRESETREQ, a debugger's reset) before the reset vector
        Sleep,            // the core asleep in a WFI or WFE until an exception woke it
        Repeat,           // a skip, in the core's history only: given by repeated(), expanded by Repeat::for_each
    };
    Kind kind = Kind::Block;
    std::uint8_t exception = 0;      // ExceptionEntry, ExceptionReturn: the exception's number
    std::uint16_t size = 0;          // Block: bytes
    std::uint32_t instructions = 0;  // Block: instructions (those an IT block skips among them)
    // Block and Instruction: the first instruction. ExceptionEntry: the handler's first
    // instruction. ExceptionReturn: the instruction the interrupted code goes on at. Reset:
    // the reset vector's. Sleep: the instruction after the WFI or WFE.
    std::uint32_t addr = 0;
    // Block: where execution went on after its last instruction: the next block, the
    // return address of an exception entered after it (the fall-through or a branch's
    // target), EXC_RETURN (0xFFFFFFF9 or 0xFFFFFFF1) for a handler's last block. A
    // conditional branch that ends the block was taken when `next` is not addr + size.
    // An address inside the block: it stopped there (a fault), not all of it ran. The
    // reset vector's: a reset came in it (neither way out of its branch was taken).
    std::uint32_t next = 0;
    // The cycles charged for it: a block's own (its instructions at the flash's wait states,
    // the refill of the branch that left it, its APB accesses and divides), an exception
    // entry's or return's, the reset's hold, the time asleep. An Instruction record has none: its block's
    // record holds them.
    std::uint64_t cycles = 0;
    std::uint64_t at = 0;  // the core's cycle count (Cpu::cycles()) where it began
};

// Which detector of the fast-forward skipped (sim/core/fast_forward.h).
enum class SkipKind : std::uint8_t { QuietLoop, IdlePoll, RepeatedPass, CountedWait, TickFold };
const char* to_string(SkipKind k);

class ExecutionHistory;

// A skip: what was given under the numbers [first, seq) (records and the repeats among
// them) runs `times` more times, in its order, right after number seq - 1. `cycles` (times
// their own) is what the clock moved on by. A quiet loop's or a poll's pass, a repeated
// pass, a pass of a counted wait (the same blocks; only the counter differs), or a span of
// a folded wait (its passes and the tick handlers among them, the handlers' entries and
// returns included). A pass may hold skips of its own (a poll inside a counted wait's
// pass): for_each hands their records over as often as they stand for.
struct Repeat {
    SkipKind why = SkipKind::QuietLoop;
    std::uint64_t seq = 0;  // this repeat's own number
    std::uint64_t first = 0, times = 0, cycles = 0;
    const ExecutionHistory* history = nullptr;

    // f(record, n): one pass of the stretch runs `record` n times (1, or the times of the
    // skips inside it); the repeat stands for `times` such passes. Records in order.
    template <typename F>
    void for_each(F&& f) const;
};

class ExecutionObserver {
public:
    // Each record once, as the core finishes it; `seq` numbers records and repeats from 0,
    // over the run and every run after it (a gap where no observer was attached). A block
    // is given when the next thing starts, so an Instruction record comes before its
    // block's record.
    virtual void executed(std::uint64_t seq, const Executed& e) = 0;
    // A stretch the fast-forward skipped, right after what came before it.
    virtual void repeated(const Repeat& r) = 0;

protected:
    ~ExecutionObserver() = default;
};

// The latest records and repeats, kept while an observer is attached so that a repeat can
// hand over what it stands for: a ring that grows (up to kMax, 2^21 records of 32 bytes)
// when a skip had to be refused because part of what it would repeat was no longer kept.
class ExecutionHistory {
public:
    static constexpr std::size_t kStart = std::size_t{1} << 12, kMax = std::size_t{1} << 21;

    // Forgets everything: the next number is `seq`. Before the first, nothing can be added.
    void restart(std::uint64_t seq);
    void add(const Executed& e) {
        if (size_ == ring_.size()) drop_first();
        ring_[(head_ + size_) & (ring_.size() - 1)] = e;
        ++size_;
    }
    // A skip of `cycles` from cycle `at`, repeating [first, end()) `times` times.
    void add_repeat(SkipKind why, std::uint64_t first, std::uint64_t times, std::uint64_t at, std::uint64_t cycles);
    std::uint64_t end() const { return first_ + size_; }
    // Whether [seq, end()) and everything the repeats among them stand for are kept; if
    // they were but are no longer, the ring grows for the next time.
    bool keeps(std::uint64_t seq);
    // Room for stretches of n records and what comes before them (twice n, up to kMax).
    void reserve(std::uint64_t n);
    const Executed& get(std::uint64_t seq) const { return ring_[(head_ + (seq - first_)) & (ring_.size() - 1)]; }
    std::size_t capacity() const { return ring_.size(); }

    // The repeat under number seq (a record of kind Repeat): the first number it repeats
    // (up to seq) and how many more times. With get(), what a consumer that keeps state
    // along the records (a call stack) needs to walk a repeat's passes one level at a time.
    std::pair<std::uint64_t, std::uint64_t> repeat_of(std::uint64_t seq) const {
        const Skip& k = skip(seq);
        return {k.first, k.times};
    }
    // f(record, n) for [first, end), a repeat's records `times` times theirs.
    template <typename F>
    void expand(std::uint64_t first, std::uint64_t end, std::uint64_t n, F&& f) const {
        for (std::uint64_t s = first; s < end; ++s) {
            const Executed& e = get(s);
            if (e.kind != Executed::Kind::Repeat) {
                f(e, n);
                continue;
            }
            const Skip& k = skip(s);
            expand(k.first, s, n * k.times, f);
        }
    }

private:
    struct Skip {
        std::uint64_t seq, first, times;
        std::uint64_t reaches;  // the earliest number it and the skips inside it stand for
        SkipKind why;
    };
    void drop_first();
    const Skip& skip(std::uint64_t seq) const;
    // The earliest number [seq, end()) stands for.
    std::uint64_t reach(std::uint64_t seq) const;

    std::vector<Executed> ring_;  // kStart records from the first restart()
    std::size_t head_ = 0, size_ = 0;  // ring_[head_] holds number first_
    std::uint64_t first_ = 0, restarted_ = 0;
    std::deque<Skip> skips_;  // the repeats in the ring, in order
};

template <typename F>
void Repeat::for_each(F&& f) const {
    history->expand(first, seq, 1, f);
}

}  // namespace sim
