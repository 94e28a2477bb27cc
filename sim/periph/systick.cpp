// SysTick model. The counter runs from base_time_ with base_val_; it reaches 0 after
// base_val_ counts, reloads LOAD on the next count, so it hits 0 every LOAD+1 counts.
// Each hit is an event (COUNTFLAG, exception 15 with TICKINT); reads of VAL compute the
// counter from now(). A clock change re-anchors at the current count.
#include "sim/periph/systick.h"

namespace sim {

SysTick::SysTick(Scheduler& sched, Clocks& clocks, std::function<void()> pend)
    : sched_(sched), clocks_(clocks), pend_(std::move(pend)), event_(sched) {
    reset_registers(false);
    clock_change_ = clocks_.connect([this](const ClockTree& before, const ClockTree& after) {
        if (before.hclk != after.hclk && (ctrl_ & ENABLE)) rebase();
    });
}

void SysTick::reset() {
    event_.cancel();
    reset_registers(true);
    val_ = 0;
    countflag_ = false;
}

RegTable<SysTick> SysTick::registers() const {
    using S = SysTick;
    static constexpr Reg<S> kRows[] = {
        {.name = "CTRL", .offset = CTRL, .writable = ENABLE | TICKINT | CLKSOURCE, .widths = kWord, .field = &S::ctrl_,
         .value = &S::ctrl, .read = &S::read_ctrl, .write = &S::store_ctrl},
        {.name = "LOAD", .offset = LOAD, .writable = 0xFF'FFFF, .widths = kWord, .field = &S::load_,
         .write = &S::store_load},
        {.name = "VAL", .offset = VAL, .writable = 0, .widths = kWord, .value = &S::val, .write = &S::store_val},
        {.name = "CALIB", .offset = CALIB, .reset = kCalib, .writable = 0, .widths = kWord},
    };
    return {NarrowStore::Ignore, kRows};
}

std::uint32_t SysTick::tick_hz() const {
    const std::uint32_t hclk = clocks_.tree().hclk;
    return (ctrl_ & CLKSOURCE) ? hclk : hclk / 8;
}

std::uint64_t SysTick::elapsed(Picos t) const {
    return picos_to_periods(t - base_time_, hz_);
}

std::uint32_t SysTick::value() const {
    if (!(ctrl_ & ENABLE)) return val_;
    const std::uint64_t n = elapsed(sched_.now());
    if (n <= base_val_) return static_cast<std::uint32_t>(base_val_ - n);
    if (load_ == 0) return 0;
    const std::uint64_t since_reload = n - base_val_ - 1;
    return load_ - static_cast<std::uint32_t>(since_reload % (std::uint64_t{load_} + 1));
}

void SysTick::rebase() {
    base_val_ = value();
    base_time_ = sched_.now();
    hz_ = tick_hz();
    event_.cancel();
    if (base_val_ > 0) next_zero_ = base_val_;
    else if (load_ > 0) next_zero_ = std::uint64_t{load_} + 1;
    else return;
    schedule();
}

void SysTick::schedule() {
    // First instant at which elapsed() reaches next_zero_.
    const Picos when = base_time_ + scale_to_picos(next_zero_, hz_, true);
    event_.at(when, [this] { on_zero(); }, this);
}

bool SysTick::can_shift(Picos by) const {
    // Past the first count-down, counting at the clock it was anchored at, and `by` a whole
    // number of counts that is a whole number of reload periods.
    if (by == 0 || !(ctrl_ & ENABLE) || load_ == 0 || hz_ == 0 || hz_ != tick_hz() || next_zero_ <= base_val_)
        return false;
    const unsigned __int128 scaled = static_cast<unsigned __int128>(by) * hz_;
    if (scaled % kPicosPerSecond != 0) return false;
    return static_cast<std::uint64_t>(scaled / kPicosPerSecond) % (std::uint64_t{load_} + 1) == 0;
}

void SysTick::shift(Picos by) {
    base_time_ += by;
    countflag_ = true;  // it hit 0 in the time moved over
    schedule();
}

void SysTick::on_zero() {
    countflag_ = true;
    if (ctrl_ & TICKINT) pend_();
    if (load_ == 0) return;  // a reload of 0 stops the counter at 0
    next_zero_ += std::uint64_t{load_} + 1;
    schedule();
}

std::uint32_t SysTick::read_ctrl(const RegAccess& a) {
    const std::uint32_t v = ctrl(a);
    countflag_ = false;  // COUNTFLAG clears when CTRL is read
    return v;
}

void SysTick::store_ctrl(const RegAccess& a) {
    const bool was_on = (ctrl_ & ENABLE) != 0;
    if (was_on) val_ = value();
    ctrl_ = a.word & (ENABLE | TICKINT | CLKSOURCE);
    if (ctrl_ & ENABLE) {
        if (!was_on) {
            base_time_ = sched_.now();
            base_val_ = val_;
            hz_ = tick_hz();
        }
        rebase();
    } else {
        event_.cancel();
    }
}

void SysTick::store_load(const RegAccess& a) {
    load_ = a.word;
    if (ctrl_ & ENABLE) rebase();
}

void SysTick::store_val(const RegAccess&) {
    // Any write clears the counter and COUNTFLAG.
    countflag_ = false;
    val_ = 0;
    if (ctrl_ & ENABLE) {
        base_time_ = sched_.now();
        base_val_ = 0;
        hz_ = tick_hz();
        rebase();
    }
}

}  // namespace sim
