// Cortex-M4 system control space outside SysTick: SCB (CPUID, ICSR, VTOR, AIRCR, SCR,
// CCR, SHPR1-3, fault status), the NVIC registers, and the exception state the CPU loop
// uses to enter and leave exceptions (pending and active exceptions, priorities).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/register_table.h"

namespace sim {

class SystemControl : public RegisterModel<SystemControl> {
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

    SystemControl() { reset_registers(false); }

    // Word accesses, except the priority registers (SHPR1-3, NVIC_IPR: bytes too) and CFSR
    // (bytes and half-words). The architecture leaves other widths UNPREDICTABLE: the
    // model drops such a store and reads such a load as a word.
    RegTable<SystemControl> registers() const;

    // System reset: the reset values; no exception pending or active.
    void reset() override;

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

    // Snapshots: the exception state beyond the register table (RegisterModel::save, load).
    template <class IO>
    void state(IO& io) {
        io(pending_, npending_, enabled_, active_, shpr_, ipr_, prigroup_);
        if constexpr (IO::kLoading) {
            unsigned n = 0;
            for (bool p : pending_) n += p ? 1 : 0;
            io.check(n == npending_, "SCS pending count");
            io.check(active_.size() <= kExcCount, "SCS active exceptions");
            for (unsigned e : active_) io.check(e < kExcCount, "SCS active exception number");
        }
    }

private:
    // One bit an external interrupt, 32 a word of the NVIC's register arrays.
    template <class Pred>
    static std::uint32_t irq_bits(unsigned index, Pred pred);
    template <class Fn>
    static void each_irq(const RegAccess& a, Fn fn);
    std::uint32_t enabled_bits(const RegAccess& a) const;
    std::uint32_t pending_bits(const RegAccess& a) const;
    std::uint32_t active_bits(const RegAccess& a) const;
    void store_iser(const RegAccess& a);
    void store_icer(const RegAccess& a);
    void store_ispr(const RegAccess& a);
    void store_icpr(const RegAccess& a);
    // Priority bytes, four a word.
    template <std::size_t N>
    static std::uint32_t priority_word(const std::array<std::uint8_t, N>& arr, unsigned index);
    template <std::size_t N>
    static void store_priorities(std::array<std::uint8_t, N>& arr, const RegAccess& a);
    std::uint32_t ipr_word(const RegAccess& a) const { return priority_word(ipr_, a.index); }
    void store_ipr(const RegAccess& a) { store_priorities(ipr_, a); }
    std::uint32_t shpr_word(const RegAccess& a) const { return priority_word(shpr_, a.index); }
    void store_shpr(const RegAccess& a) { store_priorities(shpr_, a); }
    std::uint32_t icsr(const RegAccess&) const;
    void store_icsr(const RegAccess& a);
    std::uint32_t aircr(const RegAccess&) const { return 0xFA05'0000 | (prigroup_ << 8); }
    void store_aircr(const RegAccess& a);
    void store_stir(const RegAccess& a) { pend(16 + (a.data & 0x1FF)); }
    int group(int prio) const;

    void set_pending(unsigned exc, bool on);

    std::array<bool, kExcCount> pending_{};
    std::array<std::uint64_t, (kExcCount + 63) / 64> pending_mask_{};  // pending_ as bits, for next_to_take()
    unsigned npending_ = 0;
    std::array<bool, kExcCount> enabled_{};  // external interrupts (NVIC ISER)
    std::vector<unsigned> active_;
    std::array<std::uint8_t, 12> shpr_{};    // exceptions 4..15
    std::array<std::uint8_t, kIrqCount> ipr_{};
    std::uint32_t prigroup_ = 0;
    std::uint32_t vtor_, scr_, ccr_, shcsr_, cpacr_, actlr_;  // registers()
    std::function<void()> on_pending_, on_reset_;
};

}  // namespace sim
