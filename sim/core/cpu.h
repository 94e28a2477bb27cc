// The Cortex-M4 core on the Unicorn engine, and the loop that runs it against the
// board's clock: it counts cycles, stops the engine when the next event is due, enters
// and leaves exceptions as the core does, and skips idle loops exactly.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/clocks.h"
#include "sim/core/cycle_table.h"
#include "sim/core/events.h"
#include "sim/core/execution_observer.h"
#include "sim/core/fast_forward.h"
#include "sim/core/memory_map.h"
#include "sim/core/paged_table.h"
#include "sim/core/scheduler.h"
#include "sim/core/sim_time.h"
#include "sim/core/state.h"

struct uc_struct;

namespace sim {

class SystemControl;
class MemoryGuard;

enum class StopReason {
    TimeReached,     // the run's time limit
    Condition,       // the run's condition came true (console text ...)
    PcReached,       // the PC reached one of the run's addresses
    EndlessLoop,     // a loop that changes nothing, and no event will ever come
    IdleForever,     // polling a register that no event will ever change
    DefaultHandler,  // the PC reached Default_Handler
    Fault,           // bad memory access, invalid instruction, unsupported exception ...
    ResetRequest,    // software asked for a system reset (AIRCR SYSRESETREQ)
    Breakpoint,      // the PC reached a debugger breakpoint
    Stepped,         // step() ran its one instruction
    Watchpoint,      // the instruction before the PC made a watched access (watch_hit())
};

struct StopInfo {
    StopReason reason = StopReason::TimeReached;
    std::uint32_t pc = 0;
    std::uint32_t addr = 0;  // faulting data address, where there is one
    std::string detail;      // one line: what happened

    std::string describe() const;  // "fault at PC 0x08000124: read of unmapped address 0x50000000"
    template <class IO>
    void state(IO& io) {
        io(reason, pc, addr, detail);
        io.check(reason <= StopReason::Watchpoint, "stop reason");
    }
};
const char* to_string(StopReason r);

struct RunGoal {
    Picos until = kNever;                // stop when simulated time reaches this
    std::vector<std::uint32_t> pcs;      // stop before executing any of these
    std::function<bool()> condition;     // checked after events fire
    // `until` is a bound the run never passes (a bench's horizon): it stops at the entry of
    // the first block whose data accesses could reach it, nothing at or after it fired, as
    // it does before a fenced event the clock's fence holds back (Scheduler::Order).
    bool hard = false;
};

class Cpu final : private FastForward::Core {
    friend class MemoryGuard;  // memory_guard.h: stores the firmware must never make

public:
    Cpu(Scheduler& sched, Clocks& clocks, SystemControl& scs, Bus& bus, EventBus& events);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // RAM-backed regions (host buffers the engine executes from directly).
    void map_memory(std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable);
    // Routes the 1 KB pages of [base, base+size) to the bus.
    void map_mmio(std::uint32_t base, std::uint32_t size);
    // Host-side writes into code: drop translated code of that range.
    void flush_code(std::uint32_t base, std::uint32_t size);

    void reset(std::uint32_t sp, std::uint32_t pc);
    StopInfo run(const RunGoal& goal);
    // Something beside this board's clock changed one of its models between two runs (a
    // bench's air judged a packet for its radio, an outside signal reached it): what the
    // loop detectors learnt before is stale, as after a host access.
    void changed_outside() { external(); }
    // The time up to which every event of the board's clock has fired: now(), or earlier
    // when the run stopped before due events (a hard bound, a fenced event).
    Picos settled() { return std::min(now(), sched_.next_due()); }
    // Until when the board provably does nothing but repeat the loop its last run skipped
    // (its next event: the loop's accesses repeat, so no model changes), or the spans of a
    // fold of its ticks that has repeated (up to the next event that does not move with
    // them), or now() when the run did not end in such a loop.
    Picos quiet_until();

