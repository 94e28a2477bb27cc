// GPIO model. Model choices: LCKR is stored, its lock sequence is not enforced; an
// undriven floating input reads 0; output speed and type do not change levels. A "gpio"
// trace event is written for every level change of a pin in output mode (including the
// change a pin makes when it becomes an output).
#include "sim/periph/gpio.h"

namespace sim {

Gpio::Gpio(std::string port, Reset reset, Scheduler& sched, EventBus& events)
    : port_(std::move(port)), reset_(reset), sched_(sched), events_(events), moder_(reset.moder), ospeedr_(reset.ospeedr),
      pupdr_(reset.pupdr) {
    last_levels_ = levels();
}

void Gpio::reset() {
    moder_ = reset_.moder;
    ospeedr_ = reset_.ospeedr;
    pupdr_ = reset_.pupdr;
    otyper_ = odr_ = lckr_ = 0;
    afr_ = {};
    update();
}

bool Gpio::level(unsigned pin) const { return (levels() >> pin) & 1; }

std::uint16_t Gpio::levels() const {
    std::uint16_t v = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        bool l;
        if (mode(pin) == Mode::Output) l = (odr_ >> pin) & 1;
        else if ((driven_mask_ >> pin) & 1) l = (driven_level_ >> pin) & 1;
        else l = ((pupdr_ >> (2 * pin)) & 3) == 1;
        v |= static_cast<std::uint16_t>(l) << pin;
    }
    return v;
}

std::uint32_t Gpio::peek(std::uint32_t offset, unsigned size) const {
    std::uint32_t v;
    switch (offset & ~3u) {
    case MODER: v = moder_; break;
    case OTYPER: v = otyper_; break;
    case OSPEEDR: v = ospeedr_; break;
    case PUPDR: v = pupdr_; break;
    case IDR: v = levels(); break;
    case ODR: v = odr_; break;
    case LCKR: v = lckr_; break;
    case AFRL: v = afr_[0]; break;
    case AFRH: v = afr_[1]; break;
    default: v = 0; break;  // BSRR and BRR read 0
    }
    return lane_read(v, offset, size);
}

void Gpio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    // A narrow write changes only its byte lanes of the register.
    const std::uint32_t mask = lane_mask(offset, size);
    const std::uint32_t v = lane_value(value, offset, size);
    auto merge = [&](std::uint32_t& reg) { reg = (reg & ~mask) | (v & mask); };
    switch (offset & ~3u) {
    case MODER: merge(moder_); break;
    case OTYPER: merge(otyper_); otyper_ &= 0xFFFF; break;
    case OSPEEDR: merge(ospeedr_); break;
    case PUPDR: merge(pupdr_); break;
    case ODR: merge(odr_); odr_ &= 0xFFFF; break;
    case BSRR: {
        const std::uint32_t w = v & mask;
        odr_ = (odr_ & ~(w >> 16)) | (w & 0xFFFF);  // set wins over reset
        break;
    }
    case BRR: odr_ &= ~(v & mask & 0xFFFF); break;
    case LCKR: merge(lckr_); lckr_ &= 0x1FFFF; break;
    case AFRL: merge(afr_[0]); break;
    case AFRH: merge(afr_[1]); break;
    default: break;  // IDR is read-only
    }
    update();
}

void Gpio::drive(unsigned pin, std::optional<bool> level) {
    const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
    if (level) {
        driven_mask_ |= bit;
        driven_level_ = *level ? (driven_level_ | bit) : (driven_level_ & ~bit);
    } else {
        driven_mask_ &= ~bit;
    }
    update();
}

void Gpio::update() {
    const std::uint16_t now = levels();
    const std::uint16_t changed = now ^ last_levels_;
    last_levels_ = now;
    if (!changed) return;
    for (unsigned pin = 0; pin < 16; ++pin) {
        if (!((changed >> pin) & 1)) continue;
        const bool l = (now >> pin) & 1;
        if (mode(pin) == Mode::Output && events_.wants(Kind::Gpio))
            events_.emit(Event{sched_.now(), GpioLevel{port_, pin, static_cast<unsigned>(l)}});
        for (auto& o : observers_)
            if (o.pin == pin) o.cb(l);
    }
}

}  // namespace sim
