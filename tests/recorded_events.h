// What tests read out of recorded events: the records of one type, or the events of a kind.
#pragma once
#include <vector>

#include "sim/core/events.h"

namespace sim_test {

template <typename R>
std::vector<R> records_of(const std::vector<sim::Event>& events) {
    std::vector<R> out;
    for (const auto& e : events)
        if (const R* r = e.get<R>()) out.push_back(*r);
    return out;
}

inline std::vector<sim::Event> of_kind(const std::vector<sim::Event>& events, sim::Kind k) {
    std::vector<sim::Event> out;
    for (const auto& e : events)
        if (e.kind == k) out.push_back(e);
    return out;
}

}  // namespace sim_test
