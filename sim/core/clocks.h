// The clock tree as the RCC model computes it from its registers. Models that
// derive timing from a bus clock read it here and hear about changes.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/core/subscription.h"

namespace sim {

struct ClockTree {
    std::uint32_t sysclk = 8'000'000;
    std::uint32_t hclk = 8'000'000;
    std::uint32_t pclk1 = 8'000'000;
    std::uint32_t pclk2 = 8'000'000;
};

class Clocks {
public:
    using Listener = std::function<void(const ClockTree& before, const ClockTree& after)>;

    const ClockTree& tree() const { return tree_; }
    // A listener for as long as the tree lives, or until the token is destroyed.
    void subscribe(Listener l) { listeners_.add(std::move(l)); }
    [[nodiscard]] Subscription connect(Listener l) { return listeners_.subscribe(std::move(l)); }

    // Called by the RCC model when the tree changes.
    void set(const ClockTree& t) {
        const ClockTree before = tree_;
        tree_ = t;
        if (before.sysclk != t.sysclk || before.hclk != t.hclk || before.pclk1 != t.pclk1 ||
            before.pclk2 != t.pclk2) {
            listeners_.for_each([&](const Listener& l) { l(before, t); });
        }
    }

    // A snapshot's tree, without telling the listeners (they load their own state).
    void restore(const ClockTree& t) { tree_ = t; }

private:
    ClockTree tree_;
    Subscribers<Listener> listeners_;
};

}  // namespace sim