    Picos now() const { return time_of(cycles_); }
    std::uint64_t cycles() const { return total_cycles_ + cycles_; }
    void set_default_handler(std::uint32_t addr) { default_handler_ = addr; }
    void set_fast_forward(bool on) { ff_.set_enabled(on); }
    // An exception due at a block entry is taken there without leaving the engine (on by
    // default; off: the engine stops and the run loop takes it, as the same run gives).
    void set_inline_exceptions(bool on) { inline_exceptions_ = on; }
    // Counted waits skipped over whole spans of timer ticks (on by default; off, each span
    // between two ticks is skipped on its own, for comparing the two).
    void set_tick_fold(bool on) { ff_.set_fold(on); }
    // The most events a span of a watched fold keeps (FastForward::kFoldEventsMax by default).
    void set_fold_events_max(std::size_t n) { ff_.set_fold_events_max(n); }
    void set_guard(MemoryGuard* g) { guard_ = g; }  // exact PCs of faulting accesses, guarded bands

    // Cycle model (off: one cycle per instruction). On, each block costs what the Cortex-M4's
    // timing table gives (cycle_table.h) at the flash's wait states and prefetch (set_fetch),
    // a taken branch its refill, an access to an APB peripheral the bridge's cycles, and each
    // peripheral access happens at its instruction's cycle within the block.
    void set_cycle_model(bool on);
    void set_fetch(cycles::Fetch f);  // FLASH_ACR LATENCY and PRFTBE as the flash interface has them
    bool cycle_model() const { return cycle_model_; }
    const cycles::Fetch& fetch() const { return fetch_; }

    // Execution accounting (execution_observer.h; null detaches): every block, exception
    // entry and return the core runs, with its cycles, and every stretch the fast-forward
    // skips as a repeat of records already given. It changes nothing the board does; a skip
    // whose records the core no longer keeps is not made (the next time they are kept).
    void set_execution_observer(ExecutionObserver* o);
    ExecutionObserver* execution_observer() const { return observer_; }
    // Instruction records for the instructions at these addresses each time one runs (an
    // instruction an IT block skips does not run), while an observer is attached.
    void observe_instructions(const std::vector<std::uint32_t>& addrs);
    // Host-side bus access (tests), at the current simulated time.
    std::uint32_t bus_read(std::uint32_t addr, unsigned size);
    void bus_write(std::uint32_t addr, unsigned size, std::uint32_t value);

    // Debugger support. A breakpoint stops a run before the instruction at addr, wherever
    // it lies in a block; step() runs one instruction. Neither moves time or events: a
    // block's cycles count once, at its entry, and a run resumed inside it finishes the
    // block before anything else happens, as if it had never stopped.
    void set_breakpoint(std::uint32_t addr);
    void clear_breakpoint(std::uint32_t addr);
    StopInfo step();

    // Watchpoints (cpu_debug.cpp), as the DWT's four comparators: a load or store that
    // touches [addr, addr + len) in SRAM stops the run with the PC at its instruction,
    // which has not yet run (gdb steps it to see the new value, as it does on ARM). While
    // any is set, every instruction is hooked (slower).
    enum class WatchKind { Write, Read, Access };
    static constexpr unsigned kWatchpoints = 4;
    bool set_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len);  // false: none free, not SRAM
    void clear_watchpoint(WatchKind kind, std::uint32_t addr, std::uint32_t len);
    struct WatchHit {
        WatchKind kind;
        std::uint32_t addr;    // the watchpoint's address
        std::uint32_t access;  // the access's address
    };
    const WatchHit& watch_hit() const { return watch_hit_; }  // of the last Watchpoint stop
    // step() ran an instruction that made a watched access (the stop says Stepped): true,
    // and the instruction is undone, the PC back at it, as at a run's Watchpoint stop.
    bool take_watch_hit();

