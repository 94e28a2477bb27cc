// CPU loop. Model choices:
// - Timing with the cycle model (the board's default): a block costs what cycle_table.h
//   gives for its instructions, charged at its entry as if its last branch falls through;
//   where the next block is not the fall-through, the refill is charged at that block's
//   entry (or at the exception entry that follows). Exception entry and return add the
//   flash's wait states for the refetch from flash. The n-th peripheral access of a block
//   happens at the cycle of the block's n-th data access that is neither a literal load nor
//   relative to SP (a load or store through another register to SRAM before it makes it
//   early); events due by then fire first. An APB access adds the bridge's cycles to the
//   rest of the block, an SDIV/UDIV its early termination's (a code hook on each divide).
// - Without it: one cycle per instruction at HCLK, counted per translated block at its
//   entry (instruction counts cached per block). Exception entry costs 12 cycles, return
//   10. Peripheral accesses within a block see the time of the block's start.
// - The engine stops at the first block entry at or past the next event (or the run's
//   time limit); due events fire, a pending exception is entered, the engine resumes.
// - Loops that repeat until the next event are skipped exactly (sim/core/fast_forward.h):
//   the unit sees every block entry and peripheral access and may move the clock on by
//   whole passes at a block entry. A debugger's step never skips.
#include "sim/core/cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "sim/core/memory_guard.h"
#include "sim/core/memory_map.h"
#include "sim/core/system_control.h"
#include "sim/core/thumb.h"
#include "sim/core/thumb_decoder.h"

namespace sim {

namespace {

constexpr std::uint32_t kUntil = 0xFFFF'FFFE;  // never executed: all stops come from hooks
constexpr std::uint32_t kXpsrAlign = 1u << 9;
constexpr unsigned kEntryCycles = cycles::kExceptionEntry, kReturnCycles = cycles::kExceptionReturn;

// The registers of ff::Regs, in its order.
constexpr int kRegIds[std::tuple_size_v<ff::Regs>] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,   UC_ARM_REG_R3,   UC_ARM_REG_R4,       UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,   UC_ARM_REG_R9,   UC_ARM_REG_R10,      UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,   UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK,  UC_ARM_REG_BASEPRI,
    UC_ARM_REG_CONTROL};
using thumb::kContextIds;

using thumb::hex;

const char* interrupt_name(std::uint32_t intno) {
    switch (intno) {
    case 1: return "undefined instruction";
    case 2: return "SVC (not modelled)";
    case 3: return "prefetch abort";
    case 4: return "data abort";
    case 7: return "breakpoint (BKPT)";
    case 17: return "coprocessor instruction (no FPU enabled)";
    case 18: return "invalid state (Thumb bit clear)";
    default: return "CPU exception";
    }
}

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

}  // namespace

const char* to_string(StopReason r) {
    switch (r) {
    case StopReason::TimeReached: return "time reached";
    case StopReason::Condition: return "condition met";
    case StopReason::PcReached: return "PC reached";
    case StopReason::EndlessLoop: return "endless loop";
    case StopReason::IdleForever: return "idle forever";
    case StopReason::DefaultHandler: return "Default_Handler reached";
    case StopReason::Fault: return "fault";
    case StopReason::ResetRequest: return "reset requested";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Stepped: return "stepped";
    case StopReason::Watchpoint: return "watchpoint";
    }
    return "?";
}

std::string StopInfo::describe() const {
    std::string s = to_string(reason);
    switch (reason) {
    case StopReason::TimeReached:
    case StopReason::Condition: break;
    case StopReason::Fault: s += " at PC " + hex(pc); break;
    default: s += " at PC " + hex(pc); break;
    }
    if (!detail.empty()) s += ": " + detail;
    return s;
}

Cpu::Cpu(Scheduler& sched, Clocks& clocks, SystemControl& scs, Bus& bus, EventBus& events)
    : sched_(sched), clocks_(clocks), scs_(scs), bus_(bus), events_(events), base_time_(sched.now()),
      hclk_(clocks.tree().hclk), ff_(*this, sched, events) {
    set_hclk(hclk_);
    for (std::size_t i = 0; i < reg_ptrs_.size(); ++i) reg_ptrs_[i] = &reg_buf_[i];
    // UC_MODE_MCLASS would give a Cortex-M33: open as Thumb and choose the M4 first.
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
    uc_hook h;
    check(uc_hook_add(uc_, &block_hook_, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::on_block<false>), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::on_intr), this, 1, 0), "intr hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&Cpu::on_invalid_instruction), this, 1,
                      0),
          "instruction hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Cpu::on_bad_memory), this, 1, 0),
          "memory hook");
    clocks_.subscribe([this](const ClockTree& b, const ClockTree& a) { on_clock(b, a); });
    scs_.on_pending([this] { recheck_ = true; });
}

Cpu::~Cpu() {
    if (uc_) uc_close(uc_);
}

// The engine keeps no dirty bits: every store into RAM takes its code-invalidation path,
// which looks the page up among its translated-code page descriptors. Those come in tables
// of 1,024 pages of the engine's RAM offsets, handed out in mapping order; a page whose
// table no code was translated from has none, and a store there skips the page collection
// (malloc, a GTree) that costs about half of it. An unused region between a writable
// region and its neighbours (mapped above 4 GB, beyond the 32-bit core's reach, never
// touched) gives the writable one a table of its own. Code run from SRAM still gets its
// descriptors there, and the stores over it drop it as before.
void Cpu::map_memory(std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable) {
    if (!regions_.empty() && (writable || regions_.back().writable)) map_spacer();
    check(uc_mem_map_ptr(uc_, base, size, writable ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC, host), "map memory");
    regions_.push_back({base, size, host, writable});
    if (base == chip::kSramBase) {
        sram_ = host;
        sram_base_ = base;
        sram_size_ = size;
        ff_.set_sram(host, base, size);
    }
}

void Cpu::map_spacer() {
    std::uint32_t page = 0;
    check(uc_ctl_get_page_size(uc_, &page), "page size");
    const std::uint64_t size = std::uint64_t{page} * 1024;
    check(uc_mem_map(uc_, (std::uint64_t{1} << 32) + spacers_ * size, size, UC_PROT_NONE), "map spacer");
    ++spacers_;
}

void Cpu::map_mmio(std::uint32_t base, std::uint32_t size) {
    // Each run of pages not mapped yet in one region: the engine rebuilds its whole memory
    // map for every region it adds.
    const std::uint64_t end = std::uint64_t{base} + size;
    std::uint64_t run = 0, run_end = 0;  // the run of unmapped pages so far
    auto flush = [&] {
        if (run_end == run) return;
        pages_.push_back({this, static_cast<std::uint32_t>(run), static_cast<std::uint32_t>(run_end - run)});
        check(uc_mmio_map(uc_, run, run_end - run, &Cpu::on_mmio_read, &pages_.back(), &Cpu::on_mmio_write,
                          &pages_.back()),
              "map peripheral page");
    };
    for (std::uint64_t page = base & ~(chip::kBlockSize - 1); page < end; page += chip::kBlockSize) {
        bool mapped = false;
        for (const auto& p : pages_) mapped |= page - p.base < p.size;
        if (mapped) {
            flush();
            run = run_end = page + chip::kBlockSize;
        } else {
            if (run_end != page) run = page;
            run_end = page + chip::kBlockSize;
        }
    }
    flush();
}

