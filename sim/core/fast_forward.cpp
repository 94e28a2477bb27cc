#include "sim/core/fast_forward.h"

#include <new>

namespace sim {

namespace {
// A loop other than a quiet one is worth a look only when the next event is far: that check
// (registers, the live SRAM) costs about what a few thousand instructions do.
constexpr std::uint64_t kMinSkipCycles = 4096;
constexpr std::size_t kPathMax = 256;  // blocks of a handler's path
}  // namespace

FastForward::FastForward(Core& core, Scheduler& sched, EventBus& events)
    : ctx_(core, sched, events), quiet_(ctx_), poll_(ctx_), repeated_(ctx_), counted_(ctx_), fold_(ctx_) {
    ctx_.repeated = &repeated_;
    ctx_.counted = &counted_;
    ctx_.fold = &fold_;
}

FastForward::~FastForward() {
    ctx_.events.record(nullptr);
    ctx_.events.tap(nullptr);
}

void FastForward::forget() {
    // A new unit with this one's settings and statistics: nothing learnt can stay behind.
    struct Kept {
        bool enabled, fold_on, observed;
        ff::LiveSram sram;
        std::vector<std::uint32_t> breakpoints;
        std::size_t fold_events_max;
        std::uint64_t replayed, counted_skips, resumed_skips, folded_spans;
    } k{enabled_,        fold_.on(),        ctx_.observed,     ctx_.sram,         ctx_.breakpoints.addrs(),
        fold_.events_max(), ctx_.replayed, ctx_.counted_skips, ctx_.resumed_skips, ctx_.folded_spans};
    ff::Core& core = ctx_.core;
    Scheduler& sched = ctx_.sched;
    EventBus& events = ctx_.events;
    this->~FastForward();
    new (this) FastForward(core, sched, events);
    enabled_ = k.enabled;
    fold_.set_on(k.fold_on);
    ctx_.observed = k.observed;
    ctx_.sram = k.sram;
    ctx_.breakpoints.set(std::move(k.breakpoints));
    fold_.set_events_max(k.fold_events_max);
    ctx_.replayed = k.replayed;
    ctx_.counted_skips = k.counted_skips;
    ctx_.resumed_skips = k.resumed_skips;
    ctx_.folded_spans = k.folded_spans;
}

void FastForward::exception(bool entered) {
    ctx_.external_change();
    if (entered) {
        ++ctx_.entered;
        if (++ctx_.depth > 1) fold_.nested();  // a handler inside another: not followed
        ctx_.handler.path.clear();
        ctx_.handler.first = true;
    } else if (ctx_.depth > 0) {
        if (--ctx_.depth == 0) fold_.handler_done();
    }
    fold_.exception(entered);
}

void FastForward::on_access(std::uint32_t addr, unsigned size, std::uint32_t value, bool write, bool pure,
                            bool mapped, bool output, std::uint32_t block) {
    if (enabled_ && mapped) {
        if (write && output) {
            // A pass that prints is never skipped.
            repeated_.reset();
            counted_.reset();
            ctx_.anchor.printed();
        } else {
            // A new anchor when the old one has not come round for a long time.
            if ((write || !pure) && ctx_.anchor.effectful(block)) repeated_.reset();
            const ff::Access a{addr, value, size, write};
            repeated_.access(a);
            counted_.access(a);
            ctx_.anchor.access(block, ctx_.events.taken(), ctx_.depth > 0);
            fold_.access(a);
        }
    }
    if (!pure || ctx_.reads.size() >= ff::Context::kReadsMax) {
        ctx_.disturb();
    } else {
        ctx_.reads.push_back({addr, value, size});
        ctx_.read_block = block;
    }
}

// The detectors, asked in one place: the quiet loop at every entry of a block right after
// itself, the poll at the block of the latest pure read, the effectful passes at the pass
// anchor (a repeated pass, else the ticks folded into passes that repeat between them), a
// counted wait and its fold while one is counted. A handler's blocks are no pass's.
FastForward::Verdict FastForward::at_boundary(const Entry& e) {
    Verdict v;
    // An observer came since the passes were seen: they took none of its events, so none
    // of them is a reference any more.
    if (ctx_.events.generation() != generation_) {
        generation_ = ctx_.events.generation();
        external();
        repeated_.reset();
        counted_.reset();
    }
    if (ctx_.breakpoints.any()) ctx_.breakpoints.entered(e);
    const bool quiet_loop = e.addr == ctx_.current_block && e.quiet;
    const bool far = e.carry_cycles - e.cycles > kMinSkipCycles;
    const bool loop = quiet_loop || ((e.addr == ctx_.current_block || e.addr == ctx_.read_block) && far);
    // The pass anchor may move out of a transaction at any of the effectful detectors.
    const auto anchor = [&] { return e.addr == ctx_.anchor.block(); };
    if (quiet_loop) quiet_.boundary(e, v);
    else if (loop) poll_.boundary(e, v);
    if (anchor() && far && v.end == End::None) {
        if (v.skip == 0) repeated_.boundary(e, v);
        else repeated_.reset();
    }
    // The anchor reached in thread mode while a handler seemed to run (a reset or a context
    // restored by a debugger left one unfinished): no handler runs.
    if (ctx_.depth > 0 && anchor() && ff::thread_mode(ctx_.regs(RegSet::Core))) ctx_.depth = 0;
    // Ticks folded into a loop of passes that repeat exactly between them.
    if (!counted_.counting() && anchor() && v.end == End::None && ctx_.depth == 0) fold_.plain_entry(e, v);
    const bool plain_fold = fold_.plain_following();
    if ((counted_.counting() || plain_fold) && ctx_.depth > 0) {
        // A handler's blocks are its own path, not the pass's.
        ff::Handler& h = ctx_.handler;
        if (h.first) {
            h.first = false;
            h.regs = ff::path_regs(ctx_.regs(RegSet::Path));
        }
        if (h.path.size() < kPathMax) h.path.push_back({e.addr, e.size});
        else if (counted_.counting()) counted_.reset();
        else fold_.reset();
    } else if (counted_.counting()) {
        if (anchor() && v.end == End::None) {
            fold_.counted_pass(counted_.path(), counted_.events());
            counted_.boundary(e, far, v);
            if (counted_.counting()) fold_.counted_entry(e, v);
        }
        counted_.block(e);
    } else if (plain_fold) {
        fold_.plain_block(e, anchor());
    }
    fold_.block(e.addr);
    if (repeated_.too_many_events()) repeated_.reset();
    if (counted_.too_many_events()) counted_.reset();
    ctx_.current_block = e.addr;
    return v;
}

}  // namespace sim
