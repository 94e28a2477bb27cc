// Cycle model of the Cortex-M4 core on the STM32F302's buses. Sources:
// - Cycle counts per instruction class: the Cortex-M4 Technical Reference Manual's
//   instruction timing table (zero wait-state memory): data processing 1; MUL 1, MLA/MLS 2,
//   long multiplies 1; SDIV/UDIV 2-12 with early termination; LDR/STR 2, or 1 when
//   pipelined after a neighbouring load; LDM/STM/PUSH/POP 1+N, with PC loaded 1+N+P;
//   LDRD/STRD 1+N (N = 2); B/BL/BX/BLX 1+P taken, B<c> 1 not taken; CBZ/CBNZ 1 or 1+P;
//   TBB/TBH 2+P; IT 0-1 (folded onto a preceding 16-bit instruction); MRS/MSR, CPS 1;
//   DSB/DMB/ISB 1+B (B at least 0, for ISB at least a pipeline flush); WFI/WFE 1+W (W the
//   wait for a wake-up: cpu.cpp sleeps); P, the pipeline refill, 1-3 cycles.
// - Its pipelining rule: neighbouring single loads and stores overlap their address and
//   data phases, so one after a load takes 1 cycle; nothing pipelines after a store, nor a
//   load or store whose base is the register the load before it wrote.
// - The STM32F3 reference manual's flash interface: LATENCY wait states per 64-bit flash
//   line; with the prefetch buffer on (PRFTBE) straight-line code is fetched ahead and runs
//   without stalls, a taken branch refetches its target through the wait states, and a
//   literal load from flash waits for them as well. SRAM has no wait states.
// - The bus matrix: GPIO sits on AHB2, RCC and the flash interface on AHB1, SysTick and the
//   SCB on the private peripheral bus: no extra cycles. USART2, SPI2 and SPI3 sit behind the
//   AHB-APB1 bridge: two APB clock cycles per access (apb_access_extra).
// Model choices: P = 1 + the wait states of the memory the branch sits in (the target is
// taken to lie in the same memory); a skipped instruction of an IT block costs as if it ran;
// SDIV/UDIV add one cycle per 3 quotient bits (divide_cycles); MRS/MSR take 1; DSB/DMB take
// B = 0 (no transfer is outstanding at them here) and ISB B = P, the least it may.
#include "sim/core/cycle_table.h"

#include <bit>

#include "sim/core/thumb.h"

