#include "sim/core/counter_proof.h"

#include <cstdint>
#include <map>
#include <optional>

#include "sim/core/thumb.h"
#include "sim/core/thumb_decoder.h"

namespace sim::counted {

namespace {

using thumb::kLr;
using thumb::kPc;
using thumb::kSp;
// The registers of an exception frame that the return puts back (PC and xPSR aside).
constexpr unsigned kFrameRegs[] = {0, 1, 2, 3, 12, kLr};
// The flags a pass starts with come from the pass before: taken as the counter's, with no
// known offset, until an instruction sets them.
constexpr std::int64_t kUnknownOffset = INT64_MIN;

// One pass, followed instruction by instruction: what is known of each register's value,
// which registers and memory words hold the counter plus a constant, and whether the
// flags do.
struct Analysis {
    std::array<std::optional<std::uint32_t>, 16> value{};
    std::array<std::optional<std::int64_t>, 16> taint{};
    std::map<std::uint32_t, std::int64_t> words;  // memory words holding counter + offset
    std::optional<std::int64_t> nz;  // N and Z come from counter + this offset
    bool c = false, v = false;       // C, V come from arithmetic on the counter
    std::optional<std::int64_t> test;            // the one zero test met
    bool testable = true;                        // a zero test may be met
    bool failed = false;

