// Counting execution records. Calls are followed as the core makes them: BL and BLX push
// a frame that returns to the instruction after them; a return (BX, POP or LDR into PC)
// to the return address of a frame closes it and the frames above; a jump to the first
// instruction of another function is a tail call, which returns where the function it
// replaced would have. An exception is a context of its own with a root that calls the
// handler; its entry and return cycles are the root's. A block that does not start where
// the one before went on (a host-side call, a moved PC) starts a context of its own too,
// left when execution comes back to where a context below expected it; the reset
// reset (its record, or a block at the reset vector's address) ends every call.
#include "sim/tools/execution_counts.h"

#include <algorithm>
#include <stdexcept>

#include "sim/core/cpu.h"
#include "sim/core/memory_map.h"
#include "sim/core/thumb.h"

namespace sim {

std::vector<ItSite> it_sites(const DebugInfo& info) {
    std::vector<ItSite> out;
    const auto& insns = info.instructions();
    for (std::size_t i = 0; i < insns.size(); ++i) {
        const auto& it = insns[i];
        if (flow::classify(it.hw1, it.hw2).kind != flow::Kind::IfThen) continue;
        const flow::ItBlock b = flow::it_block(it.hw1);
        if (b.count == 0 || b.firstcond >= 0xE) continue;  // a hint, or always (no decision)
        ItSite s;
        s.addr = it.addr;
        std::uint32_t at = it.addr + it.size;
        bool flags_changed = true;  // before the first: the decision starts there
        for (unsigned k = 0; k < b.count && i + 1 + k < insns.size() && insns[i + 1 + k].addr == at; ++k) {
            const auto& slot = insns[i + 1 + k];
            s.slots[k] = slot.addr;
            s.then[k] = b.then[k];
            s.decides[k] = flags_changed;
            flags_changed = flow::sets_flags_in_it(slot.hw1, slot.hw2);
            s.count = k + 1;
            at += slot.size;
        }
        if (s.count) out.push_back(s);
    }
    return out;
}

ExecutionCounts::ExecutionCounts(std::shared_ptr<const DebugInfo> info, Options options)
    : info_(std::move(info)), options_(options), flash_slots_(chip::kFlashSize / 2, -1) {
    for (const ItSite& s : it_sites(*info_))
        for (unsigned k = 0; k < s.count; ++k)
            if (s.decides[k]) observed_.push_back(s.slots[k]);
    std::uint16_t lo = 0, hi = 0;
    if (info_->halfword(chip::kFlashBase + 4, lo) && info_->halfword(chip::kFlashBase + 6, hi))
        reset_entry_ = (static_cast<std::uint32_t>(hi) << 16 | lo) & ~1u;
}

ExecutionCounts::~ExecutionCounts() { detach(); }

void ExecutionCounts::use_info(std::shared_ptr<const DebugInfo> info) {
    if (info->path() != info_->path() || info->symbols().size() != info_->symbols().size() ||
        info->instructions().size() != info_->instructions().size())
        throw std::logic_error("ExecutionCounts::use_info: " + info->path() + " is not the image counted");
    info_ = std::move(info);
}

void ExecutionCounts::attach(Cpu& cpu) {
    detach();
    cpu_ = &cpu;
    before_ = cpu.execution_observer();
    cpu.set_execution_observer(this);
    cpu.observe_instructions(observed_);
}

void ExecutionCounts::detach() {
    if (!cpu_) return;
    if (cpu_->execution_observer() == this) {
        cpu_->set_execution_observer(before_);
        if (!before_) cpu_->observe_instructions({});
    } else {
        // Out of the middle of the row: the one after it hands on to the one before it.
        for (auto* c = dynamic_cast<ExecutionCounts*>(cpu_->execution_observer()); c;
             c = dynamic_cast<ExecutionCounts*>(c->before_))
            if (c->before_ == this) c->before_ = before_;
    }
    cpu_ = nullptr;
    before_ = nullptr;
}

ExecutionCounts::Timing ExecutionCounts::timing() const {
    if (!cpu_ || !cpu_->cycle_model()) return {};
    const cycles::Fetch& f = cpu_->fetch();
    return {true, static_cast<std::uint8_t>(f.wait_states), f.prefetch};
}

// Most records are a block of a loop run again, gone on where it went last time: counted
// here; anything else by the general path.
void ExecutionCounts::executed(std::uint64_t seq, const Executed& e) {
    if (e.kind == Executed::Kind::Block && !options_.profile) [[likely]] {
        Context& c = contexts_.back();
        const Hot& hot = hot_[(e.addr >> 1) & (kHot - 1)];
        if (hot.addr == e.addr && e.addr == c.expected && e.addr != reset_entry_) [[likely]] {
            Block& b = blocks_[hot.index];
            if (b.size == e.size && b.next[0] == e.next) [[likely]] {
                ++b.runs;
                ++b.next_runs[0];
                total_cycles_ += e.cycles;
                c.expected = e.next;
                if (before_) before_->executed(seq, e);
                return;
            }
        }
    }
    executed_in_general(seq, e);
}

void ExecutionCounts::executed_in_general(std::uint64_t seq, const Executed& e) {
    if (e.kind == Executed::Kind::Block) {
        block(e, 1);
    } else {
        apply(e, 1);
    }
    if (before_) before_->executed(seq, e);
}

void ExecutionCounts::repeated(const Repeat& r) {
    if (before_) before_->repeated(r);
    replay(*r.history, r.first, r.seq, r.times, 1);
}

// Records [first, end) run `times` more times, each of those `outer` times (a repeat inside
// another's pass): once more, every count `outer * times` times, and each repeat among them
// in turn. A call they close lasted what the one before it lasted, whatever closes it
// (a stretch ends with the call stack it started with); one they open and leave open is the
// last pass's, and the clock moves on by all the passes.
void ExecutionCounts::replay(const ExecutionHistory& h, std::uint64_t first, std::uint64_t end, std::uint64_t times,
                             std::uint64_t outer) {
    if (times == 0) return;
    const std::uint64_t w = outer * times;
    if (!options_.profile) {  // counts alone: each record w times more
        for (std::uint64_t s = first; s < end; ++s) {
            const Executed& e = h.get(s);
            if (e.kind == Executed::Kind::Repeat) {
                const auto [from, more] = h.repeat_of(s);
                replay(h, from, s, more, w);
            } else {
                apply(e, w);
            }
        }
        return;
    }
    const std::uint64_t first_id = frame_ids_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> start(contexts_.size());
    for (std::size_t j = 0; j < contexts_.size(); ++j) start[j] = {contexts_[j].clock, contexts_[j].instructions};
    for (std::uint64_t s = first; s < end; ++s) {
        const Executed& e = h.get(s);
        if (e.kind != Executed::Kind::Repeat) {
            apply(e, w);
            continue;
        }
        const auto [from, more] = h.repeat_of(s);
        replay(h, from, s, more, w);
    }
    for (std::size_t j = 0; j < contexts_.size(); ++j) {
        Context& c = contexts_[j];
        const auto [clock, instructions] = j < start.size() ? start[j] : std::pair<std::uint64_t, std::uint64_t>{};
        const std::uint64_t shift = (times - 1) * (c.clock - clock),
                            ishift = (times - 1) * (c.instructions - instructions);
        c.clock += shift;
        c.instructions += ishift;
        for (Frame& f : c.frames)
            if (f.id > first_id) {
                f.entry += shift;
                f.entry_instructions += ishift;
            }
    }
}

void ExecutionCounts::apply(const Executed& e, std::uint64_t w) {
    switch (e.kind) {
    case Executed::Kind::Block: block(e, w); break;
    case Executed::Kind::Instruction: instructions_[e.addr] += w; break;
    case Executed::Kind::Repeat: break;  // the core's history only: repeated() gives it
    case Executed::Kind::Reset:  // the time the reset held the core (a reset without a hold gives none)
        total_cycles_ += e.cycles * w;
        reset_cycles_ += e.cycles * w;
        restart(e.addr, w);
        break;
    case Executed::Kind::ExceptionEntry: {
        total_cycles_ += std::uint64_t{e.cycles} * w;
        root_cycles_[e.exception & 0x1FF] += std::uint64_t{e.cycles} * w;
        outside_[e.addr] += w;
        if (contexts_.size() >= kMaxContexts) contexts_.erase(contexts_.begin() + 1);
        contexts_.push_back(Context{e.addr, 0, 0, {}});
        if (options_.profile) {
            Context& c = contexts_.back();
            c.clock += e.cycles;
            push(c, arc(exception_root(e.exception), 0, function_of(e.addr)), kNone, false, w);
        }
        break;
    }
    case Executed::Kind::Sleep:  // asleep in the WFI or WFE that ended the latest block: its time
        total_cycles_ += e.cycles * w;
        if (options_.profile && last_block_ < blocks_.size()) {
            blocks_[last_block_].cycles += e.cycles * w;
            contexts_.back().clock += e.cycles;
        }
        break;
    case Executed::Kind::ExceptionReturn:
        total_cycles_ += std::uint64_t{e.cycles} * w;
        root_cycles_[e.exception & 0x1FF] += std::uint64_t{e.cycles} * w;
        if (contexts_.size() > 1) pop_context(w);  // the handler's frames end before the return's cycles
        contexts_.back().expected = e.addr;
        break;
    }
}

void ExecutionCounts::block(const Executed& e, std::uint64_t w) {
    if (e.addr == reset_entry_) [[unlikely]] restart(e.addr, w);  // only a reset starts there
    if (e.addr != contexts_.back().expected) [[unlikely]] outside(e, w);
    Context& c = contexts_.back();
    c.expected = e.next;
    const std::size_t i = slot(e);
    last_block_ = i;
    Block& b = blocks_[i];
    b.runs += w;
    total_cycles_ += e.cycles * w;
    add_successor(b, i, e.next, w);
    if (options_.profile) {
        b.cycles += std::uint64_t{e.cycles} * w;
        c.clock += e.cycles;
        c.instructions += e.next - e.addr - 1 < e.size - 1u ? instructions_before(e.addr, e.next) : e.instructions;
        flow(i, e, w);
    }
}

// A reset: nothing returns, every call and handler ends here. The block before it went on
// at the reset vector, so its entry counts as one already.
void ExecutionCounts::restart(std::uint32_t vector, std::uint64_t w) {
    while (contexts_.size() > 1) pop_context(w);
    while (!contexts_[0].frames.empty()) pop(contexts_[0], w);
    if (contexts_[0].expected != kNone) contexts_[0].expected = vector;
}

void ExecutionCounts::outside(const Executed& e, std::uint64_t w) {
    outside_[e.addr] += w;
    if (contexts_.back().expected == kNone) return;  // nothing was running
    // Back where a context below expected to go on (after a host-side call): that one again.
    for (std::size_t j = contexts_.size() - 1; j-- > 0;)
        if (contexts_[j].expected == e.addr) {
            while (contexts_.size() > j + 1) pop_context(w);
            return;
        }
    if (contexts_.size() >= kMaxContexts) contexts_.erase(contexts_.begin() + 1);
    contexts_.push_back(Context{e.addr, 0, 0, {}});
    if (options_.profile) push(contexts_.back(), arc(host_root(), 0, function_of(e.addr)), kNone, false, w);
}

void ExecutionCounts::add(const ExecutionCounts& other) {
    for (std::size_t i = 0; i < other.blocks_.size(); ++i) {
        const Block& b = other.blocks_[i];
        Executed e;
        e.addr = b.addr;
        e.size = static_cast<std::uint16_t>(b.size);
        const std::size_t mine = slot(e, b.timing);
        blocks_[mine].runs += b.runs;
        blocks_[mine].cycles += b.cycles;
        other.for_each_successor(i, [&](std::uint32_t next, std::uint64_t runs) {
            add_successor(blocks_[mine], mine, next, runs);
        });
    }
    for (const auto& [addr, runs] : other.instructions_) instructions_[addr] += runs;
    for (const auto& [addr, runs] : other.outside_) outside_[addr] += runs;
    for (std::size_t k = 0; k < root_cycles_.size(); ++k) root_cycles_[k] += other.root_cycles_[k];
    total_cycles_ += other.total_cycles_;
    reset_cycles_ += other.reset_cycles_;
}

// Most blocks are found at the first try: the first block at their halfword of flash
// (coverage alone keys them by address and size, a profile by its timing too).
inline std::size_t ExecutionCounts::slot(const Executed& e, const Timing& t) {
    // The latest blocks first, in a table small enough to stay in the cache.
    Hot& hot = hot_[(e.addr >> 1) & (kHot - 1)];
    if (hot.addr == e.addr) [[likely]] {
        const Block& b = blocks_[hot.index];
        if (b.size == e.size && (!options_.profile || b.timing == t)) [[likely]] return hot.index;
    }
    const std::size_t i = slot_slow(e, t);
    hot = {e.addr, static_cast<std::uint32_t>(i)};
    return i;
}

std::size_t ExecutionCounts::slot_slow(const Executed& e, const Timing& t) {
    std::int32_t* head = nullptr;
    const std::uint32_t off = e.addr - chip::kFlashBase;
    if (off < chip::kFlashSize) [[likely]] {
        head = &flash_slots_[off / 2];
    } else {
        head = &other_slots_.try_emplace(e.addr, -1).first->second;
    }
    for (std::int32_t i = *head; i >= 0; i = blocks_[static_cast<std::size_t>(i)].chain) {
        const Block& b = blocks_[static_cast<std::size_t>(i)];
        if (b.size == e.size && (!options_.profile || b.timing == t)) [[likely]] return static_cast<std::size_t>(i);
    }
    return new_slot(e, t, head);
}

std::size_t ExecutionCounts::new_slot(const Executed& e, const Timing& t, std::int32_t* head) {
    const std::size_t i = make_slot(e, *head, t);
    *head = static_cast<std::int32_t>(i);
    return i;
}

std::size_t ExecutionCounts::make_slot(const Executed& e, std::int32_t chain, const Timing& t) {
    Block b;
    b.addr = e.addr;
    b.size = e.size;
    b.timing = t;
    b.chain = chain;
    blocks_.push_back(b);
    if (!options_.profile) return blocks_.size() - 1;
    Slot s;
    // Its last instruction, decoded from the image (a block outside it ends straight).
    s.last_addr = s.last_end = e.addr;
    for (std::uint32_t a = e.addr; a < e.addr + e.size;) {
        std::uint16_t h1 = 0, h2 = 0;
        if (!info_->halfword(a, h1)) break;
        if (thumb::is_32bit(h1) && !info_->halfword(a + 2, h2)) break;
        const flow::Insn in = flow::classify(h1, h2);
        s.last_addr = a;
        s.last_end = a + in.size;
        s.last_kind = in.kind;
        a += in.size;
    }
    s.fn = function_of(s.last_addr);
    if (const DebugInfo::Symbol* sym = info_->symbol_at(s.last_addr)) {
        s.fn_begin = sym->addr;
        s.fn_end = sym->addr + sym->size;
    }
    slots_.push_back(s);
    return blocks_.size() - 1;
}

inline void ExecutionCounts::add_successor(Block& b, std::size_t i, std::uint32_t next, std::uint64_t w) {
    if (b.next[0] == next) [[likely]] {
        b.next_runs[0] += w;
    } else if (b.next[1] == next) {
        b.next_runs[1] += w;
    } else {
        add_more_successor(b, i, next, w);
    }
}

void ExecutionCounts::add_more_successor(Block& b, std::size_t i, std::uint32_t next, std::uint64_t w) {
    for (unsigned k = 0; k < 2; ++k)
        if (b.next[k] == kNone) {
            b.next[k] = next;
            b.next_runs[k] = w;
            return;
        }
    b.more = true;
    more_successors_[static_cast<std::uint64_t>(i) << 32 | next] += w;
}

// The instructions of the block at addr before `stop` (a block stopped inside).
std::uint32_t ExecutionCounts::instructions_before(std::uint32_t addr, std::uint32_t stop) const {
    std::uint32_t n = 0;
    for (std::uint32_t a = addr; a < stop; ++n) {
        std::uint16_t h1 = 0;
        if (!info_->halfword(a, h1)) break;
        a += thumb::size_of(h1);
    }
    return n;
}

std::uint64_t ExecutionCounts::instruction_runs(std::uint32_t addr) const {
    auto it = instructions_.find(addr);
    return it == instructions_.end() ? 0 : it->second;
}

std::size_t ExecutionCounts::function_of(std::uint32_t addr) const {
    const DebugInfo::Symbol* s = info_->symbol_at(addr);
    return s ? static_cast<std::size_t>(s - info_->symbols().data()) : unknown_function();
}

void ExecutionCounts::flow(std::size_t i, const Executed& e, std::uint64_t w) {
    const Slot& s = slots_[i];
    const std::uint32_t n = e.next;
    if (n - e.addr < e.size || n >= 0xFFFF'FFF0u) return;  // stopped inside it; a handler's end
    Context& c = contexts_.back();
    switch (s.last_kind) {
    case flow::Kind::Call:
        push(c, arc(s.fn, s.last_addr, function_of(n)), s.last_end, false, w);
        return;
    case flow::Kind::Indirect:
        for (std::size_t k = c.frames.size(); k-- > 0;)
            if (c.frames[k].ret == n) {
                while (c.frames.size() > k + 1) pop(c, w);
                bool tail = true;
                while (tail && !c.frames.empty()) {
                    tail = c.frames.back().tail;
                    pop(c, w);
                }
                return;
            }
        break;
    default: break;
    }
    // Within its own function (most blocks) no tail call; else one to another's entry.
    if (n - s.fn_begin < s.fn_end - s.fn_begin || info_->symbol_starting(n) < 0) return;
    push(c, arc(s.fn, s.last_addr, function_of(n)), c.frames.empty() ? kNone : c.frames.back().ret, true, w);
}

std::size_t ExecutionCounts::arc(std::size_t caller, std::uint32_t site, std::size_t callee) {
    const std::uint64_t key = static_cast<std::uint64_t>(caller) << 48 | static_cast<std::uint64_t>(callee) << 32 | site;
    auto [it, added] = arc_index_.try_emplace(key, arcs_.size());
    if (added) arcs_.push_back({caller, callee, site, 0, 0});
    return it->second;
}

void ExecutionCounts::push(Context& c, std::size_t a, std::uint32_t ret, bool tail, std::uint64_t w) {
    arcs_[a].calls += w;
    if (c.frames.size() >= kMaxFrames) {  // returns lost on the way: the oldest goes
        close(c, c.frames.front(), w);
        c.frames.erase(c.frames.begin());
    }
    c.frames.push_back({a, ret, tail, c.clock, c.instructions, ++frame_ids_});
}

void ExecutionCounts::close(const Context& c, const Frame& f, std::uint64_t w) {
    Arc& a = arcs_[f.arc];
    a.inclusive += w * (c.clock - f.entry);
    a.inclusive_instructions += w * (c.instructions - f.entry_instructions);
}

void ExecutionCounts::pop(Context& c, std::uint64_t w) {
    close(c, c.frames.back(), w);
    c.frames.pop_back();
}

void ExecutionCounts::pop_context(std::uint64_t w) {
    Context& c = contexts_.back();
    while (!c.frames.empty()) pop(c, w);
    contexts_.pop_back();
}

std::vector<ExecutionCounts::Arc> ExecutionCounts::arcs() const {
    std::vector<Arc> out = arcs_;
    for (const Context& c : contexts_)
        for (const Frame& f : c.frames) {
            out[f.arc].inclusive += c.clock - f.entry;
            out[f.arc].inclusive_instructions += c.instructions - f.entry_instructions;
        }
    return out;
}

}  // namespace sim
