/*
 * Rewrites client text for a terminal in one pass over its bytes, copying what may stay and
 * spelling control characters out as visible escapes. A step looks at the current byte and at most
 * two after it, and skips the extra bytes a multi-byte match has used.
 */
#include "control/TerminalText.h"

#include <cstdio>

namespace gatewaysim {
namespace {

void AppendCodePoint(std::string& out, unsigned code) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04X", code);
  out += escape;
}

// The code point of a bidirectional control at the start of utf8 (E2 80
// AA..AE or E2 81 A6..A9), else 0.
unsigned BidiControlAt(std::string_view utf8) {
  if (utf8.size() < 3 || static_cast<unsigned char>(utf8[0]) != 0xE2) return 0;
  const auto second = static_cast<unsigned char>(utf8[1]);
  const auto third = static_cast<unsigned char>(utf8[2]);
  if ((second == 0x80 && third >= 0xAA && third <= 0xAE) ||
      (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
    // E2 80 AE gives 0x2000 + 0 + 0x2E = 0x202E; E2 81 A6 gives 0x2000 + 0x40 + 0x26 = 0x2066.
    return 0x2000u + ((second & 0x3Fu) << 6) + (third & 0x3Fu);
  }
  return 0;
}

}  // namespace

std::string ForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto following = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    if (c == '\n' || c == '\t' || (c == '\r' && following == '\n')) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else if (c == 0xC2 && following >= 0x80 && following <= 0x9F) {
      // After C2 the second byte equals the code point (C2 9B is U+009B), so it needs no decoding.
      AppendCodePoint(out, following);
      ++i;
    } else if (const unsigned bidi = BidiControlAt(text.substr(i))) {
      AppendCodePoint(out, bidi);
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace gatewaysim