    void fail() { failed = true; }
    bool tainted(unsigned r) const { return taint[r].has_value(); }
    // A register written by an instruction that follows no counter.
    void clobber(unsigned r, std::optional<std::uint32_t> v = std::nullopt) {
        taint[r].reset();
        value[r] = v;
    }
    void reads(unsigned mask) {
        for (unsigned r = 0; r < 16; ++r)
            if ((mask >> r & 1) && tainted(r)) fail();
    }
    void store(std::optional<std::uint32_t> addr, unsigned size, unsigned rt) {
        if (!addr) {
            if (!words.empty() || tainted(rt)) fail();  // might overwrite or leak the counter
            return;
        }
        for (auto it = words.begin(); it != words.end();)
            it = (it->first < *addr + size && *addr < it->first + 4) ? words.erase(it) : std::next(it);
        if (tainted(rt)) {
            if (size != 4 || (*addr & 3)) return fail();
            words[*addr] = *taint[rt];
        }
    }
    void load(std::optional<std::uint32_t> addr, unsigned size, unsigned rt) {
        std::optional<std::int64_t> t;
        if (!addr) {
            if (!words.empty()) return fail();
        } else {
            for (const auto& [a, off] : words) {
                if (!(a < *addr + size && *addr < a + 4)) continue;
                if (size != 4 || a != *addr) return fail();
                t = off;
            }
        }
        clobber(rt);
        taint[rt] = t;
    }
    // Flags set by arithmetic: N and Z from counter + t (or from no counter), C and V too.
    void flags_arith(std::optional<std::int64_t> t) {
        nz = t;
        c = v = t.has_value();
    }
};

// A conditional branch: on the counter's flags only an EQ/NE test, and only one.
void cond_branch(Analysis& a, unsigned cond, std::uint32_t target, std::uint32_t fallthrough, std::uint32_t next) {
    if (cond > 1) {
        // The flags each condition reads: MI/PL N, CS/CC C, VS/VC V, HI/LS C and Z, GE/LT N
        // and V, GT/LE N, Z and V.
        const bool n_z = cond == 4 || cond == 5 || cond >= 8, c = cond == 2 || cond == 3 || cond == 8 || cond == 9,
                   v = cond == 6 || cond == 7 || cond >= 10;
        if ((n_z && a.nz) || (c && a.c) || (v && a.v)) a.fail();
        return;
    }
    if (!a.nz) return;
    if (!a.testable || a.test || target == fallthrough || *a.nz == kUnknownOffset) return a.fail();
    const bool taken = next == target;
    if (!taken && next != fallthrough) return a.fail();
    // The pass went on: with NE taken or EQ not taken, that is while counter + off != 0.
    if (taken != (cond == 1)) return a.fail();
    a.test = a.nz;
}

// LDM/STM, PUSH/POP of the registers in `list` at `base` (up: from it; else below it).
void multiple(Analysis& a, bool load, std::optional<std::uint32_t> base, bool up, unsigned list) {
    unsigned n = 0;
    for (unsigned r = 0; r < 16; ++r) n += list >> r & 1;
    std::optional<std::uint32_t> addr;
    if (base) addr = up ? *base : *base - 4 * n;
    for (unsigned r = 0; r < 16; ++r) {
        if (!(list >> r & 1)) continue;
        if (load) a.load(addr, 4, r);
        else a.store(addr, 4, r);
        if (addr) *addr += 4;
    }
}

// One instruction at `pc`; `next` is where the pass went on after it (the next block's start
// when it ends its block). What the counter may do: be copied (MOV, loads and stores of
// words at addresses the analysis knows), moved by constants (ADD, SUB with an immediate),
// tested (CMP, CMN, the flags of ADDS/SUBS, CBZ/CBNZ). Any other instruction may run as
// long as it reads no register that holds the counter: what it writes is then unknown.
void step(Analysis& a, const thumb::Insn& i, std::uint32_t pc, std::uint32_t next, const Fetch& fetch16) {
    using thumb::Op;
    auto lit = [&](std::uint32_t addr) -> std::optional<std::uint32_t> {
        std::uint16_t lo = 0, hi = 0;
        if (!fetch16(addr, lo) || !fetch16(addr + 2, hi)) return std::nullopt;
        return std::uint32_t{lo} | std::uint32_t{hi} << 16;
    };
    const auto value = [&](int r) -> std::optional<std::uint32_t> {
        if (r == static_cast<int>(kPc)) return (pc + 4) & ~3u;  // as addresses read it
        return r >= 0 ? a.value[static_cast<unsigned>(r)] : std::nullopt;
    };
    // What any other instruction does: its flags, its registers as unknown.
    const auto flags = [&](std::optional<std::int64_t> t = std::nullopt) {
        switch (i.sets) {
        case thumb::Flags::None: break;
        case thumb::Flags::NZ: a.nz = t; break;
        case thumb::Flags::NZC:
            a.nz.reset();
            a.c = false;
            break;
        case thumb::Flags::NZCV: a.flags_arith(t); break;
        case thumb::Flags::All: a.fail(); break;
        }
    };
    const auto other = [&] {
        a.reads(i.reads);
        if (i.reads_carry && a.c) return a.fail();
        if (i.writes & (1u << kSp)) return a.fail();  // the stack's place unknown
        for (unsigned r = 0; r < kPc; ++r)
            if (i.writes >> r & 1) a.clobber(r);
        flags();
    };
    // A register written with a value (or a copy of the counter); SP only with a known value
    // that is no copy of the counter, the PC not at all (a branch: the path says where).
    const auto put = [&](int rd, std::optional<std::uint32_t> v, std::optional<std::int64_t> t = std::nullopt) {
        if (rd == static_cast<int>(kPc)) {  // a jump through the counter is never followed
            if (t) a.fail();
            return;
        }
        if (rd == static_cast<int>(kSp) && (!v || t)) return a.fail();
        a.clobber(static_cast<unsigned>(rd), v);
        a.taint[static_cast<unsigned>(rd)] = t;
    };
    switch (i.op) {
    case Op::Nop:
    case Op::Hint:
    case Op::Preload:
    case Op::Barrier:
        return;
    case Op::Mov:
        if (i.has_imm) {
            put(i.rd, i.imm);
            return flags();
        }
        if (i.shift != thumb::LSL || i.amount != 0) return other();
        put(i.rd, a.value[static_cast<unsigned>(i.rm)], a.taint[static_cast<unsigned>(i.rm)]);
        return flags(a.taint[static_cast<unsigned>(i.rm)]);
    case Op::Mvn:
        put(i.rd, ~i.imm);
        return flags();
    case Op::Add:
    case Op::Sub: {
        if (!i.has_imm || i.rn == static_cast<int>(kPc)) return other();
        const std::int64_t k = i.op == Op::Add ? std::int64_t{i.imm} : -std::int64_t{i.imm};
        const auto t = a.taint[static_cast<unsigned>(i.rn)];
        std::optional<std::uint32_t> v;
        if (value(i.rn)) v = *value(i.rn) + static_cast<std::uint32_t>(k);
        const std::optional<std::int64_t> moved = t ? std::optional<std::int64_t>(*t + k) : std::nullopt;
        if (i.rd >= 0) put(i.rd, v, moved);
        return flags(moved);
    }
    case Op::And:
    case Op::Orr:
    case Op::Bic: {
        if (!i.has_imm) return other();
        a.reads(i.reads);
        std::optional<std::uint32_t> v;
        if (const auto n = value(i.rn))
            v = i.op == Op::And ? *n & i.imm : i.op == Op::Orr ? *n | i.imm : *n & ~i.imm;
        if (i.rd >= 0) put(i.rd, v);
        return flags();
    }
    case Op::Shift: {
        if (!i.has_imm || i.shift != thumb::LSL) return other();
        a.reads(i.reads);
        std::optional<std::uint32_t> v;
        if (const auto m = value(i.rm)) v = i.amount >= 32 ? 0 : *m << i.amount;
        put(i.rd, v);
        return flags();
    }
    case Op::Extend: {
        a.reads(i.reads);
        std::optional<std::uint32_t> v;
        if (const auto m = value(i.rm); m && !i.sign && i.amount == 0) v = *m & (i.bytes == 1 ? 0xFFu : 0xFFFFu);
        return put(i.rd, v);
    }
    case Op::Adr: return put(i.rd, i.add ? ((pc + 4) & ~3u) + i.imm : ((pc + 4) & ~3u) - i.imm);
    case Op::Alu: return other();
    case Op::Load:
    case Op::Store:
    case Op::LoadDual:
    case Op::StoreDual: {
        const bool load = i.op == Op::Load || i.op == Op::LoadDual;
        if (load && (i.rt == static_cast<int>(kPc) || i.rt == static_cast<int>(kSp) || i.rt2 == static_cast<int>(kSp) ||
                     i.rt2 == static_cast<int>(kPc)))
            return a.fail();
        // The address: the base, its offset (an immediate, or a register shifted left)
        // added or subtracted, before the access or after it (written back).
        a.reads(1u << i.rn | (i.rm >= 0 ? 1u << i.rm : 0u));
        const auto base = value(i.rn);
        std::optional<std::uint32_t> off = i.imm;
        if (i.rm >= 0) {
            const auto m = value(i.rm);
            off = m ? std::optional<std::uint32_t>(*m << i.amount) : std::nullopt;
        }
        std::optional<std::uint32_t> moved;
        if (base && off) moved = i.add ? *base + *off : *base - *off;
        const std::optional<std::uint32_t> addr = i.index ? moved : base;
        const bool dual = i.op == Op::LoadDual || i.op == Op::StoreDual;
        if (load) {
            if (i.op == Op::Load && i.rn == static_cast<int>(kPc) && i.bytes == 4 && addr) {
                put(i.rt, lit(*addr));
            } else {
                a.load(addr, i.bytes, static_cast<unsigned>(i.rt));
                if (dual) a.load(addr ? std::optional<std::uint32_t>(*addr + 4) : std::nullopt, 4, static_cast<unsigned>(i.rt2));
            }
        } else {
            a.store(addr, i.bytes, static_cast<unsigned>(i.rt));
            if (dual) a.store(addr ? std::optional<std::uint32_t>(*addr + 4) : std::nullopt, 4, static_cast<unsigned>(i.rt2));
        }
        if (i.wback) put(i.rn, moved);
        return;
    }
    case Op::LoadMultiple:
    case Op::StoreMultiple: {
        const bool load = i.op == Op::LoadMultiple;
        if (i.list & (1u << kSp)) return a.fail();
        a.reads(1u << i.rn);
        const auto base = value(i.rn);
        unsigned n = 0;
        for (unsigned r = 0; r < 16; ++r) n += i.list >> r & 1;
        multiple(a, load, base, i.add, i.list);
        // Written back (unless an LDM loaded the base).
        if (i.wback && !(load && (i.list >> i.rn & 1)))
            put(i.rn, base ? std::optional<std::uint32_t>(i.add ? *base + 4 * n : *base - 4 * n) : std::nullopt);
        return;
    }
    case Op::Branch: {
        if (i.cond == thumb::kAlways) return;
        const std::uint32_t target = pc + 4 + i.imm;
        return cond_branch(a, i.cond, target, pc + i.size, next);
    }
    case Op::CompareBranch: {
        const std::uint32_t target = pc + 4 + i.imm;
        if (!a.tainted(static_cast<unsigned>(i.rn))) return;
        const bool taken = next == target;
        if (!a.testable || a.test || (!taken && next != pc + 2)) return a.fail();
        if (taken != i.nonzero) return a.fail();  // went on while nonzero
        a.test = a.taint[static_cast<unsigned>(i.rn)];
        return;
    }
    case Op::BranchLink: return a.clobber(kLr);
    case Op::BranchExchange:
        a.reads(i.reads);
        if (i.writes & (1u << kLr)) a.clobber(kLr);
        return;
    // Not followed: IT blocks, the exclusives and table branches, special registers,
    // exceptions, encodings the core does not have.
    case Op::IfThen:
    case Op::LoadExclusive:
    case Op::StoreExclusive:
    case Op::TableBranch:
    case Op::Msr:
    case Op::Mrs:
    case Op::Cps:
    case Op::Exception:
    case Op::Undefined:
        return a.fail();
    }
}

}  // namespace

Proof prove(const std::vector<Block>& path, const std::array<std::uint32_t, 15>& regs, const Source& source,
            const Fetch& fetch16, Use use) {
    Analysis a;
    a.testable = use == Use::LoopCounter;
    for (unsigned r = 0; r < 15; ++r) a.value[r] = regs[r];
    a.nz = kUnknownOffset;
    a.c = a.v = true;
    if (source.in_register) {
        if (source.reg >= kSp) return {};
        a.taint[source.reg] = 0;
    } else {
        if (source.addr & 3) return {};
        a.words[source.addr] = 0;
    }
    for (std::size_t b = 0; b < path.size() && !a.failed; ++b) {
        const std::uint32_t end = path[b].addr + path[b].size;
        // After the last block the next pass begins.
        const std::uint32_t after = b + 1 < path.size() ? path[b + 1].addr : path.front().addr;
        for (std::uint32_t pc = path[b].addr; pc < end && !a.failed;) {
            std::uint16_t h1 = 0, h2 = 0;
            if (!fetch16(pc, h1)) return {};
            if (thumb::is_32bit(h1) && !fetch16(pc + 2, h2)) return {};
            const thumb::Insn i = thumb::decode(h1, h2);
            step(a, i, pc, pc + i.size < end ? pc + i.size : after, fetch16);
            pc += i.size;
        }
        // The block's instructions are where the counter's flags may be tested; a taint in
        // the PC (a jump through the counter) is never followed.
        if (a.tainted(kPc)) a.fail();
    }
    if (a.failed || (a.testable && !a.test)) return {};
    // The exception return puts back the frame's registers as they were at the handler's start.
    if (use == Use::Handler)
        for (unsigned r : kFrameRegs) a.taint[r] = source.in_register && r == source.reg ? std::optional<std::int64_t>(0) : std::nullopt;
    // At the end the counter is back in its place only, moved by a constant.
    std::optional<std::int64_t> end;
    for (unsigned r = 0; r < 16; ++r) {
        if (!a.taint[r]) continue;
        if (!source.in_register || r != source.reg) return {};
        end = a.taint[r];
    }
    for (const auto& [addr, off] : a.words) {
        if (source.in_register || addr != source.addr) return {};
        end = off;
    }
    if (!end) return {};
    // The value in the source's place at the end comes from the counter (not a constant):
    // the register or word was not overwritten.
    return Proof{true, *end, a.test ? *a.test : 0};
}

}  // namespace sim::counted
