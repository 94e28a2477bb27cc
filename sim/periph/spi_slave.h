// A device on an SPI port, as the port model sees it: a chip-select input and a
// byte clocked in both directions while it is selected.
#pragma once
#include <cstdint>

namespace sim {

class SpiSlave {
public:
    virtual ~SpiSlave() = default;

    // Chip-select line level: true = high (deselected). A rising edge ends a transaction,
    // also in the middle of a frame.
    virtual void set_nss(bool high) = 0;
    virtual bool selected() const = 0;

    // One byte clocked while selected, at the port's SCK rate; returns the MISO byte.
    virtual std::uint8_t exchange(std::uint8_t mosi, std::uint32_t sck_hz) = 0;
    // Whether exchanging `mosi` next (while selected) is one the port must schedule as a
    // fenced event (Scheduler::Order): on a bench, the byte looks at or changes what
    // other boards' radios may change at the same time.
    virtual bool fences(std::uint8_t mosi) const {
        (void)mosi;
        return false;
    }
};

}  // namespace sim
