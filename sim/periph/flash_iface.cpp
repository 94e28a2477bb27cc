// Flash interface model. The wait states and the prefetch buffer reach the CPU's cycle model
// through on_acr() (without it the core counts one cycle per instruction); too few wait
// states for HCLK are reported, once per time the condition begins, as a "flash" trace event
// and through on_violation().
#include "sim/periph/flash_iface.h"

#include "sim/core/trace_fields.h"

namespace sim {

namespace {
const KindRegistration registered{kind::flash};
}  // namespace

void FlashLatency::write_trace(TraceFields& f) const {
    f.num("latency", latency).num("hclk", hclk).num("needed", needed);
}

FlashInterface::FlashInterface(Scheduler& sched, Clocks& clocks, EventBus& events)
    : sched_(sched), clocks_(clocks), events_(events) {
    reset_registers(false);
    clock_change_ = clocks_.connect([this](const ClockTree&, const ClockTree&) { check(); });
}

RegTable<FlashInterface> FlashInterface::registers() const {
    using F = FlashInterface;
    static constexpr Reg<F> kRows[] = {
        {.name = "ACR", .offset = ACR, .reset = 0x30, .writable = 0x1F, .widths = kWord, .field = &F::acr_,
         .write = &F::store_acr},
        {.name = "KEYR", .offset = KEYR, .writable = 0, .widths = kWord},
        {.name = "OPTKEYR", .offset = OPTKEYR, .writable = 0, .widths = kWord},
        {.name = "SR", .offset = SR, .widths = kWord, .field = &F::sr_, .write = &F::store_sr},
        // LOCK stays (no unlock sequence modelled)
        {.name = "CR", .offset = CR, .reset = 0x80, .writable = 0x3F77, .widths = kWord, .field = &F::cr_},
        {.name = "AR", .offset = AR, .widths = kWord, .field = &F::ar_},
        // No read protection, default user option bytes.
        {.name = "OBR", .offset = OBR, .reset = 0x00FF'FF02, .writable = 0, .widths = kWord},
        {.name = "WRPR", .offset = WRPR, .reset = 0xFFFF'FFFF, .writable = 0, .widths = kWord},
    };
    return {NarrowStore::Replicate, kRows};
}

void FlashInterface::store_acr(const RegAccess& a) {
    // PRFTBS (bit 5) shows the prefetch buffer's state: it follows PRFTBE.
    acr_ = (a.word & 0x1F) | ((a.word & 0x10) << 1);
    check();
    if (acr_changed_) acr_changed_(latency(), prefetch());
}

void FlashInterface::reset_done() {
    check();
    if (acr_changed_) acr_changed_(latency(), prefetch());
}

void FlashInterface::check() {
    const std::uint32_t hclk = clocks_.tree().hclk;
    const bool bad = latency() < needed(hclk);
    if (bad && !violating_) {
        const std::string msg = "flash: LATENCY " + std::to_string(latency()) + " with HCLK " +
                                std::to_string(hclk) + " Hz (needs " + std::to_string(needed(hclk)) + ")";
        if (events_.wants(kind::flash))
            events_.emit(Event{sched_.now(), FlashLatency{latency(), hclk, needed(hclk)}});
        if (report_) report_(msg);
    }
    violating_ = bad;
}

}  // namespace sim
