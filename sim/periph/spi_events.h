// What an SPI port reports on the event stream: each chip-select cycle with its frames, and
// what the port lost.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/events.h"

namespace sim {

namespace kind {
inline constexpr Kind spi{3, "spi"}, spi_fault{4, "spi_fault"};
}  // namespace kind

// One chip-select cycle, reported when the chip select rises. Times in whole nanoseconds,
// as the port records them.
struct SpiCycle {
    std::string port;  // "spi2", "spi3"
    std::int64_t start_ns = 0, end_ns = 0;  // chip select falling and rising edge
    std::uint64_t sck_hz = 0;               // bit clock of the first frame
    unsigned frame_bits = 16;               // DS + 1 of the first frame
    bool lsb_first = false;                 // LSBFIRST of the first frame
    std::vector<std::int64_t> mosi, miso;   // frames as DR holds them, in order
    std::vector<std::int64_t> frame_start_ns;  // when each frame's first bit was clocked
    std::int64_t cut = -1;  // >= 0: the chip select rose after this many bits of the last frame
    Kind kind() const { return kind::spi; }
    void write_trace(TraceFields& f) const;
    void shift(Picos by);
    Picos earliest() const;
    bool operator==(const SpiCycle&) const = default;
};

// What an SPI port lost.
struct SpiFault {
    enum class What : std::uint8_t { Modf, TxLost, Overrun };
    std::string port;
    What what = What::Modf;
    std::int64_t frame = -1;  // the frame lost (none for a mode fault)
    Kind kind() const { return kind::spi_fault; }
    void write_trace(TraceFields& f) const;
    bool operator==(const SpiFault&) const = default;
};
const char* name(SpiFault::What w);

}  // namespace sim
