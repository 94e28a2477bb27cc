// What the flash interface reports on the event stream: too few wait states for HCLK.
#pragma once
#include <cstdint>

#include "sim/core/events.h"

namespace sim {

namespace kind {
inline constexpr Kind flash{12, "flash"};
}  // namespace kind

// HCLK runs with too few flash wait states.
struct FlashLatency {
    unsigned latency = 0;
    std::uint64_t hclk = 0;
    unsigned needed = 0;
    Kind kind() const { return kind::flash; }
    void write_trace(TraceFields& f) const;
    bool operator==(const FlashLatency&) const = default;
};

}  // namespace sim