// The engine's whole-cache flush touches every page of its 1 GB code buffer (the process
// then holds a gigabyte); dropping the blocks of each memory region code can run from
// costs what they hold.
void Cpu::drop_translations() {
    for (const auto& r : regions_) uc_ctl_remove_cache(uc_, r.base, std::uint64_t{r.base} + r.size);
}

void Cpu::flush_code(std::uint32_t base, std::uint32_t size) {
    uc_ctl_remove_cache(uc_, base, std::uint64_t{base} + size);
    // Every half-word of the flash that [base, base + size) touches: measured again from the new code.
    const std::uint64_t from = std::max<std::uint64_t>(base, chip::kFlashBase);
    const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{base} + size, std::uint64_t{chip::kFlashBase} + chip::kFlashSize);
    if (from < to) {
        const std::size_t first = (from - chip::kFlashBase) / 2, last = (to - chip::kFlashBase + 1) / 2;
        flash_counts_.reset(first, last);
        flash_costs_.reset(first, last);
    }
    other_counts_.clear();
    other_costs_.clear();
    hot_infos_.fill({});
    hot_costs_.fill(nullptr);
    // Hooks on divides that the new code may no longer have.
    for (auto it = divide_hooks_.begin(); it != divide_hooks_.end();) {
        if (it->first - base < size) {
            uc_hook_del(uc_, it->second);
            it = divide_hooks_.erase(it);
        } else {
            ++it;
        }
    }
    divide_blocks_.clear();
    set_fetch(fetch_);
}

void Cpu::set_cycle_model(bool on) {
    cycle_model_ = on;
    cur_cost_ = nullptr;
    taken_extra_ = 0;
}

void Cpu::set_fetch(cycles::Fetch f) {
    fetch_ = f;
    // Costs depend on the wait states: measure each block again.
    costs_.clear();
    flash_costs_.clear();
    other_costs_.clear();
    hot_costs_.fill(nullptr);
    cur_cost_ = nullptr;
}

void Cpu::reset(std::uint32_t sp, std::uint32_t pc) {
    Context c;
    c.r[13] = sp & ~3u;
    c.r[15] = pc;
    c.r[16] = 1u << 24;  // xPSR: Thumb
    restore(c);
    if (guard_ && guard_->stack_top() != 0)
        ff_.set_live_sram(guard_->heap_start(), guard_->stack_top() - guard_->stack_reserve(), MemoryGuard::kPaint);
    if (!(pc & 1)) stop(StopReason::Fault, pc & ~1u, 0, "reset vector without the Thumb bit");
}

std::uint32_t Cpu::reg(int id) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Cpu::set_reg(int id, std::uint32_t v) { uc_reg_write(uc_, id, &v); }

// Several registers in one call into the engine, in the order given (a call costs about
// what a register's own read or write does).
template <std::size_t N>
void Cpu::get_regs(const std::array<int, N>& ids, std::array<std::uint32_t, N>& out) const {
    std::array<void*, N> ptrs;
    for (std::size_t i = 0; i < N; ++i) ptrs[i] = &out[i];
    uc_reg_read_batch(uc_, const_cast<int*>(ids.data()), ptrs.data(), static_cast<int>(N));
}

template <std::size_t N>
void Cpu::set_regs(const std::array<int, N>& ids, const std::array<std::uint32_t, N>& values) {
    std::array<void*, N> ptrs;
    for (std::size_t i = 0; i < N; ++i) ptrs[i] = const_cast<std::uint32_t*>(&values[i]);
    uc_reg_write_batch(uc_, const_cast<int*>(ids.data()), ptrs.data(), static_cast<int>(N));
}

Cpu::Context Cpu::save() const {
    Context c;
    for (unsigned i = 0; i < c.r.size(); ++i) c.r[i] = reg(kContextIds[i]);
    return c;
}

void Cpu::restore(const Context& c) {
    for (unsigned i = 0; i < c.r.size(); ++i)
        if (kContextIds[i] != UC_ARM_REG_PC) set_reg(kContextIds[i], c.r[i]);
    // Writing xPSR does not refresh the handler-mode flag; an NZCV write does.
    set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV));
    set_reg(UC_ARM_REG_PC, c.r[15] | 1);
    external();
}

void Cpu::write_reg(unsigned index, std::uint32_t v) { set_reg(kRegIds[index], v); }

void Cpu::set_execution_observer(ExecutionObserver* o) {
    // The block hook that gives records is another instantiation: without an observer the
    // CPU loop has none of its code.
    if ((o != nullptr) != (observer_ != nullptr)) {
        uc_hook_del(uc_, block_hook_);
        check(uc_hook_add(uc_, &block_hook_, UC_HOOK_BLOCK,
                          o ? reinterpret_cast<void*>(&Cpu::on_block<true>) : reinterpret_cast<void*>(&Cpu::on_block<false>),
                          this, 1, 0),
              "block hook");
    }
    open_ = false;
    // Numbered on from here with a gap: no skip repeats records from before (nor the rest
    // of one carried from the last run).
    history_.restart(history_.end() + 1);
    if (carried_.rest) drop_carried();
    observer_ = o;
    ff_.set_observed(o != nullptr);
}

void Cpu::observe_instructions(const std::vector<std::uint32_t>& addrs) {
    for (const auto& [addr, hook] : observed_hooks_) {
        uc_hook_del(uc_, hook);
        uc_ctl_remove_cache(uc_, addr, std::uint64_t{addr} + 4);
    }
    observed_hooks_.clear();
    for (std::uint32_t a : addrs) {
        if (observed_hooks_.count(a)) continue;
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_observed_instruction), this, a, a),
              "instruction hook");
        observed_hooks_[a] = h;
        uc_ctl_remove_cache(uc_, a, std::uint64_t{a} + 4);
    }
}

void Cpu::on_observed_instruction(uc_struct*, std::uint64_t addr, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (!c.observer_ || !c.open_) return;
    c.record({Executed::Kind::Instruction, 0, 0, 0, static_cast<std::uint32_t>(addr), 0, 0, c.open_block_.at});
}

// A skip repeats what was given since its first number: it is still kept (FastForward::
// Core::repeatable), took the cycles of the pass the skip repeats, and those go a whole
// number of times into the skip. The observer has it before the history takes it: a
// history whose table is full starts afresh there, without what it repeats.
void Cpu::record_repeat(std::uint64_t skip) {
    const FastForward::Skipped& k = ff_.skipped();
    const std::uint64_t seq = history_.end();
    const std::uint64_t before = cycles() - skip;
    const std::uint64_t stretch = k.from < seq ? before - history_.at(k.from) : 0;
    if (stretch != k.period || stretch == 0 || skip % stretch != 0)
        throw std::logic_error(std::string("fast-forward: a ") + to_string(k.why) + " skip of " +
                               std::to_string(skip) + " cycles, passes of " + std::to_string(k.period) +
                               ", repeats records that took " + std::to_string(stretch));
    const Repeat r{k.why, seq, k.from, skip / stretch, skip, &history_};
    observer_->repeated(r);
    history_.add_repeat(k.from, r.times, before, skip);
}

