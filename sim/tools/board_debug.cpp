#include "sim/tools/board_debug.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/core/memory_map.h"
#include "sim/periph/flash_iface.h"
#include "sim/periph/gpio.h"
#include "sim/periph/rcc.h"
#include "sim/core/system_control.h"
#include "sim/periph/systick.h"
#include "sim/periph/usart.h"
#include "sim/board/board_radios.h"

namespace sim {
namespace {

constexpr int kRegs[DebugTarget::kRegisterCount] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,       UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,      UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,      UC_ARM_REG_PC,      UC_ARM_REG_XPSR,     UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

// What the registers keep: PRIMASK and FAULTMASK one bit, BASEPRI the 4 priority bits,
// CONTROL nPRIV and SPSEL (no FPU), stack pointers word-aligned.
std::uint32_t system_register_bits(unsigned n, std::uint32_t v) {
    switch (n) {
    case DebugTarget::kMsp:
    case DebugTarget::kPsp: return v & ~3u;
    case DebugTarget::kPrimask:
    case DebugTarget::kFaultmask: return v & 1;
    case DebugTarget::kBasepri: return v & 0xF0;
    case DebugTarget::kControl: return v & 3;
    default: return v;
    }
}

// The part of [address, address + length) that lies in one RAM-backed region: flash, its
// boot alias or SRAM; 0 when address is in none.
std::size_t memory_run(std::uint32_t address, std::size_t length) {
    auto run = [&](std::uint32_t base, std::uint32_t size) -> std::size_t {
        if (address - base >= size) return 0;
        return std::min<std::size_t>(length, size - (address - base));
    };
    if (const std::size_t n = run(chip::kFlashBase, chip::kFlashSize)) return n;
    if (const std::size_t n = run(chip::kFlashAlias, chip::kFlashSize)) return n;
    return run(chip::kSramBase, chip::kSramSize);
}

}  // namespace

std::uint32_t BoardDebugTarget::read_register(unsigned n) {
    if (n >= kRegisterCount) return 0;
    if (n == kXpsr) return board_.cpu().xpsr();
    return board_.cpu().reg(kRegs[n]);
}

void BoardDebugTarget::write_register(unsigned n, std::uint32_t value) {
    if (n >= kRegisterCount) return;
    const Key was = board_.cpu().place().key();
    forget_future();
    // The engine takes a PC's bit 0 for the execution state; a debugger's write of the PC
    // leaves that to the xPSR's T bit, as on the core.
    if (n == kXpsr) board_.cpu().set_xpsr(value);
    else if (n == kPc) board_.cpu().set_reg(UC_ARM_REG_PC, value | 1);
    else board_.cpu().set_reg(kRegs[n], system_register_bits(n, value));
    changed(was);
}

std::size_t BoardDebugTarget::read_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(done);
        if (done > 0 && a == 0) break;  // the end of the address space
        if (const std::size_t n = memory_run(a, length - done)) {
            const auto bytes = board_.read_bytes(a, static_cast<std::uint32_t>(n));
            std::copy(bytes.begin(), bytes.end(), out + done);
            done += n;
            continue;
        }
        // Registers a word at a time, as the debug port's bus accesses read them.
        std::uint32_t word = 0;
        if (!board_.cpu().peek(a & ~3u, 4, word)) break;
        for (std::uint32_t i = a & 3u; i < 4 && done < length; ++i) out[done++] = static_cast<std::uint8_t>(word >> (8 * i));
    }
    return done;
}

bool BoardDebugTarget::write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t length) {
    const Key was = board_.cpu().place().key();
    forget_future();
    if (chip::in_sram(address, static_cast<std::uint32_t>(length)) && length <= chip::kSramSize) {
        board_.write_bytes(address, in, static_cast<std::uint32_t>(length));
        changed(was);
        return true;
    }
    // Peripheral registers: every byte must be mapped; each piece goes as the widest
    // aligned store that fits, as a debug probe's bus accesses do (a 16-bit SPI register
    // written with 2 bytes takes a half-word, not two bytes the APB bridge would copy).
    for (std::size_t i = 0; i < length; ++i)
        if (!board_.cpu().mmio_mapped(address + static_cast<std::uint32_t>(i))) return false;
    for (std::size_t i = 0; i < length;) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        const unsigned size = (a & 3u) == 0 && length - i >= 4 ? 4 : (a & 1u) == 0 && length - i >= 2 ? 2 : 1;
        std::uint32_t v = 0;
        std::memcpy(&v, in + i, size);  // little-endian host, as the bus
        board_.bus_write(a, v, size);
        i += size;
    }
    changed(was);
    return true;
}