    // xPSR as a debugger writes it: with the Thumb bit clear the next instruction faults
    // (INVSTATE), as on the core, where execution state stays Thumb-only.
    void set_xpsr(std::uint32_t v);
    std::uint32_t xpsr() const;
    // A peripheral or system register without side effects (Peripheral::peek); a block
    // whose clock is off reads 0. False where nothing is mapped.
    bool peek(std::uint32_t addr, unsigned size, std::uint32_t& out) const;
    bool mmio_mapped(std::uint32_t addr) const { return bus_.find(addr) != nullptr; }
    // A system reset of the core: registers as at reset, SP and PC from the vector table;
    // a fault or stop the last run ended with is over, and fast-forward forgets what it
    // learnt. The core starts `hold` later (the reset pulse), events firing meanwhile.
    void system_reset(std::uint32_t sp, std::uint32_t pc, Picos hold = 0);
    // SYSRESETREQ from the firmware: the engine stops at the store (the rest of its
    // translated block may still run, as the part's reset also takes a few cycles to come),
    // and the run loop calls the reset handler, which resets the chip, then runs on from
    // the reset vector. The reset happens at the time of the store.
    void request_reset();
    void on_reset(std::function<void()> handler) { reset_handler_ = std::move(handler); }

    // Guest errors: called for each data access the firmware makes where nothing is mapped,
    // before the run stops at it as a bus fault, with the access's PC.
    using Unmapped = std::function<void(std::uint32_t addr, unsigned size, bool write, std::uint32_t pc)>;
    void on_unmapped(Unmapped f) { unmapped_ = std::move(f); }
    // The PC of the instruction that makes the peripheral access being served now (inside a
    // run: found by stepping its block; from the host: the PC).
    std::uint32_t access_pc(std::uint32_t addr, unsigned size, bool write) const;
    // Ends the run as a fault at pc (a board's --strict guest error).
    void fault(std::uint32_t pc, std::uint32_t addr, std::string detail) {
        stop(StopReason::Fault, pc, addr, std::move(detail));
    }

    std::uint32_t reg(int id) const;
    void set_reg(int id, std::uint32_t v);

    // The core registers a host-side function call saves and restores.
    struct Context {
        std::array<std::uint32_t, 20> r{};
    };
    Context save() const;
    void restore(const Context& c);

    // Reverse debugging. Where the core is in its run: the block that counted last (its
    // cycle count at its entry, which no skip of fast-forward changes, and its code) and how
    // many of its instructions have run (all of them unless stopped inside it).
    struct Place {
        std::uint64_t entry = 0;  // cycles() at the block's entry (0: none has counted)
        std::uint32_t block = ~0u, size = 0;
        std::uint32_t done = 0;
        bool inside = false;      // stopped inside the block (done may be 0: nothing run yet)
        auto key() const { return std::pair(entry, done); }
    };
    Place place() const;
    // The block's instruction count (its code decoded), and the address of its n-th.
    std::uint32_t instructions_in(std::uint32_t block, std::uint32_t size) const;
    std::uint32_t instruction_at(std::uint32_t block, std::uint32_t n) const;
    // Runs until the block whose entry is `entry` has counted and stops inside it before
    // its first instruction (a Stepped stop). Other stops come as they come (a fault ...).
    // With fast-forward off: every block runs, so the entry is met if the run has it.
    StopInfo run_to_entry(std::uint64_t entry, Picos until);
    // The block that counted last before the one run_to_entry() stopped in (size 0: none
    // in that run).
    const Place& before_target() const { return before_target_; }
    // While set (a reverse search), a breakpoint or watchpoint hit does not stop the run: it
    // is added here, with the place of the instruction (before it runs) and, for a watched
    // access, what it hit.
    struct Hit {
        Place place;
        bool watch = false;
        WatchHit what{};
    };
    void record_hits(std::vector<Hit>* into) { hits_ = into; }

    // Snapshots: the core's registers, its time and cycle counts, where it stopped (also
    // inside a block), the cycle model's state within the block and the statistics.
    // Loading forgets what fast-forward learnt; breakpoints and watchpoints (a debugger's)
    // stay as they are set.
    void save_state(StateWriter& w) const { const_cast<Cpu&>(*this).state(w); }
    void load_state(StateReader& r) { state(r); }

