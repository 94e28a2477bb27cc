// What the core ran, for coverage and cycle profiles: an observer sees every block the
// core runs, each exception entry and return, with the cycles charged for each, and for
// every stretch the fast-forward skips or folds, what it stands for: what it has already
// seen, repeated a number of times. A consumer that counts each record once and each
// record of a repeat as often as the repeat says gets the counts of a run without
// fast-forward. docs/fast-forward.md, "Accounting", states the contract.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// ExecutionHistory compares a record's bytes before `addr` at once: there are no others.
static_assert(offsetof(Executed, instructions) == 4 && offsetof(Executed, addr) == 8);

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
// hand over what it stands for: a ring that grows (up to kMax, 2^21 entries) when a skip had
// to be refused because part of what it would repeat was no longer kept. A fold's span may
// be half a million records with tens of thousands of repeats among them (a few thousand
// ticks, each with the passes seen around it) that are a few hundred different ones, so
// the ring holds each as a 2-byte code into a table of the different ones: a record but
// for its start (each begins where the one before it ended; where the core says otherwise,
// by how much is kept aside), a repeat by what it repeats counted back from itself. The
// ring is 4 MB at most, the table 2 MB and its index 256 kB; a table that is full starts
// afresh with the ring.
class ExecutionHistory {
public:
    static constexpr std::size_t kStart = std::size_t{1} << 12, kMax = std::size_t{1} << 21;
    // Different records and repeats the table holds; one more and the history starts afresh.
    static constexpr std::size_t kMaxDistinct = 0xFFFF;

    // Forgets what the ring holds: the next number is `seq`. Before the first, nothing can be added.
    void restart(std::uint64_t seq);
    void add(const Executed& e) {
        std::uint16_t& c = latest_[(e.addr >> 1) & (kLatest - 1)];
        if (c == 0 || !is(distinct_[c], e, 0)) [[unlikely]] c = code_of(e, 0);
        put(c, e.at, e.cycles);
    }
    // A skip of `cycles` from cycle `at`, repeating [first, end()) `times` times. What it
    // repeats is handed over before this (a full table starts the history afresh).
    void add_repeat(std::uint64_t first, std::uint64_t times, std::uint64_t at, std::uint64_t cycles);
    std::uint64_t end() const { return first_ + size_; }
    // Whether [seq, end()) and everything the repeats among them stand for are kept; if
    // they were but are no longer, the ring grows for the next time.
    bool keeps(std::uint64_t seq);
    // Room for n records (a power of two, up to kMax).
    void reserve(std::uint64_t n);
    // The record under seq as it was given, but for its `at` (0: a repeat's records run again
    // at other times); a repeat's: its kind and cycles.
    Executed get(std::uint64_t seq) const {
        const Executed& d = entry(seq);
        if (d.kind != Executed::Kind::Repeat) [[likely]] return d;
        Executed e;
        e.kind = Executed::Kind::Repeat;
        e.cycles = d.cycles;
        return e;
    }
    // The cycle count where the record under seq began: counted back from the latest, so
    // it costs what [seq, end()) holds (a skip's own pass, which its consumers walk anyway).
    std::uint64_t at(std::uint64_t seq) const;
    std::size_t capacity() const { return ring_.size(); }

