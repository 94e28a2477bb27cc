// What a debugger needs of the simulated board: the core's registers and memory, stops
// at code addresses, single instructions, and runs up to a simulated time. The board
// implements it; the GDB server knows nothing else of the simulator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/core/sim_time.h"

namespace sim {

class DebugTarget {
public:
    // Register numbers as the GDB server's target description lists them.
    static constexpr unsigned kSp = 13, kLr = 14, kPc = 15, kXpsr = 16, kRegisterCount = 17;

    enum class Stop {
        Reached,     // the simulated time asked for
        Breakpoint,  // the next instruction is at a breakpoint address
        Stepped,     // one instruction done
        Halted,      // the board stopped (fault, Default_Handler, end of its run)
    };

    virtual ~DebugTarget() = default;

    // r0-r12, sp, lr, pc (without the Thumb bit), xPSR.
    virtual std::uint32_t read_register(unsigned n) = 0;
    virtual void write_register(unsigned n, std::uint32_t value) = 0;

    // Memory as the core sees it (flash, its alias at 0, SRAM); false where nothing is
    // mapped. Peripheral registers are not reachable: a read could pop a FIFO.
    virtual bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) = 0;
    virtual bool write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t length) = 0;

    // Breakpoints stop a run before the instruction at `address` executes.
    virtual void set_breakpoint(std::uint32_t address) = 0;
    virtual void clear_breakpoint(std::uint32_t address) = 0;

    // One instruction (with the exception entry or return the run would make there).
    virtual Stop step() = 0;
    // Runs until simulated time `until` or a breakpoint; the instruction at the current
    // PC executes even when it carries a breakpoint (a resume after a stop there).
    virtual Stop resume(Picos until) = 0;

    virtual Picos now() const = 0;
    // Why the board halted, for the debugger's console.
    virtual std::string halt_reason() const = 0;
};

}  // namespace sim
