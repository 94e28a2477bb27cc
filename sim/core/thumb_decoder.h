// One decoder of the Cortex-M4's Thumb and Thumb-2 instructions (ARMv7E-M, integer, DSP
// and system; no floating point: the part's FPU is not used and its encodings decode as
// coprocessor instructions): for each its class (the cycle table's rows), the registers it
// reads and writes, whether it reads or writes memory, writes system state or branches, and
// its operands. The cycle table (cycle_table.h), the CPU loop's quiet blocks (cpu.cpp) and
// the counted-wait proof (counter_proof.h) all read instructions through it. Encodings as
// the ARMv7-M Architecture Reference Manual's tables A5.2 (16-bit) and A5.3 (32-bit) lay
// them out; an encoding the Cortex-M4 does not have decodes as Op::Undefined.
#pragma once
#include <cstdint>

namespace sim::thumb {

// The instruction classes of the Cortex-M4's timing table (cycle_table.h gives their cycles).
enum class Class : std::uint8_t {
    DataProcessing,   // ALU, shifts, moves, compares, extends, bit fields, ADR, saturation
    Multiply,         // MUL, the DSP 16x16 and 32x16 multiplies, SMMUL, long multiplies
    MultiplyAcc,      // MLA, MLS
    Divide,           // SDIV, UDIV
    Load,             // LDR/LDRB/LDRH/LDRSB/LDRSH, every addressing mode
    Store,            // STR/STRB/STRH
    LoadDual,         // LDRD
    StoreDual,        // STRD
    Exclusive,        // LDREX*, STREX*
    LoadMultiple,     // LDM, POP
    StoreMultiple,    // STM, PUSH
    Branch,           // B, B<c> (16 and 32 bit)
    BranchLink,       // BL
    BranchExchange,   // BX, BLX (register)
    CompareBranch,    // CBZ, CBNZ
    TableBranch,      // TBB, TBH
    IfThen,           // IT
    StatusRegister,   // MRS, MSR, CPSIE, CPSID
    Barrier,          // DSB, DMB, ISB (and CLREX)
    Hint,             // NOP, YIELD, WFE, WFI, SEV, PLD, PLI
    Breakpoint,       // BKPT, SVC, UDF, and encodings the M4 does not have
    Count
};

// What an instruction does, where its users follow it; the rest of data processing is Alu
// (its registers and flags say what it touches).
enum class Op : std::uint8_t {
    Alu,             // data processing not named below (register ALU ops, multiplies, bit fields ...)
    Mov,             // rd = rm, or imm (MOV, MOVS, MOVW)
    Mvn,             // rd = ~imm (the register form is Alu)
    Add,             // rd = rn + imm or + rm; rd -1: CMN
    Sub,             // rd = rn - imm or - rm; rd -1: CMP
    And,             // rd = rn & imm (register form: Alu); rd -1: TST
    Orr,             // rd = rn | imm
    Bic,             // rd = rn & ~imm
    Shift,           // rd = rm shifted by imm (`shift`, `amount`) or by rn
    Extend,          // rd = rm, rotated and zero- or sign-extended from `bytes` (UXTB, UXTH, SXTB, SXTH)
    Adr,             // rd = Align(PC, 4) + imm (add) or - imm
    Load,            // rt = [address], `bytes` wide, `sign` extended
    Store,           // [address] = rt
    LoadDual,        // rt, rt2 = [address]
    StoreDual,
    LoadExclusive,   // LDREX*
    StoreExclusive,  // STREX*: rd the status
    LoadMultiple,    // `list` from rn up (LDMIA, POP) or down (LDMDB)
    StoreMultiple,   // `list` to rn up (STMIA) or down (STMDB, PUSH)
    Branch,          // to PC + 4 + imm (signed), under `cond`
    CompareBranch,   // CBZ (imm as a branch's), CBNZ (`nonzero`)
    BranchLink,      // BL
    BranchExchange,  // BX rm, BLX rm
    TableBranch,     // TBB, TBH
    IfThen,          // IT: `cond` the first condition, imm the mask
    Nop,
    Hint,            // YIELD, WFE, WFI, SEV, DBG (imm: which)
    Preload,         // PLD, PLI
    Barrier,         // DSB, DMB, ISB, CLREX
    Msr,             // a special register from rn (imm: SYSm)
    Mrs,             // rd from a special register (imm: SYSm)
    Cps,             // CPSIE, CPSID
    Exception,       // SVC, BKPT, UDF: the core takes an exception or stops
    Undefined,       // no instruction of the Cortex-M4 (coprocessor, floating point, reserved)
};

// The flags an instruction sets.
enum class Flags : std::uint8_t {
    None,
    NZ,    // N, Z (C and V stay: a logical op without a shift's carry, MUL)
    NZC,   // N, Z and C from a shift (V stays)
    NZCV,  // all four (arithmetic)
    All,   // MSR to the APSR (N, Z, C, V, Q)
};

enum Shift : std::uint8_t { LSL, LSR, ASR, ROR, RRX };
constexpr std::uint8_t kAlways = 14;  // the condition AL
// A barrier's kind (imm of Op::Barrier) and a hint's (imm of Op::Hint).
enum : std::uint32_t { kClrex = 2, kDsb = 4, kDmb = 5, kIsb = 6 };
enum : std::uint32_t { kYield = 1, kWfe = 2, kWfi = 3, kSev = 4 };
constexpr unsigned kSp = 13, kLr = 14, kPc = 15;

struct Insn {
    Op op = Op::Undefined;
    Class cls = Class::Breakpoint;
    std::uint8_t size = 2;  // bytes
    // Registers r0-r15 it reads and writes, named or implied (SP of PUSH/POP, LR of BL, PC
    // of a literal load or ADR). The PC written: it may branch.
    std::uint16_t reads = 0, writes = 0;
    Flags sets = Flags::None;
    bool reads_carry = false;  // ADC, SBC, RRX
    std::uint8_t cond = kAlways;  // a B<c>'s condition; IT's first condition
    bool loads = false;           // reads memory
    bool stores = false;          // writes memory
    bool system = false;          // writes system state (MSR, CPS) or raises an exception (SVC, BKPT, UDF)
    bool conditional = false;     // may fall through: B<c>, CBZ, CBNZ
    // Operands (-1: none). rt2: LDRD's and STRD's second register, a long multiply's RdHi
    // (rd its RdLo).
    std::int8_t rd = -1, rn = -1, rm = -1, rt = -1, rt2 = -1;
    bool has_imm = false;  // the second operand is imm, not rm
    // The immediate: the operand (expanded), a branch's offset from PC + 4, a load's or
    // store's offset, SYSm of MSR and MRS, IT's mask, a hint's or barrier's kind.
    std::uint32_t imm = 0;
    std::uint8_t shift = LSL, amount = 0;  // the shift of rm (or of an Op::Shift)
    std::uint16_t list = 0;                // LDM, STM, PUSH, POP
    std::uint8_t bytes = 0;                // each memory transfer; Extend: the width extended
    bool sign = false;                     // a signed load, extend or divide
    bool add = true, index = true, wback = false;  // offset added (else subtracted), before the access, base written back
    bool nonzero = false;                  // CBNZ

    bool branches() const { return (writes >> kPc) & 1; }
    // Nothing it does can change memory or system state: the CPU loop's quiet blocks.
    bool writes_nothing() const { return !stores && !system; }
};

// hw1 is the first halfword, hw2 the next (read for 32-bit encodings only).
Insn decode(std::uint16_t hw1, std::uint16_t hw2);

// ThumbExpandImm of a 12-bit modified immediate.
std::uint32_t expand_imm(std::uint32_t imm12);

}  // namespace sim::thumb