bool Cpu::code16(std::uint32_t addr, std::uint16_t& out) const {
    const std::uint8_t* p = chip::in_flash(addr, 2) ? host_at(addr, 2) : nullptr;
    if (p) std::memcpy(&out, p, 2);
    return p != nullptr;
}

const std::uint8_t* Cpu::host_at(std::uint32_t addr, std::uint32_t n) const {
    for (const auto& r : regions_)
        if (addr - r.base < r.size && n <= r.size - (addr - r.base)) return r.host + (addr - r.base);
    return nullptr;
}

// The set's registers, the first of Regs' (the rest stay 0).
Cpu::Regs Cpu::regs(FastForward::RegSet set) const {
    const unsigned n = static_cast<unsigned>(set);
    reg_buf_ = {};
    uc_reg_read_batch(uc_, const_cast<int*>(kRegIds), const_cast<void**>(reg_ptrs_.data()), static_cast<int>(n));
    return reg_buf_;
}

std::uint64_t Cpu::cycles_for(Picos t) const {
    // The first cycle count whose time_of() reaches t.
    if (t == kNever) return ~0ull;
    if (t <= base_time_) return 0;
    // Within a cycle or two in double (53 bits: days of cycles); time_of() settles the last.
    const double guess = static_cast<double>(t - base_time_) * hclk_ / static_cast<double>(kPicosPerSecond);
    std::uint64_t c = static_cast<std::uint64_t>(guess);
    while (time_of(c) < t) ++c;
    while (c > 0 && time_of(c - 1) >= t) --c;
    return c;
}

void Cpu::update_stop() {
    Picos hard = sched_.next_fenced();
    if (goal_ && goal_->hard && goal_->until < hard) hard = goal_->until;
    if (hard != hard_at_) {
        hard_at_ = hard;
        hard_cycles_ = cycles_for(hard);
    }
    Picos t = sched_.next_due();
    if (goal_ && goal_->until < t) t = goal_->until;
    if (hard < t) t = hard;
    if (t != stop_at_) {
        stop_at_ = t;
        stop_cycles_ = cycles_for(t);
    }
}

// Events fired from the CPU loop: the loop state is new; after a fenced one (a bench's
// radio looked at the air) the loops are seen afresh, so that no skip repeats a pass that
// looked at the air, whose later passes could see it change without an event.
void Cpu::fire_due(Picos t) {
    ff_.disturb();
    sched_.advance_to(t);
    if (sched_.fenced_fired() != fenced_seen_) {
        fenced_seen_ = sched_.fenced_fired();
        external();
    }
}

void Cpu::block_at(std::uint32_t pc) {
    blocked_ = true;
    entry_stop_ = true;
    entry_pc_ = pc;
    uc_emu_stop(uc_);
}

// A skip may go on past this hard bound in the next run when it changes nothing but the
// time and the next event comes after the bound.
bool Cpu::may_carry() {
    if (!goal_ || !goal_->hard || !ff_.skips_carry()) return false;
    const Picos due = sched_.next_due();
    return stop_at_ < due && due != kNever;
}

bool Cpu::carries(std::uint32_t a) {
    const Carried& k = carried_;
    return a == k.addr && cycles_ == k.cycles && sched_.fired() == k.fired && stats_.exceptions == k.exceptions &&
           externals_ == k.externals && events_.generation() == k.generation && sched_.next_due() == k.due &&
           goal_ && !stepping_ && ff_.enabled() && ff_.skips_carry();
}

void Cpu::drop_carried() {
    carried_.rest = 0;
    ff_.forget();  // it counted on the skip made whole
    ++externals_;
}

// The whole passes of `skip` before the run's stop are made now (`skip` is left at them);
// true when the rest is carried to the next run, which stops here. A skip that was not cut
// (or not one that may be carried) is left as it is.
bool Cpu::cut_skip(std::uint32_t a, std::uint64_t& skip) {
    const bool carried = carried_.rest != 0;
    if (!carried) {
        const SkipKind why = ff_.skipped().why;
        if (!may_carry() || why == SkipKind::CountedWait || why == SkipKind::TickFold) return false;
    }
    if (cycles_ + skip <= stop_cycles_) {
        carried_.rest = 0;
        return false;
    }
    const std::uint64_t period = carried ? carried_.period : ff_.skipped().period;
    const std::uint64_t part = stop_cycles_ > cycles_ && period ? (stop_cycles_ - cycles_) / period * period : 0;
    // The run's last stretch (no bound: its last block ends past the limit), or nothing made
    // in this run yet and no whole pass fits: the passes run from here.
    if (!goal_->hard || (part == 0 && cycles() == run_from_)) {
        drop_carried();
        skip = part;
        return false;
    }
    cycles_ += part;
    stats_.skipped_cycles += part;
    carried_ = {a, cycles_, skip - part, period, sched_.fired(), stats_.exceptions, externals_, events_.generation(),
                sched_.next_due()};
    return true;
}

Picos Cpu::quiet_until() {
    Picos t = now();
    if (sched_.fired() == quiet_fired_ && stats_.exceptions == quiet_exceptions_ && externals_ == quiet_externals_)
        t = std::max(t, std::min(quiet_to_, sched_.next_due()));
    // An armed fold of the ticks: its spans, ticks and handlers among them, repeat up to the
    // first event that does not move with them.
    if (const Picos fold = ff_.proven_until(); fold > t) t = std::max(t, std::min(fold, sched_.next_fixed()));
    return t;
}

void Cpu::on_clock(const ClockTree& before, const ClockTree& after) {
    if (before.hclk != after.hclk) {
        // Cycles so far ran at the old clock; count on from here at the new one.
        base_time_ = time_of(cycles_);
        total_cycles_ += cycles_;
        cycles_ = block_start_ = 0;
        set_hclk(after.hclk);
        stop_cycles_ = cycles_for(stop_at_);
        hard_cycles_ = cycles_for(hard_at_);
    }
    external();
}

void Cpu::stop(StopReason r, std::uint32_t pc, std::uint32_t addr, std::string detail) {
    if (stopped_) return;  // the first reason stands
    if (r == StopReason::Fault) finish_block(pc);  // a fault is final: the block ran up to pc
    stopped_ = true;
    stop_ = StopInfo{r, pc, addr, std::move(detail)};
    if (uc_) uc_emu_stop(uc_);
}

void Cpu::stop_at_block(std::uint32_t a, StopReason r, std::uint32_t addr, std::string detail) {
    if (!stopped_) {
        block_stop_ = true;
        entry_pc_ = a;
    }
    stop(r, a, addr, std::move(detail));
}

