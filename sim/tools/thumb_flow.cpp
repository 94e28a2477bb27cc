// Encodings from the ARMv7-M Architecture Reference Manual's Thumb instruction set
// (16-bit and 32-bit encodings, A5.2 and A5.3); the classes come from the cycle table's
// decoder, which already tells branches, loads into PC and IT apart.
#include "sim/tools/thumb_flow.h"

#include "sim/core/cycle_table.h"
#include "sim/core/thumb.h"

namespace sim::flow {

Insn classify(std::uint16_t hw1, std::uint16_t hw2) {
    const cycles::Insn i = cycles::decode(hw1, hw2);
    Insn out;
    out.size = i.size;
    switch (i.cls) {
    case cycles::Class::BranchLink: out.kind = Kind::Call; break;
    case cycles::Class::BranchExchange: out.kind = (hw1 & 0x0080) ? Kind::Call : Kind::Indirect; break;  // BLX : BX
    case cycles::Class::Branch:
    case cycles::Class::CompareBranch: out.kind = i.conditional ? Kind::CondBranch : Kind::Branch; break;
    case cycles::Class::TableBranch: out.kind = Kind::TableBranch; break;
    case cycles::Class::IfThen: out.kind = Kind::IfThen; break;
    default: out.kind = i.writes_pc ? Kind::Indirect : Kind::Straight; break;
    }
    return out;
}

ItBlock it_block(std::uint16_t hw1) {
    ItBlock b;
    const unsigned mask = hw1 & 0xF;
    if ((hw1 & 0xFF00) != 0xBF00 || mask == 0) return b;
    b.firstcond = (hw1 >> 4) & 0xF;
    b.count = 4 - static_cast<unsigned>(__builtin_ctz(mask));
    b.then[0] = true;
    for (unsigned k = 1; k < b.count; ++k) b.then[k] = ((mask >> (4 - k)) & 1) == (b.firstcond & 1);
    return b;
}

bool sets_flags_in_it(std::uint16_t hw1, std::uint16_t hw2) {
    if (!thumb::is_32bit(hw1)) {
        if ((hw1 & 0xF800) == 0x2800) return true;                            // CMP #imm8
        const unsigned op = hw1 & 0xFFC0;
        if (op == 0x4200 || op == 0x4280 || op == 0x42C0) return true;         // TST, CMP, CMN
        return (hw1 & 0xFF00) == 0x4500;                                       // CMP high registers
    }
    if ((hw1 & 0xFA00) == 0xF000 && !(hw2 & 0x8000)) return (hw1 & 0x0010) != 0;  // modified immediate, S
    if ((hw1 & 0xFE00) == 0xEA00) return (hw1 & 0x0010) != 0;                    // shifted register, S
    if ((hw1 & 0xFF80) == 0xFA00 && (hw2 & 0xF0F0) == 0xF000) return (hw1 & 0x0010) != 0;  // shift by register, S
    return (hw1 & 0xFFE0) == 0xF380 && (hw2 & 0xD000) == 0x8000;                 // MSR
}

}  // namespace sim::flow
