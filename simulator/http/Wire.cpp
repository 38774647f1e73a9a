/*
 * Decodes and formats small pieces of text, with no state kept between calls. Form text is cut at
 * & and = first and percent-decoded after, so escaped separators stay inside names and values;
 * ParseForm builds its map from that ordered list. Paths and forms have decoders of their own
 * because they treat + and broken escapes differently.
 */
#include "http/Wire.h"

#include <ctime>

namespace gatewaysim {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::string DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const bool escape = path[i] == '%' && i + 2 < path.size();
    const int high = escape ? HexValue(path[i + 1]) : -1;
    const int low = escape ? HexValue(path[i + 2]) : -1;
    // A decoded byte is not read again, so %2541 gives %41. A % that starts no escape is copied
    // alone and the scan goes on at the next byte: %%41 gives %A.
    if (high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

bool IsMobileNumber(std::string_view number) {
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.size() < 5 || number.size() > 20) return false;
  return number.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string DecodeFormComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      // An escape cut off by the end of the text also has a digit of -1 and is refused.
      if (high < 0 || low < 0) throw BadRequest("malformed percent escape");
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> FormPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // start may equal text.size(), for empty text or after a trailing &; that round finds an empty
  // pair and ends the loop. a=1&&b gives a with 1 and b with an empty value, the empty pair
  // between them skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      std::string name = DecodeFormComponent(pair.substr(0, equals));
      std::string value = equals == std::string_view::npos
                              ? std::string()
                              : DecodeFormComponent(pair.substr(equals + 1));
      pairs.emplace_back(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  return pairs;
}

FormFields ParseForm(std::string_view text) {
  FormFields fields;
  // emplace leaves an existing key alone, which is what makes the first of repeated names win.
  for (auto& [name, value] : FormPairs(text)) fields.emplace(std::move(name), std::move(value));
  return fields;
}

std::optional<std::string> Field(const FormFields& fields, const std::string& name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

std::string EscapeForLog(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    // char may be signed; without the cast a byte above 7F would be negative and index kHex out of
    // range. A line feed, 0A, becomes %0A.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte > 0x7E || c == '%') {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string FormatTime(double unixSeconds) {
  const auto seconds = static_cast<std::time_t>(unixSeconds);
  // localtime_r fills this local struct, so threads formatting at once share no buffer.
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string_view Trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace gatewaysim