StopInfo Cpu::run(const RunGoal& goal) {
    goal_ = &goal;
    struct Clear {
        const RunGoal*& g;
        ~Clear() { g = nullptr; }
    } clear{goal_};

    if (stopped_ && stop_.reason == StopReason::Fault) return stop_;  // a fault is final
    if (step_hook_ && !stepping_) {
        uc_hook_del(uc_, step_hook_);
        step_hook_ = 0;
        drop_translations();
    }
    stopped_ = false;
    blocked_ = false;
    run_from_ = cycles();
    ff_.clear_idle_note();
    hard_at_ = kNever - 1;  // force a recompute
    for (;;) {
        // Resumed inside a block that has counted: it runs to its end first.
        if (resume_at_ == ~0u || (reg(UC_ARM_REG_PC) & ~1u) != resume_at_) {
            resume_at_ = ~0u;
            const Picos t = now();
            update_stop();
            // At the hard bound: what is due from there fires when the bound has moved on.
            if (t >= hard_at_) return StopInfo{StopReason::TimeReached, reg(UC_ARM_REG_PC), 0, {}};
            // An event may change what a loop reads later in its pass: the loop state is new.
            if (sched_.next_due() <= t) fire_due(t);
            else sched_.advance_to(t);
            if (stopped_) return stop_;
            if (goal.condition && goal.condition()) return StopInfo{StopReason::Condition, reg(UC_ARM_REG_PC), 0, {}};
            if (t >= goal.until) return StopInfo{StopReason::TimeReached, reg(UC_ARM_REG_PC), 0, ff_.idle_note()};
            if (sleep_ != Sleep::Awake) {
                // Asleep in a WFI or WFE (1 + W cycles: W until the wake-up): on to the next
                // event, which may wake it.
                if (!woken()) {
                    const Picos next = std::min({sched_.next_due(), goal.until, hard_at_});
                    if (next == kNever)
                        return StopInfo{StopReason::EndlessLoop, reg(UC_ARM_REG_PC), 0,
                                        "asleep in a WFI or WFE that nothing will wake"};
                    sleep_until(cycles_for(next));
                    continue;
                }
                sleep_ = Sleep::Awake;
            }
            recheck_ = false;
            if (!enter_exception(reg(UC_ARM_REG_PC))) return stop_;
            // A pending exception held back by PRIMASK/BASEPRI: the block hook watches for
            // the mask to drop (taken at the next block, not the next instruction).
            masked_pending_ = scs_.any_pending();
        }

        stop_at_ = kNever - 1;  // force a recompute
        update_stop();
        const std::uint32_t pc = reg(UC_ARM_REG_PC);
        if (pc == (kUntil & ~1u)) {
            stop(StopReason::Fault, pc, 0, "jump to " + hex(kUntil));
            return stop_;
        }
        if (thumb_clear_ && invalid_state_fault()) return stop_;
        ++stats_.slices;
        const std::uint64_t entry_before = block_total_;
        entry_stop_ = block_stop_ = false;
        step_count_ = 0;
        const uc_err e = uc_emu_start(uc_, pc | 1, kUntil, 0, 0);
        if (e != UC_ERR_OK && !stopped_) stop(StopReason::Fault, reg(UC_ARM_REG_PC), 0, uc_strerror(e));
        // The engine's PC after a stop in the block hook may be stale (once a code hook has
        // existed, or where the block was reached by a chained jump): the block's address is
        // the PC.
        if (entry_stop_ || block_stop_) set_reg(UC_ARM_REG_PC, entry_pc_ | 1);
        if (retranslate_size_) retranslate_divides();
        if (watch_restore_) restore_watched_registers();
        if (reset_pending_ && !stopped_) {
            reset_pending_ = false;
            cycles_ = std::max(block_start_, cycles_for(reset_at_));  // the block's rest did not count
            if (reset_handler_) reset_handler_();
            if (stepping_) return StopInfo{StopReason::Stepped, reg(UC_ARM_REG_PC), 0, {}};
            continue;
        }
        reset_pending_ = false;
        if (stopped_) return stop_;
        if (!entry_stop_) sleep_ = waits_after_block();
        if (blocked_) {
            blocked_ = false;
            return StopInfo{StopReason::TimeReached, reg(UC_ARM_REG_PC), 0, {}};
        }
        if (stepping_ && !entry_stop_) {
            // One instruction ran (with an IT instruction, the ones its condition skipped: the
            // engine runs nothing for them). Unless it was its block's last, the block goes on
            // after it; if it was, the engine stopped before the next block's first
            // instruction, and that block counted when it was entered: the run goes on inside
            // it either way.
            const std::uint32_t now_pc = reg(UC_ARM_REG_PC);
            const std::uint32_t now = now_pc & ~1u;
            const bool entered = block_total_ != entry_before && current_block_ == now;
            const bool on = current_block_ <= pc && now > pc && now < block_end_;
            resume_at_ = entered || on ? now : ~0u;
            return StopInfo{StopReason::Stepped, now_pc, 0, {}};
        }
    }
}

// The engine returned at the end of the block that ran last, after its last instruction:
// a WFI or WFE halted the core there.
Cpu::Sleep Cpu::waits_after_block() const {
    if (current_block_ == ~0u || (reg(UC_ARM_REG_PC) & ~1u) != block_end_ || block_end_ - current_block_ > 4096)
        return Sleep::Awake;
    thumb::Insn last;
    for (std::uint32_t a = current_block_; a < block_end_; a += last.size) {
        std::uint16_t h[2] = {};
        if (uc_mem_read(uc_, a, h, sizeof h) != UC_ERR_OK) return Sleep::Awake;
        last = thumb::decode(h[0], h[1]);
    }
    if (last.op != thumb::Op::Hint) return Sleep::Awake;
    return last.imm == thumb::kWfi ? Sleep::Wfi : last.imm == thumb::kWfe ? Sleep::Wfe : Sleep::Awake;
}

// WFI wakes for an exception that would preempt were PRIMASK clear, WFE for one that would
// (the event register, set by SEV, is not modelled: every WFE sleeps).
bool Cpu::woken() const {
    const bool primask = sleep_ == Sleep::Wfe && (reg(UC_ARM_REG_PRIMASK) & 1);
    const int priority =
        scs_.execution_priority(primask, reg(UC_ARM_REG_BASEPRI), reg(UC_ARM_REG_FAULTMASK) & 1);
    return scs_.any_pending() && scs_.next_to_take(priority) != 0;
}

// The core asleep until `cycles`: W cycles of its WFI or WFE, a record of their own.
void Cpu::sleep_until(std::uint64_t c) {
    if (c <= cycles_) return;
    finish_block(block_end_);
    const std::uint64_t from = cycles();
    cycles_ = c;
    if (observer_)
        record({Executed::Kind::Sleep, 0, 0, 0, block_end_, 0, cycles() - from, from});
    external();
}

StopInfo Cpu::step() {
    const RunGoal goal{kNever, {}, {}};
    stepping_ = true;
    step_over_ = reg(UC_ARM_REG_PC) & ~1u;
    // A code hook counts the step's instruction and stops before the next. Only code
    // translated while it exists calls it: the first of a row of steps translates afresh,
    // and so does the next run. (The engine's own count, uc_emu_start's last argument,
    // flushes its whole code cache when a run without it follows: a gigabyte resident.)
    if (!step_hook_) {
        check(uc_hook_add(uc_, &step_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_step_code), this, 1, 0),
              "step hook");
        drop_translations();
    }
    StopInfo s = run(goal);
    stepping_ = false;
    step_over_ = ~0u;
    return s;
}

