// What the RCC reports on the event stream: an oscillator ready, a clock above its limit.
#pragma once
#include <cstdint>
#include <string>

#include "sim/core/events.h"

namespace sim {

namespace kind {
inline constexpr Kind rcc{10, "rcc"};
}  // namespace kind

// RCC: an oscillator became ready ("HSE", "PLL").
struct OscReady {
    std::string osc;
    Kind kind() const { return kind::rcc; }
    void write_trace(TraceFields& f) const;
    bool operator==(const OscReady&) const = default;
};

// RCC: a clock went above the part's limit.
struct ClockLimit {
    std::string clock;  // "SYSCLK", "HCLK", "PCLK1", "PCLK2"
    std::uint64_t hz = 0, max = 0;
    Kind kind() const { return kind::rcc; }
    void write_trace(TraceFields& f) const;
    bool operator==(const ClockLimit&) const = default;
};

}  // namespace sim
