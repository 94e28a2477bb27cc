// When a console byte was on PA2. The board reports a byte when its stop bit ends;
// back-to-back bytes are one USART frame (10 bit times at 8N1) apart, so the smallest
// gap between two reports is the frame time. Until two have come close enough, the
// nominal baud rate stands in.
#pragma once
#include <algorithm>

#include "sim/core/events.h"

namespace sim {

class ConsoleTiming {
public:
    explicit ConsoleTiming(std::uint32_t baud = 9600) : nominal_(periods(10, baud)), frame_(nominal_) {}

    // Start of the byte's start bit; call once per "console" event, in order.
    Picos start_of(const Event& e) {
        if (seen_ && e.time > last_) {
            // A gap of two nominal frames or more is a pause, not a frame.
            min_gap_ = std::min(min_gap_, e.time - last_);
            if (min_gap_ < 2 * nominal_) frame_ = min_gap_;
        }
        seen_ = true;
        last_ = e.time;
        return e.time > frame_ ? e.time - frame_ : 0;
    }
    Picos frame() const { return frame_; }
    Picos bit() const { return frame_ / 10; }

private:
    Picos nominal_;
    Picos frame_;
    Picos min_gap_ = kNever;
    Picos last_ = 0;
    bool seen_ = false;
};

}  // namespace sim
