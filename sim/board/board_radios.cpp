// Wiring of the radio links on the simulated board.
#include "sim/board/board_radios.h"

#include "sim/board/board.h"
#include "sim/periph/gpio.h"

namespace sim {
namespace {

OutsidePacket on_air(const InjectedPacket& p) {
    OutsidePacket o;
    o.name = p.name;
    o.at = p.at;
    o.carrier_hz = p.carrier_hz;
    o.bitrate = p.bitrate;
    o.fdev_hz = p.fdev_hz;
    o.modulation = p.modulation;
    o.level_dbm = p.rssi_dbm;
    o.preamble = p.preamble;
    o.sync = p.sync;
    o.bytes = p.bytes;
    o.crc = p.crc;
    o.whitening = p.whiten;
    o.raw = p.raw;
    return o;
}

CarrierHold on_air(const ChannelBusy& b) {
    CarrierHold c;
    c.at = b.at;
    c.duration = b.duration;
    c.carrier_hz = b.carrier_hz;
    c.level_dbm = b.rssi_dbm;
    return c;
}

}  // namespace

BoardRadios::BoardRadios(Board& board, const RadioScenario& scenario) : BoardRadios(board, scenario, BenchSeat{}) {}

BoardRadios::BoardRadios(Board& board, const RadioScenario& scenario, const BenchSeat& seat)
    : scenario_(scenario),
      own_air_(seat.air ? nullptr : std::make_unique<Air>(board.scheduler(), board.events())),
      air_(seat.air ? seat.air : own_air_.get()),
      radio2_(std::make_unique<Rfm69>("spi2", board.scheduler(), board.events())),
      radio3_(std::make_unique<Rfm69>("spi3", board.scheduler(), board.events())),
      spi2_(std::make_unique<Spi>("spi2", board.scheduler(), board.clocks(), board.events())),
      spi3_(std::make_unique<Spi>("spi3", board.scheduler(), board.clocks(), board.events())) {
    if (scenario_.path_loss_db && own_air_) air_->set_path_loss_db(*scenario_.path_loss_db);
    for (const Link& link : kLinks) {
        Spi& spi = port(link.spi);
        Rfm69& rfm = radio(link.spi);
        const RadioFaults& faults = scenario_.slot(link.spi);
        // An absent radio stays on the air (answering 0x00 or 0xFF) so that the trace
        // says why it received nothing.
        rfm.set_faults(faults);
        if (own_air_) air_->attach(rfm);
        else air_->attach(rfm, seat.index, seat.name + "/" + rfm.name());
        spi.attach(&rfm);
        spi.set_idle_level(faults.presence == RadioFaults::Presence::AbsentHigh ||
                           (!faults.absent() && scenario_.spi_idle_high));
        const ClockGate gate{RccBus::Apb1, link.enable_bit};
        board.map(link.spi == 2 ? "SPI2" : "SPI3", link.base, chip::kBlockSize, spi, gate);
        board.rcc().on_reset(gate, [&spi] { spi.reset(); });
        Gpio& cs = link.cs_port == 'A' ? board.gpioa() : board.gpiob();
        cs.observe(link.cs_pin, [&spi](bool level) { spi.chip_select(level); });
        spi.chip_select(cs.level(link.cs_pin));
    }
    if (!own_air_) return;
    for (const auto& p : scenario_.injections) inject(p);
    for (const auto& b : scenario_.busy) hold(b);
}

OutsidePacket BoardRadios::outside(const InjectedPacket& p) { return on_air(p); }
CarrierHold BoardRadios::outside(const ChannelBusy& b) { return on_air(b); }

BoardRadios::~BoardRadios() = default;

void BoardRadios::inject(const InjectedPacket& p) { air_->inject(outside(p)); }
void BoardRadios::hold(const ChannelBusy& b) { air_->hold_carrier(outside(b)); }

}  // namespace sim