    struct Stats {
        std::uint64_t instructions = 0, skipped_cycles = 0, skips = 0, slices = 0, exceptions = 0, inline_events = 0,
                      block_decodes = 0, bus_accesses = 0, replayed_events = 0, counted_skips = 0,
                      inline_exceptions = 0,  // taken without leaving the engine
                      resumed_skips = 0, folded_spans = 0,
                      refused_skips = 0;  // not made: the execution observer's records no longer kept
    };
    const Stats& stats() const { return stats_; }

private:
    template <class IO>
    void state(IO& io);
    friend class MemoryGuard;
    struct Page {  // a region of the engine's map routed to the bus: whole 1 KB pages
        Cpu* cpu;
        std::uint32_t base, size;
    };
    using Regs = FastForward::Regs;

    // The block hook; kObserved: with an execution observer attached.
    template <bool kObserved>
    static void on_block(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* self);
    static void on_intr(uc_struct* uc, std::uint32_t intno, void* self);
    static void on_breakpoint(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* self);
    static void on_step_code(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* self);
    // A step's instruction has run: the hooks of the next one, where the step stops, do nothing.
    bool step_done() const { return stepping_ && step_count_ >= 1; }
    static void on_watch_code(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* self);
    static void on_watch_access(uc_struct* uc, int type, std::uint64_t addr, int size, std::int64_t value,
                                void* watch);
    static void on_watch_store(uc_struct* uc, int type, std::uint64_t addr, int size, std::int64_t value,
                               void* self);
    void stop_before_watched_access();  // undoes the instruction that hit, stops there
    void restore_watched_registers();   // its registers, after the engine has stopped
    bool invalid_state_fault();  // before an instruction runs with the Thumb bit clear
    void refresh_memory_hooks();
    void drop_translations();  // every translated block, region by region
    static bool on_invalid_instruction(uc_struct* uc, void* self);
    static bool on_bad_memory(uc_struct* uc, int type, std::uint64_t addr, int size, std::int64_t value, void* self);
    static std::uint64_t on_mmio_read(uc_struct* uc, std::uint64_t offset, unsigned size, void* page);
    static void on_mmio_write(uc_struct* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* page);

    std::uint32_t access(std::uint32_t addr, unsigned size, std::uint32_t value, bool write);
    struct BlockInfo {
        std::uint32_t count;  // instructions
        bool quiet;           // none of them can write memory or system state
    };
    BlockInfo block_info(std::uint32_t addr, std::uint32_t size) {
        const HotInfo& hot = hot_infos_[hot_index(addr)];
        if (hot.addr == addr && (hot.slot >> 16) == size) return BlockInfo{hot.slot & 0x7FFF, (hot.slot & 0x8000) != 0};
        return block_info_slow(addr, size);
    }
    BlockInfo block_info_slow(std::uint32_t addr, std::uint32_t size);
    const std::uint8_t* code_at(std::uint32_t addr, std::uint32_t& size, std::array<std::uint8_t, 4096>& buf);
    const cycles::BlockCost& block_cost(std::uint32_t addr, std::uint32_t size) {
        const Costed* hot = hot_costs_[hot_index(addr)];
        if (hot && hot->addr == addr && hot->size == size) {
            cur_cost_ = hot;
            return hot->cost;
        }
        return block_cost_slow(addr, size);
    }
    const cycles::BlockCost& block_cost_slow(std::uint32_t addr, std::uint32_t size);
    bool hook_divides(std::uint32_t addr, std::uint32_t size, const cycles::BlockCost& cost);
    void retranslate_divides();
    static void on_divide(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* self);
    void taken_refill(std::uint32_t next);  // the previous block's taken branch, known from where it went
    unsigned apb_extra(std::uint32_t addr) const;
    Picos time_of(std::uint64_t cycles) const { return base_time_ + hclk_periods_.picos(cycles); }
    void set_hclk(std::uint32_t hz) {
        hclk_ = hz;
        hclk_periods_ = ClockPeriods(hz);
    }
    std::uint64_t cycles_for(Picos t) const;
    void update_stop();
    void on_clock(const ClockTree& before, const ClockTree& after);

