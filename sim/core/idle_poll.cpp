#include "sim/core/idle_poll.h"

namespace sim::ff {

// Three consecutive boundaries at the same block with the same registers, the same live
// SRAM and the same peripheral reads (all pure, same values), with no event, exception,
// write or clock change between them.
void IdlePoll::boundary(const Entry& e, Verdict& v) {
    const Regs r = ctx_.regs(RegSet::State);
    const std::uint64_t pass = e.cycles - ref_.mark.cycles;
    const bool same = stage_ != Stage::None && e.addr == block_ && ctx_.disturbances == epoch_ && r == ref_.regs &&
                      ctx_.reads == reads_ && pass > 0;
    // A pass that left the registers and live SRAM as they were at its start, undisturbed,
    // with the reads of the poll skipped last at this block (the same loop waiting on the
    // same values) repeats: no second pass needed to show it.
    const bool resumed = same && stage_ == Stage::Anchored && proven_.valid && e.addr == proven_.block &&
                         pass == proven_.period && ctx_.reads == proven_.reads && ctx_.sram.equal(ref_.sram);
    if (resumed || (same && stage_ == Stage::Measured && pass == period_ && ctx_.sram.equal(ref_.sram))) {
        ctx_.idle_skip(e, pass, ref_.mark, SkipKind::IdlePoll, v);
        if (v.end != End::None) return;
        if (v.skip) {
            proven_.valid = true;
            proven_.block = e.addr;
            proven_.period = pass;
            proven_.reads = ctx_.reads;
            if (resumed) ++ctx_.resumed_skips;
        }
    } else if (same) {
        stage_ = Stage::Measured;
        period_ = pass;
        ctx_.sram.copy(ref_.sram);
    } else {
        stage_ = Stage::Anchored;
        if (proven_.valid) ctx_.sram.copy(ref_.sram);  // the state the next pass starts from
    }
    block_ = e.addr;
    ref_.regs = r;
    epoch_ = ctx_.disturbances;
    ref_.mark = ctx_.after(e, v);
    reads_.swap(ctx_.reads);
    ctx_.reads.clear();
}

}  // namespace sim::ff
