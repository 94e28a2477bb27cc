// STM32F302 flash interface: ACR (LATENCY, HLFCYA, PRFTBE, PRFTBS) and the programming
// registers, stored. It checks the wait states against HCLK whenever either changes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/clocks.h"
#include "sim/core/events.h"
#include "sim/core/peripheral.h"
#include "sim/core/scheduler.h"

namespace sim {

class FlashInterface : public Peripheral {
public:
    static constexpr std::uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, AR = 0x14,
                                   OBR = 0x1C, WRPR = 0x20;

    FlashInterface(Scheduler& sched, Clocks& clocks, EventBus& events);

    std::uint32_t read(std::uint32_t offset, unsigned size) override { return peek(offset, size); }
    std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

    // System reset (a debugger's reset): the reset values; its pending events are cancelled.
    void reset();

    unsigned latency() const { return acr_ & 7; }
    // Wait states the part needs at hclk: 0 up to 24 MHz, 1 up to 48 MHz, 2 above.
    static unsigned needed(std::uint32_t hclk) { return hclk <= 24'000'000 ? 0 : hclk <= 48'000'000 ? 1 : 2; }
    // Called with a one-line report each time HCLK runs with too few wait states.
    void on_violation(std::function<void(const std::string&)> cb) { report_ = std::move(cb); }
    // Called with LATENCY and PRFTBE whenever software writes ACR (the core's fetch timing).
    void on_acr(std::function<void(unsigned latency, bool prefetch)> cb) { acr_changed_ = std::move(cb); }
    bool prefetch() const { return (acr_ & 0x10) != 0; }

private:
    void check();

    Scheduler& sched_;
    Clocks& clocks_;
    EventBus& events_;
    std::uint32_t acr_ = 0x30, cr_ = 0x80, ar_ = 0, sr_ = 0;
    bool violating_ = false;
    std::function<void(const std::string&)> report_;
    std::function<void(unsigned, bool)> acr_changed_;
};

}  // namespace sim