    bool fire_in_block();
    bool enter_exception(std::uint32_t pc);
    bool enter_in_block(std::uint32_t pc);
    void exception_return();
    int execution_priority() const;
    void stop(StopReason r, std::uint32_t pc, std::uint32_t addr, std::string detail);
    // A stop the block hook makes at the entry of the block at `a` (the PC is set to it after the engine stops).
    void stop_at_block(std::uint32_t a, StopReason r, std::uint32_t addr = 0, std::string detail = {});

    // FastForward::Core
    Regs regs(FastForward::RegSet set) const override;
    Picos time_at(std::uint64_t cycles) const override { return time_of(cycles); }
    std::uint32_t hclk() const override { return hclk_; }
    Picos limit() const override { return goal_ ? goal_->until : kNever; }
    void write_reg(unsigned index, std::uint32_t v) override;
    bool code16(std::uint32_t addr, std::uint16_t& out) const override;
    std::uint64_t record_number() const override { return history_.end(); }
    bool repeatable(std::uint64_t from) override {
        if (history_.keeps(from)) return true;
        ++stats_.refused_skips;
        return false;
    }
    void keep_since(std::uint64_t from) override {
        if (from < history_.end()) history_.reserve(history_.end() - from);
    }
    void sync_breakpoints();
    // Execution records: the block that runs now is given once it is done (`next`: where
    // execution went on), the records a skip repeats once it is made.
    void record(const Executed& e) {
        const std::uint64_t seq = history_.end();
        history_.add(e);
        observer_->executed(seq, e);
    }
    void finish_block(std::uint32_t next) {
        if (!open_) return;
        open_ = false;
        open_block_.next = next;
        open_block_.cycles = cycles() - open_block_.at;
        record(open_block_);
    }
    void record_repeat(std::uint64_t skip);
    // WFI, WFE: the engine returns after one (it halts the core); the core sleeps until an
    // exception would wake it, the run loop moving time on to each next event meanwhile.
    enum class Sleep : std::uint8_t { Awake, Wfi, Wfe };
    Sleep waits_after_block() const;
    bool woken() const;
    void sleep_until(std::uint64_t cycles);
    static void on_observed_instruction(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* self);

    uc_struct* uc_ = nullptr;
    Scheduler& sched_;
    Clocks& clocks_;
    SystemControl& scs_;
    Bus& bus_;
    EventBus& events_;
    std::deque<Page> pages_;
    struct Region {
        std::uint32_t base, size;
        std::uint8_t* host;
        bool writable;
    };
    std::vector<Region> regions_;
    // regs() reads into reg_buf_ through pointers set once (the batch's pointer table).
    mutable Regs reg_buf_{};
    std::array<void*, std::tuple_size_v<Regs>> reg_ptrs_{};
    unsigned spacers_ = 0;  // unused regions keeping SRAM's RAM offsets apart (map_memory)
    void map_spacer();
    // Registers in one call into the engine each way (exception entry and return).
    template <std::size_t N>
    void get_regs(const std::array<int, N>& ids, std::array<std::uint32_t, N>& out) const;
    template <std::size_t N>
    void set_regs(const std::array<int, N>& ids, const std::array<std::uint32_t, N>& values);
    // The host bytes behind [addr, addr + n) where one mapped region holds them all, else null.
    const std::uint8_t* host_at(std::uint32_t addr, std::uint32_t n) const;

