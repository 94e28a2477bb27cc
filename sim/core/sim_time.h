// Simulated time: picoseconds since power-up, as an unsigned 64-bit count.
// Every model takes its time from here; nothing in the simulator reads a wall clock.
#pragma once
#include <cstdint>

namespace sim {

using Picos = std::uint64_t;

constexpr Picos kPicosPerNs = 1000;
constexpr Picos kPicosPerUs = 1000 * kPicosPerNs;
constexpr Picos kPicosPerMs = 1000 * kPicosPerUs;
constexpr Picos kPicosPerSecond = 1000 * kPicosPerMs;
constexpr Picos kNever = ~Picos{0};

// Duration of n periods of a clock of hz, rounded down to whole picoseconds.
constexpr Picos periods(std::uint64_t n, std::uint64_t hz) {
    // n * 1e12 / hz without overflow for n < 2^44 at any hz we model.
    return static_cast<Picos>((static_cast<unsigned __int128>(n) * kPicosPerSecond) / hz);
}

constexpr std::uint64_t to_ns(Picos t) { return t / kPicosPerNs; }

}  // namespace sim
