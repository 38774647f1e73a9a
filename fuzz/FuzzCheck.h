// What the fuzz targets share: a check that ends the run with a message
// (so libFuzzer keeps the input), and a strict UTF-8 reader of our own,
// written apart from the library's so that it can judge the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace fuzzsupport {

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The code point of the well-formed UTF-8 sequence at the start of `text`
// and its length, or length 0 when none starts there. Unicode's table of
// well-formed byte sequences, row by row.
struct Sequence {
  char32_t codePoint = 0;
  std::size_t length = 0;
};
inline Sequence FirstSequence(std::string_view text) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < text.size() && b(i) >= lo && b(i) <= hi;
  };
  if (text.empty()) return {};
  const unsigned lead = b(0);
  if (lead <= 0x7F) return {lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF && in(1, 0x80, 0xBF))
    return {static_cast<char32_t>((lead & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  unsigned lo = 0x80, hi = 0xBF;
  std::size_t length = 0;
  if (lead == 0xE0)
    lo = 0xA0, length = 3;
  else if (lead >= 0xE1 && lead <= 0xEC)
    length = 3;
  else if (lead == 0xED)
    hi = 0x9F, length = 3;
  else if (lead >= 0xEE && lead <= 0xEF)
    length = 3;
  else if (lead == 0xF0)
    lo = 0x90, length = 4;
  else if (lead >= 0xF1 && lead <= 0xF3)
    length = 4;
  else if (lead == 0xF4)
    hi = 0x8F, length = 4;
  else
    return {};
  if (!in(1, lo, hi)) return {};
  for (std::size_t i = 2; i < length; ++i)
    if (!in(i, 0x80, 0xBF)) return {};
  char32_t cp = lead & (length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < length; ++i) cp = cp << 6 | (b(i) & 0x3F);
  return {cp, length};
}

inline bool IsWellFormedUtf8(std::string_view text) {
  while (!text.empty()) {
    const Sequence s = FirstSequence(text);
    if (s.length == 0) return false;
    text.remove_prefix(s.length);
  }
  return true;
}

// The code points of the text, each byte that starts no well-formed
// sequence read as one U+FFFD.
inline std::vector<char32_t> CodePoints(std::string_view text) {
  std::vector<char32_t> out;
  while (!text.empty()) {
    const Sequence s = FirstSequence(text);
    out.push_back(s.length == 0 ? U'\uFFFD' : s.codePoint);
    text.remove_prefix(s.length == 0 ? 1 : s.length);
  }
  return out;
}

}  // namespace fuzzsupport