namespace sim::cycles {

const Row kTable[static_cast<unsigned>(Class::Count)] = {
    {Class::DataProcessing, "data processing", 1, "1+P when it writes PC"},
    {Class::Multiply, "MUL, DSP and long multiplies", 1, ""},
    {Class::MultiplyAcc, "MLA, MLS", 2, ""},
    {Class::Divide, "SDIV, UDIV", 2, "up to 12: divide_cycles"},
    {Class::Load, "load single", 2, "1 pipelined after a load but its base; literal from flash +W; 1+P more into PC"},
    {Class::Store, "store single", 2, "1 pipelined after a load but its base"},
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
    {Class::Barrier, "DSB, DMB, ISB", 1, "+B: 0 for DSB, DMB (no transfer outstanding); P for ISB"},
    {Class::Hint, "NOP, YIELD, WFE, WFI, SEV, PLD", 1, "+W asleep for WFI, WFE (cpu.cpp)"},
    {Class::Breakpoint, "BKPT, SVC, UDF", 1, "stops or faults"},
};

const Row& row(Class c) { return kTable[static_cast<unsigned>(c)]; }


namespace {

using thumb::Insn;
using thumb::is_32bit;
constexpr std::int8_t kSp = 13, kPc = 15;

// What the timing rules need of an instruction, from its decoding.
bool single_transfer(const Insn& i) { return i.cls == Class::Load || i.cls == Class::Store; }
bool transfers(const Insn& i) {
    return single_transfer(i) || i.cls == Class::LoadDual || i.cls == Class::StoreDual ||
           i.cls == Class::LoadMultiple || i.cls == Class::StoreMultiple;
}
bool literal(const Insn& i) { return transfers(i) && i.rn == kPc; }
// Always leaves the straight line (B, BL, BX, POP {pc}, MOV pc ...).
bool writes_pc(const Insn& i) { return i.branches() && !i.conditional; }
// Registers transferred: LDM/STM/PUSH/POP, LDRD/STRD.
unsigned transferred(const Insn& i) {
    if (i.cls == Class::LoadDual || i.cls == Class::StoreDual) return 2;
    return static_cast<unsigned>(std::popcount(i.list));
}
// The register a single load writes (-1: none).
int loaded(const Insn& i) { return i.cls == Class::Load ? i.rt : -1; }
bool isb(const Insn& i) { return i.imm == thumb::kIsb; }

}  // namespace

unsigned Counter::refill(bool in_flash) const { return 1 + (in_flash ? fetch_.wait_states : 0); }

unsigned Counter::step(const Insn& i, std::uint32_t addr, bool in_flash, bool taken) {
    const unsigned p = refill(in_flash);
    const unsigned w = in_flash ? fetch_.wait_states : 0;
    unsigned c = row(i.cls).cycles;
    switch (i.cls) {
    case Class::Load:
    case Class::Store: {
        // Neither a load nor a store pipelines whose base is the register the load before it wrote.
        const bool after_load = has_prev_ && prev_.cls == Class::Load && !literal(prev_);
        const bool depends = i.rn == loaded(prev_);
        if (literal(i)) c += w;
        else if (after_load && !depends) c = 1;
        if (writes_pc(i)) c += p;
        break;
    }
    case Class::LoadDual:
    case Class::StoreDual:
        if (literal(i)) c += w;
        break;
    case Class::LoadMultiple:
        c += transferred(i);
        if (writes_pc(i)) c += p;
        break;
    case Class::StoreMultiple: c += transferred(i); break;
    case Class::Branch:
    case Class::BranchLink:
    case Class::BranchExchange:
    case Class::CompareBranch:
        if (taken || writes_pc(i)) c += p;
        break;
    case Class::TableBranch: c += p + w; break;
    case Class::Barrier:
        if (i.op == thumb::Op::Barrier && isb(i)) c += p;  // 1 + B, B a pipeline flush at least: P
        break;
    case Class::IfThen:
        if (has_prev_ && prev_.size == 2 && prev_.cls != Class::IfThen) c = 0;
        break;
    case Class::DataProcessing:
        if (writes_pc(i)) c += p;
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
    const bool left = taken || writes_pc(i) || (i.cls == Class::Barrier && isb(i));
    if (left) line_ = ~0u - 1;  // the refill has fetched the target's line
    prev_ = i;
    has_prev_ = !left;
    return c;
}

bool may_reach_peripheral(const Insn& i) { return transfers(i) && !literal(i) && i.rn != kSp; }

namespace {

// Walks a straight run of instructions as they execute, calling f(at, insn, cycles,
// taken_extra, leaves) for each: its cycles with the last one falling through, and for a
// last one that can leave the straight line (`leaves`) what leaving adds. Returns the bytes
// decoded.
template <typename F>
std::size_t walk_block(std::span<const std::uint8_t> code, std::uint32_t addr, bool in_flash, Fetch f, F&& each) {
    Counter counter(f);
    std::size_t off = 0;
    while (off + 2 <= code.size()) {
        const auto hw = [&](std::size_t o) { return static_cast<std::uint16_t>(code[o] | (code[o + 1] << 8)); };
        const std::uint16_t h1 = hw(off);
        if (is_32bit(h1) && off + 4 > code.size()) break;
        const Insn i = thumb::decode(h1, is_32bit(h1) ? hw(off + 2) : 0);
        const bool last = off + i.size >= code.size();
        const bool leaves = last && (i.conditional || writes_pc(i));
        const std::uint32_t at = addr + static_cast<std::uint32_t>(off);
        unsigned c, extra = 0;
        if (leaves) {
            Counter taken = counter;
            const unsigned t = taken.step(i, at, in_flash, true);
            c = counter.step(i, at, in_flash, false);
            extra = t - c;
        } else {
            c = counter.step(i, at, in_flash, false);
        }
        each(at, i, c, extra, leaves);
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
                const unsigned n = single_transfer(i) ? 1 : transferred(i);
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