    // Time: cycles_ at hclk_ since base_time_ (re-anchored when HCLK changes).
    Picos base_time_ = 0;
    std::uint32_t hclk_;
    ClockPeriods hclk_periods_;
    std::uint64_t cycles_ = 0, block_start_ = 0, total_cycles_ = 0;
    Picos stop_at_ = kNever;
    std::uint64_t stop_cycles_ = ~0ull;
    // The run's hard bound (RunGoal::hard, the next fenced event the fence holds back) and
    // whether the last slice stopped at it.
    Picos hard_at_ = kNever;
    std::uint64_t hard_cycles_ = ~0ull;
    bool blocked_ = false;
    // The data accesses of a block at its entry stay before hard_cycles_ (else the run stops
    // there: an access fires the events due by its time).
    bool crosses_hard(const cycles::BlockCost* cost) const {
        if (hard_cycles_ == ~0ull) return false;
        std::uint64_t reach = 0;
        if (cost && !cost->access_cycles.empty())  // each APB access at most 31 cycles more, a divide 12
            reach = cost->cycles + 31 * cost->access_cycles.size() + 12 * cost->divides.size();
        return cycles_ + reach >= hard_cycles_;
    }
    void block_at(std::uint32_t pc);  // stops the engine at this block's entry, blocked
    // A skip a bench's bound cut short (RunGoal::hard): the unit saw it whole, up to the next
    // event, as one run would have (so that what it learns, a fold of the ticks among it, does
    // not depend on where rounds end); the rest is made when the next run enters the same
    // block with nothing changed, or dropped with all the unit learnt.
    struct Carried {
        std::uint32_t addr = 0;
        std::uint64_t cycles = 0, rest = 0, period = 0;  // rest: cycles still to skip (0: none)
        std::uint64_t fired = 0, exceptions = 0, externals = 0, generation = 0;
        Picos due = 0;
    } carried_;
    std::uint64_t run_from_ = 0;  // cycles() where the run began
    bool may_carry();
    bool carries(std::uint32_t a);
    bool cut_skip(std::uint32_t a, std::uint64_t& skip);
    void drop_carried();
    void fire_due(Picos t);
    std::uint64_t fenced_seen_ = 0;
    // The latest skip: the next event then, and what had happened by then.
    Picos quiet_to_ = 0;
    std::uint64_t quiet_fired_ = ~0ull, quiet_exceptions_ = 0, quiet_externals_ = 0, externals_ = 0;
    void external() {
        ff_.external();
        ++externals_;
    }
    bool recheck_ = false;         // an exception became pending: stop to look at it
    bool masked_pending_ = false;  // one is pending but masked: stop when it may preempt

    const RunGoal* goal_ = nullptr;
    bool stopped_ = false;
    StopInfo stop_;
    std::uint32_t default_handler_ = ~0u;
    std::uint32_t current_block_ = ~0u;
    std::uint32_t block_end_ = 0;      // end of the block that counted last
    std::uint32_t resume_at_ = ~0u;    // stopped inside that block, before this address
    std::uint32_t step_over_ = ~0u;    // a breakpoint step() executes
    bool stepping_ = false, entry_stop_ = false;
    bool block_stop_ = false;  // stop_at_block() in this slice
    bool entered_ = false;  // enter_in_block() took an exception at this block's entry
    bool inline_exceptions_ = true;
    std::size_t step_hook_ = 0;        // the code hook that counts a step's instructions, while steps go on
    unsigned step_count_ = 0;          // instructions it has seen in this slice
    std::uint32_t entry_pc_ = 0;       // the block an entry stop (or a stop_at_block()) stopped at
    std::unordered_map<std::uint32_t, std::size_t> breakpoints_;  // address: engine hook
    struct Watch {
        Cpu* cpu = nullptr;
        bool used = false;
        WatchKind kind = WatchKind::Write;
        std::uint32_t addr = 0, len = 0;
        std::size_t hook = 0;
    };
    std::array<Watch, kWatchpoints> watches_{};
    std::size_t watch_code_hook_ = 0;  // every instruction, while a watchpoint is set
    std::size_t watch_store_hook_ = 0; // every SRAM store, while a watchpoint is set
    bool watch_pending_ = false;       // an access hit: undo its instruction, stop there
    bool watch_restore_ = false;       // stopped there: its registers are still to go back
    WatchHit watch_hit_{};
    // The instruction running now: its address, the registers before it, and the SRAM
    // bytes its stores overwrite (an instruction stores at most 16 words).
    std::uint32_t watch_insn_ = 0;
    std::array<std::uint32_t, 16> watch_regs_{};
    struct Overwritten {
        std::uint32_t addr;
        unsigned size;
        std::uint64_t old;
    };
    std::vector<Overwritten> watch_undo_;
    bool thumb_clear_ = false;         // a debugger cleared xPSR's T bit
    Sleep sleep_ = Sleep::Awake;
    bool reset_pending_ = false;       // SYSRESETREQ: reset once the engine has stopped
    Picos reset_at_ = 0;               // the store's time
    std::function<void()> reset_handler_;
    Unmapped unmapped_;

