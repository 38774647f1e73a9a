// Small ASCII helpers shared by the digest, the trace of its steps and the
// settings check.
#pragma once

#include <string>
#include <string_view>

namespace UntTavrel::detail {

// The text with a to z as A to Z; every other byte as it is. The digest
// upper-cases the login name this way, and the trace shows the same text.
inline std::string UpperAsciiLetters(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// The text with A to Z as a to z; every other byte as it is (host names,
// schemes and no_proxy entries compare so).
inline std::string LowerAsciiLetters(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Each byte as two lower-case hex digits, `separator` between bytes when not 0.
inline std::string HexOf(std::string_view bytes, char separator = 0) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 3);
  for (unsigned char byte : bytes) {
    if (separator != 0 && !hex.empty()) hex.push_back(separator);
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0F]);
  }
  return hex;
}

}  // namespace UntTavrel::detail
