// USART model, transmit side. Model choices:
// - The transmitter runs while UE and TE are set. A byte in TDR moves to the shift register
//   at once when that is empty (TXE sets again, TC clears) and leaves one frame time later:
//   (1 start + the word of M = 7/8/9 bits + stop) bit times, the parity bit (PCE) being the
//   word's last bit; bit time = USARTDIV / f_ck with f_ck = PCLK1 (x2 with OVER8), taken
//   when the frame starts.
// - TDR written while TXE is clear: the byte is lost (a "usart" trace event says so).
// - Clearing UE stops the transmitter at once and empties TDR and the shift register;
//   clearing TE lets the frame in flight finish.
// - TEACK/REACK follow TE/RE while UE is set, without the part's short delay.
// - A frame that ends while the TX pin is not connected (PA2 not in AF7) goes nowhere.
#include "sim/periph/usart.h"

#include "sim/core/trace_fields.h"

namespace sim {

namespace {
const KindRegistration registered{kind::console, kind::usart};
}  // namespace

void ConsoleByte::write_trace(TraceFields& f) const { f.num("byte", byte); }
void UsartDrop::write_trace(TraceFields& f) const {
    f.str("name", name);
    if (why == Why::Lost)
        f.num("lost", byte);
    else
        f.num("unconnected", byte);
}

Usart::Usart(std::string name, Scheduler& sched, Clocks& clocks, EventBus& events)
    : name_(std::move(name)), sched_(sched), clocks_(clocks), events_(events), frame_event_(sched) {
    reset_registers(false);
}

RegTable<Usart> Usart::registers() const {
    using U = Usart;
    static constexpr Reg<U> kRows[] = {
        {.name = "CR1", .offset = CR1, .writable = 0x1FFF'FFFF, .widths = kWord, .field = &U::cr1_,
         .write = &U::store_cr1},
        {.name = "CR2", .offset = CR2, .widths = kWord, .field = &U::cr2_},
        {.name = "CR3", .offset = CR3, .widths = kWord, .field = &U::cr3_},
        {.name = "BRR", .offset = BRR, .writable = 0xFFFF, .widths = kWord, .field = &U::brr_},
        {.name = "GTPR", .offset = GTPR, .writable = 0xFFFF, .widths = kWord, .field = &U::gtpr_},
        {.name = "RTOR", .offset = RTOR, .widths = kWord, .field = &U::rtor_},
        {.name = "RQR", .offset = RQR, .writable = 0, .widths = kWord},  // write-only; no request modelled
        {.name = "ISR", .offset = ISR, .writable = 0, .widths = kWord, .value = &U::isr},
        {.name = "ICR", .offset = ICR, .widths = kWord, .write = &U::store_icr},  // write-only
        {.name = "RDR", .offset = RDR, .writable = 0, .widths = kWord},          // nothing is ever received
        {.name = "TDR", .offset = TDR, .widths = kWord, .write = &U::store_tdr},
    };
    return {NarrowStore::Replicate, kRows};
}

Picos Usart::frame_time() const {
    std::uint32_t div = brr_ & 0xFFFF;
    std::uint64_t fck = clocks_.tree().pclk1;
    if (cr1_ & OVER8) {
        div = (div & 0xFFF0) | ((div & 7) << 1);
        fck *= 2;
    }
    if (div < 16) div = 16;  // BRR below 16 is not allowed; keep the timing finite
    const unsigned word = (cr1_ & M1) ? 7 : (cr1_ & M0) ? 9 : 8;  // parity included (PCE)
    static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};  // STOP: 1, 0.5, 2, 1.5 bits
    const unsigned halves = 2 * (1 + word) + kStopHalves[(cr2_ >> 12) & 3];
    return periods(std::uint64_t{div} * halves, fck * 2);
}

std::uint32_t Usart::isr(const RegAccess&) const {
    std::uint32_t v = 0;
    if (!tdr_full_) v |= TXE;
    if (tc_) v |= TC;
    if (cr1_ & UE) {
        if (cr1_ & TE) v |= TEACK;
        if (cr1_ & RE) v |= REACK;
    }
    return v;
}

void Usart::store_cr1(const RegAccess& a) {
    const bool was_on = (cr1_ & UE) != 0;
    cr1_ = a.word;
    if (was_on && !(cr1_ & UE)) abort();
    else start_next();
}

void Usart::store_icr(const RegAccess& a) {
    if (a.data & TC) tc_ = false;  // TCCF
}

void Usart::store_tdr(const RegAccess& a) {
    if (tdr_full_) {
        if (events_.wants(kind::usart))
            events_.emit(Event{sched_.now(), UsartDrop{name_, UsartDrop::Why::Lost, static_cast<std::uint8_t>(a.data)}});
        return;
    }
    tdr_ = static_cast<std::uint8_t>(a.data);
    tdr_full_ = true;
    tc_ = false;
    start_next();
}

void Usart::reset() {
    abort();
    reset_registers(true);
    tdr_ = shift_ = 0;
    frame_start_ = 0;
}

void Usart::start_next() {
    if (shifting_ || !tdr_full_ || (cr1_ & (UE | TE)) != (UE | TE)) return;
    shift_ = tdr_;
    tdr_full_ = false;
    shifting_ = true;
    tc_ = false;
    frame_start_ = sched_.now();
    frame_event_.after(frame_time(), [this] { frame_done(); });
}

void Usart::frame_done() {
    shifting_ = false;
    const bool connected = !tx_connected_ || tx_connected_();
    if (connected) {
        if (on_byte_) on_byte_(shift_);
    } else if (events_.wants(kind::usart)) {
        events_.emit(Event{sched_.now(), UsartDrop{name_, UsartDrop::Why::Unconnected, shift_}});
    }
    if (tdr_full_ && (cr1_ & TE)) start_next();
    else tc_ = !tdr_full_;
}

void Usart::abort() {
    frame_event_.cancel();
    shifting_ = false;
    tdr_full_ = false;
    tc_ = true;
}

}  // namespace sim
