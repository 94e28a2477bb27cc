// What a GPIO port reports on the event stream: an output pin's level changes.
#pragma once
#include "sim/core/events.h"

namespace sim {

namespace kind {
inline constexpr Kind gpio{2, "gpio"};
}  // namespace kind

// An output pin changed level (also when it becomes an output).
struct GpioLevel {
    char port = 'A';  // 'A', 'B'
    unsigned pin = 0;
    unsigned level = 0;
    Kind kind() const { return kind::gpio; }
    void write_trace(TraceFields& f) const;
    bool operator==(const GpioLevel&) const = default;
};

}  // namespace sim
