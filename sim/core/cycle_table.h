// Cycle costs of the Cortex-M4's Thumb and Thumb-2 instructions on the STM32F302: the
// instruction classes (thumb_decoder.h puts an instruction in its class) with their cycle
// counts, and the cost of a run of instructions with the flash's wait states and the
// pipelining rules. Figures and their sources are in cycle_table.cpp's opening comment.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "sim/core/thumb_decoder.h"

namespace sim::cycles {

// The instruction classes, as the decoder gives them (thumb_decoder.h).
using Class = thumb::Class;

struct Row {
    Class cls;
    const char* name;
    std::uint8_t cycles;  // at zero wait states, a branch not taken, no pipelining
    const char* notes;    // what adds to it
};
// One row per class, in Class order.
extern const Row kTable[static_cast<unsigned>(Class::Count)];
const Row& row(Class c);

// How the core fetches: the flash's wait states (FLASH_ACR LATENCY) and whether its
// prefetch buffer is on (PRFTBE). Code in SRAM has no wait states.
struct Fetch {
    unsigned wait_states = 0;
    bool prefetch = true;
};

// The cost of instructions in the order they execute. The class of each is known from its
// bytes; whether a conditional branch was taken is known from the next address.
class Counter {
public:
    explicit Counter(Fetch f = {}) : fetch_(f) {}
    void set_fetch(Fetch f) { fetch_ = f; }
    // Cycles of `insn` at `addr` (in flash when `in_flash`), taken when it leaves the
    // straight line. Includes the refill of the pipeline after a taken branch.
    unsigned step(const thumb::Insn& insn, std::uint32_t addr, bool in_flash, bool taken);

private:
    unsigned refill(bool in_flash) const;  // P
    Fetch fetch_;
    thumb::Insn prev_;
    bool has_prev_ = false;
    std::uint32_t line_ = ~0u;  // the 64-bit flash line last fetched without the prefetch buffer
};

// The cost of a straight run of instructions (a translated block) from its bytes: what it
// costs when its last instruction falls through, what a taken end adds, and the cycle at
// which each memory access in it happens (in program order: one per single load or store,
// two for LDRD/STRD, one per register of LDM/STM/PUSH/POP).
struct BlockCost {
    std::uint32_t cycles = 0;       // last instruction not taken
    std::uint32_t taken_extra = 0;  // added when the block leaves by its last instruction
    std::uint32_t size = 0;         // bytes decoded
    bool ends_in_branch = false;    // the last instruction can leave the straight line
    std::vector<std::uint16_t> access_cycles;  // cycle offset of each data access from the block's start
    std::vector<std::uint32_t> divides;        // addresses of its SDIV/UDIV: their early termination
                                               // (divide_cycles) is known only from the operands
};
BlockCost cost_block(std::span<const std::uint8_t> code, std::uint32_t addr, bool in_flash, Fetch f);

// A data access of this instruction may reach a peripheral (and the APB bridge's cycles):
// a load or store through a register other than SP, not a literal load.
bool may_reach_peripheral(const thumb::Insn& i);

// cost_block's figures instruction by instruction (profiles): each one's address, decoded
// form and cycles as if it falls through; `taken_extra` what the last adds when it leaves
// the straight line. Their cycles add up to BlockCost::cycles.
struct InsnCost {
    std::uint32_t addr;
    thumb::Insn insn;
    unsigned cycles, taken_extra;
};
std::vector<InsnCost> instruction_costs(std::span<const std::uint8_t> code, std::uint32_t addr, bool in_flash,
                                        Fetch f);

// Extra HCLK cycles of one access to a peripheral on an APB bus running at hclk / divider:
// the bridge's two APB clock cycles (setup and access) in place of the AHB's one.
constexpr unsigned apb_access_extra(unsigned divider) { return 2 * divider - 1; }

// Exception entry (stacking 8 words to SRAM, the vector read) and return (unstacking), at
// zero wait states; the refill of the handler's or the interrupted code's first fetch from
// flash adds the wait states.
constexpr unsigned kExceptionEntry = 12, kExceptionReturn = 10;

// SDIV/UDIV terminate early: 2 cycles when the quotient is 0 (or the divisor is), else 2 plus
// one for every 3 bits the quotient can have, at most 12. SDIV passes the magnitudes.
unsigned divide_cycles(std::uint32_t dividend, std::uint32_t divisor);

}  // namespace sim::cycles
