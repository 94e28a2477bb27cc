// Cycle model of the Cortex-M4 core on the STM32F302's buses. Sources:
// - Cycle counts per instruction class: the Cortex-M4 Technical Reference Manual's
//   instruction timing table (zero wait-state memory): data processing 1; MUL 1, MLA/MLS 2,
//   long multiplies 1; SDIV/UDIV 2-12 with early termination; LDR/STR 2, or 1 when
//   pipelined after a neighbouring load; LDM/STM/PUSH/POP 1+N, with PC loaded 1+N+P;
//   LDRD/STRD 1+N (N = 2); B/BL/BX/BLX 1+P taken, B<c> 1 not taken; CBZ/CBNZ 1 or 1+P;
//   TBB/TBH 2+P; IT 0-1 (folded onto a preceding 16-bit instruction); MRS/MSR, CPS 1;
//   DSB/DMB/ISB 1+B (B = 0 here: no outstanding transfers last); P, the pipeline refill,
//   1-3 cycles.
// - Its pipelining rule: neighbouring single loads and stores overlap their address and
//   data phases, so one after a load takes 1 cycle; nothing pipelines after a store, nor a
//   load whose base is the register the load before it wrote.
// - The STM32F3 reference manual's flash interface: LATENCY wait states per 64-bit flash
//   line; with the prefetch buffer on (PRFTBE) straight-line code is fetched ahead and runs
//   without stalls, a taken branch refetches its target through the wait states, and a
//   literal load from flash waits for them as well. SRAM has no wait states.
// - The bus matrix: GPIO sits on AHB2, RCC and the flash interface on AHB1, SysTick and the
//   SCB on the private peripheral bus: no extra cycles. USART2, SPI2 and SPI3 sit behind the
//   AHB-APB1 bridge: two APB clock cycles per access (apb_access_extra).
// Model choices: P = 1 + the wait states of the memory the branch sits in (the target is
// taken to lie in the same memory); a skipped instruction of an IT block costs as if it ran;
// SDIV/UDIV add one cycle per 3 quotient bits (divide_cycles); MRS/MSR take 1.
#include "sim/core/cycle_table.h"

#include <bit>

#include "sim/core/thumb.h"