bool BoardDebugTarget::erase_flash(std::uint32_t address, std::size_t length) {
    constexpr std::uint32_t kPage = 0x800;
    if ((address & (kPage - 1)) || length > chip::kFlashSize || !chip::in_flash(address, static_cast<std::uint32_t>(length)))
        return false;
    const Key was = board_.cpu().place().key();
    forget_future();
    const std::vector<std::uint8_t> erased(length, 0xFF);
    board_.write_bytes(address, erased.data(), static_cast<std::uint32_t>(length));
    changed(was);
    return true;
}

bool BoardDebugTarget::program_flash(std::uint32_t address, const std::uint8_t* in, std::size_t length) {
    if (length > chip::kFlashSize || !chip::in_flash(address, static_cast<std::uint32_t>(length))) return false;
    const Key was = board_.cpu().place().key();
    forget_future();
    board_.write_bytes(address, in, static_cast<std::uint32_t>(length));
    changed(was);
    return true;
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

bool BoardDebugTarget::set_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) {
    if (!board_.cpu().set_watchpoint(static_cast<Cpu::WatchKind>(kind), address, length)) return false;
    watches_.push_back({kind, address, length});
    return true;
}

void BoardDebugTarget::clear_watchpoint(Watch kind, std::uint32_t address, std::uint32_t length) {
    board_.cpu().clear_watchpoint(static_cast<Cpu::WatchKind>(kind), address, length);
    for (auto it = watches_.begin(); it != watches_.end(); ++it)
        if (it->kind == kind && it->addr == address && it->len == length) {
            watches_.erase(it);
            break;
        }
}

DebugTarget::Stop BoardDebugTarget::classify(const StopInfo& s) {
    last_ = s;
    switch (s.reason) {
    case StopReason::TimeReached: return Stop::Reached;
    case StopReason::Breakpoint: return Stop::Breakpoint;
    case StopReason::Stepped: return Stop::Stepped;
    case StopReason::Watchpoint: {
        const Cpu::WatchHit& h = board_.cpu().watch_hit();
        hit_ = WatchHit{static_cast<Watch>(h.kind), h.addr};
        return Stop::Watchpoint;
    }
    default: return Stop::Halted;
    }
}

DebugTarget::Stop BoardDebugTarget::step() {
    const Stop s = classify(board_.cpu().step());
    // The stepped instruction made a watched access: it is undone, and that is the stop.
    if (s == Stop::Stepped && board_.cpu().take_watch_hit()) {
        last_.reason = StopReason::Watchpoint;
        return classify(last_);
    }
    return s;
}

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

void BoardDebugTarget::reset() {
    // As OpenOCD resets a Cortex-M by default: SYSRESETREQ (RCC_CSR then shows SFTRSTF). The
    // history starts again at the reset (the place after it is not after the one before).
    board_.reset(ResetCause::Software);
    last_ = StopInfo{};
    if (history_on_) {
        erase_from(0);
        spacing_ = kSpacing;
        record(true);
    }
}

bool BoardDebugTarget::monitor(const std::string& command, std::string& out) {
    if (command == "radio spi2" || command == "radio spi3") {
        out = radio_report(command.back() == '2' ? 2 : 3);
        return true;
    }
    return false;
}

std::string BoardDebugTarget::monitor_help() const {
    return "radio spi2, radio spi3: the radio on that port: its registers as a read would give them (without "
           "side effects), its mode and FIFO level\n";
}

std::string BoardDebugTarget::radio_report(unsigned spi) {
    const Rfm69& r = board_.radios().radio(spi);
    char line[96];
    std::snprintf(line, sizeof line, "radio on SPI%u: mode %s, FIFO %zu of %zu bytes%s\n", spi, rfm::to_string(r.mode()),
                  r.fifo_level(), rfm::kFifoSize, r.absent() ? " (absent: the port reads its idle level)" : "");
    std::string out = line;
    for (unsigned a = 1; a < rfm::kRegCount; ++a) {
        const char* name = Rfm69::register_name(static_cast<std::uint8_t>(a));
        if (!*name) continue;
        std::snprintf(line, sizeof line, "  0x%02x %-17s 0x%02x\n", a, name, r.peek(static_cast<std::uint8_t>(a)));
        out += line;
    }
    return out;
}

}  // namespace sim
