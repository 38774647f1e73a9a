#include "Numbers.h"

namespace compose {

namespace {

bool Fail(std::string* problem, std::string why) {
  if (problem) *problem = std::move(why);
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits from `i`; whether there was at least one.
bool Digits(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i > start;
}

// "1.38E+10", "1E10", "-1.5e-3": what a spreadsheet writes for a number
// cell too wide for its column.
bool IsScientific(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (!Digits(s, i)) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    Digits(s, i);
  }
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return Digits(s, i) && i == s.size();
}

// "13800138000.0": a number cell written with its decimal point.
bool IsNumberCell(std::string_view s) {
  std::size_t i = (!s.empty() && s[0] == '+') ? 1 : 0;
  if (!Digits(s, i) || i >= s.size() || s[i] != '.') return false;
  ++i;
  const std::size_t zeros = i;
  while (i < s.size() && s[i] == '0') ++i;
  return i > zeros && i == s.size();
}

}  // namespace

std::optional<std::string> NormalizeNumber(std::string_view text, std::string* problem) {
  // Most numbers are digits alone, which the rule below keeps as they are:
  // a file of 10,000 such numbers needs no copy made a character at a time.
  if (!text.empty() && text.size() <= 21 &&
      text.find_first_not_of("0123456789") == std::string_view::npos) {
    return std::string(text);
  }
  std::string number;
  for (char c : text) {
    if (c != ' ' && c != '-' && c != '\t') number.push_back(c);
  }
  if (IsScientific(number)) {
    Fail(problem, "\"" + std::string(text) +
                      "\" is a spreadsheet's scientific form of a number: its last digits are "
                      "lost; format the column as text and export again");
    return std::nullopt;
  }
  if (IsNumberCell(number)) {
    Fail(problem, "\"" + std::string(text) +
                      "\" ends in a decimal point (a spreadsheet's number cell); format the "
                      "column as text and export again");
    return std::nullopt;
  }
  const std::size_t digits = number.size() - (number.starts_with('+') ? 1 : 0);
  const bool allDigits =
      number.find_first_not_of("0123456789", number.starts_with('+')) == std::string::npos;
  if (digits == 0 || digits > 21 || !allDigits) {
    Fail(problem, "\"" + std::string(text) +
                      "\" is not a phone number (1 to 21 digits, an "
                      "optional leading +)");
    return std::nullopt;
  }
  return number;
}

}  // namespace compose
