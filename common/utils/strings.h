#pragma once

#include <string>
#include <string_view>

namespace vireth::common::utils {

// Whether the two texts are equal when ASCII letters are compared without
// case (header names, JSON member names, keywords). Other bytes must match.
bool EqualFold(std::string_view a, std::string_view b);

// The text with ASCII letters lowered; other bytes are kept.
std::string AsciiLower(std::string_view s);

}  // namespace vireth::common::utils