    // Instruction counts per block: flash blocks in a table by halfword, others in a map.
    PagedTable<std::uint32_t, 0u, chip::kFlashSize / 2> flash_counts_;
    std::unordered_map<std::uint64_t, std::uint32_t> other_counts_;

    // Cycle model: block costs by block (flash by halfword, others by size and address),
    // the block that runs, its accesses so far, the previous block's way out.
    bool cycle_model_ = false;
    cycles::Fetch fetch_{};
    struct Costed {
        std::uint32_t addr, size;
        cycles::BlockCost cost;
    };
    std::deque<Costed> costs_;
    PagedTable<std::int32_t, -1, chip::kFlashSize / 2> flash_costs_;
    std::unordered_map<std::uint64_t, std::int32_t> other_costs_;
    const Costed* cur_cost_ = nullptr;
    // The latest blocks' counts and costs by address, in front of the tables above (which
    // take more than a cache holds): a loop's blocks look theirs up here.
    static constexpr std::size_t kHotBlocks = 512;
    struct HotInfo {
        std::uint32_t addr = ~0u, slot = 0;  // slot: as flash_counts_ holds it
    };
    std::array<HotInfo, kHotBlocks> hot_infos_{};
    std::array<const Costed*, kHotBlocks> hot_costs_{};
    static std::size_t hot_index(std::uint32_t addr) { return (addr >> 1) & (kHotBlocks - 1); }
    unsigned access_index_ = 0;
    unsigned block_accesses_ = 0;  // peripheral accesses of the block running now, so far
    std::uint64_t block_total_ = 0;  // cycles() at the entry of the block that counted last
    std::uint64_t entry_target_ = ~0ull;  // run_to_entry()
    std::vector<Hit>* hits_ = nullptr;    // record_hits()
    Place before_target_;
    Place place_of(std::uint32_t insn) const;  // an instruction of the block that counted last
    std::uint64_t access_extra_ = 0;  // cycles the block's APB accesses and divides so far added
    std::uint32_t fallthrough_ = ~0u, taken_extra_ = 0;
    // SDIV/UDIV: a code hook on each (by address) reads the operands as it runs and adds the
    // early termination's cycles beyond the table's 2. A block is translated again once its
    // divides are hooked (its key in divide_blocks_); until then its entry stops the engine.
    std::unordered_map<std::uint32_t, std::size_t> divide_hooks_;
    std::unordered_set<std::uint64_t> divide_blocks_;
    std::vector<std::uint32_t> divides_to_hook_;
    std::uint32_t retranslate_addr_ = 0, retranslate_size_ = 0;

    std::uint8_t* sram_ = nullptr;
    std::uint32_t sram_base_ = 0, sram_size_ = 0;
    FastForward ff_;

    Stats stats_;
    MemoryGuard* guard_ = nullptr;
    ExecutionObserver* observer_ = nullptr;
    std::size_t block_hook_ = 0;
    ExecutionHistory history_;
    bool open_ = false;  // open_block_ runs: given when it is done
    Executed open_block_;
    std::unordered_map<std::uint32_t, std::size_t> observed_hooks_;  // observe_instructions: address, hook
};

}  // namespace sim
