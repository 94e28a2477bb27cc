#include "sim/core/counter_proof.h"

#include <cstdint>
#include <map>
#include <optional>

namespace sim::counted {

namespace {

constexpr unsigned kSp = 13, kLr = 14, kPc = 15;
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
    std::optional<std::uint32_t> address(unsigned base, std::uint32_t offset) const {
        if (!value[base]) return std::nullopt;
        return *value[base] + offset;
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
    // Flags set by an instruction that follows no counter: logical ones leave V (and may
    // leave C), arithmetic ones set all four.
    void flags_logical() { nz.reset(); }
    void flags_shift() {  // C: the last bit shifted out
        nz.reset();
        c = false;
    }
    void flags_arith(std::optional<std::int64_t> t) {
        nz = t;
        c = v = t.has_value();
    }
};

std::uint32_t expand_imm(std::uint32_t imm12) {
    // ThumbExpandImm.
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

// PUSH (STMDB SP!) or POP (LDMIA SP!) of the registers in `list`.
void push_pop(Analysis& a, bool pop, unsigned list) {
    if (!a.value[kSp]) return a.fail();
    unsigned n = 0;
    for (unsigned r = 0; r < 16; ++r) n += list >> r & 1;
    std::uint32_t addr = pop ? *a.value[kSp] : *a.value[kSp] - 4 * n;
    for (unsigned r = 0; r < 16; ++r) {
        if (!(list >> r & 1)) continue;
        if (pop) a.load(addr, 4, r);
        else a.store(addr, 4, r);
        addr += 4;
    }
    a.value[kSp] = pop ? *a.value[kSp] + 4 * n : *a.value[kSp] - 4 * n;
}

// One instruction at `pc`; `next` is where the pass went on after it (the next block's
// start when it ends its block).
void step(Analysis& a, std::uint32_t pc, std::uint16_t h1, std::uint16_t h2, bool wide, std::uint32_t next,
          const Fetch& fetch16) {
    auto lit = [&](std::uint32_t addr) -> std::optional<std::uint32_t> {
        std::uint16_t lo = 0, hi = 0;
        if (!fetch16(addr, lo) || !fetch16(addr + 2, hi)) return std::nullopt;
        return std::uint32_t{lo} | std::uint32_t{hi} << 16;
    };
    // A conditional branch: on the counter's flags only an EQ/NE test, and only one.
    auto cond_branch = [&](unsigned cond, std::uint32_t target, std::uint32_t fallthrough) {
        if (cond > 1) {
            // The flags each condition reads: MI/PL N, CS/CC C, VS/VC V, HI/LS C and Z,
            // GE/LT N and V, GT/LE N, Z and V.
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
    };
    const unsigned sp = kSp;
    if (!wide) {
        const unsigned rd = h1 & 7, rn = (h1 >> 3) & 7;
        if (h1 < 0x1800) {  // LSL/LSR/ASR #imm
            const unsigned op = h1 >> 11, imm = (h1 >> 6) & 31;
            if (op == 0 && imm == 0) {  // MOVS rd, rn
                a.value[rd] = a.value[rn];
                a.taint[rd] = a.taint[rn];
                a.nz = a.taint[rn];
                return;
            }
            a.reads(1u << rn);
            std::optional<std::uint32_t> v;
            if (op == 0 && a.value[rn]) v = *a.value[rn] << imm;
            a.clobber(rd, v);
            return a.flags_shift();
        }
        if (h1 < 0x2000) {  // ADD/SUB register or imm3
            const bool imm = h1 & 0x400, sub = h1 & 0x200;
            const unsigned m = (h1 >> 6) & 7;
            if (imm) {
                const std::int64_t k = sub ? -static_cast<std::int64_t>(m) : m;
                std::optional<std::uint32_t> v;
                if (a.value[rn]) v = *a.value[rn] + static_cast<std::uint32_t>(k);
                const auto t = a.taint[rn];
                a.clobber(rd, v);
                if (t) a.taint[rd] = *t + k;
                return a.flags_arith(a.taint[rd]);
            }
            a.reads(1u << rn | 1u << m);
            a.clobber(rd);
            return a.flags_arith(std::nullopt);
        }
        if (h1 < 0x4000) {  // MOV/CMP/ADD/SUB #imm8
            const unsigned op = (h1 >> 11) & 3, r = (h1 >> 8) & 7, imm = h1 & 0xFF;
            if (op == 0) {
                a.clobber(r, imm);
                return a.flags_logical();
            }
            const std::int64_t k = op == 2 ? imm : -static_cast<std::int64_t>(imm);
            if (op == 1)  // CMP
                return a.flags_arith(a.taint[r] ? std::optional<std::int64_t>(*a.taint[r] + k) : std::nullopt);
            std::optional<std::uint32_t> v;
            if (a.value[r]) v = *a.value[r] + static_cast<std::uint32_t>(k);
            const auto t = a.taint[r];
            a.clobber(r, v);
            if (t) a.taint[r] = *t + k;
            return a.flags_arith(a.taint[r]);
        }
        if (h1 < 0x4400) {  // data processing, register
            const unsigned op = (h1 >> 6) & 15;
            if (op == 5 || op == 6) return a.fail();  // ADC, SBC read the carry
            a.reads(1u << rn | ((op == 9 || op == 15) ? 0u : 1u << rd));
            if (op != 8 && op != 10 && op != 11) a.clobber(rd);
            if (op == 9 || op == 10 || op == 11) return a.flags_arith(std::nullopt);
            return a.flags_logical();
        }
        if (h1 < 0x4800) {  // ADD/CMP/MOV high, BX/BLX
            const unsigned op = (h1 >> 8) & 3, m = (h1 >> 3) & 15, d = ((h1 >> 4) & 8) | (h1 & 7);
            if (op == 2) {  // MOV
                if (d == kPc) return a.reads(1u << m);
                if (d == sp) return a.fail();
                a.value[d] = a.value[m];
                a.taint[d] = a.taint[m];
                return;
            }
            if (op == 3) {  // BX/BLX
                a.reads(1u << m);
                if (h1 & 0x80) a.clobber(kLr);
                return;
            }
            a.reads(1u << m | 1u << d);
            if (op == 0) {
                if (d == sp) return a.fail();
                if (d != kPc) a.clobber(d);
                return;
            }
            return a.flags_arith(std::nullopt);
        }
        if (h1 < 0x5000) {  // LDR literal
            a.clobber((h1 >> 8) & 7, lit(((pc + 4) & ~3u) + (h1 & 0xFF) * 4));
            return;
        }
        if (h1 < 0x6000) {  // load/store, register offset
            const unsigned op = (h1 >> 9) & 7, m = (h1 >> 6) & 7;
            a.reads(1u << rn | 1u << m);
            static constexpr unsigned kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
            std::optional<std::uint32_t> addr;
            if (a.value[rn] && a.value[m]) addr = *a.value[rn] + *a.value[m];
            if (op < 3) return a.store(addr, kSize[op], rd);
            return a.load(addr, kSize[op], rd);
        }
        if (h1 < 0x9000) {  // load/store, immediate
            const unsigned imm = (h1 >> 6) & 31;
            const unsigned size = h1 < 0x7000 ? 4 : (h1 < 0x8000 ? 1 : 2);
            a.reads(1u << rn);
            const auto addr = a.address(rn, imm * size);
            if (h1 & 0x800) return a.load(addr, size, rd);
            return a.store(addr, size, rd);
        }
        if (h1 < 0xA000) {  // load/store, SP relative
            const unsigned r = (h1 >> 8) & 7;
            const auto addr = a.address(sp, (h1 & 0xFF) * 4);
            if (h1 & 0x800) return a.load(addr, 4, r);
            return a.store(addr, 4, r);
        }
        if (h1 < 0xA800) {  // ADR
            a.clobber((h1 >> 8) & 7, ((pc + 4) & ~3u) + (h1 & 0xFF) * 4);
            return;
        }
        if (h1 < 0xB000) {  // ADD rd, SP, #imm
            a.clobber((h1 >> 8) & 7, a.address(sp, (h1 & 0xFF) * 4));
            return;
        }
        if ((h1 & 0xFF00) == 0xB000) {  // ADD/SUB SP, #imm
            const std::uint32_t k = (h1 & 0x7F) * 4;
            if (!a.value[sp]) return a.fail();
            a.value[sp] = (h1 & 0x80) ? *a.value[sp] - k : *a.value[sp] + k;
            return;
        }
        if ((h1 & 0xF500) == 0xB100) {  // CBZ/CBNZ
            const std::uint32_t target = pc + 4 + ((((h1 >> 9) & 1) << 6) | (((h1 >> 3) & 31) << 1));
            if (!a.tainted(rd)) return;
            const bool taken = next == target;
            if (!a.testable || a.test || (!taken && next != pc + 2)) return a.fail();
            if (taken != ((h1 & 0x800) != 0)) return a.fail();  // went on while nonzero
            a.test = a.taint[rd];
            return;
        }
        if ((h1 & 0xFF00) == 0xB200 || ((h1 & 0xFF00) == 0xBA00 && ((h1 >> 6) & 3) != 2)) {  // extend, REV
            a.reads(1u << rn);
            std::optional<std::uint32_t> v;
            if (a.value[rn] && (h1 & 0xFFC0) == 0xB2C0) v = *a.value[rn] & 0xFF;
            if (a.value[rn] && (h1 & 0xFFC0) == 0xB280) v = *a.value[rn] & 0xFFFF;
            a.clobber(rd, v);
            return;
        }
        if ((h1 & 0xFE00) == 0xB400 || (h1 & 0xFE00) == 0xBC00) {  // PUSH, POP
            const bool pop = h1 & 0x800;
            return push_pop(a, pop, (h1 & 0xFF) | ((h1 & 0x100) ? 1u << (pop ? kPc : kLr) : 0));
        }
        if (h1 == 0xBF00) return;                // NOP
        if ((h1 & 0xF000) == 0xD000) {           // B<c>
            const unsigned cond = (h1 >> 8) & 15;
            if (cond >= 14) return a.fail();
            const auto off = static_cast<std::int32_t>(static_cast<std::int8_t>(h1 & 0xFF)) * 2;
            return cond_branch(cond, pc + 4 + static_cast<std::uint32_t>(off), pc + 2);
        }
        if ((h1 & 0xF800) == 0xE000) return;     // B
        return a.fail();
    }
    // 32-bit.
    if ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000)) {
        if ((h2 & 0xD000) == 0xD000) return a.clobber(kLr);  // BL
        if ((h2 & 0xD000) == 0x9000) return;                 // B.W
        return a.fail();  // B<c>.W, MSR, MRS ...: not followed
    }
    const unsigned rn = h1 & 15, rd = (h2 >> 8) & 15;
    if ((h1 & 0xFA00) == 0xF000) {  // data processing, modified immediate
        const unsigned op = (h1 >> 5) & 15;
        const bool s = h1 & 0x10;
        const std::uint32_t imm = expand_imm(((h1 >> 10) & 1) << 11 | ((h2 >> 12) & 7) << 8 | (h2 & 0xFF));
        if ((op == 2 || op == 3) && rn == 15) {  // MOV, MVN
            if (rd == sp || rd == kPc) return a.fail();
            a.clobber(rd, op == 2 ? imm : ~imm);
            if (s) a.flags_logical();
            return;
        }
        if (op == 10 || op == 11) return a.fail();  // ADC, SBC
        if ((op == 8 || op == 13) && a.tainted(rn)) {  // ADD, SUB, CMN, CMP of the counter
            const std::int64_t k = op == 8 ? imm : -static_cast<std::int64_t>(imm);
            const std::int64_t t = *a.taint[rn] + k;
            if (rd != 15) {
                if (rd == sp) return a.fail();
                a.clobber(rd);
                a.taint[rd] = t;
            }
            if (s) a.flags_arith(t);
            return;
        }
        a.reads(1u << rn);
        if (rd != 15 || !s) {
            if (rd == sp || rd == kPc) return a.fail();
            std::optional<std::uint32_t> v;
            if (a.value[rn] && op == 8) v = *a.value[rn] + imm;
            if (a.value[rn] && op == 13) v = *a.value[rn] - imm;
            if (a.value[rn] && op == 2) v = *a.value[rn] | imm;
            if (a.value[rn] && op == 0) v = *a.value[rn] & imm;
            if (a.value[rn] && op == 1) v = *a.value[rn] & ~imm;
            a.clobber(rd, v);
        }
        if (s && (op == 8 || op == 13 || op == 14)) a.flags_arith(std::nullopt);
        else if (s) a.flags_logical();
        return;
    }
    if ((h1 & 0xFE00) == 0xEA00) {  // data processing, shifted register
        const unsigned op = (h1 >> 5) & 15, m = h2 & 15;
        const bool s = h1 & 0x10;
        const bool rrx = ((h2 >> 4) & 3) == 3 && ((h2 >> 6) & 3) == 0 && ((h2 >> 12) & 7) == 0;
        if (op == 10 || op == 11 || rrx) return a.fail();
        a.reads(1u << m | ((op == 2 || op == 3) && rn == 15 ? 0u : 1u << rn));
        if (rd != 15 || !s) {
            if (rd == sp || rd == kPc) return a.fail();
            a.clobber(rd);
        }
        if (s && (op == 8 || op == 13 || op == 14)) a.flags_arith(std::nullopt);
        else if (s) a.flags_logical();
        return;
    }
    if ((h1 & 0xFE00) == 0xF800) {  // load/store single
        const bool load = h1 & 0x10;
        const unsigned size_code = (h1 >> 5) & 3, rt = h2 >> 12;
        if (size_code == 3 || rt == kPc || rt == sp || (h1 & 0x100)) return a.fail();  // signed loads too
        const unsigned size = 1u << size_code;
        std::optional<std::uint32_t> addr;
        if (rn == 15) {
            if (!load) return a.fail();
            const std::uint32_t base = (pc + 4) & ~3u, imm = h2 & 0xFFF;
            addr = (h1 & 0x80) ? base + imm : base - imm;
        } else if (h1 & 0x80) {
            a.reads(1u << rn);
            addr = a.address(rn, h2 & 0xFFF);
        } else if ((h2 & 0x0F00) == 0x0C00) {  // negative imm8, no writeback
            a.reads(1u << rn);
            addr = a.address(rn, static_cast<std::uint32_t>(-static_cast<std::int32_t>(h2 & 0xFF)));
        } else {
            return a.fail();  // register offset, writeback, unprivileged
        }
        if (load) {
            if (rn == 15 && size == 4) return a.clobber(rt, lit(*addr));
            return a.load(addr, size, rt);
        }
        return a.store(addr, size, rt);
    }
    if (h1 == 0xE92D || h1 == 0xE8BD) {  // PUSH.W, POP.W (STMDB/LDMIA SP!)
        if (h2 & (1u << sp)) return a.fail();
        return push_pop(a, h1 == 0xE8BD, h2);
    }
    a.fail();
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
            const unsigned top = h1 >> 11;
            const bool wide = top == 0x1D || top == 0x1E || top == 0x1F;
            if (wide && !fetch16(pc + 2, h2)) return {};
            const std::uint32_t len = wide ? 4 : 2;
            step(a, pc, h1, h2, wide, pc + len < end ? pc + len : after, fetch16);
            pc += len;
        }
        // The block's instructions are where the counter's flags may be tested; a taint in
        // the PC (a jump through the counter) is never followed.
        if (a.tainted(kPc)) a.fail();
    }
    if (a.failed || (a.testable && !a.test)) return {};
    if (use == Use::Handler)
        for (unsigned r : {0u, 1u, 2u, 3u, 12u, kLr}) a.taint[r] = source.in_register && r == source.reg ? std::optional<std::int64_t>(0) : std::nullopt;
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