void Cpu::set_breakpoint(std::uint32_t addr) {
    if (breakpoints_.count(addr)) return;
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_breakpoint), this, addr, addr),
          "breakpoint hook");
    breakpoints_[addr] = h;
    sync_breakpoints();
    uc_ctl_remove_cache(uc_, addr, std::uint64_t{addr} + 4);
}

void Cpu::clear_breakpoint(std::uint32_t addr) {
    auto it = breakpoints_.find(addr);
    if (it == breakpoints_.end()) return;
    uc_hook_del(uc_, it->second);
    breakpoints_.erase(it);
    sync_breakpoints();
    uc_ctl_remove_cache(uc_, addr, std::uint64_t{addr} + 4);
}

void Cpu::sync_breakpoints() {
    std::vector<std::uint32_t> addrs;
    for (const auto& [addr, hook] : breakpoints_) addrs.push_back(addr);
    ff_.set_breakpoints(std::move(addrs));
}

// Added after the other code hooks: at the instruction after the step's, those wait
// (step_done()) and this one stops the engine before it runs.
void Cpu::on_step_code(uc_struct* uc, std::uint64_t, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (c.stepping_ && ++c.step_count_ > 1) uc_emu_stop(uc);
}

void Cpu::on_breakpoint(uc_struct*, std::uint64_t address, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const auto a = static_cast<std::uint32_t>(address);
    // A step ends after its one instruction by the engine's count, also where the next one
    // has a breakpoint: the step is what stopped there.
    if (c.stopped_ || c.entry_stop_ || a == c.step_over_ || c.stepping_) return;
    if (c.hits_) {
        c.hits_->push_back(Hit{c.place_of(a), false, {}});
        return;
    }
    c.resume_at_ = a;  // its block has counted at its entry
    c.stop(StopReason::Breakpoint, a, 0, {});
}

Cpu::BlockInfo Cpu::block_info_slow(std::uint32_t addr, std::uint32_t size) {
    HotInfo& hot = hot_infos_[hot_index(addr)];
    std::uint32_t* slot = nullptr;
    if (chip::in_flash(addr)) {
        slot = &flash_counts_.at((addr - chip::kFlashBase) / 2);
    } else {
        slot = &other_counts_[(std::uint64_t{size} << 32) | addr];
    }
    if (*slot != 0 && (*slot >> 16) == size) {
        hot = {addr, *slot};
        return BlockInfo{*slot & 0x7FFF, (*slot & 0x8000) != 0};
    }
    // The code is read from the host buffer behind it where there is one.
    ++stats_.block_decodes;
    std::array<std::uint8_t, 4096> buf;
    const std::uint8_t* code = code_at(addr, size, buf);
    std::uint32_t n = 0;
    bool quiet = true;
    for (std::uint32_t i = 0; i + 1 < size;) {
        const std::uint16_t h1 = static_cast<std::uint16_t>(code[i] | code[i + 1] << 8);
        const bool wide = thumb::is_32bit(h1);
        const std::uint16_t h2 =
            wide && i + 3 < size ? static_cast<std::uint16_t>(code[i + 2] | code[i + 3] << 8) : 0;
        quiet = quiet && thumb::decode(h1, h2).writes_nothing();
        i += wide ? 4 : 2;
        ++n;
    }
    if (n == 0) n = 1;
    if (n > 0x7FFF) n = 0x7FFF;
    *slot = (size << 16) | (quiet ? 0x8000 : 0) | n;
    hot = {addr, *slot};
    return BlockInfo{n, quiet};
}

// The block's bytes: from the host buffer behind it where there is one, else read into buf
// (size cut to the buffer).
const std::uint8_t* Cpu::code_at(std::uint32_t addr, std::uint32_t& size, std::array<std::uint8_t, 4096>& buf) {
    if (const std::uint8_t* p = host_at(addr, size)) return p;
    if (size > buf.size()) size = static_cast<std::uint32_t>(buf.size());
    uc_mem_read(uc_, addr, buf.data(), size);
    return buf.data();
}

const cycles::BlockCost& Cpu::block_cost_slow(std::uint32_t addr, std::uint32_t size) {
    const Costed*& hot = hot_costs_[hot_index(addr)];
    std::int32_t* slot = chip::in_flash(addr) ? &flash_costs_.at((addr - chip::kFlashBase) / 2)
                                              : &other_costs_.try_emplace((std::uint64_t{size} << 32) | addr, -1).first->second;
    if (*slot >= 0 && costs_[static_cast<std::size_t>(*slot)].size == size) {
        cur_cost_ = hot = &costs_[static_cast<std::size_t>(*slot)];
        return cur_cost_->cost;
    }
    std::array<std::uint8_t, 4096> buf;
    std::uint32_t n = size;
    const std::uint8_t* code = code_at(addr, n, buf);
    costs_.push_back({addr, size, cycles::cost_block({code, n}, addr, chip::in_flash(addr), fetch_)});
    *slot = static_cast<std::int32_t>(costs_.size() - 1);
    cur_cost_ = hot = &costs_.back();
    return cur_cost_->cost;
}

// A block with divides runs first in a translation that has their hooks: the first time
// it is seen, the engine stops at its entry (nothing has counted yet) and the run loop
// hooks them and drops the translation.
bool Cpu::hook_divides(std::uint32_t addr, std::uint32_t size, const cycles::BlockCost& cost) {
    if (!divide_blocks_.insert((std::uint64_t{size} << 32) | addr).second) return false;
    divides_to_hook_ = cost.divides;
    retranslate_addr_ = addr;
    retranslate_size_ = size;
    return true;
}

void Cpu::retranslate_divides() {
    for (std::uint32_t a : divides_to_hook_) {
        if (divide_hooks_.count(a)) continue;
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_divide), this, a, a),
              "divide hook");
        divide_hooks_[a] = hook;
    }
    uc_ctl_remove_cache(uc_, retranslate_addr_, std::uint64_t{retranslate_addr_} + retranslate_size_);
    divides_to_hook_.clear();
    retranslate_size_ = 0;
}

// Before the divide runs: its operands decide how early it terminates. The block has
// counted the table's 2 cycles; the rest shifts the block's later accesses too. The
// instruction is read again each time (code in SRAM may have changed under the hook).
void Cpu::on_divide(uc_struct* uc, std::uint64_t addr, std::uint32_t, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    std::uint16_t h[2] = {};
    if (c.step_done() || !c.cycle_model_ || uc_mem_read(uc, addr, h, sizeof h) != UC_ERR_OK) return;
    // SP or PC as an operand is unpredictable: the table's 2.
    const thumb::Insn d = thumb::decode(h[0], h[1]);
    if (d.cls != cycles::Class::Divide || d.rn < 0 || d.rm < 0 || d.rn >= 13 || d.rm >= 13) return;
    std::uint32_t n = c.reg(kRegIds[d.rn]), m = c.reg(kRegIds[d.rm]);
    if (d.sign) {  // SDIV: by the magnitudes
        if (n >> 31) n = 0u - n;
        if (m >> 31) m = 0u - m;
    }
    const unsigned extra = cycles::divide_cycles(n, m) - cycles::row(cycles::Class::Divide).cycles;
    c.cycles_ += extra;
    c.access_extra_ += extra;
}

