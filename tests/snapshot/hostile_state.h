// Crafted state files for the state-file tests and the hostile-input report: each made
// from a valid state file of a board, with the reason it must be refused for.
#pragma once
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

namespace hostile_state {

struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> make;  // from a valid state file
    const char* message;                                     // in the refusal
    const char* image = "duoradio";                          // whose valid state at 10 ms it starts from
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The table of hostile state files.
const std::vector<Case>& cases();

}  // namespace hostile_state
