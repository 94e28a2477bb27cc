// Debugger support in the CPU loop beyond breakpoints and steps (cpu.cpp): watchpoints,
// the Thumb bit a debugger may clear, side-effect-free register reads, a system reset.
//
// Watchpoints: the engine calls a memory hook on each load or store inside a watched
// range while the instruction runs, and the store completes. A code hook on every
// instruction keeps the registers before it and a store hook the SRAM bytes it
// overwrites, so the hook of the next instruction (or the next block's) can put the
// instruction back and stop before it, inside a block that has counted (as at a
// breakpoint). Time and events see nothing of it: the instruction runs again on resume.
// A pass of a loop that made a watched access is never skipped by the fast-forward: the
// stop disturbs the loop detectors, so only passes without such an access are skipped.
#include <unicorn/unicorn.h>

#include <cstring>
#include "sim/core/cpu.h"
#include "sim/core/memory_map.h"
#include "sim/core/system_control.h"
#include "sim/core/thumb.h"

namespace sim {

namespace {
constexpr std::uint32_t kThumb = 1u << 24;
}

bool Cpu::set_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) {
    if (len == 0 || !chip::in_sram(addr, len)) return false;
    Watch* w = nullptr;
    for (auto& x : watches_)
        if (!x.used) {
            w = &x;
            break;
        }
    if (!w) return false;
    const int type = kind == WatchKind::Write ? UC_HOOK_MEM_WRITE
                     : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                               : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(&Cpu::on_watch_access), w, addr,
                    std::uint64_t{addr} + len - 1) != UC_ERR_OK)
        return false;
    *w = Watch{this, true, kind, addr, len, h};
    if (watch_code_hook_ == 0) {
        uc_hook c = 0, st = 0;
        if (uc_hook_add(uc_, &c, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_watch_code), this, 1, 0) !=
                UC_ERR_OK ||
            uc_hook_add(uc_, &st, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Cpu::on_watch_store), this, sram_base_,
                        std::uint64_t{sram_base_} + sram_size_ - 1) != UC_ERR_OK) {
            if (c) uc_hook_del(uc_, c);
            uc_hook_del(uc_, h);
            w->used = false;
            return false;
        }
        watch_code_hook_ = c;
        watch_store_hook_ = st;
        watch_insn_ = reg(UC_ARM_REG_PC) & ~1u;
    }
    refresh_memory_hooks();
    return true;
}

void Cpu::clear_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len) {
    bool any = false, cleared = false;
    for (auto& w : watches_) {
        if (!cleared && w.used && w.kind == kind && w.addr == addr && w.len == len) {
            uc_hook_del(uc_, w.hook);
            w.used = false;
            cleared = true;  // one comparator per call
        }
        any |= w.used;
    }
    if (!any && watch_code_hook_ != 0) {
        uc_hook_del(uc_, watch_code_hook_);
        uc_hook_del(uc_, watch_store_hook_);
        watch_code_hook_ = watch_store_hook_ = 0;
        watch_pending_ = false;
    }
    refresh_memory_hooks();
}

// Translated code carries its code hooks, and the engine's TLB decides whether an SRAM
// access takes the slow path that calls memory hooks: both are dropped (a protection
// change of SRAM flushes the TLB).
void Cpu::refresh_memory_hooks() {
    drop_translations();
    if (sram_) uc_mem_protect(uc_, sram_base_, sram_size_, UC_PROT_ALL);
}

void Cpu::on_watch_access(uc_struct*, int, std::uint64_t addr, int, std::int64_t, void* watch) {
    auto* w = static_cast<Watch*>(watch);
    if (!w->used || w->cpu->watch_pending_) return;  // the first access of an instruction stands
    w->cpu->watch_pending_ = true;
    w->cpu->watch_hit_ = WatchHit{w->kind, w->addr, static_cast<std::uint32_t>(addr)};
}

void Cpu::on_watch_store(uc_struct*, int, std::uint64_t addr, int size, std::int64_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const auto a = static_cast<std::uint32_t>(addr);
    const auto n = static_cast<unsigned>(size);
    if (n > 8 || !chip::in_sram(a, n)) return;
    std::uint64_t old = 0;
    std::memcpy(&old, c.sram_ + (a - c.sram_base_), n);  // the hook runs before the store
    c.watch_undo_.push_back({a, n, old});
}

