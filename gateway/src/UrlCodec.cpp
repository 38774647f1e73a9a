// Percent-encoding of request values and percent-decoding of incoming
// message texts. Both work on bytes; callers convert code pages around them.
#include <array>

#include "UntTavrel.h"

namespace UntTavrel {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The bytes EncodeUrl escapes: control bytes and space, " % < > [ \ ] ^ _ `
// { | } ~, delete and every byte with the high bit set.
constexpr std::array<bool, 256> MakeEscapeSet() {
  std::array<bool, 256> set{};
  for (int b = 0x00; b <= 0x20; ++b) set[b] = true;
  for (int b = 0x7F; b <= 0xFF; ++b) set[b] = true;
  for (unsigned char c : {'"', '%', '<', '>', '[', '\\', ']', '^', '_', '`', '{', '|', '}', '~'}) {
    set[c] = true;
  }
  return set;
}
constexpr std::array<bool, 256> kEscapeSet = MakeEscapeSet();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <typename ShouldEscape>
std::string Escape(std::string_view bytes, ShouldEscape shouldEscape) {
  std::string out;
  out.reserve(bytes.size() * 3);
  // The bytes kept as they are go in runs, up to each escaped one: a
  // recipients field of 10,000 numbers is 110,000 digits and 9,999 commas.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (!shouldEscape(byte)) continue;
    out.append(bytes.substr(kept, i - kept));
    out.push_back('%');
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0F]);
    kept = i + 1;
  }
  out.append(bytes.substr(kept));
  return out;
}

}  // namespace

std::string EncodeUrl(std::string_view bytes) {
  return Escape(bytes, [](unsigned char byte) { return kEscapeSet[byte]; });
}

std::string EncodeFormValue(std::string_view bytes) {
  return Escape(bytes, [](unsigned char byte) {
    return kEscapeSet[byte] || byte == '&' || byte == '=' || byte == '+' || byte == '#';
  });
}

std::string DecodeUrl(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (bytes.size() - i < 3) break;  // "%" among the last two bytes ends it
    const char first = bytes[i + 1];
    if (first == '\r' || first == '\n') {
      // Soft line break: drop "%", the break, and its partner if present.
      const char partner = first == '\r' ? '\n' : '\r';
      i += 2;
      if (bytes[i] == partner) ++i;
      continue;
    }
    const int high = HexValue(first);
    const int low = HexValue(bytes[i + 2]);
    if (high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 3;
    } else {
      out.push_back('%');
      ++i;
    }
  }
  return out;
}

}  // namespace UntTavrel
