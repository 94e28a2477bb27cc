// How a Thumb instruction moves control, for coverage and profiles: calls, returns and
// other indirect jumps, direct and conditional branches, IT blocks and their conditions.
#pragma once
#include <cstdint>

namespace sim::flow {

enum class Kind : std::uint8_t {
    Straight,     // goes on at the next instruction
    Branch,       // B, B.W: a direct jump
    CondBranch,   // B<c>, B<c>.W, CBZ, CBNZ: taken or not
    Call,         // BL, BLX (register)
    Indirect,     // BX, POP/LDM/LDR into PC, MOV/ADD PC: a return, or a jump through a register
    TableBranch,  // TBB, TBH
    IfThen,       // IT: the next one to four instructions are conditional
};

struct Insn {
    Kind kind = Kind::Straight;
    std::uint8_t size = 2;
};
Insn classify(std::uint16_t hw1, std::uint16_t hw2);

// An IT instruction's block: how many instructions it makes conditional, and for each
// whether it runs on the first condition (then) or on its inverse (else).
struct ItBlock {
    unsigned count = 0;       // 1 to 4; 0: not an IT (a hint such as NOP)
    unsigned firstcond = 0;   // the condition code of the first
    bool then[4] = {};        // then[0] is always true
};
ItBlock it_block(std::uint16_t hw1);

// Whether an instruction inside an IT block may change the flags the later ones test: CMP,
// CMN, TST, TEQ, a 32-bit data-processing instruction with S, MSR (16-bit arithmetic does
// not set flags inside an IT block).
bool sets_flags_in_it(std::uint16_t hw1, std::uint16_t hw2);

}  // namespace sim::flow
