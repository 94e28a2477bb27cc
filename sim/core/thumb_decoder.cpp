#include "sim/core/thumb_decoder.h"

#include "sim/core/thumb.h"

namespace sim::thumb {

namespace {

constexpr std::uint16_t bit(int r) { return r >= 0 ? static_cast<std::uint16_t>(1u << r) : 0; }

std::int8_t reg(int r) { return static_cast<std::int8_t>(r); }

std::uint32_t sign_extend(std::uint32_t v, unsigned bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

Insn make(Class c, Op op, std::uint8_t size) {
    Insn i;
    i.cls = c;
    i.op = op;
    i.size = size;
    return i;
}

// Data processing: rd written (unless -1), rn and rm read (unless -1).
Insn alu(Op op, std::uint8_t size, int rd, int rn, int rm, Flags sets) {
    Insn i = make(Class::DataProcessing, op, size);
    i.rd = reg(rd);
    i.rn = reg(rn);
    i.rm = reg(rm);
    i.writes = bit(rd);
    i.reads = bit(rn) | bit(rm);
    i.sets = sets;
    return i;
}

Insn with_imm(Insn i, std::uint32_t imm) {
    i.has_imm = true;
    i.imm = imm;
    return i;
}

// A single load or store of `bytes` at rn + or - the offset (imm, or rm shifted left).
Insn single(bool load, std::uint8_t size, unsigned rt, unsigned rn, std::uint8_t bytes, bool sign) {
    Insn i = make(load ? Class::Load : Class::Store, load ? Op::Load : Op::Store, size);
    i.rt = reg(static_cast<int>(rt));
    i.rn = reg(static_cast<int>(rn));
    i.bytes = bytes;
    i.sign = sign;
    i.loads = load;
    i.stores = !load;
    i.reads = bit(static_cast<int>(rn)) | (load ? 0 : bit(static_cast<int>(rt)));
    i.writes = load ? bit(static_cast<int>(rt)) : 0;
    return i;
}

void offset_imm(Insn& i, std::uint32_t imm, bool add = true, bool index = true, bool wback = false) {
    i.has_imm = true;
    i.imm = imm;
    i.add = add;
    i.index = index;
    i.wback = wback;
    if (wback) i.writes |= bit(i.rn);
}

void offset_reg(Insn& i, unsigned rm, unsigned lsl) {
    i.rm = reg(static_cast<int>(rm));
    i.amount = static_cast<std::uint8_t>(lsl);
    i.reads |= bit(static_cast<int>(rm));
}

// LDM/STM of `list` at rn (up: increment after; else decrement before).
Insn multiple(bool load, std::uint8_t size, unsigned rn, std::uint16_t list, bool up, bool wback) {
    Insn i = make(load ? Class::LoadMultiple : Class::StoreMultiple, load ? Op::LoadMultiple : Op::StoreMultiple, size);
    i.rn = reg(static_cast<int>(rn));
    i.list = list;
    i.add = up;
    i.index = !up;
    i.wback = wback;
    i.loads = load;
    i.stores = !load;
    i.reads = bit(static_cast<int>(rn)) | (load ? 0 : list);
    i.writes = (load ? list : 0) | (wback ? bit(static_cast<int>(rn)) : 0);
    return i;
}

Insn branch(Class c, Op op, std::uint8_t size, std::uint32_t offset) {
    Insn i = make(c, op, size);
    i.has_imm = true;
    i.imm = offset;
    i.writes = bit(kPc);
    return i;
}

Insn undefined(std::uint8_t size) { return make(Class::Breakpoint, Op::Undefined, size); }

Insn exception(std::uint8_t size, std::uint32_t imm) {
    Insn i = make(Class::Breakpoint, Op::Exception, size);
    i.system = true;
    i.has_imm = true;
    i.imm = imm;
    return i;
}

// --- 16-bit encodings (A5.2) ---------------------------------------------------------------

Insn decode16(std::uint16_t h) {
    const unsigned r0 = h & 7, r3 = (h >> 3) & 7, r6 = (h >> 6) & 7, r8 = (h >> 8) & 7;
    if ((h >> 14) == 0) {  // shift (immediate), add, subtract, move, compare
        if (h < 0x1800) {
            const unsigned type = (h >> 11) & 3, imm5 = (h >> 6) & 31;
            if (type == LSL && imm5 == 0) return alu(Op::Mov, 2, r0, -1, r3, Flags::NZ);  // MOVS rd, rm
            Insn i = alu(Op::Shift, 2, r0, -1, r3, Flags::NZC);
            i.has_imm = true;
            i.shift = static_cast<std::uint8_t>(type);
            i.amount = static_cast<std::uint8_t>(imm5 == 0 ? 32 : imm5);
            i.imm = i.amount;
            return i;
        }
        if (h < 0x2000) {  // ADDS/SUBS register or imm3
            const Op op = (h & 0x200) ? Op::Sub : Op::Add;
            if (h & 0x400) return with_imm(alu(op, 2, r0, r3, -1, Flags::NZCV), r6);
            return alu(op, 2, r0, r3, r6, Flags::NZCV);
        }
        const unsigned op = (h >> 11) & 3, imm8 = h & 0xFF;
        if (op == 0) return with_imm(alu(Op::Mov, 2, r8, -1, -1, Flags::NZ), imm8);
        if (op == 1) return with_imm(alu(Op::Sub, 2, -1, r8, -1, Flags::NZCV), imm8);  // CMP
        return with_imm(alu(op == 2 ? Op::Add : Op::Sub, 2, r8, r8, -1, Flags::NZCV), imm8);
    }
    if ((h >> 10) == 0x10) {  // data processing (register): rdn, rm
        const unsigned op = (h >> 6) & 0xF;
        switch (op) {
        case 0x2: case 0x3: case 0x4: case 0x7: {  // LSL, LSR, ASR, ROR by register
            Insn i = alu(Op::Shift, 2, r0, r3, r0, Flags::NZC);
            i.shift = static_cast<std::uint8_t>(op == 0x2 ? LSL : op == 0x3 ? LSR : op == 0x4 ? ASR : ROR);
            i.rn = reg(r3);  // the amount
            i.rm = reg(r0);
            return i;
        }
        case 0x5: case 0x6: {  // ADC, SBC
            Insn i = alu(Op::Alu, 2, r0, r0, r3, Flags::NZCV);
            i.reads_carry = true;
            return i;
        }
        case 0x8: return alu(Op::Alu, 2, -1, r0, r3, Flags::NZ);                       // TST
        case 0x9: return with_imm(alu(Op::Alu, 2, r0, r3, -1, Flags::NZCV), 0);         // RSBS rd, rn, #0
        case 0xA: return alu(Op::Sub, 2, -1, r0, r3, Flags::NZCV);                      // CMP
        case 0xB: return alu(Op::Add, 2, -1, r0, r3, Flags::NZCV);                      // CMN
        case 0xD: {                                                                     // MULS
            Insn i = alu(Op::Alu, 2, r0, r3, r0, Flags::NZ);
            i.cls = Class::Multiply;
            return i;
        }
        case 0xF: return alu(Op::Alu, 2, r0, -1, r3, Flags::NZ);                        // MVNS
        default: return alu(Op::Alu, 2, r0, r0, r3, Flags::NZ);                         // AND, EOR, ORR, BIC
        }
    }
    if ((h >> 10) == 0x11) {  // special data processing, branch and exchange
        const unsigned op = (h >> 8) & 3, rm = (h >> 3) & 0xF, rd = ((h >> 4) & 8) | r0;
        if (op == 3) {  // BX, BLX
            Insn i = make(Class::BranchExchange, Op::BranchExchange, 2);
            i.rm = reg(rm);
            i.reads = bit(static_cast<int>(rm));
            i.writes = bit(kPc) | ((h & 0x80) ? bit(kLr) : 0);
            return i;
        }
        if (op == 0) return alu(Op::Add, 2, rd, rd, rm, Flags::None);
        if (op == 1) return alu(Op::Sub, 2, -1, rd, rm, Flags::NZCV);  // CMP
        return alu(Op::Mov, 2, rd, -1, rm, Flags::None);
    }
    if ((h >> 11) == 0x09) {  // LDR literal
        Insn i = single(true, 2, r8, kPc, 4, false);
        offset_imm(i, (h & 0xFF) * 4u);
        return i;
    }
    if ((h >> 12) == 0x5) {  // load/store, register offset
        static constexpr std::uint8_t kBytes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        const unsigned op = (h >> 9) & 7;
        Insn i = single(op >= 3, 2, r0, r3, kBytes[op], op == 3 || op == 7);
        offset_reg(i, r6, 0);
        return i;
    }
    if ((h >> 13) == 0x3 || (h >> 12) == 0x8) {  // STR/LDR(B) and STRH/LDRH, immediate
        const std::uint8_t bytes = (h >> 12) == 0x8 ? 2 : (h & 0x1000) ? 1 : 4;
        Insn i = single((h >> 11) & 1, 2, r0, r3, bytes, false);
        offset_imm(i, ((h >> 6) & 31) * bytes);
        return i;
    }
    if ((h >> 12) == 0x9) {  // STR/LDR, SP relative
        Insn i = single((h >> 11) & 1, 2, r8, kSp, 4, false);
        offset_imm(i, (h & 0xFF) * 4u);
        return i;
    }
    if ((h >> 11) == 0x14) {  // ADR
        Insn i = with_imm(alu(Op::Adr, 2, r8, -1, -1, Flags::None), (h & 0xFF) * 4u);
        i.reads = bit(kPc);
        return i;
    }
    if ((h >> 11) == 0x15) return with_imm(alu(Op::Add, 2, r8, kSp, -1, Flags::None), (h & 0xFF) * 4u);  // ADD rd, SP
    if ((h >> 12) == 0xB) {  // miscellaneous (A5.2.5)
        const unsigned op = (h >> 5) & 0x7F;
        if ((op & 0x78) == 0x00)  // ADD SP, SP, #imm; SUB SP, SP, #imm
            return with_imm(alu((h & 0x80) ? Op::Sub : Op::Add, 2, kSp, kSp, -1, Flags::None), (h & 0x7F) * 4u);
        if ((op & 0x28) == 0x08) {  // CBZ, CBNZ
            Insn i = branch(Class::CompareBranch, Op::CompareBranch, 2, (((h >> 9) & 1) << 6) | (((h >> 3) & 31) << 1));
            i.rn = reg(r0);
            i.reads = bit(static_cast<int>(r0));
            i.conditional = true;
            i.nonzero = (h & 0x800) != 0;
            return i;
        }
        if ((op & 0x78) == 0x10) {  // SXTH, SXTB, UXTH, UXTB
            const unsigned k = (h >> 6) & 3;
            Insn i = alu(Op::Extend, 2, r0, -1, r3, Flags::None);
            i.bytes = (k & 1) ? 1 : 2;
            i.sign = k < 2;
            return i;
        }
        if ((op & 0x70) == 0x20)  // PUSH
            return multiple(false, 2, kSp, static_cast<std::uint16_t>((h & 0xFF) | ((h & 0x100) << 6)), false, true);
        if ((op & 0x70) == 0x60)  // POP
            return multiple(true, 2, kSp, static_cast<std::uint16_t>((h & 0xFF) | ((h & 0x100) << 7)), true, true);
        if (op == 0x33) {  // CPSIE, CPSID
            Insn i = make(Class::StatusRegister, Op::Cps, 2);
            i.system = true;
            i.imm = h & 0x1F;
            return i;
        }
        if ((op & 0x78) == 0x50 && ((h >> 6) & 3) != 2) return alu(Op::Alu, 2, r0, -1, r3, Flags::None);  // REV, REV16, REVSH
        if ((op & 0x78) == 0x70) return exception(2, h & 0xFF);  // BKPT
        if ((op & 0x78) == 0x78) {
            if (h & 0xF) {  // IT
                Insn i = make(Class::IfThen, Op::IfThen, 2);
                i.cond = static_cast<std::uint8_t>((h >> 4) & 0xF);
                i.imm = h & 0xF;
                return i;
            }
            Insn i = make(Class::Hint, (h >> 4) & 0xF ? Op::Hint : Op::Nop, 2);  // NOP, YIELD, WFE, WFI, SEV
            i.imm = (h >> 4) & 0xF;
            return i;
        }
        return undefined(2);
    }
    if ((h >> 12) == 0xC) {  // STMIA, LDMIA (LDM writes the base back unless it loads it)
        const bool load = (h >> 11) & 1;
        const auto list = static_cast<std::uint16_t>(h & 0xFF);
        return multiple(load, 2, r8, list, true, !load || !(list & bit(static_cast<int>(r8))));
    }
    if ((h >> 12) == 0xD) {  // B<c>, UDF, SVC
        const unsigned cond = (h >> 8) & 0xF;
        if (cond >= 0xE) return exception(2, h & 0xFF);
        Insn i = branch(Class::Branch, Op::Branch, 2, sign_extend((h & 0xFF) << 1, 9));
        i.cond = static_cast<std::uint8_t>(cond);
        i.conditional = true;
        return i;
    }
    return branch(Class::Branch, Op::Branch, 2, sign_extend((h & 0x7FF) << 1, 12));  // B
}

// --- 32-bit encodings (A5.3) ---------------------------------------------------------------

// Data processing (shifted register) and (modified immediate) share their opcodes (A5.3.11,
// A5.3.1): rd 15 with S is the compare or test form, rn 15 the move form.
Insn data_processing(unsigned op, bool s, unsigned rn, unsigned rd, int rm, bool shifter_carry) {
    const Flags logical = s ? (shifter_carry ? Flags::NZC : Flags::NZ) : Flags::None;
    const Flags arith = s ? Flags::NZCV : Flags::None;
    const bool test = rd == 15 && s;
    switch (op) {
    case 0x0: return alu(rm < 0 ? Op::And : Op::Alu, 4, test ? -1 : static_cast<int>(rd), rn, rm, logical);  // AND, TST
    case 0x1: return alu(rm < 0 ? Op::Bic : Op::Alu, 4, rd, rn, rm, logical);
    case 0x2:
        if (rn == 15) return alu(Op::Mov, 4, rd, -1, rm, logical);  // MOV (a shifted one: the shifts, below)
        return alu(rm < 0 ? Op::Orr : Op::Alu, 4, rd, rn, rm, logical);
    case 0x3:
        if (rn == 15) return alu(rm < 0 ? Op::Mvn : Op::Alu, 4, rd, -1, rm, logical);  // MVN
        return alu(Op::Alu, 4, rd, rn, rm, logical);                                  // ORN
    case 0x4: return alu(Op::Alu, 4, test ? -1 : static_cast<int>(rd), rn, rm, logical);  // EOR, TEQ
    case 0x6: return rm < 0 ? undefined(4) : alu(Op::Alu, 4, rd, rn, rm, Flags::None);  // PKHBT, PKHTB
    case 0x8: return alu(Op::Add, 4, test ? -1 : static_cast<int>(rd), rn, rm, arith);  // ADD, CMN
    case 0xA: case 0xB: {                                                                  // ADC, SBC
        Insn i = alu(Op::Alu, 4, rd, rn, rm, arith);
        i.reads_carry = true;
        return i;
    }
    case 0xD: return alu(Op::Sub, 4, test ? -1 : static_cast<int>(rd), rn, rm, arith);  // SUB, CMP
    case 0xE: return alu(Op::Alu, 4, rd, rn, rm, arith);                                 // RSB
    default: return undefined(4);
    }
}

Insn load_store_multiple(std::uint16_t h1, std::uint16_t h2) {
    const unsigned op = (h1 >> 7) & 3, rn = h1 & 0xF;
    const bool load = (h1 >> 4) & 1, wback = (h1 >> 5) & 1;
    if (op == 0 || op == 3) return undefined(4);  // SRS, RFE: not on M
    return multiple(load, 4, rn, h2, op == 1, wback);
}

// Load/store dual or exclusive, table branch (A5.3.6).
Insn dual_exclusive_table(std::uint16_t h1, std::uint16_t h2) {
    const unsigned a = (h1 >> 7) & 3, b = (h1 >> 4) & 3, op3 = (h2 >> 4) & 0xF, rn = h1 & 0xF;
    const unsigned rt = h2 >> 12, rd = (h2 >> 8) & 0xF;
    if (a == 1 && b == 1 && (op3 & 0xE) == 0) {  // TBB, TBH
        Insn i = make(Class::TableBranch, Op::TableBranch, 4);
        i.rn = reg(rn);
        i.rm = reg(h2 & 0xF);
        i.bytes = (op3 & 1) ? 2 : 1;
        i.loads = true;
        i.reads = bit(static_cast<int>(rn)) | bit(h2 & 0xF);
        i.writes = bit(kPc);
        return i;
    }
    if (a < 2 && b < 2) {  // exclusives
        const bool load = b & 1;
        Insn i = make(Class::Exclusive, load ? Op::LoadExclusive : Op::StoreExclusive, 4);
        i.rn = reg(rn);
        i.rt = reg(rt);
        i.loads = load;
        i.stores = !load;
        i.has_imm = true;
        if (a == 0) {  // word, with an offset
            i.bytes = 4;
            i.imm = (h2 & 0xFF) * 4u;
            if (!load) i.rd = reg(rd);
        } else {  // byte, halfword
            if (op3 != 4 && op3 != 5) return undefined(4);
            i.bytes = op3 == 4 ? 1 : 2;
            if (!load) i.rd = reg(h2 & 0xF);
        }
        i.reads = bit(static_cast<int>(rn)) | (load ? 0 : bit(static_cast<int>(rt)));
        i.writes = load ? bit(static_cast<int>(rt)) : bit(i.rd);
        return i;
    }
    // LDRD, STRD: P, U, W as bits 8, 7, 5.
    const bool load = b & 1, p = (h1 >> 8) & 1, u = (h1 >> 7) & 1, w = (h1 >> 5) & 1;
    Insn i = make(load ? Class::LoadDual : Class::StoreDual, load ? Op::LoadDual : Op::StoreDual, 4);
    i.rn = reg(rn);
    i.rt = reg(rt);
    i.rt2 = reg(rd);
    i.bytes = 4;
    i.loads = load;
    i.stores = !load;
    i.reads = bit(static_cast<int>(rn)) | (load ? 0 : bit(static_cast<int>(rt)) | bit(static_cast<int>(rd)));
    i.writes = load ? bit(static_cast<int>(rt)) | bit(static_cast<int>(rd)) : 0;
    offset_imm(i, (h2 & 0xFF) * 4u, u, p, w);
    return i;
}

Insn plain_immediate(std::uint16_t h1, std::uint16_t h2) {
    const unsigned op = (h1 >> 4) & 0x1F, rn = h1 & 0xF, rd = (h2 >> 8) & 0xF;
    const std::uint32_t imm12 = ((h1 >> 10) & 1) << 11 | ((h2 >> 12) & 7) << 8 | (h2 & 0xFF);
    switch (op) {
    case 0x00: case 0x0A:  // ADDW, SUBW (rn 15: ADR)
        if (rn == 15) {
            Insn i = with_imm(alu(Op::Adr, 4, rd, -1, -1, Flags::None), imm12);
            i.reads = bit(kPc);
            i.add = op == 0;
            return i;
        }
        return with_imm(alu(op == 0 ? Op::Add : Op::Sub, 4, rd, rn, -1, Flags::None), imm12);
    case 0x04:  // MOVW
        return with_imm(alu(Op::Mov, 4, rd, -1, -1, Flags::None), (h1 & 0xF) << 12 | imm12);
    case 0x0C:  // MOVT: the low half stays
        return with_imm(alu(Op::Alu, 4, rd, rd, -1, Flags::None), (h1 & 0xF) << 12 | imm12);
    case 0x10: case 0x12: case 0x18: case 0x1A:  // SSAT, SSAT16, USAT, USAT16
    case 0x14: case 0x1C:                        // SBFX, UBFX
        return alu(Op::Alu, 4, rd, rn, -1, Flags::None);
    case 0x16:  // BFI (rn 15: BFC): the other bits of rd stay
        return alu(Op::Alu, 4, rd, rn == 15 ? -1 : static_cast<int>(rn), rd, Flags::None);
    default: return undefined(4);
    }
}

Insn branch_misc(std::uint16_t h1, std::uint16_t h2) {
    const unsigned b = (h2 >> 12) & 5;
    const std::uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
    if (b == 5 || b == 1) {  // BL, B.W: S:I1:I2:imm10:imm11:0, I = NOT(J XOR S)
        const std::uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
        const std::uint32_t off = sign_extend(s << 24 | i1 << 23 | i2 << 22 | (h1 & 0x3FFu) << 12 | (h2 & 0x7FFu) << 1, 25);
        if (b == 1) return branch(Class::Branch, Op::Branch, 4, off);
        Insn i = branch(Class::BranchLink, Op::BranchLink, 4, off);
        i.writes |= bit(kLr);
        return i;
    }
    if (b == 4) return undefined(4);  // BLX immediate: not on M
    if (((h1 >> 7) & 7) != 7) {       // B<c>.W: S:J2:J1:imm6:imm11:0
        Insn i = branch(Class::Branch, Op::Branch, 4,
                        sign_extend(s << 20 | j2 << 19 | j1 << 18 | (h1 & 0x3Fu) << 12 | (h2 & 0x7FFu) << 1, 21));
        i.cond = static_cast<std::uint8_t>((h1 >> 6) & 0xF);
        i.conditional = true;
        return i;
    }
    const unsigned m = (h1 >> 4) & 0x7F;
    if (m == 0x7F && (h2 & 0xF000) == 0xA000) return exception(4, (h1 & 0xF) << 12 | (h2 & 0xFFF));  // UDF.W
    if (m == 0x38 || m == 0x39) {                       // MSR
        Insn i = make(Class::StatusRegister, Op::Msr, 4);
        i.rn = reg(h1 & 0xF);
        i.reads = bit(h1 & 0xF);
        i.imm = h2 & 0xFF;
        i.has_imm = true;
        // To the APSR only its flags; any other (MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL)
        // is system state.
        if (i.imm < 4) i.sets = Flags::All;
        i.system = i.imm >= 4;
        return i;
    }
    if (m == 0x3E || m == 0x3F) {  // MRS
        Insn i = make(Class::StatusRegister, Op::Mrs, 4);
        i.rd = reg((h2 >> 8) & 0xF);
        i.writes = bit(i.rd);
        i.imm = h2 & 0xFF;
        i.has_imm = true;
        return i;
    }
    if (m == 0x3A) {  // hints: NOP.W, YIELD.W, WFE.W, WFI.W, SEV.W, DBG
        if ((h2 & 0x700) != 0) return undefined(4);  // CPS.W: not on M
        Insn i = make(Class::Hint, (h2 & 0xFF) == 0 ? Op::Nop : Op::Hint, 4);
        i.imm = h2 & 0xFF;
        return i;
    }
    if (m == 0x3B) {  // CLREX, DSB, DMB, ISB
        const unsigned op = (h2 >> 4) & 0xF;
        if (op != 2 && op != 4 && op != 5 && op != 6) return undefined(4);
        Insn i = make(Class::Barrier, Op::Barrier, 4);
        i.imm = op;  // kClrex, kDsb, kDmb, kIsb
        return i;
    }
    return undefined(4);
}

// Store single (A5.3.10), load byte, halfword or word (A5.3.7-9).
Insn load_store_single(std::uint16_t h1, std::uint16_t h2) {
    const bool load = (h1 >> 4) & 1, sign = (h1 >> 8) & 1;
    const unsigned size_code = (h1 >> 5) & 3, rn = h1 & 0xF, rt = h2 >> 12;
    if (size_code == 3 || (!load && sign)) return undefined(4);
    const auto bytes = static_cast<std::uint8_t>(1u << size_code);
    // PLD, PLI: byte and halfword loads to the PC are hints (a word load to the PC branches).
    const bool hint = load && rt == 15 && size_code != 2;
    Insn i = single(load, 4, rt, rn, bytes, sign);
    if (rn == 15) {  // literal
        if (!load) return undefined(4);
        offset_imm(i, h2 & 0xFFF, (h1 >> 7) & 1);
    } else if (h1 & 0x80) {  // imm12
        offset_imm(i, h2 & 0xFFF);
    } else if ((h2 & 0xFC0) == 0) {  // register offset, LSL #imm2
        offset_reg(i, h2 & 0xF, (h2 >> 4) & 3);
    } else if ((h2 & 0xF00) == 0xE00) {  // LDRT, STRT ...: unprivileged, positive imm8
        offset_imm(i, h2 & 0xFF);
    } else if ((h2 & 0x800) && ((h2 & 0x100) || (h2 & 0x700) == 0x400)) {  // imm8: P, U, W (written back, or negative)
        const bool p = (h2 >> 10) & 1, u = (h2 >> 9) & 1, w = (h2 >> 8) & 1;
        offset_imm(i, h2 & 0xFF, u, p, w);
    } else {
        return undefined(4);
    }
    if (hint) {
        i.op = Op::Preload;
        i.cls = Class::Hint;
        i.writes = 0;
        i.rt = -1;
        i.loads = false;
    }
    return i;
}

// Data processing (register) (A5.3.12): shifts by register, extends, parallel add and
// subtract, the miscellaneous ones (saturating, REV, RBIT, SEL, CLZ).
Insn data_processing_register(std::uint16_t h1, std::uint16_t h2) {
    const unsigned op1 = (h1 >> 4) & 0xF, op2 = (h2 >> 4) & 0xF, rn = h1 & 0xF, rd = (h2 >> 8) & 0xF, rm = h2 & 0xF;
    if ((h2 & 0xF000) != 0xF000) return undefined(4);
    if (op2 == 0 && op1 < 8) {  // LSL, LSR, ASR, ROR (register)
        Insn i = alu(Op::Shift, 4, rd, rm, rn, (op1 & 1) ? Flags::NZC : Flags::None);
        i.shift = static_cast<std::uint8_t>(op1 >> 1);
        i.rn = reg(rm);  // the amount
        i.rm = reg(rn);
        return i;
    }
    if (op1 < 6 && (op2 & 8)) {  // SXTAH, UXTAH, SXTAB16, UXTAB16, SXTAB, UXTAB; rn 15: no add
        const unsigned rot = ((h2 >> 4) & 3) * 8;
        if (rn == 15 && (op1 == 1 || op1 == 5 || op1 == 0 || op1 == 4)) {
            Insn i = alu(Op::Extend, 4, rd, -1, rm, Flags::None);
            i.bytes = op1 >= 4 ? 1 : 2;
            i.sign = (op1 & 1) == 0;
            i.amount = static_cast<std::uint8_t>(rot);
            i.shift = ROR;
            return i;
        }
        return alu(Op::Alu, 4, rd, rn == 15 ? -1 : static_cast<int>(rn), rm, Flags::None);
    }
    if ((op1 & 8) && op2 < 8 && (op1 & 3) != 3 && (op2 & 3) != 3)  // parallel add and subtract
        return alu(Op::Alu, 4, rd, rn, rm, Flags::None);
    if ((op1 & 0xC) == 0x8 && (op2 & 0xC) == 0x8) {  // miscellaneous
        const unsigned a = op1 & 3, b = op2 & 3;
        if (a == 0) return alu(Op::Alu, 4, rd, rn, rm, Flags::None);  // QADD, QDADD, QSUB, QDSUB
        if (a == 1) return alu(Op::Alu, 4, rd, -1, rm, Flags::None);  // REV, REV16, RBIT, REVSH
        if (a == 2 && b == 0) return alu(Op::Alu, 4, rd, rn, rm, Flags::None);  // SEL
        if (a == 3 && b == 0) return alu(Op::Alu, 4, rd, -1, rm, Flags::None);  // CLZ
    }
    return undefined(4);
}

// Multiply, multiply accumulate, absolute difference (A5.3.16).
Insn multiply(std::uint16_t h1, std::uint16_t h2) {
    const unsigned o1 = (h1 >> 4) & 7, o2 = (h2 >> 4) & 3, rn = h1 & 0xF, ra = h2 >> 12, rd = (h2 >> 8) & 0xF,
                   rm = h2 & 0xF;
    if ((o1 == 0 && o2 > 1) || (o1 >= 2 && o1 <= 6 && o2 > 1) || (o1 == 7 && o2 != 0)) return undefined(4);
    // MUL, SMULxy, SMUAD, SMULWy, SMUSD, SMMUL, USAD8 read no accumulator (ra 15); MLS, SMMLS always do.
    const bool acc = ra != 15 || (o1 == 0 && o2 == 1) || o1 == 6;
    Insn i = alu(Op::Alu, 4, rd, rn, rm, Flags::None);
    if (acc) i.reads |= bit(static_cast<int>(ra));
    i.cls = o1 == 0 && acc ? Class::MultiplyAcc : Class::Multiply;
    return i;
}

// Long multiply, long multiply accumulate, divide (A5.3.17).
Insn long_multiply(std::uint16_t h1, std::uint16_t h2) {
    const unsigned o1 = (h1 >> 4) & 7, o2 = (h2 >> 4) & 0xF, rn = h1 & 0xF, lo = h2 >> 12, hi = (h2 >> 8) & 0xF,
                   rm = h2 & 0xF;
    if (o1 == 1 || o1 == 3) {  // SDIV, UDIV
        if (o2 != 0xF) return undefined(4);
        Insn i = alu(Op::Alu, 4, hi, rn, rm, Flags::None);
        i.cls = Class::Divide;
        i.sign = o1 == 1;  // SDIV
        return i;
    }
    // SMULL, UMULL (o2 0) write RdLo and RdHi; the accumulating ones also read them.
    const bool ok = (o1 == 0 && o2 == 0) || (o1 == 2 && o2 == 0) || (o1 == 4 && (o2 == 0 || (o2 & 0xC) == 8 || (o2 & 0xE) == 0xC)) ||
                    (o1 == 5 && (o2 & 0xE) == 0xC) || (o1 == 6 && (o2 == 0 || o2 == 6));
    if (!ok) return undefined(4);
    Insn i = alu(Op::Alu, 4, lo, rn, rm, Flags::None);
    i.rt2 = reg(static_cast<int>(hi));
    i.writes |= bit(static_cast<int>(hi));
    if (o1 >= 4) i.reads |= bit(static_cast<int>(lo)) | bit(static_cast<int>(hi));
    i.cls = Class::Multiply;
    return i;
}

Insn decode32(std::uint16_t h1, std::uint16_t h2) {
    const unsigned op1 = (h1 >> 11) & 3, op2 = (h1 >> 4) & 0x7F;
    if (op1 == 1) {
        if ((op2 & 0x64) == 0x00) return load_store_multiple(h1, h2);
        if ((op2 & 0x64) == 0x04) return dual_exclusive_table(h1, h2);
        if ((op2 & 0x60) == 0x20) {  // data processing, shifted register
            const unsigned op = (h1 >> 5) & 0xF, type = (h2 >> 4) & 3,
                           amount = ((h2 >> 12) & 7) << 2 | ((h2 >> 6) & 3);
            const bool s = (h1 >> 4) & 1;
            Insn i = data_processing(op, s, h1 & 0xF, (h2 >> 8) & 0xF, h2 & 0xF, !(type == LSL && amount == 0));
            if (i.op == Op::Undefined) return i;
            if (type == ROR && amount == 0) {  // RRX
                i.shift = RRX;
                i.amount = 1;
                i.reads_carry = true;
            } else {
                i.shift = static_cast<std::uint8_t>(type);
                i.amount = static_cast<std::uint8_t>(amount == 0 && type != LSL ? 32 : amount);
            }
            if (i.op == Op::Mov && !(i.shift == LSL && i.amount == 0)) {  // LSL, LSR, ASR, ROR, RRX (immediate)
                i.op = Op::Shift;
                i.has_imm = true;
                i.imm = i.amount;
            }
            return i;
        }
        return undefined(4);  // coprocessor, floating point: not on this part
    }
    if (op1 == 2) {
        if (h2 & 0x8000) return branch_misc(h1, h2);
        if (h1 & 0x200) return plain_immediate(h1, h2);
        // Data processing, modified immediate: its carry comes from the rotation.
        const std::uint32_t imm12 = ((h1 >> 10) & 1) << 11 | ((h2 >> 12) & 7) << 8 | (h2 & 0xFF);
        Insn i = data_processing((h1 >> 5) & 0xF, (h1 >> 4) & 1, h1 & 0xF, (h2 >> 8) & 0xF, -1, (imm12 >> 10) != 0);
        if (i.op == Op::Undefined) return i;
        i.has_imm = true;
        i.imm = expand_imm(imm12);
        return i;
    }
    // op1 == 3
    if ((op2 & 0x71) == 0x00 || (op2 & 0x67) == 0x01 || (op2 & 0x67) == 0x03 || (op2 & 0x67) == 0x05)
        return load_store_single(h1, h2);
    if ((op2 & 0x70) == 0x20) return data_processing_register(h1, h2);
    if ((op2 & 0x78) == 0x30) return multiply(h1, h2);
    if ((op2 & 0x78) == 0x38) return long_multiply(h1, h2);
    return undefined(4);  // coprocessor, floating point
}

}  // namespace

std::uint32_t expand_imm(std::uint32_t imm12) {
    if ((imm12 >> 10) == 0) {
        const std::uint32_t b = imm12 & 0xFF;
        switch ((imm12 >> 8) & 3) {
        case 0: return b;
        case 1: return b << 16 | b;
        case 2: return b << 24 | b << 8;
        default: return b << 24 | b << 16 | b << 8 | b;
        }
    }
    const std::uint32_t v = 0x80 | (imm12 & 0x7F), rot = imm12 >> 7;
    return v >> rot | v << (32 - rot);
}

Insn decode(std::uint16_t hw1, std::uint16_t hw2) { return is_32bit(hw1) ? decode32(hw1, hw2) : decode16(hw1); }

}  // namespace sim::thumb