namespace sim::cycles {

const Row kTable[static_cast<unsigned>(Class::Count)] = {
    {Class::DataProcessing, "data processing", 1, "1+P when it writes PC"},
    {Class::Multiply, "MUL, DSP and long multiplies", 1, ""},
    {Class::MultiplyAcc, "MLA, MLS", 2, ""},
    {Class::Divide, "SDIV, UDIV", 2, "up to 12: divide_cycles"},
    {Class::Load, "load single", 2, "1 pipelined after a load; literal from flash +W; 1+P more into PC"},
    {Class::Store, "store single", 2, "1 pipelined after a load"},
    {Class::LoadDual, "LDRD", 3, "1+N, N = 2"},
    {Class::StoreDual, "STRD", 3, "1+N, N = 2"},
    {Class::Exclusive, "LDREX, STREX", 2, ""},
    {Class::LoadMultiple, "LDM, POP", 1, "+N registers; +P with PC"},
    {Class::StoreMultiple, "STM, PUSH", 1, "+N registers"},
    {Class::Branch, "B, B<c>", 1, "+P taken"},
    {Class::BranchLink, "BL", 1, "+P"},
    {Class::BranchExchange, "BX, BLX", 1, "+P"},
    {Class::CompareBranch, "CBZ, CBNZ", 1, "+P taken"},
    {Class::TableBranch, "TBB, TBH", 2, "+P; table read from flash +W"},
    {Class::IfThen, "IT", 1, "0 when folded onto a preceding 16-bit instruction"},
    {Class::StatusRegister, "MRS, MSR, CPS", 1, ""},
    {Class::Barrier, "DSB, DMB, ISB", 1, "+B, 0 here"},
    {Class::Hint, "NOP, YIELD, WFE, WFI, SEV, PLD", 1, ""},
    {Class::Breakpoint, "BKPT, SVC, UDF", 1, "stops or faults"},
};

const Row& row(Class c) { return kTable[static_cast<unsigned>(c)]; }


namespace {

using thumb::is_32bit;
constexpr std::int8_t kSp = 13, kPc = 15;

Insn make(Class c, std::uint8_t size) {
    Insn i;
    i.cls = c;
    i.size = size;
    return i;
}

Insn single(Class c, std::uint8_t size, int rt, int rn) {
    Insn i = make(c, size);
    if (c == Class::Load) i.rt = static_cast<std::int8_t>(rt);
    i.rn = static_cast<std::int8_t>(rn);
    i.literal = rn == kPc;
    i.writes_pc = c == Class::Load && rt == kPc;
    return i;
}

Insn multiple(Class c, std::uint8_t size, unsigned list, int rn) {
    Insn i = make(c, size);
    i.regs = static_cast<std::uint8_t>(std::popcount(list));
    i.rn = static_cast<std::int8_t>(rn);
    i.writes_pc = c == Class::LoadMultiple && (list & 0x8000);
    return i;
}

Insn decode16(std::uint16_t h) {
    const unsigned top6 = h >> 10;
    if ((h >> 14) == 0) return make(Class::DataProcessing, 2);  // shifts, add/sub, mov/cmp immediate
    if (top6 == 0x10) {                                           // data processing (register)
        return make(((h >> 6) & 0xF) == 0xD ? Class::Multiply : Class::DataProcessing, 2);
    }
    if (top6 == 0x11) {  // special data, BX/BLX
        const unsigned op = (h >> 8) & 3;
        if (op == 3) {
            Insn i = make(Class::BranchExchange, 2);
            i.writes_pc = true;
            return i;
        }
        Insn i = make(Class::DataProcessing, 2);
        const unsigned rd = ((h >> 4) & 8) | (h & 7);
        i.writes_pc = op != 1 && rd == 15;  // ADD or MOV to PC (CMP only sets flags)
        return i;
    }
    if ((h >> 11) == 0x09) return single(Class::Load, 2, (h >> 8) & 7, kPc);  // LDR literal
    if ((h >> 12) == 0x5) {                                                    // register offset
        const unsigned op = (h >> 9) & 7;
        Insn i = single(op <= 2 ? Class::Store : Class::Load, 2, h & 7, (h >> 3) & 7);
        i.reg_offset_store = op <= 2;
        return i;
    }
    if ((h >> 13) == 0x3 || (h >> 12) == 0x8) {  // STR/LDR(B) immediate, STRH/LDRH immediate
        return single((h >> 11) & 1 ? Class::Load : Class::Store, 2, h & 7, (h >> 3) & 7);
    }
    if ((h >> 12) == 0x9) return single((h >> 11) & 1 ? Class::Load : Class::Store, 2, (h >> 8) & 7, kSp);
    if ((h >> 12) == 0xA) return make(Class::DataProcessing, 2);  // ADR, ADD SP
    if ((h >> 12) == 0xB) {                                      // miscellaneous
        const unsigned op = (h >> 5) & 0x7F;
        if ((op & 0x78) == 0x00 || (op & 0x78) == 0x10 || (op & 0x78) == 0x50)
            return make(Class::DataProcessing, 2);  // ADD/SUB SP, extends, REV
        if ((op & 0x28) == 0x08) {                   // CBZ, CBNZ
            Insn i = make(Class::CompareBranch, 2);
            i.conditional = true;
            return i;
        }
        if ((op & 0x70) == 0x20) return multiple(Class::StoreMultiple, 2, (h & 0xFF) | ((h & 0x100) << 6), kSp);
        if ((op & 0x70) == 0x60) return multiple(Class::LoadMultiple, 2, (h & 0xFF) | ((h & 0x100) << 7), kSp);
        if (op == 0x33) return make(Class::StatusRegister, 2);  // CPS
        if ((op & 0x78) == 0x70) return make(Class::Breakpoint, 2);
        if ((op & 0x78) == 0x78) return make((h & 0xF) ? Class::IfThen : Class::Hint, 2);
        return make(Class::Breakpoint, 2);
    }
    if ((h >> 12) == 0xC) {  // STM, LDM
        const Class c = (h >> 11) & 1 ? Class::LoadMultiple : Class::StoreMultiple;
        return multiple(c, 2, h & 0xFF, (h >> 8) & 7);
    }
    if ((h >> 12) == 0xD) {
        const unsigned cond = (h >> 8) & 0xF;
        if (cond >= 0xE) return make(Class::Breakpoint, 2);  // UDF, SVC
        Insn i = make(Class::Branch, 2);
        i.conditional = true;
        return i;
    }
    Insn i = make(Class::Branch, 2);  // 11100: B
    i.writes_pc = true;
    return i;
}

Insn decode32(std::uint16_t h1, std::uint16_t h2) {
    const unsigned op1 = (h1 >> 11) & 3, op2 = (h1 >> 4) & 0x7F;
    const int rn = h1 & 0xF, rt = h2 >> 12;
    if (op1 == 1) {
        if ((op2 & 0x64) == 0x00) {  // load/store multiple
            const bool load = (h1 >> 4) & 1;
            return multiple(load ? Class::LoadMultiple : Class::StoreMultiple, 4, h2, rn);
        }
        if ((op2 & 0x64) == 0x04) {  // dual, exclusive, table branch
            const unsigned a = (h1 >> 7) & 3, b = (h1 >> 4) & 3;
            if (a == 1 && b == 1 && ((h2 >> 4) & 0xE) == 0) {  // TBB, TBH
                Insn i = make(Class::TableBranch, 4);
                i.writes_pc = true;
                i.rn = static_cast<std::int8_t>(rn);
                return i;
            }
            if (a == 0 && b < 2) return make(Class::Exclusive, 4);  // STREX, LDREX
            if (a == 1 && b < 2) return make(Class::Exclusive, 4);  // byte, halfword exclusives
            Insn i = make(b & 1 ? Class::LoadDual : Class::StoreDual, 4);
            i.regs = 2;
            i.rn = static_cast<std::int8_t>(rn);
            i.literal = rn == kPc;
            return i;
        }
        if ((op2 & 0x60) == 0x20) return make(Class::DataProcessing, 4);  // shifted register
        return make(Class::Breakpoint, 4);                                // coprocessor: not on this part
    }
    if (op1 == 2) {
        if (!(h2 & 0x8000)) return make(Class::DataProcessing, 4);  // immediate forms
        const unsigned b = (h2 >> 12) & 5;
        if (b == 5) {  // BL
            Insn i = make(Class::BranchLink, 4);
            i.writes_pc = true;
            return i;
        }
        if (b == 1) {  // B.W
            Insn i = make(Class::Branch, 4);
            i.writes_pc = true;
            return i;
        }
        if (b == 4) return make(Class::Breakpoint, 4);  // BLX immediate: not on M
        if (((h1 >> 7) & 7) != 7) {                     // B<c>.W
            Insn i = make(Class::Branch, 4);
            i.conditional = true;
            return i;
        }
        const unsigned m = (h1 >> 4) & 0x7F;
        if (m == 0x38 || m == 0x39 || m == 0x3E || m == 0x3F) return make(Class::StatusRegister, 4);  // MSR, MRS
        if (m == 0x3A) return make(Class::Hint, 4);
        if (m == 0x3B) return make(Class::Barrier, 4);
        return make(Class::Breakpoint, 4);  // UDF and the rest
    }
    // op1 == 3
    if ((op2 & 0x71) == 0x00) return single(Class::Store, 4, rt, rn);  // STRB/STRH/STR
    if ((op2 & 0x67) == 0x01 || (op2 & 0x67) == 0x03 || (op2 & 0x67) == 0x05) {
        if (rt == kPc && (op2 & 0x67) != 0x05) return make(Class::Hint, 4);  // PLD, PLI
        return single(Class::Load, 4, rt, rn);
    }
    if ((op2 & 0x70) == 0x20) return make(Class::DataProcessing, 4);  // register, extends, CLZ ...
    if ((op2 & 0x78) == 0x30) {                                       // multiply, MLA, MLS, DSP
        const unsigned o1 = (h1 >> 4) & 7, o2 = (h2 >> 4) & 3, ra = (h2 >> 12) & 0xF;
        if (o1 == 0 && (o2 == 1 || ra != 0xF)) return make(Class::MultiplyAcc, 4);
        return make(Class::Multiply, 4);
    }
    if ((op2 & 0x78) == 0x38) {  // long multiply, divide
        const unsigned o1 = (h1 >> 4) & 7;
        return make(o1 == 1 || o1 == 3 ? Class::Divide : Class::Multiply, 4);
    }
    return make(Class::Breakpoint, 4);  // coprocessor
}

}  // namespace

Insn decode(std::uint16_t hw1, std::uint16_t hw2) { return is_32bit(hw1) ? decode32(hw1, hw2) : decode16(hw1); }

unsigned Counter::refill(bool in_flash) const { return 1 + (in_flash ? fetch_.wait_states : 0); }

unsigned Counter::step(const Insn& i, std::uint32_t addr, bool in_flash, bool taken) {
    const unsigned p = refill(in_flash);
    const unsigned w = in_flash ? fetch_.wait_states : 0;
    unsigned c = row(i.cls).cycles;
    switch (i.cls) {
    case Class::Load:
    case Class::Store: {
        const bool after_load = has_prev_ && prev_.cls == Class::Load && !prev_.literal;
        const bool depends = i.cls == Class::Load ? i.rn == prev_.rt : false;
        if (i.literal) c += w;
        else if (after_load && !depends) c = 1;
        if (i.writes_pc) c += p;
        break;
    }
    case Class::LoadDual:
    case Class::StoreDual:
        if (i.literal) c += w;
        break;
    case Class::LoadMultiple:
        c += i.regs;
        if (i.writes_pc) c += p;
        break;
    case Class::StoreMultiple: c += i.regs; break;
    case Class::Branch:
    case Class::BranchLink:
    case Class::BranchExchange:
    case Class::CompareBranch:
        if (taken || i.writes_pc) c += p;
        break;
    case Class::TableBranch: c += p + w; break;
    case Class::IfThen:
        if (has_prev_ && prev_.size == 2 && prev_.cls != Class::IfThen) c = 0;
        break;
    case Class::DataProcessing:
        if (i.writes_pc) c += p;
        break;
    default: break;
    }
    // Without the prefetch buffer every new 64-bit flash line waits for the flash.
    if (in_flash && !fetch_.prefetch) {
        for (std::uint32_t a = addr; a < addr + i.size; a += 2) {
            if ((a >> 3) != line_) c += w;
            line_ = a >> 3;
        }
    }
    const bool left = taken || i.writes_pc;
    if (left) line_ = ~0u - 1;  // the refill has fetched the target's line
    prev_ = i;
    has_prev_ = !left;
    return c;
}

namespace {

// Walks a straight run of instructions as they execute, calling f(at, insn, cycles,
// taken_extra) for each: its cycles with the last one falling through, and for a last one
// that can leave the straight line what leaving adds. Returns the bytes decoded.
template <typename F>
std::size_t walk_block(std::span<const std::uint8_t> code, std::uint32_t addr, bool in_flash, Fetch f, F&& each) {
    Counter counter(f);
    std::size_t off = 0;
    while (off + 2 <= code.size()) {
        const auto hw = [&](std::size_t o) { return static_cast<std::uint16_t>(code[o] | (code[o + 1] << 8)); };
        const std::uint16_t h1 = hw(off);
        if (is_32bit(h1) && off + 4 > code.size()) break;
        const Insn i = decode(h1, is_32bit(h1) ? hw(off + 2) : 0);
        const bool last = off + i.size >= code.size();
        const std::uint32_t at = addr + static_cast<std::uint32_t>(off);
        unsigned c, extra = 0;
        if (last && (i.conditional || i.writes_pc)) {
            Counter taken = counter;
            const unsigned t = taken.step(i, at, in_flash, true);
            c = counter.step(i, at, in_flash, false);
            extra = t - c;
        } else {
            c = counter.step(i, at, in_flash, false);
        }
        each(at, i, c, extra, last && (i.conditional || i.writes_pc));
        off += i.size;
    }
    return off;
}

}  // namespace

BlockCost cost_block(std::span<const std::uint8_t> code, std::uint32_t addr, bool in_flash, Fetch f) {
    BlockCost b;
    b.size = static_cast<std::uint32_t>(
        walk_block(code, addr, in_flash, f, [&](std::uint32_t at, const Insn& i, unsigned c, unsigned extra, bool leaves) {
            if (leaves) {
                b.taken_extra = extra;
                b.ends_in_branch = true;
            }
            // Data accesses that may reach a peripheral: not literal loads, not the stack.
            if (may_reach_peripheral(i)) {
                const unsigned n = i.cls == Class::Load || i.cls == Class::Store ? 1 : i.regs;
                const unsigned first = b.cycles + (c > n ? c - n : 0);
                for (unsigned k = 0; k < n; ++k) b.access_cycles.push_back(static_cast<std::uint16_t>(first + k));
            }
            if (i.cls == Class::Divide) b.divides.push_back(at);
            b.cycles += c;
        }));
    return b;
}

std::vector<InsnCost> instruction_costs(std::span<const std::uint8_t> code, std::uint32_t addr, bool in_flash,
                                        Fetch f) {
    std::vector<InsnCost> out;
    walk_block(code, addr, in_flash, f, [&](std::uint32_t at, const Insn& i, unsigned c, unsigned extra, bool) {
        out.push_back({at, i, c, extra});
    });
    return out;
}

unsigned divide_cycles(std::uint32_t dividend, std::uint32_t divisor) {
    if (divisor == 0 || dividend < divisor) return 2;
    const int bits = std::bit_width(dividend) - std::bit_width(divisor) + 1;  // quotient bits, at most
    const unsigned c = 2 + static_cast<unsigned>(bits + 2) / 3;
    return c > 12 ? 12 : c;
}

}  // namespace sim::cycles
