// Wiring of the radio links on the simulated board.
#include "sim/board/board_radios.h"

#include "sim/board/board.h"
#include "sim/periph/gpio.h"

namespace sim {

BoardRadios::BoardRadios(Board& board, const RadioScenario& scenario) : BoardRadios(board, scenario, BenchSeat{}) {}

// own_air_ is declared before air_, so it is already set when air_ takes its pointer. From here
// on, a null own_air_ means that the air belongs to the bench.
BoardRadios::BoardRadios(Board& board, const RadioScenario& scenario, const BenchSeat& seat)
    : scenario_(scenario),
      own_air_(seat.air ? nullptr : std::make_unique<Air>(board.scheduler(), board.events())),
      air_(seat.air ? seat.air : own_air_.get()),
      radio2_(std::make_unique<Rfm69>("spi2", board.scheduler(), board.events())),
      radio3_(std::make_unique<Rfm69>("spi3", board.scheduler(), board.events())),
      spi2_(std::make_unique<Spi>("spi2", board.scheduler(), board.clocks(), board.events())),
      spi3_(std::make_unique<Spi>("spi3", board.scheduler(), board.clocks(), board.events())) {
    // A shared air keeps its path loss, since one board's scenario must not change it for the
    // others.
    if (scenario_.path_loss_db && own_air_) air_->set_path_loss_db(*scenario_.path_loss_db);
    for (const Link& link : kLinks) {
        Spi& spi = port(link.spi);
        Rfm69& rfm = radio(link.spi);
        const RadioFaults& faults = scenario_.slot(link.spi);
        // An absent radio stays on the air (answering 0x00 or 0xFF) so that the trace
        // says why it received nothing.
        rfm.set_faults(faults);
        // The seat's name goes in front on a shared air, where boards would otherwise list radios
        // under the same names.
        if (own_air_) air_->attach(rfm);
        else air_->attach(rfm, seat.index, seat.name + "/" + rfm.name());
        spi.attach(&rfm);
        // AbsentHigh forces a high idle level and any other absence a low one; spi_idle_high
        // counts only with a radio present.
        spi.set_idle_level(faults.presence == RadioFaults::Presence::AbsentHigh ||
                           (!faults.absent() && scenario_.spi_idle_high));
        const ClockGate gate{RccBus::Apb1, link.enable_bit};
        board.map(link.spi == 2 ? "SPI2" : "SPI3", link.base, chip::kBlockSize, spi, gate);
        // The captured reference names the heap-held Spi, not the loop's local, so it stays valid
        // until this object is destroyed.
        board.rcc().on_reset(gate, [&spi] { spi.reset(); });
        Gpio& cs = link.cs_port == 'A' ? board.gpioa() : board.gpiob();
        cs.observe(link.cs_pin, [&spi](bool level) { spi.chip_select(level); });
        // Hands over the pin's present level, so the port need not wait for an edge to know it.
        spi.chip_select(cs.level(link.cs_pin));
    }
    if (!own_air_) return;
    for (const auto& p : scenario_.injections) inject(p);
    for (const auto& b : scenario_.busy) hold(b);
}

BoardRadios::~BoardRadios() = default;

// Both calls go to air_, so on a bench they act on the air shared by its boards.
void BoardRadios::inject(const OutsidePacket& p) { air_->inject(p); }
void BoardRadios::hold(const CarrierHold& c) { air_->hold_carrier(c); }

}  // namespace sim
