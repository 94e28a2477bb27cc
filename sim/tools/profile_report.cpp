// Writing the callgrind profile: the blocks' cycles spread over their instructions, each
// instruction's cost under its function and source line, the calls under their callers.
#include "sim/tools/profile_report.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "sim/core/cycle_table.h"
#include "sim/core/memory_map.h"
#include "sim/core/thumb.h"

namespace sim {

namespace {

// 15 gives "exception 15 (SysTick)", 16 gives "exception 16 (IRQ 0)", and a number without a name,
// such as 7, gives just "exception 7".
std::string exception_name(unsigned exc) {
    static const char* const kNames[16] = {nullptr,     nullptr,      "NMI",     "HardFault", "MemManage", "BusFault",
                                           "UsageFault", nullptr,     nullptr,   nullptr,     nullptr,     "SVCall",
                                           "DebugMonitor", nullptr,   "PendSV",  "SysTick"};
    std::string s = "exception " + std::to_string(exc);
    if (exc < 16 && kNames[exc]) return s + " (" + kNames[exc] + ")";
    if (exc >= 16) return s + " (IRQ " + std::to_string(exc - 16) + ")";
    return s;
}

struct Cost {
    std::uint64_t cycles = 0, instructions = 0;
};

// A position in a function's listing: its file and line.
using Position = std::pair<std::string, std::uint32_t>;

// One caller's arc to a callee, kept in the caller's FunctionCost. The callee is a function number
// as ExecutionCounts gives it, and the cycles and instructions are inclusive: everything spent
// inside the call.
struct Call {
    Position site;
    std::size_t callee;
    std::uint64_t calls, cycles, instructions;
};

struct FunctionCost {
    std::map<Position, Cost> lines;
    std::vector<Call> calls;
};

// Each instruction's share of the block's cycles: the cycle table's (at the timing it ran
// with), the taken branch's refill on the last, and what is left (APB accesses, divides)
// shared among the instructions that can add it.
void spread(const ExecutionCounts& c, std::size_t i, std::map<std::uint32_t, Cost>& out) {
    const DebugInfo& info = c.info();
    const auto& b = c.blocks()[i];
    std::vector<std::uint8_t> code;
    // Reads the block's code from the image one halfword at a time, low byte first. A halfword the
    // image lacks ends the loop, so only the instructions before it can be given a cost.
    for (std::uint32_t a = b.addr; a < b.addr + b.size; a += 2) {
        std::uint16_t h = 0;
        if (!info.halfword(a, h)) break;
        code.push_back(static_cast<std::uint8_t>(h));
        code.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    std::vector<cycles::InsnCost> insns;
    if (b.timing.cycle_model) {
        insns = cycles::instruction_costs(code, b.addr, chip::in_flash(b.addr),
                                          cycles::Fetch{b.timing.wait_states, b.timing.prefetch});
    } else {
        // Without the cycle model the call serves only to split the code into instructions; each
        // then costs one cycle and a taken branch adds nothing.
        insns = cycles::instruction_costs(code, b.addr, false, {});
        for (auto& in : insns) in.cycles = 1, in.taken_extra = 0;
    }
    if (insns.empty()) {  // code the image does not hold: the block's address takes it all
        out[b.addr].cycles += b.cycles;
        out[b.addr].instructions += b.runs;
        return;
    }
    std::vector<std::pair<std::uint32_t, std::uint64_t>> stops;
    std::uint64_t taken = 0;
    const cycles::InsnCost& last = insns.back();
    c.for_each_successor(i, [&](std::uint32_t next, std::uint64_t runs) {
        // True only for an address strictly inside the block, as the unsigned subtraction wraps
        // for the rest. With a block at 0x100 of 8 bytes, 0x104 gives 3 < 7 and is a run that
        // stopped early; 0x100 wraps to a huge number, and 0x108 gives 7 < 7, so neither is.
        if (next - b.addr - 1 < b.size - 1) {
            stops.emplace_back(next, runs);
        } else if (next != last.addr + last.insn.size) {
            // Any successor other than the address right after the last instruction was reached by
            // a taken branch, a loop back to the block's own start included.
            taken += runs;
        }
    });
    std::vector<std::uint64_t> share(insns.size());
    std::vector<std::size_t> adders;
    std::uint64_t charged = 0;
    for (std::size_t k = 0; k < insns.size(); ++k) {
        const auto& in = insns[k];
        // For example, 10 runs of a last instruction costing 1 cycle, 7 of them taken with 2
        // extra, are charged 10 + 14 = 24.
        share[k] = b.runs * in.cycles + (k + 1 == insns.size() ? taken * in.taken_extra : 0);
        charged += share[k];
        std::uint64_t runs = b.runs;
        // A run that stopped at an address did not execute the instruction there or those after
        // it, so they lose those runs from their instruction count.
        for (const auto& [at, n] : stops)
            if (at <= in.addr) runs -= n;
        out[in.addr].instructions += runs;
        if (cycles::may_reach_peripheral(in.insn) || in.insn.cls == cycles::Class::Divide) adders.push_back(k);
    }
    // With no instruction that could have added cycles, the last one takes the remainder, which
    // also keeps the division below from dividing by zero.
    if (adders.empty()) adders.push_back(insns.size() - 1);
    if (charged <= b.cycles) {
        const std::uint64_t rest = b.cycles - charged, each = rest / adders.size();
        // The first adder takes what does not divide evenly: a rest of 10 over 3 adders is shared
        // as 4, 3, 3. The shares thus sum to exactly b.cycles, which the report's totals depend
        // on.
        for (std::size_t k = 0; k < adders.size(); ++k) share[adders[k]] += each + (k == 0 ? rest % adders.size() : 0);
    } else {  // the table gives more than the core counted (no such block should exist): evenly
        const std::uint64_t each = b.cycles / insns.size();
        for (std::size_t k = 0; k < insns.size(); ++k) share[k] = each + (k == 0 ? b.cycles % insns.size() : 0);
    }
    // Added rather than assigned, since `out` is shared by all blocks and an address may occur in
    // more than one.
    for (std::size_t k = 0; k < insns.size(); ++k) out[insns[k].addr].cycles += share[k];
}

}  // namespace

// Works in stages: cycles per instruction address, then per function and source line, then the
// costs that belong to no instruction, then the calls, and last the text. The total grows along
// with the lines, so it must be complete before the summary is written.
std::string callgrind_text(const ExecutionCounts& c, std::string_view command) {
    const DebugInfo& info = c.info();
    auto position = [&](std::uint32_t addr) -> Position {
        const auto l = info.line_at(addr);
        return l ? Position{info.files()[l->file], l->line} : Position{"???", 0};
    };

    std::map<std::uint32_t, Cost> per_insn;
    for (std::size_t i = 0; i < c.blocks().size(); ++i) spread(c, i, per_insn);

    std::vector<FunctionCost> fns(c.function_count());
    Cost total;
    for (const auto& [addr, cost] : per_insn) {
        Cost& l = fns[c.function_of(addr)].lines[position(addr)];
        l.cycles += cost.cycles;
        l.instructions += cost.instructions;
        total.cycles += cost.cycles;
        total.instructions += cost.instructions;
    }
    // These cycles belong to no instruction, so they sit on the unknown line of the exception's
    // root and add no instructions. Exceptions with none are passed over, which avoids creating
    // empty entries for them.
    for (unsigned exc = 0; exc < c.root_cycles().size(); ++exc)
        if (c.root_cycles()[exc]) {
            fns[c.exception_root(exc)].lines[{"???", 0}].cycles += c.root_cycles()[exc];
            total.cycles += c.root_cycles()[exc];
        }
    if (c.reset_cycles()) {
        fns[c.reset_root()].lines[{"???", 0}].cycles += c.reset_cycles();
        total.cycles += c.reset_cycles();
    }
    // Call costs stay out of the total: they are inclusive, and the callees' own lines already
    // hold the same cycles. A site of 0 means the calling address is not known.
    for (const auto& a : c.arcs())
        fns[a.caller].calls.push_back(
            {a.site ? position(a.site) : Position{"???", 0}, a.callee, a.calls, a.inclusive, a.inclusive_instructions});

    const auto& syms = info.symbols();
    // Symbols come first in the function numbering and exceptions follow: with 200 symbols, 215 is
    // exception 15. The special numbers must be tested before the last line, which takes whatever
    // remains for an exception.
    auto name = [&](std::size_t f) -> std::string {
        if (f < syms.size()) return syms[f].name;
        if (f == c.unknown_function()) return "(no symbol)";
        if (f == c.host_root()) return "host call";
        if (f == c.reset_root()) return "reset (the core held)";
        return exception_name(static_cast<unsigned>(f - syms.size()));
    };
    auto file_of = [&](std::size_t f) -> std::string { return f < syms.size() ? position(syms[f].addr).first : "???"; };
    auto line_of = [&](std::size_t f) -> std::uint32_t { return f < syms.size() ? position(syms[f].addr).second : 0; };

    std::string out = "# callgrind format\nversion: 1\ncreator: duoradio-sim\ncmd: ";
    out += command;
    out += "\npositions: line\nevents: Cycles Instructions\nsummary: " + std::to_string(total.cycles) + " " +
           std::to_string(total.instructions) + "\n";
    for (std::size_t f = 0; f < fns.size(); ++f) {
        FunctionCost& fc = fns[f];
        if (fc.lines.empty() && fc.calls.empty()) continue;
        const std::string fl = file_of(f);
        out += "\nfl=" + fl + "\nfn=" + name(f) + "\n";
        // The function's own file first, then each other file (inlined code), in line order.
        std::vector<std::tuple<bool, Position, std::size_t>> items;  // (other file, position, call or npos)
        // false sorts before true, which puts the function's own file first. npos marks a cost
        // line and is the largest index, so calls at a position come before that position's own
        // cost.
        for (const auto& [pos, cost] : fc.lines) items.emplace_back(pos.first != fl, pos, std::string::npos);
        for (std::size_t k = 0; k < fc.calls.size(); ++k)
            items.emplace_back(fc.calls[k].site.first != fl, fc.calls[k].site, k);
        std::sort(items.begin(), items.end());
        std::string current = fl;
        for (const auto& [other, pos, call] : items) {
            // A file line is written only on a change, as it holds for every cost line up to the
            // next one.
            if (pos.first != current) {
                out += (pos.first == fl ? "fe=" : "fi=") + pos.first + "\n";
                current = pos.first;
            }
            if (call == std::string::npos) {
                const Cost& cost = fc.lines[pos];
                out += std::to_string(pos.second) + " " + std::to_string(cost.cycles) + " " +
                       std::to_string(cost.instructions) + "\n";
            } else {
                const Call& k = fc.calls[call];
                // The format takes the line right after calls= as the inclusive cost of that call,
                // charged to the calling line, so the two must stay together.
                out += "cfl=" + file_of(k.callee) + "\ncfn=" + name(k.callee) + "\ncalls=" + std::to_string(k.calls) +
                       " " + std::to_string(line_of(k.callee)) + "\n" + std::to_string(pos.second) + " " +
                       std::to_string(k.cycles) + " " + std::to_string(k.instructions) + "\n";
            }
        }
    }
    out += "\ntotals: " + std::to_string(total.cycles) + " " + std::to_string(total.instructions) + "\n";
    return out;
}

}  // namespace sim
