// Wiring of the radio links on the simulated board.
#include "sim/radio/board_radios.h"

#include "sim/core/board.h"
#include "sim/periph/gpio.h"

namespace sim {

BoardRadios::BoardRadios(Board& board, const RadioScenario& scenario)
    : scenario_(scenario),
      spi2_(std::make_unique<Spi>("spi2", board.scheduler(), board.clocks(), board.events())),
      spi3_(std::make_unique<Spi>("spi3", board.scheduler(), board.clocks(), board.events())) {
    for (const Link& link : kLinks) {
        Spi& spi = port(link.spi);
        const RadioSlotScenario& slot = scenario_.slot(link.spi);
        // The line idles high for an AbsentHigh slot, or for a Present one when the scenario sets
        // spi_idle_high; with other combinations it idles low.
        spi.set_idle_level(slot.presence == RadioSlotScenario::Presence::AbsentHigh ||
                           (slot.presence == RadioSlotScenario::Presence::Present && scenario_.spi_idle_high));
        const ClockGate gate{RccBus::Apb1, link.enable_bit};
        board.map(link.spi == 2 ? "SPI2" : "SPI3", link.base, chip::kBlockSize, spi, gate);
        // The callbacks refer to the Spi object itself, not to this loop's variable, so they must
        // not run after that object is destroyed.
        board.rcc().on_reset(gate, [&spi] { spi.reset(); });
        Gpio& cs = link.cs_port == 'A' ? board.gpioa() : board.gpiob();
        cs.observe(link.cs_pin, [&spi](bool level) { spi.chip_select(level); });
        // Passes on the pin's present level too, in addition to the changes observed from here on.
        spi.chip_select(cs.level(link.cs_pin));
    }
}

BoardRadios::~BoardRadios() = default;

}  // namespace sim
