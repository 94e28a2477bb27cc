// From block counts to source coverage: each block is decoded from the image again, its
// runs spread over its instructions (less those after a stop inside it), its last
// instruction's outcomes read from where execution went on after it.
#include "sim/tools/coverage_report.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "sim/core/thumb.h"

namespace sim {

namespace {

// How often a conditional branch that ends a block went to its target and how often it fell
// through.
struct Outcome {
    std::uint64_t taken = 0, not_taken = 0;
};
// One way into a block: the last instruction of the block that ran before it, and how often
// execution came that way. coverage_of uses it to tell a function entry from a jump within the
// same instance.
struct Pred {
    std::uint32_t last;  // the instruction execution came from
    bool call;           // a BL or BLX
    std::uint64_t runs;
};

// What the block counts give once spread over instructions. An instruction that an IT block
// skipped still counts in issued; coverage_of corrects those slots afterwards.
struct Counted {
    std::unordered_map<std::uint32_t, std::uint64_t> issued;  // instruction: runs (IT or not)
    std::unordered_map<std::uint32_t, Outcome> outcomes;      // conditional branch: its outcomes
    std::unordered_map<std::uint32_t, std::vector<Pred>> preds;  // block start: where it came from
    // Entries into an instance's entry inside a block: (entry, the instruction before it, runs).
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> inner;
};

// Walks each block's halfwords from its start. Blocks may overlap, so an instruction's runs add up
// over the blocks that hold it. A halfword the image cannot supply ends the walk, and the last
// instruction decoded before it then stands as the block's last.
Counted count_instructions(const ExecutionCounts& c, const std::unordered_map<std::uint32_t, int>& entries) {
    const DebugInfo& info = c.info();
    Counted out;
    const auto& blocks = c.blocks();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& b = blocks[i];
        std::vector<std::pair<std::uint32_t, std::uint64_t>> stops, nexts;
        c.for_each_successor(i, [&](std::uint32_t next, std::uint64_t runs) {
            // Unsigned wrap makes this one test for b.addr < next < b.addr + b.size. With a block
            // at 0x100 of size 8, next 0x104 gives 3 < 7, a stop; 0x108 gives 7, not below 7;
            // 0x100, a block looping to its own start, wraps to the largest value and is a
            // successor too.
            if (next - b.addr - 1 < b.size - 1) {
                stops.emplace_back(next, runs);  // stopped inside (a fault)
            } else {
                nexts.emplace_back(next, runs);
            }
        });
        std::uint32_t prev = ExecutionCounts::kNone, last = b.addr, last_end = b.addr;
        flow::Kind last_kind = flow::Kind::Straight;
        for (std::uint32_t a = b.addr; a < b.addr + b.size;) {
            std::uint16_t h1 = 0, h2 = 0;
            if (!info.halfword(a, h1) || (thumb::is_32bit(h1) && !info.halfword(a + 2, h2))) break;
            const flow::Insn in = flow::classify(h1, h2);
            std::uint64_t runs = b.runs;
            // A stop at an address means that instruction and those after it did not run that
            // time. With 10 runs and 3 stops at 0x104, the instructions before 0x104 get 10 and
            // those from it on get 7.
            for (const auto& [at, n] : stops)
                if (at <= a) runs -= n;
            out.issued[a] += runs;
            // An inlined instance may begin in the middle of a block, where no block successor
            // shows its entry. The block's first instruction has no prev here; its entries come
            // from preds and entries_from_outside.
            if (prev != ExecutionCounts::kNone && entries.count(a)) out.inner.emplace_back(a, prev, runs);
            prev = last = a;
            last_end = a + in.size;
            last_kind = in.kind;
            a += in.size;
        }
        for (const auto& [next, runs] : nexts) {
            out.preds[next].push_back({last, last_kind == flow::Kind::Call, runs});
            // Stops were kept out of nexts, so a run cut short before the branch adds to neither
            // outcome.
            if (last_kind != flow::Kind::CondBranch) continue;
            Outcome& o = out.outcomes[last];
            (next == last_end ? o.not_taken : o.taken) += runs;
        }
    }
    return out;
}

// One decision to report on a line. Both counts stay empty when it never ran, which is different
// from zero.
struct Site {
    std::uint32_t addr, file, line;
    std::optional<std::uint64_t> taken, not_taken;
};

}  // namespace

