// What an RFM69 radio reports on the event stream: its mode changes, its IRQ flags, and
// conditions the part would not tolerate.
#pragma once
#include <cstdint>
#include <string>

#include "sim/core/events.h"

namespace sim {

namespace kind {
inline constexpr Kind radio_mode{5, "radio_mode"}, radio_flag{6, "radio_flag"}, radio_note{7, "radio_note"};
}  // namespace kind

// A radio's mode changed ("sleep", "standby", "fs", "tx", "rx").
struct RadioMode {
    std::string radio, from, to;
    Kind kind() const { return kind::radio_mode; }
    void write_trace(TraceFields& f) const;
    bool operator==(const RadioMode&) const = default;
};

// An IRQ flag of RegIrqFlags1/2 set or cleared.
struct RadioFlag {
    std::string radio, flag;
    bool value = false;
    Kind kind() const { return kind::radio_flag; }
    void write_trace(TraceFields& f) const;
    bool operator==(const RadioFlag&) const = default;
};

// A condition the part would not tolerate.
struct RadioNote {
    enum class Cause : std::uint8_t { Sck };  // SCK above its rating (value: the rate in Hz)
    std::string radio;
    Cause cause = Cause::Sck;
    std::int64_t value = 0;
    std::string text;
    Kind kind() const { return kind::radio_note; }
    void write_trace(TraceFields& f) const;
    bool operator==(const RadioNote&) const = default;
};
const char* name(RadioNote::Cause c);

}  // namespace sim
