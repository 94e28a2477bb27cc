// The classes from the one Thumb decoder (thumb_decoder.h), which tells branches, loads into
// PC, IT and the flags an instruction sets apart.
#include "sim/tools/thumb_flow.h"

#include "sim/core/thumb.h"
#include "sim/core/thumb_decoder.h"

namespace sim::flow {

Insn classify(std::uint16_t hw1, std::uint16_t hw2) {
    const thumb::Insn i = thumb::decode(hw1, hw2);
    Insn out;
    out.size = i.size;
    switch (i.cls) {
    case thumb::Class::BranchLink: out.kind = Kind::Call; break;
    case thumb::Class::BranchExchange: out.kind = (i.writes >> thumb::kLr) & 1 ? Kind::Call : Kind::Indirect; break;  // BLX : BX
    case thumb::Class::Branch:
    case thumb::Class::CompareBranch: out.kind = i.conditional ? Kind::CondBranch : Kind::Branch; break;
    case thumb::Class::TableBranch: out.kind = Kind::TableBranch; break;
    case thumb::Class::IfThen: out.kind = Kind::IfThen; break;
    default: out.kind = i.branches() ? Kind::Indirect : Kind::Straight; break;
    }
    return out;
}

ItBlock it_block(std::uint16_t hw1) {
    ItBlock b;
    const thumb::Insn i = thumb::decode(hw1, 0);
    const unsigned mask = i.imm & 0xF;
    if (i.op != thumb::Op::IfThen || mask == 0) return b;
    b.firstcond = i.cond;
    b.count = 4 - static_cast<unsigned>(__builtin_ctz(mask));
    b.then[0] = true;
    for (unsigned k = 1; k < b.count; ++k) b.then[k] = ((mask >> (4 - k)) & 1) == (b.firstcond & 1);
    return b;
}

// Inside an IT block a 16-bit data-processing instruction sets no flags but for the
// compares (CMP, CMN, TST: no destination); a 32-bit one sets what its S bit says, as
// outside.
bool sets_flags_in_it(std::uint16_t hw1, std::uint16_t hw2) {
    const thumb::Insn i = thumb::decode(hw1, hw2);
    if (i.sets == thumb::Flags::None) return false;
    if (thumb::is_32bit(hw1) || i.op == thumb::Op::Msr) return true;
    return i.rd < 0 && (i.op == thumb::Op::Add || i.op == thumb::Op::Sub || i.op == thumb::Op::And);
}

}  // namespace sim::flow
