#include "sim/core/quiet_loop.h"

#include <algorithm>

namespace sim::ff {

// If the core registers are the same as at the block's previous entry and nothing
// disturbed the pass, SRAM and the peripherals are the same too, and so is every pass until
// the next event. A loop whose registers keep changing (a counter) is looked at less and
// less often, so that the check costs it little.
void QuietLoop::boundary(const Entry& e, Verdict& v) {
    if (e.addr != block_) {
        block_ = e.addr;
        backoff_ = wait_ = 0;
        stage_ = Stage::Unset;
    }
    if (stage_ == Stage::BackingOff) {
        if (--wait_ == 0) stage_ = Stage::Unset;
        return;
    }
    // PRIMASK, BASEPRI and CONTROL stay: a block that writes nothing cannot change them.
    const Regs r = ctx_.regs(RegSet::Core);
    const std::uint64_t pass = e.cycles - ref_.mark.cycles;
    const bool undisturbed = stage_ == Stage::Armed && ctx_.disturbances == epoch_;
    if (undisturbed && r == ref_.regs && pass > 0) {
        ctx_.idle_skip(e, pass, ref_.mark, SkipKind::QuietLoop, v);
        backoff_ = 0;
    } else if (undisturbed) {
        // Undisturbed but changed: a loop that computes. Back off.
        backoff_ = backoff_ ? std::min(2 * backoff_ + 1, kBackoffMax) : 1;
        wait_ = backoff_;
    }
    stage_ = wait_ == 0 ? Stage::Armed : Stage::BackingOff;
    ref_.regs = r;
    epoch_ = ctx_.disturbances;
    ref_.mark = ctx_.after(e, v);
    ctx_.reads.clear();
}

}  // namespace sim::ff