void Cpu::taken_refill(std::uint32_t next) {
    if (taken_extra_ && next != fallthrough_) cycles_ += taken_extra_;
    taken_extra_ = 0;
}

// APB1 (0x4000_0000-0x4000_FFFF) and APB2 (0x4001_0000-0x4001_FFFF) sit behind the bridge;
// the AHB peripherals, the private peripheral bus and memory do not.
unsigned Cpu::apb_extra(std::uint32_t addr) const {
    if (addr - 0x4000'0000u >= 0x2'0000u) return 0;
    const ClockTree& t = clocks_.tree();
    const std::uint32_t pclk = addr < 0x4001'0000u ? t.pclk1 : t.pclk2;
    return cycles::apb_access_extra(pclk ? t.hclk / pclk : 1);
}

template <bool kObserved>
void Cpu::on_block(uc_struct*, std::uint64_t address, std::uint32_t size, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const std::uint32_t a = static_cast<std::uint32_t>(address);
    if (c.watch_pending_) {  // the last block's last instruction made a watched access
        c.stop_before_watched_access();
        if (!c.hits_) return;
    }
    if (c.resume_at_ != ~0u) {
        // Going on inside the block that stopped for the debugger: it has counted.
        const bool inside = a == c.resume_at_;
        c.resume_at_ = ~0u;
        if (inside) return;
    }
    if (a == c.default_handler_) {
        const std::uint32_t ipsr = c.reg(UC_ARM_REG_IPSR);
        std::string detail;
        if (ipsr != 0) {
            // Entered as an exception: name it and where it came from.
            std::uint32_t ret = 0;
            const std::uint32_t sp = c.reg(UC_ARM_REG_SP);
            if (c.sram_ && sp - c.sram_base_ + 32 <= c.sram_size_) std::memcpy(&ret, c.sram_ + (sp - c.sram_base_) + 24, 4);
            detail = "exception " + std::to_string(ipsr) + " taken at PC " + hex(ret);
        }
        c.finish_block(a);
        c.stop_at_block(a, StopReason::DefaultHandler, 0, detail);
        return;
    }
    // The block's cost, looked up once (again only when events fired, which may change the costs).
    const cycles::BlockCost* cost = nullptr;
    if (c.cycle_model_) {
        cost = &c.block_cost(a, size);
        const cycles::BlockCost& bc = *cost;
        if (!bc.divides.empty() && c.hook_divides(a, size, bc)) {
            c.entry_stop_ = true;  // to be translated again with its divides hooked
            c.entry_pc_ = a;
            uc_emu_stop(c.uc_);
            return;
        }
        c.taken_refill(a);
    }
    if constexpr (kObserved) c.finish_block(a);  // the block before, with the refill of its branch here
    if (c.crosses_hard(cost)) return c.block_at(a);
    // Due events and exceptions first: they happen before the instruction at `a`.
    const bool due = c.cycles_ >= c.stop_cycles_ || c.recheck_ ||
                     (c.masked_pending_ && c.scs_.next_to_take(c.execution_priority()) != 0);
    if (due && !c.fire_in_block() && !c.enter_in_block(a)) {
        c.entry_stop_ = true;
        c.entry_pc_ = a;
        uc_emu_stop(c.uc_);
        return;
    }
    if (due && (c.entered_ || c.stopped_)) {  // the handler runs next, or nothing: not this block
        c.entered_ = false;
        return;
    }
    if (due) cost = nullptr;
    if (c.goal_)
        for (std::uint32_t p : c.goal_->pcs)
            if (a == p) {
                c.stop_at_block(a, StopReason::PcReached);
                return;
            }
    const BlockInfo info = c.block_info(a, size);
    // A skip carried over from the last run goes on only at its entry with nothing changed.
    if (c.carried_.rest && !c.carries(a)) c.drop_carried();
    // A debugger's step runs its one instruction, never a skip.
    if (c.ff_.enabled() && !c.stepping_) {
        FastForward::Verdict v;
        if (c.carried_.rest) {
            v.skip = c.carried_.rest;  // the unit saw it whole in the run before
        } else {
            const bool carry = !kObserved && c.may_carry();
            v = c.ff_.at_block({a, size, info.quiet, c.cycles_, c.stop_cycles_, c.stop_at_ != kNever,
                                carry ? c.cycles_for(c.sched_.next_due()) : c.stop_cycles_});
            if (v.skip) {
                c.quiet_to_ = c.sched_.next_due();
                c.quiet_fired_ = c.sched_.fired();
                c.quiet_exceptions_ = c.stats_.exceptions;
                c.quiet_externals_ = c.externals_;
                ++c.stats_.skips;
            }
        }
        if (v.end == FastForward::End::EndlessLoop) return c.stop_at_block(a, StopReason::EndlessLoop);
        if (v.end == FastForward::End::IdleForever) return c.stop_at_block(a, StopReason::IdleForever, v.addr, v.detail);
        // The part before the run's stop (whole passes); the rest, if any, in the next run.
        if (v.skip && c.cut_skip(a, v.skip)) return c.block_at(a);
        if (v.skip) {
            c.cycles_ += v.skip;
            if constexpr (kObserved) c.record_repeat(v.skip);
            c.stats_.skipped_cycles += v.skip;
            c.stats_.replayed_events = c.ff_.replayed_events();
            c.stats_.counted_skips = c.ff_.counted_skips();
            c.stats_.resumed_skips = c.ff_.resumed_skips();
            c.stats_.folded_spans = c.ff_.folded_spans();
            if (c.crosses_hard(cost ? cost : (c.cycle_model_ ? &c.block_cost(a, size) : nullptr))) {
                c.ff_.not_run();  // the block runs after the stop, entered again
                return c.block_at(a);
            }
            if (c.cycles_ >= c.stop_cycles_) {
                cost = nullptr;
                if (!c.fire_in_block()) {
                    c.ff_.not_run();  // the block runs after the stop, entered again
                    c.entry_stop_ = true;
                    c.entry_pc_ = a;
                    uc_emu_stop(c.uc_);
                    return;
                }
            }
        }
    }
    const std::uint32_t n = info.count;
    if constexpr (kObserved) {
        c.open_ = true;
        c.open_block_ = {Executed::Kind::Block, 0, static_cast<std::uint16_t>(size), n, a, 0, 0, c.cycles()};
    }
    c.block_end_ = a + size;
    c.block_start_ = c.cycles_;
    c.block_accesses_ = 0;
    c.block_total_ = c.total_cycles_ + c.cycles_;
    if (c.cycle_model_) {
        const cycles::BlockCost& bc = cost ? *cost : c.block_cost(a, size);
        c.cycles_ += bc.cycles;
        c.fallthrough_ = a + size;
        c.taken_extra_ = bc.ends_in_branch ? bc.taken_extra : 0;
        c.access_index_ = 0;
        c.access_extra_ = 0;
    } else {
        c.cycles_ += n;
    }
    c.stats_.instructions += n;
    c.current_block_ = a;
    if (c.entry_target_ != ~0ull) {  // run_to_entry()
        if (c.block_total_ == c.entry_target_) {  // counted, nothing run yet
            c.resume_at_ = a;
            c.stop_at_block(a, StopReason::Stepped);
        } else {
            c.before_target_ = Place{c.block_total_, a, size, 0, true};
        }
    }
}

