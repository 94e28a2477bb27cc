// What the models flag as the real part would not tolerate (the radio's SCK rating, flash
// wait states, accesses to unclocked peripherals, bytes a USART or SPI port dropped),
// gathered from the event stream: each condition once, with the first time it happened
// and how often, for the run's summary.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "sim/core/events.h"
#include "sim/periph/flash_iface_events.h"
#include "sim/periph/spi_events.h"
#include "sim/periph/usart_events.h"

namespace sim {

class RunWarnings {
public:
    // The kinds on_event reads.
    static constexpr Kinds kKinds{kind::flash, kind::gated, kind::spi_fault, kind::usart};
    void on_event(const Event& e);
    // A warning reported outside the event stream; `key` makes it the same as one there.
    // `why`, when given, follows the first time: what the warning means for the user.
    void add(const std::string& key, Picos t, std::string text, std::string why = {});
    // The board's own list (flash wait states, reset requests), where not yet known.
    void absorb(const std::vector<std::string>& texts, const std::vector<Picos>& times);
    // "SCK 18000000 Hz is above the radio's 10 MHz rating (spi3), first at 0.783383 s (...)"
    // in the order they first happened.
    std::vector<std::string> lines() const;
    bool has(const std::string& text) const;

private:
    struct Warning {
        std::string text;
        Picos first = 0;
        std::uint64_t count = 0;
        std::string why;
    };

    std::map<std::string, std::size_t> index_;
    std::vector<Warning> list_;
};

}  // namespace sim
