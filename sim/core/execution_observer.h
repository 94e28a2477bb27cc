// What the core ran, record by record, for coverage and cycle profiles: every block, each
// exception entry and return with the cycles charged for it, and the instructions an
// observer asked for. A repeat stands for records already given running again.
#pragma once
#include <cstdint>
#include <span>

namespace sim {

struct Executed {
    enum class Kind : std::uint8_t {
        Block,            // a translated block, from its first instruction to its last
        Instruction,      // one of the instructions asked for (Cpu::observe_instructions) ran
        ExceptionEntry,   // the frame pushed, the handler's address fetched
        ExceptionReturn,  // the frame popped
    };
    Kind kind = Kind::Block;
    std::uint8_t exception = 0;      // ExceptionEntry, ExceptionReturn: the exception's number
    std::uint16_t size = 0;          // Block: bytes
    std::uint32_t instructions = 0;  // Block: instructions
    // Block, Instruction: the first instruction. ExceptionEntry: the handler's first.
    // ExceptionReturn: where the interrupted code goes on.
    std::uint32_t addr = 0;
    // Block: where execution went on after it (the next block, the return address of an
    // exception taken after it, EXC_RETURN for a handler's last block); an address inside
    // the block: it stopped there (a fault).
    std::uint32_t next = 0;
    std::uint32_t cycles = 0;  // charged for it (a block's refill, APB and divide cycles too)
    std::uint64_t at = 0;      // the core's cycle count where it began
};

enum class SkipKind : std::uint8_t { QuietLoop, IdlePoll, RepeatedPass, CountedWait, TickFold };

// Records [first, end) run `times` more times right after record end - 1; `cycles` is what
// the clock moved on by.
struct Repeat {
    SkipKind why = SkipKind::QuietLoop;
    std::uint64_t first = 0, end = 0, times = 0, cycles = 0;
    std::span<const Executed> head, tail;  // the records, in order

    template <typename F>
    void for_each(F&& f) const {
        for (const Executed& e : head) f(e);
        for (const Executed& e : tail) f(e);
    }
};

class ExecutionObserver {
public:
    virtual void executed(std::uint64_t seq, const Executed& e) = 0;
    virtual void repeated(const Repeat& r) = 0;

protected:
    ~ExecutionObserver() = default;
};

}  // namespace sim