    // The repeat under number seq (a record of kind Repeat): the first number it repeats
    // (up to seq) and how many more times. With get(), what a consumer that keeps state
    // along the records (a call stack) needs to walk a repeat's passes one level at a time.
    std::pair<std::uint64_t, std::uint64_t> repeat_of(std::uint64_t seq) const {
        const Executed& d = entry(seq);
        return {seq - d.addr, d.at};
    }
    // f(record, n) for [first, end), a repeat's records `times` times theirs.
    template <typename F>
    void expand(std::uint64_t first, std::uint64_t end, std::uint64_t n, F&& f) const {
        for (std::uint64_t s = first; s < end; ++s) {
            const Executed& d = entry(s);
            if (d.kind != Executed::Kind::Repeat) f(d, n);
            else expand(s - d.addr, s, n * d.at, f);
        }
    }

private:
    // The table's entries are Executed: a record's with `at` 0; a repeat's, kind Repeat with
    // its cycles, `addr` how far back from it the repeated records begin, `next` how far back
    // the earliest number it and the repeats inside it stand for is, `at` its times.
    const Executed& entry(std::uint64_t seq) const {
        return distinct_[ring_[(head_ + (seq - first_)) & (ring_.size() - 1)]];
    }
    void put(std::uint16_t code, std::uint64_t at, std::uint64_t cycles) {
        if (size_ == ring_.size()) drop_first();
        if (at != next_at_) [[unlikely]] moved_.push_back({end(), at - next_at_});
        ring_[(head_ + size_) & (ring_.size() - 1)] = code;
        ++size_;
        next_at_ = at + cycles;
    }
    void drop_first();
    // The earliest number [seq, end()) stands for.
    std::uint64_t reach(std::uint64_t seq) const;
    // The code of the entry that is `e` up to its `at` and has `at` (entered in the table if
    // new).
    std::uint16_t code_of(const Executed& e, std::uint64_t at) {
        const std::size_t i = slot_of(e, at);
        const std::uint16_t c = slots_[i];
        if (c != 0 && is(distinct_[c], e, at)) [[likely]] return c;
        return code_after(e, at, i);
    }
    // The entry's first slot to look in: by its address, where it went on, its cycles (and
    // a repeat's times); the rest of a record (its kind, size, instructions) mostly follows
    // from its address.
    std::size_t slot_of(const Executed& e, std::uint64_t at) const {
        const std::uint64_t h = ((e.addr ^ std::uint64_t{e.next} << 32 ^ at) * 0x9E37'79B9'7F4A'7C15ull ^ e.cycles) *
                                0xC2B2'AE3D'27D4'EB4Full;
        return static_cast<std::size_t>(h >> (64 - slot_bits_));
    }
    static bool is(const Executed& d, const Executed& e, std::uint64_t at) {
        return d.addr == e.addr && d.next == e.next && d.cycles == e.cycles && d.at == at &&
               std::memcmp(&d, &e, offsetof(Executed, addr)) == 0;
    }
    // The code_of() of an entry not in slot i: in a later one, or entered in the first free one.
    [[gnu::noinline]] std::uint16_t code_after(const Executed& e, std::uint64_t at, std::size_t i);
    // A record that did not begin where the one before it ended (the first one, a state
    // given back): by how much.
    struct Moved {
        std::uint64_t seq, by;  // by: modulo 2^64, so a step back too
    };

    std::vector<std::uint16_t> ring_;  // kStart codes from the first restart()
    std::size_t head_ = 0, size_ = 0;  // ring_[head_] holds number first_
    std::uint64_t first_ = 0, restarted_ = 0;
    std::uint64_t next_at_ = 0;  // where the latest record ended
    std::deque<Moved> moved_;    // the records in the ring that began elsewhere, in order
    std::vector<Executed> distinct_;  // the entries by code, from 1
    // Open addressing over the codes (0: free), at most half full: 2^10 slots at first (a
    // few kB, in the cache's nearest level as the table of a few hundred entries is), twice
    // as many as the table grows.
    static constexpr unsigned kFirstSlotBits = 10;
    unsigned slot_bits_ = kFirstSlotBits;
    std::vector<std::uint16_t> slots_;
    void index_afresh(unsigned bits);
    // By a record's address, the code it had the last time (0: none): most blocks end the
    // same way each time, so most records are found here.
    static constexpr std::size_t kLatest = 1024;
    std::array<std::uint16_t, kLatest> latest_{};
};

template <typename F>
void Repeat::for_each(F&& f) const {
    history->expand(first, seq, 1, f);
}

}  // namespace sim