// Events due at a block entry fire right there when nothing needs the engine stopped:
// the same time and order as a stop would give, without its cost (an engine restart costs
// about as much as a thousand instructions). Returns false when the engine must stop:
// the run's limit or condition, an exception to enter, or a debugger step.
bool Cpu::fire_in_block() {
    if (stepping_ || !goal_) return false;
    const Picos t = now();
    auto must_enter = [&] { return scs_.any_pending() && scs_.next_to_take(execution_priority()) != 0; };
    if (t >= goal_->until || t >= hard_at_ || must_enter()) return false;
    if (sched_.next_due() <= t) fire_due(t);
    if (stopped_ || (goal_->condition && goal_->condition())) return false;
    if (must_enter()) return false;
    recheck_ = false;
    masked_pending_ = scs_.any_pending();
    update_stop();
    ++stats_.inline_events;
    return cycles_ < stop_cycles_;
}

// An exception taken at a block entry without leaving the engine (a restart costs about
// as much as a thousand instructions): what the run loop does between two slices, when it
// would only fire the due events and enter the exception. The PC written last makes the
// engine drop the block and go on at the handler. Returns false when the engine must stop.
bool Cpu::enter_in_block(std::uint32_t pc) {
    if (!inline_exceptions_ || stepping_ || !goal_ || stopped_) return false;
    const Picos t = now();
    if (t >= goal_->until || t >= hard_at_) return false;
    if (sched_.next_due() <= t) fire_due(t);
    if (stopped_ || (goal_->condition && goal_->condition())) return false;
    if (!scs_.any_pending() || scs_.next_to_take(execution_priority()) == 0) return false;
    recheck_ = false;
    if (!enter_exception(pc)) {  // stopped before the PC was written
        entry_stop_ = true;
        entry_pc_ = pc;
        return true;
    }
    masked_pending_ = scs_.any_pending();
    stop_at_ = kNever - 1;  // force a recompute
    update_stop();
    ++stats_.inline_exceptions;
    entered_ = true;
    return true;
}

std::uint32_t Cpu::access(std::uint32_t addr, unsigned size, std::uint32_t value, bool write) {
    if (cycle_model_ && cur_cost_) {
        // At its instruction's cycle; events due by then happen first.
        const auto& at = cur_cost_->cost.access_cycles;
        const std::uint64_t off = at.empty() ? 0 : at[std::min<std::size_t>(access_index_, at.size() - 1)];
        ++access_index_;
        const Picos t = time_of(block_start_ + off + access_extra_);
        if (sched_.next_due() <= t) {
            fire_due(t);
            recheck_ = true;
        }
        sched_.set_now(t);
        const unsigned extra = apb_extra(addr);
        access_extra_ += extra;
        cycles_ += extra;
    } else {
        sched_.set_now(time_of(block_start_));
    }
    ++stats_.bus_accesses;
    const BusBlock* b = bus_.find(addr);
    std::uint32_t v = 0;
    bool pure = !write;
    if (!b) {
        const std::uint32_t pc = access_pc(addr, size, write);
        if (unmapped_) unmapped_(addr, size, write, pc);
        stop(StopReason::Fault, pc, addr,
             std::string(write ? "write to" : "read of") + " unmapped peripheral address " + hex(addr));
    } else if (b->clocked && !b->clocked()) {
        if (events_.wants(kind::gated)) events_.emit(Event{sched_.now(), GatedAccess{b->name, addr - b->base, write}});
    } else if (write) {
        b->model->write(addr - b->base, size, value);
    } else {
        v = b->model->read(addr - b->base, size);
        pure = b->model->read_is_pure(addr - b->base);
    }
    ff_.on_access(addr, size, v, write, pure, b != nullptr, write && b && b->model->write_is_output(addr - b->base),
                  current_block_);
    ++block_accesses_;
    update_stop();
    return v;
}

std::uint64_t Cpu::on_mmio_read(uc_struct*, std::uint64_t offset, unsigned size, void* page) {
    auto* p = static_cast<Page*>(page);
    return p->cpu->access(p->base + static_cast<std::uint32_t>(offset), size, 0, false);
}

void Cpu::on_mmio_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* page) {
    auto* p = static_cast<Page*>(page);
    p->cpu->access(p->base + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value), true);
}

std::uint32_t Cpu::bus_read(std::uint32_t addr, unsigned size) {
    block_start_ = cycles_;
    cur_cost_ = nullptr;  // a host access: at the current time, no bus cycles
    return access(addr, size, 0, false);
}

void Cpu::bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    block_start_ = cycles_;
    cur_cost_ = nullptr;
    access(addr, size, value, true);
    external();
}

bool Cpu::on_bad_memory(uc_struct*, int type, std::uint64_t addr, int size, std::int64_t value, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    const char* what = "bad memory access";
    switch (type) {
    case UC_MEM_READ_UNMAPPED: what = "read of unmapped address"; break;
    case UC_MEM_WRITE_UNMAPPED: what = "write to unmapped address"; break;
    case UC_MEM_FETCH_UNMAPPED: what = "execution from unmapped address"; break;
    case UC_MEM_WRITE_PROT: what = "write to read-only memory"; break;
    case UC_MEM_READ_PROT: what = "read of protected memory"; break;
    case UC_MEM_FETCH_PROT: what = "execution from non-executable memory"; break;
    default: break;
    }
    const std::uint32_t a = static_cast<std::uint32_t>(addr);
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    std::uint32_t pc = fetch ? a : c.reg(UC_ARM_REG_PC);
    if (!fetch && c.guard_) {  // the engine gives the block's start: find the instruction
        const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        pc = c.guard_->locate(c.current_block_, c.block_end_, a, static_cast<unsigned>(size), write,
                              write ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(value)) : std::nullopt,
                              c.block_accesses_);
    }
    if ((type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED) && c.unmapped_)
        c.unmapped_(a, static_cast<unsigned>(size), type == UC_MEM_WRITE_UNMAPPED, pc);
    c.stop(StopReason::Fault, pc, a, std::string(what) + " " + hex(a) + " (" + std::to_string(size) + " bytes)");
    return false;
}

std::uint32_t Cpu::access_pc(std::uint32_t addr, unsigned size, bool write) const {
    if (!goal_ || !guard_) return reg(UC_ARM_REG_PC) & ~1u;
    return guard_->locate(current_block_, block_end_, addr, size, write, std::nullopt, block_accesses_);
}

