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

}  // namespace sim
