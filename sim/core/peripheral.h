// The shape every memory-mapped model has: register reads and writes at an offset
// within its block, and events it schedules on the board's Scheduler.
#pragma once
#include <cstdint>

namespace sim {

class Peripheral {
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
};

// Byte and half-word accesses to 32-bit registers: the lanes an access at `offset` covers,
// and the value it reads from the whole register.
constexpr std::uint32_t lane_mask(std::uint32_t offset, unsigned size) {
    return size >= 4 ? 0xFFFF'FFFFu : (size == 2 ? 0xFFFFu : 0xFFu) << (8 * (offset & 3));
}
constexpr std::uint32_t lane_read(std::uint32_t reg, std::uint32_t offset, unsigned size) {
    return size >= 4 ? reg : (reg & lane_mask(offset, size)) >> (8 * (offset & 3));
}
// The write's value moved to its lanes (other lanes 0).
constexpr std::uint32_t lane_value(std::uint32_t value, std::uint32_t offset, unsigned size) {
    return size >= 4 ? value : (value << (8 * (offset & 3))) & lane_mask(offset, size);
}

}  // namespace sim