bool Cpu::on_invalid_instruction(uc_struct*, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    c.stop(StopReason::Fault, c.reg(UC_ARM_REG_PC), 0, "undefined instruction");
    return false;
}

void Cpu::on_intr(uc_struct*, std::uint32_t intno, void* self) {
    Cpu& c = *static_cast<Cpu*>(self);
    if (intno == 8) {  // EXC_RETURN loaded into the PC in handler mode
        c.exception_return();
        return;
    }
    // An SVC is raised with the PC past it (its return address): report the SVC itself,
    // as the other faults report their instruction. SVC is 16-bit only.
    const std::uint32_t pc = c.reg(UC_ARM_REG_PC) - (intno == 2 ? 2 : 0);
    c.stop(StopReason::Fault, pc, 0, interrupt_name(intno));
}

int Cpu::execution_priority() const {
    static constexpr std::array<int, 3> kMasks = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
    std::array<std::uint32_t, 3> m;
    get_regs(kMasks, m);
    return scs_.execution_priority(m[0] & 1, m[1], m[2] & 1);
}

bool Cpu::enter_exception(std::uint32_t pc) {
    const unsigned exc = scs_.next_to_take(execution_priority());
    if (exc == 0) return true;
    // The frame's registers (r0-r3, r12, LR first), SP, xPSR, IPSR, CONTROL and the flags.
    static constexpr std::array<int, 11> kRead = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,   UC_ARM_REG_R3,
                                                  UC_ARM_REG_R12, UC_ARM_REG_LR,  UC_ARM_REG_SP,   UC_ARM_REG_XPSR,
                                                  UC_ARM_REG_IPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_APSR_NZCV};
    std::array<std::uint32_t, 11> r;
    get_regs(kRead, r);
    const std::uint32_t ipsr = r[8];
    if (ipsr == 0 && (r[9] & 2)) {
        stop(StopReason::Fault, reg(UC_ARM_REG_PC), 0, "exception entry from the process stack (not modelled)");
        return false;
    }
    std::uint32_t frame[8];
    for (unsigned i = 0; i < 6; ++i) frame[i] = r[i];
    frame[6] = pc & ~1u;
    std::uint32_t sp = r[6];
    const bool realign = (sp & 4) != 0;
    sp = (sp - 32) & ~7u;
    frame[7] = (r[7] & ~kXpsrAlign) | (realign ? kXpsrAlign : 0);
    if (!sram_ || sp < sram_base_ || sp - sram_base_ + 32 > sram_size_) {
        stop(StopReason::Fault, pc, sp, "exception " + std::to_string(exc) + " frame outside SRAM at " + hex(sp));
        return false;
    }
    if (guard_ && !guard_->frame_allowed(pc & ~1u, sp, sizeof frame)) return false;
    std::memcpy(sram_ + (sp - sram_base_), frame, sizeof frame);

    std::uint32_t vector = 0;
    const std::uint32_t slot = scs_.vtor() + 4 * exc;
    // From the memory behind the engine's map where it is (the engine reads the same bytes).
    if (const std::uint8_t* p = host_at(slot, 4)) std::memcpy(&vector, p, 4);
    else if (uc_mem_read(uc_, slot, &vector, 4) != UC_ERR_OK) {
        stop(StopReason::Fault, pc, slot, "vector table entry " + hex(slot) + " unreadable");
        return false;
    }
    if (!(vector & 1)) {
        stop(StopReason::Fault, pc, slot, "vector of exception " + std::to_string(exc) + " is " + hex(vector) +
                                              " (no Thumb bit)");
        return false;
    }
    // The flags written back after IPSR refresh handler mode; the PC last.
    static constexpr std::array<int, 5> kWrite = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_IPSR, UC_ARM_REG_APSR_NZCV,
                                                  UC_ARM_REG_PC};
    set_regs(kWrite, {sp, ipsr == 0 ? 0xFFFF'FFF9 : 0xFFFF'FFF1, exc, r[10], vector});
    scs_.activate(exc);
    if (cycle_model_) taken_refill(pc & ~1u);  // the interrupted block left by its branch, or fell through
    finish_block(pc & ~1u);
    const std::uint64_t entry_at = cycles();
    cycles_ += kEntryCycles;
    if (cycle_model_) {
        cur_cost_ = nullptr;
        if (chip::in_flash(vector)) cycles_ += fetch_.wait_states;  // the handler's first fetch
    }
    if (observer_)
        record({Executed::Kind::ExceptionEntry, static_cast<std::uint8_t>(exc), 0, 0, vector & ~1u, 0,
                cycles() - entry_at, entry_at});
    ++stats_.exceptions;
    ff_.exception(true);
    return true;
}

void Cpu::exception_return() {
    static constexpr std::array<int, 3> kRead = {UC_ARM_REG_PC, UC_ARM_REG_IPSR, UC_ARM_REG_SP};
    std::array<std::uint32_t, 3> r;
    get_regs(kRead, r);
    const std::uint32_t exc_return = r[0] | 1;
    const std::uint32_t exc = r[1];
    if (exc_return != 0xFFFF'FFF9 && exc_return != 0xFFFF'FFF1) {
        stop(StopReason::Fault, exc_return, 0, "exception return " + hex(exc_return) + " (not modelled)");
        return;
    }
    const std::uint32_t sp = r[2];
    if (!sram_ || sp < sram_base_ || sp - sram_base_ + 32 > sram_size_) {
        stop(StopReason::Fault, exc_return, sp, "exception return with frame outside SRAM at " + hex(sp));
        return;
    }
    std::uint32_t frame[8];
    std::memcpy(frame, sram_ + (sp - sram_base_), sizeof frame);
    static constexpr std::array<int, 8> kWrite = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                                  UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
    set_regs(kWrite, {frame[0], frame[1], frame[2], frame[3], frame[4], frame[5],
                      sp + 32 + ((frame[7] & kXpsrAlign) ? 4 : 0), frame[7] & ~kXpsrAlign});
    // The flags as xPSR left them, written again: back to thread mode; the PC last.
    static constexpr std::array<int, 2> kLast = {UC_ARM_REG_APSR_NZCV, UC_ARM_REG_PC};
    set_regs(kLast, {reg(UC_ARM_REG_APSR_NZCV), frame[6] | 1});
    scs_.deactivate(exc);
    finish_block(exc_return);
    const std::uint64_t return_at = cycles();
    cycles_ += kReturnCycles;
    if (cycle_model_) {
        taken_extra_ = 0;
        cur_cost_ = nullptr;
        if (chip::in_flash(frame[6])) cycles_ += fetch_.wait_states;
    }
    if (observer_)
        record({Executed::Kind::ExceptionReturn, static_cast<std::uint8_t>(exc), 0, 0, frame[6] & ~1u, 0,
                cycles() - return_at, return_at});
    ff_.exception(false);
    // Tail-chain: a pending exception that may preempt now is entered by the run loop.
    if (scs_.next_to_take(execution_priority()) != 0 || cycles_ >= stop_cycles_) uc_emu_stop(uc_);
}

}  // namespace sim
