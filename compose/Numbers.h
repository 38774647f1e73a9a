// Numbers: what a recipient's number is, one rule for every front (a send's
// recipients, a bulk sending's number column).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace compose {

// The number as the gateway is given it, or nullopt with `problem` saying
// why not. Spaces and hyphens inside are removed ("138 0013-8000"); then it
// must be 1 to 21 digits, an optional leading "+" kept. What a spreadsheet
// made of a number cell is refused, never "corrected": its scientific form
// ("1.38E+10", whose last digits are gone) and a trailing ".0".
std::optional<std::string> NormalizeNumber(std::string_view text, std::string* problem = nullptr);

}  // namespace compose
