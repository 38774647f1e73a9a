// What the simulator reads and writes on the wire: form decoding, times,
// log-safe text.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gatewaysim {

// A request the simulator cannot parse at all: answered 400.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fields of an application/x-www-form-urlencoded text, names and values
// percent-decoded with "+" read as a space. The first of repeated names wins.
// Throws BadRequest for a "%" not followed by two hex digits.
using FormFields = std::map<std::string, std::string>;
FormFields ParseForm(std::string_view text);
// The same fields in their order, repeated names kept.
std::vector<std::pair<std::string, std::string>> FormPairs(std::string_view text);

// Percent-decoding with "+" as space; throws BadRequest on a malformed escape.
std::string DecodeFormComponent(std::string_view text);

// A path with its %XX escapes decoded; a "%" not followed by two hex digits
// stays as it is. "+" is a plus in a path.
std::string DecodePath(std::string_view path);

std::optional<std::string> Field(const FormFields& fields, const std::string& name);

// The bytes as one word of printable ASCII for a log: spaces, control
// bytes, "%" and bytes above 7E become %XX, so no received text can start a
// line of its own or pass for another field.
std::string EscapeForLog(std::string_view bytes);

// "YYYY-MM-DD HH:MM:SS" in local time for a Unix time.
std::string FormatTime(double unixSeconds);

// Removes leading and trailing spaces, tabs and line breaks.
std::string_view Trim(std::string_view text);

// A recipient number: an optional "+", then 5 to 20 digits.
bool IsMobileNumber(std::string_view number);

// ASCII letters compared without regard to case; everything else exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace gatewaysim
