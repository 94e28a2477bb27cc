// What a USART reports on the event stream: each byte that left on the console pin, and
// each byte it did not put on the line.
#pragma once
#include <cstdint>
#include <string>

#include "sim/core/events.h"

namespace sim {

namespace kind {
inline constexpr Kind console{0, "console"}, usart{1, "usart"};
}  // namespace kind

// A byte that left USART2 on PA2: its frame from the start bit's falling edge to the end
// of the stop bit(s). The event's time is the frame's end.
struct ConsoleByte {
    std::uint8_t byte = 0;
    Picos frame_start = 0, frame_end = 0;
    Kind kind() const { return kind::console; }
    void write_trace(TraceFields& f) const;
    void shift(Picos by) { frame_start += by, frame_end += by; }
    Picos earliest() const { return frame_start; }
    bool operator==(const ConsoleByte&) const = default;
};

// A byte a USART did not put on the line: TDR written while full, or TX not on its pin.
struct UsartDrop {
    enum class Why : std::uint8_t { Lost, Unconnected };
    std::string name;  // "USART2"
    Why why = Why::Lost;
    std::uint8_t byte = 0;
    Kind kind() const { return kind::usart; }
    void write_trace(TraceFields& f) const;
    bool operator==(const UsartDrop&) const = default;
};

}  // namespace sim