// Works in an order that matters: instruction counts first, then the IT slots that override them,
// then lines, which need both. Sites are gathered unsorted and numbered after the sort.
CoverageData coverage_of(const ExecutionCounts& c) {
    const DebugInfo& info = c.info();
    std::unordered_map<std::uint32_t, int> entries;  // instance entries
    for (const auto& f : info.functions())
        for (const auto& in : f.instances) ++entries[in.entry];
    const Counted k = count_instructions(c, entries);
    auto issued = [&](std::uint32_t a) {
        auto it = k.issued.find(a);
        return it == k.issued.end() ? std::uint64_t{0} : it->second;
    };

    // What each IT block's instructions ran, from its decisions.
    std::unordered_map<std::uint32_t, std::uint64_t> ran;  // overrides issued() for IT slots
    std::vector<Site> sites;
    // The site sorts by `at` but is reported on the line of `line_of`. Capping taken at runs keeps
    // the unsigned subtraction from wrapping.
    auto add_site = [&](std::uint32_t at, std::uint32_t line_of, std::uint64_t runs, std::uint64_t taken) {
        const auto line = info.line_at(line_of);
        if (!line || !info.in_tree(line->file)) return;
        Site s{at, line->file, line->line, {}, {}};
        if (runs) {
            s.taken = std::min(taken, runs);
            s.not_taken = runs - *s.taken;
        }
        sites.push_back(s);
    };
    for (const ItSite& it : it_sites(info)) {
        std::uint64_t passes = 0, runs = 0;
        bool then = true;
        for (unsigned j = 0; j < it.count; ++j) {
            const std::uint32_t a = it.slots[j];
            // A deciding slot sets the figures for the slots after it, until another decides. Its
            // own runs are the passes, whether it is a then or an else slot, so later slots of the
            // same sense get passes and the opposite ones the rest. For an ITE issued 10 times
            // whose first slot ran 7 times, the else slot gets 3.
            if (it.decides[j]) {
                runs = issued(a);
                passes = std::min(c.instruction_runs(a), runs);
                then = it.then[j];
                add_site(a, j == 0 ? it.addr : a, runs, passes);
            }
            const std::uint64_t own = issued(a);
            // A stop inside the block can leave a later slot issued less often than the decision
            // was made, hence the cap.
            ran[a] = std::min(own, it.then[j] == then ? passes : runs - passes);
        }
    }
    // Goes over the image's instructions rather than the counted ones, so a branch that never ran
    // still gets a site, with empty counts.
    for (const auto& in : info.instructions())
        if (flow::classify(in.hw1, in.hw2).kind == flow::Kind::CondBranch) {
            auto o = k.outcomes.find(in.addr);
            const std::uint64_t runs = issued(in.addr);
            add_site(in.addr, in.addr, runs, o == k.outcomes.end() ? 0 : o->second.taken);
        }

    CoverageData d;
    auto file = [&](std::uint32_t id) -> FileCoverage& { return d.files[info.files()[id]]; };
    for (const auto& in : info.instructions()) {
        const auto line = info.line_at(in.addr);
        if (!line || !info.in_tree(line->file)) continue;
        auto r = ran.find(in.addr);
        const std::uint64_t hits = r != ran.end() ? r->second : issued(in.addr);
        std::uint64_t& l = file(line->file).lines[line->line];
        // The largest count, not the sum: three instructions run 5 times each make 5 hits. The
        // lookup above also creates the line at 0, so code that never ran is listed.
        l = std::max(l, hits);
    }

    // Numbering below compares neighbours, so sites of one line must be adjacent; the IT sites
    // were all added before the branches.
    std::sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) {
        return std::tie(a.file, a.line, a.addr) < std::tie(b.file, b.line, b.addr);
    });
    for (std::size_t i = 0, block = 0; i < sites.size(); ++i) {
        const Site& s = sites[i];
        block = i > 0 && sites[i - 1].file == s.file && sites[i - 1].line == s.line ? block + 1 : 0;
        auto& br = file(s.file).branches;
        const auto b = static_cast<std::uint32_t>(block);
        br[{s.line, b, 0}] = s.taken;
        br[{s.line, b, 1}] = s.not_taken;
    }

    for (const auto& f : info.functions()) {
        if (!info.in_tree(f.file)) continue;
        std::uint64_t hits = 0;
        for (const auto& in : f.instances) {
            if (auto o = c.entries_from_outside().find(in.entry); o != c.entries_from_outside().end()) hits += o->second;
            // A jump back to the entry from within the instance is a loop, not a new entry, unless
            // it is a call.
            if (auto p = k.preds.find(in.entry); p != k.preds.end())
                for (const Pred& from : p->second)
                    if (from.call || !in.contains(from.last)) hits += from.runs;
            for (const auto& [at, prev, runs] : k.inner)
                if (at == in.entry && !in.contains(prev)) hits += runs;
        }
        // Functions of the same name in one file share a record: their hits add up and the line is
        // that of the last one.
        auto& fn = file(f.file).functions[f.name];
        fn.line = f.line;
        fn.hits += hits;
    }
    return d;
}

