#include "sim/core/shown_value.h"

namespace sim {

std::string shown_value(std::string_view value) {
    if (value.size() <= kShownChars) return std::string(value);
    // The end of a path (the file's name) says most: more of it is kept than of the start.
    constexpr std::size_t kHead = 40, kTail = 24;
    return std::string(value.substr(0, kHead)) + "...(" + std::to_string(value.size()) + " characters)..." +
           std::string(value.substr(value.size() - kTail));
}

std::string shown_line(std::string_view line) {
    std::string out;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t space = line.find(' ', at);
        const std::size_t end = space == std::string_view::npos ? line.size() : space;
        out += shown_value(line.substr(at, end - at));
        if (end < line.size()) out += ' ';
        at = end + 1;
    }
    if (out.size() <= 4 * kShownChars) return out;
    return out.substr(0, 2 * kShownChars + 40) + "...(" + std::to_string(out.size()) + " characters)..." +
           out.substr(out.size() - kShownChars);
}

}  // namespace sim