void Cpu::on_watch_code(uc_struct*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (c.step_done()) return;
    if (c.watch_pending_) {
        c.stop_before_watched_access();
        if (!c.hits_) return;
    }
    c.watch_insn_ = static_cast<std::uint32_t>(address);
    c.watch_undo_.clear();
    void* ptrs[16];
    for (unsigned i = 0; i < 16; ++i) ptrs[i] = &c.watch_regs_[i];
    static constexpr int kIds[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                     UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                     UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                     UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
    uc_reg_read_batch(c.uc_, const_cast<int*>(kIds), ptrs, 16);
}

// The instruction at watch_insn_ made a watched access and has run; nothing else has
// (the next instruction's code hook or block hook is where this is called). Its stores
// and registers go back, and the run stops before it. Its block has counted at its entry.
void Cpu::stop_before_watched_access() {
    watch_pending_ = false;
    if (stopped_) return;
    if (hits_) {  // a search: noted, and the run goes on
        hits_->push_back(Hit{place_of(watch_insn_), true, watch_hit_});
        watch_undo_.clear();
        return;
    }
    for (auto it = watch_undo_.rbegin(); it != watch_undo_.rend(); ++it)
        std::memcpy(sram_ + (it->addr - sram_base_), &it->old, it->size);
    watch_undo_.clear();
    resume_at_ = watch_insn_;
    external();
    watch_restore_ = true;  // registers once the engine has stopped: a PC write in a hook restarts it
    stop(StopReason::Watchpoint, watch_insn_, watch_hit_.access, {});
}

void Cpu::restore_watched_registers() {
    watch_restore_ = false;
    static constexpr int kIds[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                     UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                     UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                     UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    for (unsigned i = 0; i < 15; ++i) set_reg(kIds[i], watch_regs_[i]);
    set_reg(UC_ARM_REG_XPSR, watch_regs_[15]);
    set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV));
    set_reg(UC_ARM_REG_PC, watch_insn_ | 1);
}

bool Cpu::take_watch_hit() {
    if (!watch_pending_) return false;
    stopped_ = false;
    stop_before_watched_access();
    restore_watched_registers();
    return true;
}

void Cpu::set_xpsr(std::uint32_t v) {
    thumb_clear_ = (v & kThumb) == 0;
    set_reg(UC_ARM_REG_XPSR, v | kThumb);
    set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV));  // refreshes the handler-mode flag
}

std::uint32_t Cpu::xpsr() const { return thumb_clear_ ? reg(UC_ARM_REG_XPSR) & ~kThumb : reg(UC_ARM_REG_XPSR); }

bool Cpu::invalid_state_fault() {
    // The core raises a UsageFault (INVSTATE) instead of executing; escalated to HardFault,
    // which this model stops at as at every fault.
    stop(StopReason::Fault, reg(UC_ARM_REG_PC) & ~1u, 0, "invalid state (Thumb bit clear): INVSTATE UsageFault");
    return true;
}

bool Cpu::peek(std::uint32_t addr, unsigned size, std::uint32_t& out) const {
    const BusBlock* b = bus_.find(addr);
    if (!b) return false;
    out = b->clocked && !b->clocked() ? 0 : b->model->peek(addr - b->base, size);
    return true;
}

