// Flash interface model. The wait states and the prefetch buffer reach the CPU's cycle model
// through on_acr() (without it the core counts one cycle per instruction); too few wait
// states for HCLK are reported, once per time the condition begins, as a "flash" trace event
// and through on_violation().
#include "sim/periph/flash_iface.h"

namespace sim {

FlashInterface::FlashInterface(Scheduler& sched, Clocks& clocks, EventBus& events)
    : sched_(sched), clocks_(clocks), events_(events) {
    clocks_.subscribe([this](const ClockTree&, const ClockTree&) { check(); });
}

std::uint32_t FlashInterface::peek(std::uint32_t offset, unsigned) const {
    switch (offset & ~3u) {
    case ACR: return acr_;
    case SR: return sr_;
    case CR: return cr_;
    case AR: return ar_;
    case OBR: return 0x00FF'FF02;  // no read protection, default user option bytes
    case WRPR: return 0xFFFF'FFFF;
    default: return 0;
    }
}

void FlashInterface::write(std::uint32_t offset, unsigned, std::uint32_t v) {
    switch (offset & ~3u) {
    case ACR: {
        // PRFTBS (bit 5) shows the prefetch buffer's state: it follows PRFTBE.
        acr_ = (v & 0x1F) | ((v & 0x10) << 1);
        check();
        if (acr_changed_) acr_changed_(latency(), prefetch());
        break;
    }
    case SR: sr_ &= ~(v & 0x34); break;  // EOP, WRPRTERR, PGERR clear by writing 1
    case CR: cr_ = (cr_ & 0x80) | (v & 0x3F77); break;  // LOCK stays (no unlock sequence modelled)
    case AR: ar_ = v; break;
    default: break;
    }
}

void FlashInterface::reset() {
    acr_ = 0x30;
    cr_ = 0x80;
    ar_ = sr_ = 0;
    check();
}

void FlashInterface::check() {
    const std::uint32_t hclk = clocks_.tree().hclk;
    const bool bad = latency() < needed(hclk);
    if (bad && !violating_) {
        const std::string msg = "flash: LATENCY " + std::to_string(latency()) + " with HCLK " +
                                std::to_string(hclk) + " Hz (needs " + std::to_string(needed(hclk)) + ")";
        if (events_.wants(Kind::Flash))
            events_.emit(Event{sched_.now(), FlashLatency{latency(), hclk, needed(hclk)}});
        if (report_) report_(msg);
    }
    violating_ = bad;
}

}  // namespace sim
