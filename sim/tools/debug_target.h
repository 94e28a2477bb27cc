// What a debugger needs of the simulated board: the core's registers and memory, stops
// at code addresses and data accesses, single instructions, runs up to a simulated time,
// a reset, and the board's own monitor commands. The board implements it; the GDB server
// knows nothing else of the simulator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/sim_time.h"

namespace sim {

class DebugTarget {
public:
    // Register numbers as the GDB server's target description lists them: the core
    // registers, then the M-profile system registers.
    static constexpr unsigned kSp = 13, kLr = 14, kPc = 15, kXpsr = 16, kMsp = 17, kPsp = 18, kPrimask = 19,
                              kBasepri = 20, kFaultmask = 21, kControl = 22, kRegisterCount = 23;
    // The DWT of a Cortex-M4 has four comparators.
    static constexpr unsigned kWatchpoints = 4;

    enum class Stop {
        Reached,     // the simulated time asked for
        Breakpoint,  // the next instruction is at a breakpoint address
        Watchpoint,  // the instruction before the PC made a watched access (watch_hit())
        Stepped,     // one instruction done
        Halted,      // the board stopped (fault, Default_Handler, end of its run)
        HistoryStart,  // going backwards, the earliest state of the history was reached
        Interrupted,   // going backwards, the debugger interrupted (Ctrl-C)
    };
    enum class Watch { Write, Read, Access };
    struct WatchHit {
        Watch kind = Watch::Write;
        std::uint32_t addr = 0;  // the watchpoint's address
    };

    virtual ~DebugTarget() = default;

    // r0-r12, sp, lr, pc (without the Thumb bit), xPSR, msp, psp, primask, basepri,
    // faultmask, control.
    virtual std::uint32_t read_register(unsigned n) = 0;
    virtual void write_register(unsigned n, std::uint32_t value) = 0;

    // Memory as a debug port sees it: flash, its alias at 0 and SRAM, and the peripheral
    // and system registers read without side effects (a read pops no FIFO, clears no
    // flag). Returns how many bytes from `address` on could be read (0: unmapped).
    virtual std::size_t read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) = 0;
    // SRAM, and peripheral registers as the firmware's stores would write them. Flash is
    // written only through erase_flash() and program_flash(). False: not writable.
    virtual bool write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t length) = 0;
    virtual bool erase_flash(std::uint32_t address, std::size_t length) = 0;
    virtual bool program_flash(std::uint32_t address, const std::uint8_t* in, std::size_t length) = 0;

    // Breakpoints stop a run before the instruction at `address` executes.
    virtual void set_breakpoint(std::uint32_t address) = 0;
    virtual void clear_breakpoint(std::uint32_t address) = 0;
    // Watchpoints on [address, address + length) in SRAM; false when none is free or the
    // range is not SRAM.
    virtual bool set_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) = 0;
    virtual void clear_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) = 0;
    virtual WatchHit watch_hit() const = 0;

    // One instruction (with the exception entry or return the run would make there).
    virtual Stop step() = 0;
    // Runs until simulated time `until` or a breakpoint; the instruction at the current
    // PC executes even when it carries a breakpoint (a resume after a stop there).
    virtual Stop resume(Picos until) = 0;
    // A system reset of the microcontroller: the core from the vector table, the chip's
    // peripherals at their reset values; time and the radios go on.
    virtual void reset() = 0;

    virtual Picos now() const = 0;
    // Why the board halted, for the debugger's console.
    virtual std::string halt_reason() const = 0;

    // Reverse execution, where the target keeps a history of its states (reversible()):
    // one instruction back, and back to the latest breakpoint or watchpoint hit before now.
    // `interrupted` is asked now and then: true ends the search at an earlier state.
    virtual bool reversible() const { return false; }
    virtual Stop reverse_step() { return Stop::HistoryStart; }
    virtual Stop reverse_resume(const std::function<bool()>& /*interrupted*/) { return Stop::HistoryStart; }
    // The server's call after each stop the debugger is told of (`stop`) and between the
    // slices of a run: the target may keep the state in its history.
    virtual void record(bool /*stop*/) {}

    // Monitor commands of the board itself ("radio spi3"): true when `command` is one,
    // with its output. help() lists them, one "name: what" line each.
    virtual bool monitor(const std::string& command, std::string& out) = 0;
    virtual std::string monitor_help() const = 0;
};

}  // namespace sim
