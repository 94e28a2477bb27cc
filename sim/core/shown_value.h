// A value as a one-line message shows it: the whole of it up to kShownChars characters;
// a longer one by its first and last characters around how many it has, so a line stays
// readable whatever was given ("--seconds: not a time ...: 1111...(100000 characters)...1111").
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

constexpr std::size_t kShownChars = 80;

std::string shown_value(std::string_view value);
// A whole message so: each run of characters without a space longer than kShownChars is
// shown_value(), and a line still longer than four times that keeps its start and end.
std::string shown_line(std::string_view line);

}  // namespace sim
