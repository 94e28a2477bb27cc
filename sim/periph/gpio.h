// STM32F302 GPIO port (GPIOA, GPIOB): mode, output type, speed, pull, input and output
// data, BSRR/BRR, lock and alternate function registers. Devices on the board watch pin
// levels through observe() and drive input pins through drive().
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/events.h"
#include "sim/core/register_table.h"
#include "sim/core/scheduler.h"
#include "sim/periph/gpio_events.h"

namespace sim {

class Gpio : public RegisterModel<Gpio> {
public:
    static constexpr std::uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C, IDR = 0x10,
                                   ODR = 0x14, BSRR = 0x18, LCKR = 0x1C, AFRL = 0x20, AFRH = 0x24, BRR = 0x28;
    enum class Mode : unsigned { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

    struct Reset {
        std::uint32_t moder, ospeedr, pupdr;
    };
    static constexpr Reset kResetA{0xA800'0000, 0x0C00'0000, 0x6400'0000};  // PA13-PA15 debug pins
    static constexpr Reset kResetB{0x0000'0280, 0x0000'00C0, 0x0000'0100};  // PB3 (fast), PB4

    // port is the trace's port name ("A", "B").
    Gpio(std::string port, Reset reset, Scheduler& sched, EventBus& events);

    // On AHB: byte, half-word and word accesses to every register. The port's own reset
    // values make its table.
    RegTable<Gpio> registers() const { return {NarrowStore::Replicate, regs_}; }

    // System reset: the reset values (an outside device's drive stays). reset_done() tells
    // the pins' observers their levels.
    void reset() override { reset_registers(true); }
    void reset_done() override { update(); }

    Mode mode(unsigned pin) const { return static_cast<Mode>((moder_ >> (2 * pin)) & 3); }
    unsigned alternate_function(unsigned pin) const { return ((pin < 8 ? afrl_ : afrh_) >> (4 * (pin % 8))) & 0xF; }
    // Level on the pin: the output data bit in output mode, else what drive() set, else
    // the pull resistor (a floating undriven pin reads 0).
    bool level(unsigned pin) const;

    // cb(level) runs on every change of the pin's level.
    void observe(unsigned pin, std::function<void(bool)> cb) { observers_.push_back({pin, std::move(cb)}); }
    // An outside device drives the pin (nullopt: releases it).
    void drive(unsigned pin, std::optional<bool> level);

    const std::string& port() const { return port_; }

    // Snapshots: the state beyond the register table (RegisterModel::save, load); the
    // pins' observers load their own state.
    template <class IO>
    void state(IO& io) {
        io(driven_mask_, driven_level_, last_levels_);
    }

private:
    std::uint16_t levels() const;
    void update();  // after any change: notify observers, trace output changes
    static std::array<Reg<Gpio>, 11> make_registers(Reset reset);
    std::uint32_t idr(const RegAccess&) const { return levels(); }
    template <std::uint32_t Gpio::*reg>
    void store(const RegAccess& a);
    void store_bsrr(const RegAccess& a);
    void store_brr(const RegAccess& a);

    std::string port_;
    Scheduler& sched_;
    EventBus& events_;
    std::uint32_t moder_, otyper_, ospeedr_, pupdr_, odr_, lckr_, afrl_, afrh_;  // regs_
    std::array<Reg<Gpio>, 11> regs_;
    std::uint16_t driven_mask_ = 0, driven_level_ = 0;
    std::uint16_t last_levels_;

    struct Observer {
        unsigned pin;
        std::function<void(bool)> cb;
    };
    std::vector<Observer> observers_;
};

}  // namespace sim
