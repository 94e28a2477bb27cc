// USART model, transmit side. Model choices:
// - The transmitter runs while UE and TE are set. A byte in TDR moves to the shift register
//   at once when that is empty (TXE sets again, TC clears) and leaves one frame time later:
//   (1 start + 7/8/9 data + parity + stop) bit times, bit time = USARTDIV / f_ck with
//   f_ck = PCLK1 (x2 with OVER8), taken when the frame starts.
// - TDR written while TXE is clear: the byte is lost (a "usart" trace event says so).
// - Clearing UE stops the transmitter at once and empties TDR and the shift register;
//   clearing TE lets the frame in flight finish.
// - TEACK/REACK follow TE/RE while UE is set, without the part's short delay.
// - A frame that ends while the TX pin is not connected (PA2 not in AF7) goes nowhere.
#include "sim/periph/usart.h"

namespace sim {

Usart::Usart(std::string name, Scheduler& sched, Clocks& clocks, EventBus& events)
    : name_(std::move(name)), sched_(sched), clocks_(clocks), events_(events) {}

Picos Usart::frame_time() const {
    std::uint32_t div = brr_ & 0xFFFF;
    std::uint64_t fck = clocks_.tree().pclk1;
    if (cr1_ & OVER8) {
        div = (div & 0xFFF0) | ((div & 7) << 1);
        fck *= 2;
    }
    if (div < 16) div = 16;  // BRR below 16 is not allowed; keep the timing finite
    const unsigned data = (cr1_ & M1) ? 7 : (cr1_ & M0) ? 9 : 8;
    static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};  // STOP: 1, 0.5, 2, 1.5 bits
    const unsigned halves = 2 * (1 + data + ((cr1_ & PCE) ? 1 : 0)) + kStopHalves[(cr2_ >> 12) & 3];
    return periods(std::uint64_t{div} * halves, fck * 2);
}

std::uint32_t Usart::isr() const {
    std::uint32_t v = 0;
    if (!tdr_full_) v |= TXE;
    if (tc_) v |= TC;
    if (cr1_ & UE) {
        if (cr1_ & TE) v |= TEACK;
        if (cr1_ & RE) v |= REACK;
    }
    return v;
}

std::uint32_t Usart::peek(std::uint32_t offset, unsigned) const {
    switch (offset & ~3u) {
    case CR1: return cr1_;
    case CR2: return cr2_;
    case CR3: return cr3_;
    case BRR: return brr_;
    case GTPR: return gtpr_;
    case RTOR: return rtor_;
    case ISR: return isr();
    default: return 0;  // RQR, ICR write-only; RDR: nothing is ever received
    }
}

void Usart::write(std::uint32_t offset, unsigned, std::uint32_t v) {
    switch (offset & ~3u) {
    case CR1: {
        const bool was_on = (cr1_ & UE) != 0;
        cr1_ = v & 0x1FFF'FFFF;
        if (was_on && !(cr1_ & UE)) abort();
        else start_next();
        break;
    }
    case CR2: cr2_ = v; break;
    case CR3: cr3_ = v; break;
    case BRR: brr_ = v & 0xFFFF; break;
    case GTPR: gtpr_ = v & 0xFFFF; break;
    case RTOR: rtor_ = v; break;
    case ICR:
        if (v & TC) tc_ = false;  // TCCF
        break;
    case TDR:
        if (tdr_full_) {
            if (events_.wants(Kind::Usart))
                events_.emit(Event{sched_.now(), UsartDrop{name_, UsartDrop::Why::Lost, static_cast<std::uint8_t>(v)}});
            break;
        }
        tdr_ = static_cast<std::uint8_t>(v);
        tdr_full_ = true;
        tc_ = false;
        start_next();
        break;
    default: break;
    }
}

void Usart::reset() {
    abort();
    cr1_ = cr2_ = cr3_ = brr_ = gtpr_ = rtor_ = 0;
}

void Usart::start_next() {
    if (shifting_ || !tdr_full_ || (cr1_ & (UE | TE)) != (UE | TE)) return;
    shift_ = tdr_;
    tdr_full_ = false;
    shifting_ = true;
    tc_ = false;
    frame_start_ = sched_.now();
    frame_event_ = sched_.after(frame_time(), [this] { frame_done(); });
}

void Usart::frame_done() {
    shifting_ = false;
    const bool connected = !tx_connected_ || tx_connected_();
    if (connected) {
        if (on_byte_) on_byte_(shift_);
    } else if (events_.wants(Kind::Usart)) {
        events_.emit(Event{sched_.now(), UsartDrop{name_, UsartDrop::Why::Unconnected, shift_}});
    }
    if (tdr_full_ && (cr1_ & TE)) start_next();
    else tc_ = !tdr_full_;
}

void Usart::abort() {
    if (shifting_) sched_.cancel(frame_event_);
    shifting_ = false;
    tdr_full_ = false;
    tc_ = true;
}

}  // namespace sim
