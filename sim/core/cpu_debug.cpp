// Debugger support in the CPU loop beyond breakpoints and steps (cpu.cpp): watchpoints,
// the Thumb bit a debugger may clear, side-effect-free register reads, a system reset.
//
// Watchpoints: the engine calls a memory hook on each load or store inside a watched
// range while the instruction runs; the store completes, and a code hook on every
// instruction stops the run before the next one, whose block has counted at its entry (as
// at a breakpoint). Time, events and the fast-forward see nothing of it.
#include <unicorn/unicorn.h>

#include "sim/core/cpu.h"
#include "sim/core/memory_map.h"
#include "sim/periph/system_control.h"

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
        uc_hook c = 0;
        if (uc_hook_add(uc_, &c, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_watch_code), this, 1, 0) !=
            UC_ERR_OK) {
            uc_hook_del(uc_, h);
            w->used = false;
            return false;
        }
        watch_code_hook_ = c;
    }
    uc_ctl_flush_tlb(uc_);  // translated code carries its hooks: retranslate all of it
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
        watch_code_hook_ = 0;
        watch_pending_ = false;
    }
    uc_ctl_flush_tlb(uc_);
}

void Cpu::on_watch_access(uc_struct*, int, std::uint64_t addr, int, std::int64_t, void* watch) {
    auto* w = static_cast<Watch*>(watch);
    if (!w->used || w->cpu->watch_pending_) return;  // the first access of an instruction stands
    w->cpu->watch_pending_ = true;
    w->cpu->watch_hit_ = WatchHit{w->kind, w->addr, static_cast<std::uint32_t>(addr)};
}

void Cpu::on_watch_code(uc_struct*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (!c.watch_pending_ || c.stopped_ || c.entry_stop_) return;
    const auto a = static_cast<std::uint32_t>(address);
    c.watch_pending_ = false;
    c.resume_at_ = a;  // its block has counted at its entry
    c.stop(StopReason::Watchpoint, a, c.watch_hit_.access, {});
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

void Cpu::system_reset(std::uint32_t sp, std::uint32_t pc) {
    stopped_ = false;
    stop_ = StopInfo{};
    resume_at_ = step_over_ = ~0u;
    watch_pending_ = thumb_clear_ = false;
    recheck_ = masked_pending_ = false;
    set_reg(UC_ARM_REG_FAULTMASK, 0);
    set_reg(UC_ARM_REG_PSP, 0);
    reset(sp, pc);
    set_reg(UC_ARM_REG_LR, 0xFFFF'FFFF);
    pass_reset();
}

}  // namespace sim