void Cpu::system_reset(std::uint32_t sp, std::uint32_t pc, Picos hold) {
    finish_block(pc & ~1u);
    stopped_ = false;
    stop_ = StopInfo{};
    resume_at_ = step_over_ = ~0u;
    watch_pending_ = watch_restore_ = thumb_clear_ = false;
    watch_undo_.clear();
    recheck_ = masked_pending_ = false;
    reset_pending_ = false;
    sleep_ = Sleep::Awake;
    // No block runs: the next one starts afresh, with no branch refill owed.
    current_block_ = ~0u;
    block_end_ = 0;
    block_start_ = cycles_;
    fallthrough_ = ~0u;
    taken_extra_ = 0;
    cur_cost_ = nullptr;
    access_index_ = 0;
    access_extra_ = 0;
    set_reg(UC_ARM_REG_FAULTMASK, 0);
    set_reg(UC_ARM_REG_PSP, 0);
    reset(sp, pc);
    set_reg(UC_ARM_REG_LR, 0xFFFF'FFFF);
    ff_.forget();
    ++externals_;
    const std::uint64_t held_from = cycles();
    if (hold > 0) cycles_ = std::max(cycles_, cycles_for(now() + hold));
    if (observer_ && cycles() > held_from)
        record({Executed::Kind::Reset, 0, 0, 0, pc & ~1u, 0, cycles() - held_from, held_from});
}

void Cpu::request_reset() {
    if (!goal_) {  // a host-side store: no run to stop
        if (reset_handler_) reset_handler_();
        return;
    }
    if (reset_pending_) return;
    reset_pending_ = true;
    reset_at_ = sched_.now();
    uc_emu_stop(uc_);
}

Cpu::Place Cpu::place_of(std::uint32_t insn) const {
    Place p;
    p.entry = block_total_;
    p.block = current_block_;
    p.size = block_end_ > current_block_ && current_block_ != ~0u ? block_end_ - current_block_ : 0;
    p.inside = true;
    p.done = insn - current_block_ < p.size ? instructions_in(current_block_, insn - current_block_) : 0;
    return p;
}

Cpu::Place Cpu::place() const {
    Place p;
    p.entry = block_total_;
    p.block = current_block_;
    p.size = block_end_ > current_block_ && current_block_ != ~0u ? block_end_ - current_block_ : 0;
    const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
    p.inside = resume_at_ != ~0u && pc == resume_at_ && pc - current_block_ < p.size;
    if (p.inside) p.done = instructions_in(current_block_, pc - current_block_);
    else p.done = instructions_in(current_block_, p.size);
    return p;
}

std::uint32_t Cpu::instructions_in(std::uint32_t block, std::uint32_t size) const {
    std::uint32_t n = 0;
    for (std::uint32_t a = block; a < block + size && size <= 4096;) {
        std::uint16_t op = 0;
        if (uc_mem_read(uc_, a, &op, 2) != UC_ERR_OK) break;
        a += thumb::size_of(op);
        ++n;
    }
    return n;
}

std::uint32_t Cpu::instruction_at(std::uint32_t block, std::uint32_t n) const {
    std::uint32_t a = block;
    for (std::uint32_t i = 0; i < n && i < 2048; ++i) {
        std::uint16_t op = 0;
        if (uc_mem_read(uc_, a, &op, 2) != UC_ERR_OK) break;
        a += thumb::size_of(op);
    }
    return a;
}

StopInfo Cpu::run_to_entry(std::uint64_t entry, Picos until) {
    entry_target_ = entry;
    before_target_ = Place{};
    struct Clear {
        std::uint64_t& t;
        ~Clear() { t = ~0ull; }
    } clear{entry_target_};
    return run(RunGoal{until, {}, {}});
}

template <class IO>
void Cpu::state(IO& io) {
    static constexpr int kBanked[3] = {UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_FAULTMASK};
    Context ctx = save();
    std::array<std::uint32_t, 3> banked{};
    for (unsigned i = 0; i < 3; ++i) banked[i] = reg(kBanked[i]);
    const cycles::Fetch fetch_before = fetch_;
    io(ctx.r, banked, base_time_, hclk_, cycles_, block_start_, total_cycles_, stopped_, stop_, current_block_,
       block_end_, resume_at_, recheck_, masked_pending_, thumb_clear_, cycle_model_, fetch_.wait_states,
       fetch_.prefetch, fallthrough_, taken_extra_, access_index_, access_extra_, block_accesses_, block_total_,
       stats_);
    bool costed = cur_cost_ != nullptr;
    io(costed, sleep_);
    if constexpr (IO::kLoading) {
        io.check(hclk_ > 0 && fetch_.wait_states <= 7 && block_start_ <= cycles_, "core clock");
        io.check(block_end_ >= current_block_ || current_block_ == ~0u, "core block");
        io.check(sleep_ == Sleep::Awake || sleep_ == Sleep::Wfi || sleep_ == Sleep::Wfe, "core sleep");
        restore(ctx);
        for (unsigned i = 0; i < 3; ++i) set_reg(kBanked[i], banked[i]);  // both stacks whatever CONTROL chose
        set_hclk(hclk_);
        const cycles::Fetch f = fetch_;
        fetch_ = fetch_before;
        if (f.wait_states != fetch_before.wait_states || f.prefetch != fetch_before.prefetch) set_fetch(f);  // costs again
        cur_cost_ = nullptr;
        if (costed && cycle_model_ && current_block_ != ~0u && block_end_ - current_block_ <= 4096)
            block_cost(current_block_, block_end_ - current_block_);
        stop_at_ = kNever - 1;
        reset_pending_ = watch_pending_ = watch_restore_ = entry_stop_ = false;
        watch_undo_.clear();
        ff_.forget();
        ++externals_;  // no loop of before the restore is proven quiet
        hard_at_ = kNever - 1;
    }
}

template void Cpu::state(StateWriter&);
template void Cpu::state(StateReader&);

}  // namespace sim
