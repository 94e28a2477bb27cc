// Cortex-M4 SysTick: a 24-bit down counter on the processor clock or HCLK/8, COUNTFLAG,
// and the SysTick exception (15) when it counts from 1 to 0 with TICKINT set.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/core/clocks.h"
#include "sim/core/register_table.h"
#include "sim/core/scheduler.h"

namespace sim {

class SysTick : public RegisterModel<SysTick>, public Repeating {
public:
    static constexpr std::uint32_t CTRL = 0x0, LOAD = 0x4, VAL = 0x8, CALIB = 0xC;
    static constexpr std::uint32_t ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2, COUNTFLAG = 1u << 16;
    // Model choice: TENMS 9000 (1 ms of HCLK/8 at 72 MHz), SKEW set, NOREF clear.
    static constexpr std::uint32_t kCalib = 0x4000'2328;

    SysTick(Scheduler& sched, Clocks& clocks, std::function<void()> pend);

    // Word accesses only; the architecture leaves others UNPREDICTABLE: the model drops
    // such a store and reads such a load as a word.
    RegTable<SysTick> registers() const;
    // CTRL clears COUNTFLAG when read; VAL changes with every count.
    bool read_is_pure(std::uint32_t offset) const override { return offset >= CALIB; }

    // System reset: the reset values, the counter stopped; its pending event is cancelled.
    void reset() override;

    // Moving on by whole reload periods: the time base moves with the events, so every
    // later read of VAL and every later zero is what letting the time pass gives.
    bool can_shift(Picos by) const override;
    void shift(Picos by) override;

    std::uint32_t tick_hz() const;
    std::uint32_t value() const;

    // Snapshots: the state beyond the register table (RegisterModel::save, load).
    template <class IO>
    void state(IO& io) {
        io(val_, countflag_, base_time_, base_val_, hz_, next_zero_);
        io.timer(event_, [this] { on_zero(); }, this);
        io.check(hz_ > 0 || !(ctrl_ & ENABLE), "SysTick clock");
    }

private:
    std::uint64_t elapsed(Picos t) const;  // counts since base_time_
    void rebase();                         // re-anchor at now() (clock, LOAD or CTRL change)
    void schedule();
    void on_zero();
    std::uint32_t ctrl(const RegAccess&) const { return ctrl_ | (countflag_ ? COUNTFLAG : 0); }
    std::uint32_t read_ctrl(const RegAccess& a);
    void store_ctrl(const RegAccess& a);
    void store_load(const RegAccess& a);
    std::uint32_t val(const RegAccess&) const { return value(); }
    void store_val(const RegAccess& a);

    Scheduler& sched_;
    Clocks& clocks_;
    std::function<void()> pend_;
    std::uint32_t ctrl_, load_;  // registers()
    std::uint32_t val_ = 0;      // the counter while stopped
    bool countflag_ = false;
    Picos base_time_ = 0;
    std::uint32_t base_val_ = 0, hz_ = 0;
    std::uint64_t next_zero_ = 0;  // counts after base_time_ at which the counter reaches 0
    Timer event_;
    Subscription clock_change_;  // last: gone before the members its listener reads
};

}  // namespace sim
