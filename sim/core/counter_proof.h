// The proof behind skipping a counted wait in closed form: over one pass of the loop (its
// blocks in the order they ran, from the registers at its start, each instruction as the
// decoder reads it: thumb_decoder.h), the counter, held in one register or one memory
// word, only moves by constants through copies (MOV, loads and stores of words, LDM/STM,
// PUSH/POP), is changed by adding constants and feeds exactly one test, a zero test that
// decides whether the loop goes on. Anything else that reads it, or that the analysis
// cannot follow (a memory access at an address it cannot compute while the counter is in
// memory, flags of the counter read by another condition, IT blocks, exclusives, table
// branches, special registers), fails the proof; an instruction that reads no copy of the
// counter leaves what it writes unknown.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim::counted {

struct Block {
    std::uint32_t addr, size;
};

// Where the counter is at the pass's start: register `reg` (0-14), or the word at `addr`.
struct Source {
    bool in_register = true;
    unsigned reg = 0;
    std::uint32_t addr = 0;
};

struct Proof {
    bool ok = false;
    // The counter's value at the end of the pass is its value at the start + end_offset;
    // the loop goes on while (value at the start + test_offset) != 0 (Use::LoopCounter).
    std::int64_t end_offset = 0, test_offset = 0;
};

// fetch16: a halfword of code (false where there is none).
using Fetch = std::function<bool(std::uint32_t addr, std::uint16_t& out)>;

// What the path may do with the value followed: be the loop's counter (exactly one zero
// test that keeps the loop going while it is nonzero), or only be moved by constants and
// feed nothing at all (a word an interrupt handler counts, the counter seen from the
// handler).
// An exception handler's path (Handler) is Untested, and its end, the exception return,
// puts back r0-r3, r12, LR and the flags as they were at its start.
enum class Use { LoopCounter, Untested, Handler };

// `path`: the pass's blocks in the order they ran; the next pass starts with the first.
// `regs`: r0-r12, SP, LR at the pass's start.
Proof prove(const std::vector<Block>& path, const std::array<std::uint32_t, 15>& regs, const Source& source,
            const Fetch& fetch16, Use use = Use::LoopCounter);

}  // namespace sim::counted