// Files, lines and functions missing here are created, even with 0 hits, so code that ran in
// neither run stays in the totals.
void CoverageData::merge(const CoverageData& other) {
    for (const auto& [path, o] : other.files) {
        FileCoverage& f = files[path];
        for (const auto& [line, hits] : o.lines) f.lines[line] += hits;
        for (const auto& [name, fn] : o.functions) {
            auto& mine = f.functions[name];
            mine.line = fn.line;
            mine.hits += fn.hits;
        }
        for (const auto& [key, taken] : o.branches) {
            auto [it, added] = f.branches.try_emplace(key, taken);
            // An empty count adds nothing: empty and 3 make 3, 0 and empty stay 0, and two empty
            // ones stay empty and print as "-".
            if (!added && taken) it->second = it->second.value_or(0) + *taken;
        }
    }
}

// Each branch key counts by itself, so a site adds two to branches. One that never ran counts
// there but not in branches_hit.
CoverageData::Totals CoverageData::totals() const {
    Totals t;
    for (const auto& [path, f] : files) {
        t.lines += f.lines.size();
        for (const auto& [line, hits] : f.lines) t.lines_hit += hits > 0;
        t.functions += f.functions.size();
        for (const auto& [name, fn] : f.functions) t.functions_hit += fn.hits > 0;
        t.branches += f.branches.size();
        for (const auto& [key, taken] : f.branches) t.branches_hit += taken && *taken > 0;
    }
    return t;
}

// Without files the text is empty, which CoverageSession::write relies on to skip the
// environment's file. The maps are ordered, so equal data gives equal text.
std::string lcov_text(const CoverageData& data, std::string_view test) {
    std::string out;
    auto num = [&](std::uint64_t v) { out += std::to_string(v); };
    for (const auto& [path, f] : data.files) {
        out += "TN:";
        out += test;
        out += "\nSF:" + path + "\n";
        // The map is ordered by name; this puts the functions in line order, with the name to
        // settle ties. The pointers refer to keys in data, which is not modified here.
        std::vector<std::pair<std::uint32_t, const std::string*>> fns;
        for (const auto& [name, fn] : f.functions) fns.emplace_back(fn.line, &name);
        std::sort(fns.begin(), fns.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : *a.second < *b.second;
        });
        std::size_t fnh = 0;
        for (const auto& [line, name] : fns) {
            out += "FN:";
            num(line);
            out += "," + *name + "\n";
        }
        for (const auto& [line, name] : fns) {
            const std::uint64_t hits = f.functions.at(*name).hits;
            fnh += hits > 0;
            out += "FNDA:";
            num(hits);
            out += "," + *name + "\n";
        }
        out += "FNF:" + std::to_string(fns.size()) + "\nFNH:" + std::to_string(fnh) + "\n";
        std::size_t brh = 0;
        for (const auto& [key, taken] : f.branches) {
            const auto& [line, block, branch] = key;
            out += "BRDA:" + std::to_string(line) + "," + std::to_string(block) + "," + std::to_string(branch) + ",";
            // A 0 says the decision was made but never went this way; "-" says it was never
            // reached. Both count in BRF and neither in BRH.
            if (taken) {
                num(*taken);
                brh += *taken > 0;
            } else {
                out += "-";
            }
            out += "\n";
        }
        out += "BRF:" + std::to_string(f.branches.size()) + "\nBRH:" + std::to_string(brh) + "\n";
        std::size_t lh = 0;
        for (const auto& [line, hits] : f.lines) {
            out += "DA:" + std::to_string(line) + ",";
            num(hits);
            out += "\n";
            lh += hits > 0;
        }
        out += "LF:" + std::to_string(f.lines.size()) + "\nLH:" + std::to_string(lh) + "\nend_of_record\n";
    }
    return out;
}

}  // namespace sim
