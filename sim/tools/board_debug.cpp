#include "sim/tools/board_debug.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <stdexcept>

namespace sim {
namespace {

constexpr int kRegs[DebugTarget::kRegisterCount] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

}  // namespace

std::uint32_t BoardDebugTarget::read_register(unsigned n) {
    return n < kRegisterCount ? board_.cpu().reg(kRegs[n]) : 0;
}

void BoardDebugTarget::write_register(unsigned n, std::uint32_t value) {
    if (n >= kRegisterCount) return;
    board_.cpu().set_reg(kRegs[n], value);
    // xPSR writes reach the handler-mode flag only through an NZCV write.
    if (n == kXpsr) board_.cpu().set_reg(UC_ARM_REG_APSR_NZCV, board_.cpu().reg(UC_ARM_REG_APSR_NZCV));
}

bool BoardDebugTarget::read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) {
    try {
        const auto bytes = board_.read_bytes(address, static_cast<std::uint32_t>(length));
        std::copy(bytes.begin(), bytes.end(), out);
        return true;
    } catch (const std::out_of_range&) {
        return false;
    }
}

bool BoardDebugTarget::write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t length) {
    try {
        board_.write_bytes(address, in, static_cast<std::uint32_t>(length));
        return true;
    } catch (const std::out_of_range&) {
        return false;
    }
}

void BoardDebugTarget::set_breakpoint(std::uint32_t address) {
    if (std::find(breakpoints_.begin(), breakpoints_.end(), address) != breakpoints_.end()) return;
    breakpoints_.push_back(address);
    board_.cpu().set_breakpoint(address);
}

void BoardDebugTarget::clear_breakpoint(std::uint32_t address) {
    auto it = std::find(breakpoints_.begin(), breakpoints_.end(), address);
    if (it == breakpoints_.end()) return;
    breakpoints_.erase(it);
    board_.cpu().clear_breakpoint(address);
}

DebugTarget::Stop BoardDebugTarget::classify(const StopInfo& s) {
    last_ = s;
    switch (s.reason) {
    case StopReason::TimeReached: return Stop::Reached;
    case StopReason::Breakpoint: return Stop::Breakpoint;
    case StopReason::Stepped: return Stop::Stepped;
    default: return Stop::Halted;
    }
}

DebugTarget::Stop BoardDebugTarget::step() { return classify(board_.cpu().step()); }

DebugTarget::Stop BoardDebugTarget::resume(Picos until) {
    // The instruction under a breakpoint runs first, or the run would stop at once.
    const std::uint32_t pc = read_register(kPc) & ~1u;
    if (std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end()) {
        const Stop s = step();
        if (s != Stop::Stepped) return s;
    }
    // The CPU directly: a run cut into slices leaves no "stop" events in the trace.
    return classify(run_to(until));
}

}  // namespace sim
