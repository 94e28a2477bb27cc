// Cortex-M4 system control space outside SysTick: SCB (CPUID, ICSR, VTOR, AIRCR, SCR,
// CCR, SHPR1-3, fault status), the NVIC registers, and the exception state the CPU loop
// uses to enter and leave exceptions (pending and active exceptions, priorities).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/peripheral.h"

namespace sim {

class SystemControl : public Peripheral {
public:
    static constexpr unsigned kExcNmi = 2, kExcPendSv = 14, kExcSysTick = 15, kIrqCount = 82;
    static constexpr unsigned kExcCount = 16 + kIrqCount;
    static constexpr int kNoPriority = 256;  // execution priority of thread mode

    // Offsets within the system control space (base 0xE000E000).
    static constexpr std::uint32_t ICTR = 0x004, ACTLR = 0x008, ISER = 0x100, ICER = 0x180, ISPR = 0x200,
                                   ICPR = 0x280, IABR = 0x300, IPR = 0x400, CPUID = 0xD00, ICSR = 0xD04,
                                   VTOR = 0xD08, AIRCR = 0xD0C, SCR = 0xD10, CCR = 0xD14, SHPR1 = 0xD18,
                                   SHCSR = 0xD24, CFSR = 0xD28, HFSR = 0xD2C, CPACR = 0xD88, STIR = 0xF00;
    static constexpr std::uint32_t kCpuid = 0x410F'C241;

    std::uint32_t read(std::uint32_t offset, unsigned size) override { return peek(offset, size); }
    std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

    // System reset (a debugger's reset): the reset values; its pending events are cancelled.
    void reset();

    std::uint32_t vtor() const { return vtor_; }
    // Priority byte of an exception as software set it (the chip keeps the top 4 bits);
    // NMI and HardFault have their fixed negative priorities.
    int priority(unsigned exc) const;
    // Execution priority of the CPU given its PRIMASK, BASEPRI and FAULTMASK.
    int execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const;
    // The pending exception that preempts at that execution priority, or 0.
    unsigned next_to_take(int execution_priority) const;

    void pend(unsigned exc);
    bool pending(unsigned exc) const { return pending_[exc]; }
    bool any_pending() const { return npending_ != 0 && next_to_take(kNoPriority + 1) != 0; }
    void activate(unsigned exc);    // exception entry: pending -> active
    void deactivate(unsigned exc);  // exception return
    unsigned active() const { return active_.empty() ? 0 : active_.back(); }

    // Called whenever an exception becomes pending (the CPU loop then checks preemption).
    void on_pending(std::function<void()> cb) { on_pending_ = std::move(cb); }
    // Called on a write of SYSRESETREQ to AIRCR.
    void on_reset_request(std::function<void()> cb) { on_reset_ = std::move(cb); }

private:
    std::uint32_t read_word(std::uint32_t w) const;
    void write_word(std::uint32_t w, std::uint32_t v, std::uint32_t mask);
    int group(int prio) const;

    void set_pending(unsigned exc, bool on);

    std::array<bool, kExcCount> pending_{};
    unsigned npending_ = 0;
    std::array<bool, kExcCount> enabled_{};  // external interrupts (NVIC ISER)
    std::vector<unsigned> active_;
    std::array<std::uint8_t, 12> shpr_{};    // exceptions 4..15
    std::array<std::uint8_t, kIrqCount> ipr_{};
    std::uint32_t vtor_ = 0, prigroup_ = 0, scr_ = 0, ccr_ = 0x200, shcsr_ = 0, cpacr_ = 0, actlr_ = 0;
    std::function<void()> on_pending_, on_reset_;
};

}  // namespace sim
