// The board's two radio links: SPI2 with its radio's chip select on PB6 (the transmitting
// radio) and SPI3 with its chip select on PA10 (the receiving radio), the ports on the
// bus behind their APB1ENR clock bits, the two RFM69W radios and the air between them,
// set up as the scenario says.
#pragma once
#include <array>
#include <memory>

#include "sim/core/memory_map.h"
#include "sim/periph/rcc.h"
#include "sim/periph/spi.h"
#include "sim/radio/air.h"
#include "sim/radio/radio_scenario.h"
#include "sim/radio/rfm69.h"

namespace sim {

class Board;
struct BenchSeat;

class BoardRadios {
public:
    struct Link {
        unsigned spi;          // 2 or 3
        std::uint32_t base;    // SPI block
        unsigned enable_bit;   // in APB1ENR and APB1RSTR
        char cs_port;          // 'A' or 'B'
        unsigned cs_pin;
    };
    static constexpr std::array<Link, 2> kLinks{{{2, chip::kSpi2Base, rcc_reg::SPI2EN, 'B', 6},
                                                 {3, chip::kSpi3Base, rcc_reg::SPI3EN, 'A', 10}}};

    // Maps SPI2 and SPI3 on the board's bus, puts a radio behind each chip select and
    // both on one air, and schedules the scenario's outside transmissions. With a seat's
    // air, both go on that air (the bench's) and outside transmissions are left to it.
    BoardRadios(Board& board, const RadioScenario& scenario = {});
    BoardRadios(Board& board, const RadioScenario& scenario, const BenchSeat& seat);
    BoardRadios(const BoardRadios&) = delete;
    BoardRadios& operator=(const BoardRadios&) = delete;
    ~BoardRadios();

    // spi is 2 or 3.
    Spi& port(unsigned spi) { return spi == 2 ? *spi2_ : *spi3_; }
    Rfm69& radio(unsigned spi) { return spi == 2 ? *radio2_ : *radio3_; }
    Air& air() { return *air_; }  // the board's own, or the bench's
    bool owns_air() const { return own_air_ != nullptr; }
    const RadioScenario& scenario() const { return scenario_; }

    // An outside packet or a busy channel after the board is built, as the scenario's own
    // are (at its time, or now if that has passed).
    void inject(const OutsidePacket& p);
    void hold(const CarrierHold& c);

private:
    RadioScenario scenario_;
    // Destroyed ports first, then the radios (they detach from the air), then the air.
    std::unique_ptr<Air> own_air_;
    Air* air_;
    std::unique_ptr<Rfm69> radio2_, radio3_;
    std::unique_ptr<Spi> spi2_, spi3_;
};

}  // namespace sim
