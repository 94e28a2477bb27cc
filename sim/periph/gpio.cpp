// GPIO model. Model choices: LCKR is stored, its lock sequence is not enforced; an
// undriven floating input reads 0; output speed and type do not change levels. A "gpio"
// trace event is written for every level change of a pin in output mode (including the
// change a pin makes when it becomes an output).
#include "sim/periph/gpio.h"

#include "sim/core/trace_fields.h"

namespace sim {

namespace {
const KindRegistration registered{kind::gpio};
}  // namespace

// The port is a single char, so a one-character view of it is passed, with no string built.
void GpioLevel::write_trace(TraceFields& f) const {
    f.str("port", std::string_view(&port, 1)).num("pin", pin).num("level", level);
}

Gpio::Gpio(std::string port, Reset reset, Scheduler& sched, EventBus& events)
    : port_(std::move(port)), sched_(sched), events_(events), regs_(make_registers(reset)) {
    // Gives the register fields their first values; levels() reads them, so the snapshot below has
    // to come second. Taking that snapshot directly, not through update(), means construction
    // reports no level change.
    reset_registers(false);
    last_levels_ = levels();
}

// Static because the constructor calls it while members are still being initialised. The table is
// built per port since MODER, OSPEEDR and PUPDR reset differently; IDR has no field and is
// computed from the pins at each read.
std::array<Reg<Gpio>, 11> Gpio::make_registers(Reset reset) {
    using G = Gpio;
    return {{
        {.name = "MODER", .offset = MODER, .reset = reset.moder, .field = &G::moder_, .write = &G::store<&G::moder_>},
        {.name = "OTYPER", .offset = OTYPER, .writable = 0xFFFF, .field = &G::otyper_, .write = &G::store<&G::otyper_>},
        {.name = "OSPEEDR", .offset = OSPEEDR, .reset = reset.ospeedr, .field = &G::ospeedr_,
         .write = &G::store<&G::ospeedr_>},
        {.name = "PUPDR", .offset = PUPDR, .reset = reset.pupdr, .field = &G::pupdr_, .write = &G::store<&G::pupdr_>},
        {.name = "IDR", .offset = IDR, .writable = 0, .value = &G::idr},
        {.name = "ODR", .offset = ODR, .writable = 0xFFFF, .field = &G::odr_, .write = &G::store<&G::odr_>},
        {.name = "BSRR", .offset = BSRR, .write = &G::store_bsrr},  // reads 0
        {.name = "LCKR", .offset = LCKR, .writable = 0x1FFFF, .field = &G::lckr_, .write = &G::store<&G::lckr_>},
        {.name = "AFRL", .offset = AFRL, .field = &G::afrl_, .write = &G::store<&G::afrl_>},
        {.name = "AFRH", .offset = AFRH, .field = &G::afrh_, .write = &G::store<&G::afrh_>},
        {.name = "BRR", .offset = BRR, .writable = 0xFFFF, .write = &G::store_brr},  // reads 0
    }};
}

template <std::uint32_t Gpio::*reg>
void Gpio::store(const RegAccess& a) {
    this->*reg = a.word;
    // Needed for MODER, PUPDR and ODR, which feed levels(); after a store to one that does not,
    // such as OTYPER, update() finds no change and returns.
    update();
}

void Gpio::store_bsrr(const RegAccess& a) {
    // Example: 0x00030001 clears bits 0 and 1, then sets bit 0, leaving bit 0 high and bit 1 low.
    odr_ = (odr_ & ~(a.data >> 16)) | (a.data & 0xFFFF);  // set wins over reset
    update();
}

void Gpio::store_brr(const RegAccess& a) {
    odr_ &= ~(a.data & 0xFFFF);
    update();
}

bool Gpio::level(unsigned pin) const { return (levels() >> pin) & 1; }

std::uint16_t Gpio::levels() const {
    std::uint16_t v = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        bool l;
        // Alternate and analog pins take the same path as inputs: the outside drive first, then
        // the pull, where only the PUPDR value 1 reads high.
        if (mode(pin) == Mode::Output) l = (odr_ >> pin) & 1;
        else if ((driven_mask_ >> pin) & 1) l = (driven_level_ >> pin) & 1;
        else l = ((pupdr_ >> (2 * pin)) & 3) == 1;
        v |= static_cast<std::uint16_t>(l) << pin;
    }
    return v;
}

void Gpio::drive(unsigned pin, std::optional<bool> level) {
    const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
    if (level) {
        driven_mask_ |= bit;
        driven_level_ = *level ? (driven_level_ | bit) : (driven_level_ & ~bit);
    } else {
        // The old bit in driven_level_ may stay, as it is read only while the mask bit is set.
        driven_mask_ &= ~bit;
    }
    update();
}

void Gpio::update() {
    const std::uint16_t now = levels();
    const std::uint16_t changed = now ^ last_levels_;
    // Stored before any callback runs: an observer that calls drive() re-enters update(), which
    // must compare with the new levels or it would report these changes again.
    last_levels_ = now;
    if (!changed) return;
    for (unsigned pin = 0; pin < 16; ++pin) {
        if (!((changed >> pin) & 1)) continue;
        const bool l = (now >> pin) & 1;
        // Emitted before the pin's observers run, so the trace shows the edge ahead of events they
        // cause.
        if (mode(pin) == Mode::Output && events_.wants(kind::gpio))
            events_.emit(Event{sched_.now(), GpioLevel{port_[0], pin, static_cast<unsigned>(l)}});
        for (auto& o : observers_)
            if (o.pin == pin) o.cb(l);
    }
}

}  // namespace sim
