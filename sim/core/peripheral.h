// The shape every memory-mapped model has: register reads and writes at an offset
// within its block, events it schedules on the board's Scheduler, and its life cycle
// (reset) and its state (snapshots), which the board walks over its bus so that no mapped
// model is left out of either.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/state.h"

namespace sim {

// A model's state goes into snapshots and comes back from them (Stateful: save, load).
class Peripheral : public Stateful {
public:
    virtual ~Peripheral() = default;

    // size is 1, 2 or 4 bytes; offset is relative to the block's base address.
    virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
    virtual void write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
    // What read() would return now, without its side effects: no FIFO popped, no flag
    // cleared by the read (a debugger's view of the registers).
    virtual std::uint32_t peek(std::uint32_t offset, unsigned size) const = 0;

    // False where a read changes state (a FIFO pop, a flag cleared by reading).
    // The CPU loop fast-forwards a polling loop only over reads that are pure.
    //
    // Contract that makes fast-forwarding exact: whenever a register's value changes
    // with time, the model has an event scheduled at that time (it may do nothing but
    // update the register). A model may compute a value from now() on read only if the
    // value changes at every read (a free-running counter), so a poll never sees it equal.
    virtual bool read_is_pure(std::uint32_t /*offset*/) const { return true; }

    // True where a write puts bytes out to the world (a UART's data register): the CPU
    // loop never skips a pass that makes one, so what the firmware prints is always run.
    virtual bool write_is_output(std::uint32_t /*offset*/) const { return false; }

    // A system reset of the chip, in two phases over every mapped model (as QEMU's
    // Resettable has them): reset() puts the registers at their reset values and drops the
    // model's timers and pending events, touching nothing outside the model; once every
    // model has done so, reset_done() makes what others see of the new state known (pin
    // levels, the clock tree), so no model hears of another's state half reset.
    virtual void reset() = 0;
    virtual void reset_done() {}

    // Called once for each register and width of a store the register does not take (a
    // firmware fault the part may forgive or not), with a line that says what became of it.
    virtual void on_narrow_store(std::function<void(const std::string&)> /*report*/) {}
    // Called for each load or store at an offset of the block where no register is (the
    // model reads 0 and drops the store): a guest error the board reports.
    using NoRegister = std::function<void(std::uint32_t offset, unsigned size, bool write)>;
    virtual void on_no_register(NoRegister /*report*/) {}
};

}  // namespace sim
