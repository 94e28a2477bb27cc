// Exact skipping of loops that repeat until the next event: the CPU loop tells the unit
// every block entry and every peripheral access; at a loop boundary the unit may move the
// clock on by whole passes, or end the run of a loop nothing will ever end. The result is
// what running every instruction gives: the same registers, SRAM, peripheral state, time
// and, for every EventBus observer, the same events (a skipped pass's events are replayed
// from a recorded pass with shifted times). docs/fast-forward.md.
//
// Five detectors, from cheapest to broadest, each a type of its own over what they share
// (pass_record.h: registers by named sets, where a pass starts, the live SRAM, the pass
// anchor, the checks of replayed events):
// - QuietLoop (quiet_loop.h): a block that branches to itself and writes nothing;
// - IdlePoll (idle_poll.h): the passes between entries of the block of the last pure read;
// - RepeatedPass (repeated_pass.h): effectful passes (loops over SPI) repeated exactly;
// - CountedWait (counted_wait.h): effectful passes that repeat but for one counter, proved
//   (counter_proof.h) to feed nothing but its own loop test, skipped in closed form;
// - TickFold (tick_fold.h): a timer tick inside a counted wait, or inside passes that
//   repeat exactly between ticks, folded in over whole spans.
// This unit asks them at each block entry, in that order (at_boundary()).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/counted_wait.h"
#include "sim/core/events.h"
#include "sim/core/execution_observer.h"
#include "sim/core/idle_poll.h"
#include "sim/core/pass_record.h"
#include "sim/core/quiet_loop.h"
#include "sim/core/repeated_pass.h"
#include "sim/core/scheduler.h"
#include "sim/core/tick_fold.h"

namespace sim {

class FastForward {
public:
    using Regs = ff::Regs;
    using RegSet = ff::RegSet;
    using Core = ff::Core;
    using Entry = ff::Entry;
    using End = ff::End;
    using Verdict = ff::Verdict;
    using Skipped = ff::Skipped;

    FastForward(Core& core, Scheduler& sched, EventBus& events);
    ~FastForward();
    FastForward(const FastForward&) = delete;
    FastForward& operator=(const FastForward&) = delete;

    void set_enabled(bool on) { enabled_ = on; }
    // An execution observer takes the core's records: skips name the records they repeat.
    void set_observed(bool on) {
        ctx_.observed = on;
        external();
    }
    void set_fold(bool on) { fold_.set_on(on); }
    bool enabled() const { return enabled_; }
    void set_sram(std::uint8_t* host, std::uint32_t base, std::uint32_t size) { ctx_.sram.set(host, base, size); }
    // The part of SRAM a pass can depend on, [base, data_end) and [stack_low, top)
    // (ff::LiveSram).
    void set_live_sram(std::uint32_t data_end, std::uint32_t stack_low, std::uint32_t paint) {
        ctx_.sram.set_live(data_end, stack_low, paint);
    }
    // Breakpoints: no skip of a pass that runs code at one of them.
    void set_breakpoints(std::vector<std::uint32_t> addrs) { ctx_.breakpoints.set(std::move(addrs)); }

    // The CPU loop's calls. disturb(): an event fired, an impure read ... the loop state
    // is new. external(): an exception, a clock change, a host access to the core or bus.
    void disturb() { ctx_.disturb(); }
    void external() {
        ctx_.external_change();
        ++ctx_.outside;
    }
    // Everything learnt is dropped, as if the unit had never run (a reset of the chip, a
    // restored snapshot); its settings and its statistics stay.
    void forget();
    // The block of the latest at_block() did not run (the CPU stopped at its entry after the
    // skip): it is entered again later.
    void not_run() {
        if (ctx_.depth == 0) counted_.not_run();
    }
    // An exception entered (a handler starts with the next block) or returned from.
    void exception(bool entered);
    // Every peripheral access by the firmware (mapped: the address belongs to a model;
    // output: a write the model puts out to the world), `block` the block that made it.
    void on_access(std::uint32_t addr, unsigned size, std::uint32_t value, bool write, bool pure, bool mapped,
                   bool output, std::uint32_t block);
    // Every block entry; the previous block is the one before it. Most blocks are no loop
    // boundary of any detector: they cost a few compares.
    Verdict at_block(const Entry& e) {
        if (!ctx_.breakpoints.any() && !counted_.counting() && !fold_.following() && e.addr != ctx_.current_block &&
            e.addr != ctx_.read_block && e.addr != ctx_.anchor.block()) {
            ctx_.current_block = e.addr;
            return {};
        }
        return at_boundary(e);
    }

    // A skip may be carried over a run's end (Cpu: a bench's bound cut it) when it leaves
    // the board as it was but for the time: no wait is counted, no breakpoint is set.
    bool skips_carry() const { return !counted_.counting() && !ctx_.breakpoints.any(); }
    // The idle loop that only the run's limit ends, once one was skipped ("" if none).
    const std::string& idle_note() const { return ctx_.idle_note; }
    void clear_idle_note() { ctx_.idle_note.clear(); }
    // What the latest skip repeats.
    const Skipped& skipped() const { return ctx_.skipped; }
    std::uint64_t replayed_events() const { return ctx_.replayed; }
    std::uint64_t counted_skips() const { return ctx_.counted_skips; }
    // Skips of a poll or an effectful pass seen once after an event or an outside change.
    std::uint64_t resumed_skips() const { return ctx_.resumed_skips; }
    std::uint64_t folded_spans() const { return ctx_.folded_spans; }
    // Until when an armed fold of ticks provably goes on repeating its spans (0: none).
    Picos proven_until() const { return enabled_ ? fold_.proven_until() : 0; }
    static constexpr std::size_t kFoldEventsMax = ff::TickFold::kEventsMax;
    void set_fold_events_max(std::size_t n) { fold_.set_events_max(n); }

private:
    Verdict at_boundary(const Entry& e);

    bool enabled_ = true;
    std::uint64_t generation_ = 0;  // the event bus's subscriptions the passes were seen with
    ff::Context ctx_;
    ff::QuietLoop quiet_;
    ff::IdlePoll poll_;
    ff::RepeatedPass repeated_;
    ff::CountedWait counted_;
    ff::TickFold fold_;
};

}  // namespace sim
