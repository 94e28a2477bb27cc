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

// Periods of a clock of hz (< 2^32) in picoseconds, in 64 bits: floor(n * 1e12 / hz) as
// whole seconds of periods, then the rest m as m * q + m * r / hz (1e12 = q * hz + r; m, r
// < hz, so m * r fits). Exact while the result fits in 64 bits.
struct ClockPeriods {
    std::uint32_t hz = 1;
    std::uint64_t q = kPicosPerSecond, r = 0;
    constexpr ClockPeriods() = default;
    constexpr explicit ClockPeriods(std::uint32_t h) : hz(h), q(kPicosPerSecond / h), r(kPicosPerSecond % h) {}
    // n periods, rounded down, or up with `up`.
    constexpr Picos picos(std::uint64_t n, bool up = false) const {
        const std::uint64_t m = n < hz ? n : n % hz, seconds = n < hz ? 0 : n / hz;
        return seconds * kPicosPerSecond + m * q + (m * r + (up ? hz - 1 : 0)) / hz;
    }
};

constexpr Picos scale_to_picos(std::uint64_t n, std::uint32_t hz, bool up = false) {
    return ClockPeriods(hz).picos(n, up);
}

// Duration of n periods of a clock of hz, rounded down to whole picoseconds.
constexpr Picos periods(std::uint64_t n, std::uint64_t hz) {
    if (hz <= 0xFFFF'FFFFu) return scale_to_picos(n, static_cast<std::uint32_t>(hz));
    return static_cast<Picos>((static_cast<unsigned __int128>(n) * kPicosPerSecond) / hz);
}

// Whole periods of a clock of hz (< 2^32) in t picoseconds: floor(t * hz / 1e12), in 64 bits
// (t = c * 1e6 + e: floor(floor((c * hz * 1e6 + e * hz) / 1e6) / 1e6), each product < 2^53).
constexpr std::uint64_t picos_to_periods(Picos t, std::uint32_t hz) {
    const std::uint64_t s = t / kPicosPerSecond, rest = t % kPicosPerSecond;
    const std::uint64_t c = rest / kPicosPerUs, e = rest % kPicosPerUs;
    return s * hz + (c * hz + e * hz / kPicosPerUs) / kPicosPerUs;
}

constexpr std::uint64_t to_ns(Picos t) { return t / kPicosPerNs; }

}  // namespace sim
