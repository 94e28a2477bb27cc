// STM32F302 flash interface: ACR (LATENCY, HLFCYA, PRFTBE, PRFTBS) and the programming
// registers, stored. It checks the wait states against HCLK whenever either changes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/clocks.h"
#include "sim/core/events.h"
#include "sim/core/register_table.h"
#include "sim/core/scheduler.h"
#include "sim/periph/flash_iface_events.h"

namespace sim {

class FlashInterface : public RegisterModel<FlashInterface> {
public:
    static constexpr std::uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, AR = 0x14,
                                   OBR = 0x1C, WRPR = 0x20;

    FlashInterface(Scheduler& sched, Clocks& clocks, EventBus& events);

    // Word accesses only (the manual allows no others); a narrower store reaches the
    // register as a word of its data copied into every lane (model choice: the interface
    // does not decode the size, as the APB bridge does).
    RegTable<FlashInterface> registers() const;

    // System reset: the reset values. reset_done() gives the core the reset's fetch timing
    // and checks the wait states against the clock tree of the reset.
    void reset() override { reset_registers(true); }
    void reset_done() override;

    unsigned latency() const { return acr_ & 7; }
    // Wait states the part needs at hclk: 0 up to 24 MHz, 1 up to 48 MHz, 2 above.
    static unsigned needed(std::uint32_t hclk) { return hclk <= 24'000'000 ? 0 : hclk <= 48'000'000 ? 1 : 2; }
    // Called with a one-line report each time HCLK runs with too few wait states.
    void on_violation(std::function<void(const std::string&)> cb) { report_ = std::move(cb); }
    // Called with LATENCY and PRFTBE whenever software writes ACR (the core's fetch timing).
    void on_acr(std::function<void(unsigned latency, bool prefetch)> cb) { acr_changed_ = std::move(cb); }
    bool prefetch() const { return (acr_ & 0x10) != 0; }

    // Snapshots: the state beyond the register table (RegisterModel::save, load).
    template <class IO>
    void state(IO& io) {
        io(violating_);
    }

private:
    void check();
    void store_acr(const RegAccess& a);
    void store_sr(const RegAccess& a) { sr_ &= ~(a.data & 0x34); }  // EOP, WRPRTERR, PGERR: write 1 to clear

    Scheduler& sched_;
    Clocks& clocks_;
    EventBus& events_;
    std::uint32_t acr_, cr_, ar_, sr_;  // registers()
    bool violating_ = false;
    std::function<void(const std::string&)> report_;
    std::function<void(unsigned, bool)> acr_changed_;
    Subscription clock_change_;  // last: gone before the members its listener reads
};

}  // namespace sim
