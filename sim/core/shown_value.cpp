#include "sim/core/shown_value.h"

namespace sim {

std::string shown_value(std::string_view value) {
    if (value.size() <= kShownChars) return std::string(value);
    // The end of a path (the file's name) says most: more of it is kept than of the start.
    constexpr std::size_t kHead = 40, kTail = 24;
    return std::string(value.substr(0, kHead)) + "...(" + std::to_string(value.size()) + " characters)..." +
           std::string(value.substr(value.size() - kTail));
}

}  // namespace sim
