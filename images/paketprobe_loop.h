// The run loop of the packet driver experiment images. main brings the board up and calls
// the four radio-side functions; an experiment image provides them in terms of one
// experiment module's entry points: its set-up once, then one send and a few looks for a
// received packet, each call at the start of a fixed step, for ever.
#pragma once

#include <cstdint>

#include "timer.h"

namespace {

constexpr std::uint32_t kStepMs = 250;
// send empties the radio's FIFO, so a packet heard since the last look is looked for
// before the next send: several looks per send, the radio listening in between.
constexpr unsigned kChecksPerSend = 3;

// Waits for the start of the next step; a call that overran its step starts a new grid.
void waitForNextStep(std::uint32_t& stepStart) {
    stepStart += kStepMs;
    const std::uint32_t now = gettime();
    if (static_cast<std::int32_t>(stepStart - now) > 0)
        delay_ms(stepStart - now);
    else
        stepStart = now;
}

template <void (*Checkreceive)(), void (*Send)()>
[[noreturn]] void runExperiment() {
    std::uint32_t stepStart = gettime();
    for (;;) {
        for (unsigned i = 0; i < kChecksPerSend; i++) {
            waitForNextStep(stepStart);
            Checkreceive();
        }
        waitForNextStep(stepStart);
        Send();
    }
}

}  // namespace
